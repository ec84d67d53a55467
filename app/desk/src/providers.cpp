#include "halvion/app/startup.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "halvion/aws/lib.hpp"
#include "halvion/azure/provider.hpp"

namespace halvion::app {

namespace {

// A provider that cannot build its HTTP client ends the process at once.
[[noreturn]] void fatal_http_client(const core::CoreError& error) {
  fmt::print(stderr, "http client: {}\n", error.display());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

std::map<core::ProviderKind, core::ProviderHandle> make_providers() {
  std::map<core::ProviderKind, core::ProviderHandle> registry;
  {
    auto azure = azure::AzureProvider::try_create();
    if (!azure) fatal_http_client(azure.error());
    registry.emplace(core::ProviderKind::Azure, std::move(*azure));
  }
  {
    auto aws = aws::AwsProvider::create();
    if (!aws) fatal_http_client(aws.error());
    registry.emplace(core::ProviderKind::Aws, std::move(*aws));
  }
  return registry;
}

}  // namespace halvion::app

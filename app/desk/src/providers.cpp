#include "halvion/desk/startup.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#if defined(HALVION_AZURE_LINKED) && __has_include("halvion/azure/provider.hpp")
#include "halvion/azure/provider.hpp"
#define HALVION_WITH_AZURE 1
#endif
#if defined(HALVION_AWS_LINKED) && __has_include("halvion/aws/provider.hpp")
#include "halvion/aws/provider.hpp"
#define HALVION_WITH_AWS 1
#endif

namespace halvion::desk {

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
#ifdef HALVION_WITH_AZURE
  {
    auto azure = azure::AzureProvider::create();
    if (!azure) fatal_http_client(azure.error());
    registry.emplace(core::ProviderKind::Azure, std::move(*azure));
  }
#endif
#ifdef HALVION_WITH_AWS
  {
    auto aws = aws::AwsProvider::create();
    if (!aws) fatal_http_client(aws.error());
    registry.emplace(core::ProviderKind::Aws, std::move(*aws));
  }
#endif
  return registry;
}

}  // namespace halvion::desk

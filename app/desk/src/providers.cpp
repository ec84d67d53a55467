#include "halvion/desk/startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "halvion/aws/provider.hpp"
#include "halvion/azure/provider.hpp"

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
  {
    // The public cloud, unless a test run points the services at its loopback fakes.
    azure::AzureSettings settings;
    if (automation_requested()) {
      auto pointed = azure::with_loopback_endpoints(std::move(settings), [](std::string_view name) {
        const char* v = std::getenv(std::string(name).c_str());
        return v ? std::optional<std::string>(v) : std::nullopt;
      });
      if (!pointed) {
        fmt::print(stderr, "azure endpoints: {}\n", pointed.error());
        std::fflush(stderr);
        std::_Exit(1);
      }
      settings = std::move(*pointed);
    }
    auto azure = azure::AzureProvider::create(std::move(settings));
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

}  // namespace halvion::desk

#pragma once
// Everything the Azure provider takes from outside: service addresses, the `az` program, the
// environment, the clock and the way it waits. The defaults are the public cloud and the real
// machine; tests pass loopback servers, a fake `az`, a fixed clock and a recording sleeper.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "halvion/version.hpp"

namespace halvion::azure {

struct AzureSettings {
  std::string user_agent = "halvion-desk/" + std::string(kVersion);

  // Token audiences, passed to `az` as given and part of the token cache key.
  std::string resource_manager_audience = "https://management.azure.com/";
  std::string key_vault_audience = "https://vault.azure.net";
  std::string log_analytics_audience = "https://api.loganalytics.io";

  // Where the REST requests go.
  std::string resource_manager_endpoint = "https://management.azure.com";
  std::string log_analytics_endpoint = "https://api.loganalytics.io";
  std::string app_insights_endpoint = "https://api.applicationinsights.io";

  // How to start the tool: this, then the command's own arguments. Never a shell.
  std::vector<std::string> az_command = {"az"};
  // The child's full environment (KEY=VALUE); none = ours.
  std::optional<std::vector<std::string>> az_environment;

  // Reads one environment variable; none when unset.
  std::function<std::optional<std::string>(std::string_view)> getenv;
  // Whole Unix seconds now.
  std::function<std::int64_t()> now;
  // Waits without blocking a thread.
  std::function<asio::awaitable<void>(std::chrono::seconds)> sleep;

  // Redirects followed in a row by the REST client.
  long max_redirects = 10;
};

// The real environment, clock and timer, where the caller left them empty.
[[nodiscard]] AzureSettings with_defaults(AzureSettings settings);

}  // namespace halvion::azure

#pragma once
// Everything the Azure provider takes from outside: service addresses, the `az` program, the
// environment, the clock and the way it waits. The defaults are the public cloud and the real
// machine; tests pass loopback servers, a fake `az`, a fixed clock and a recording sleeper.

#include <chrono>
#include <cstdint>
#include <expected>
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

  // What a connection string names when the cached resource does not say: the storage endpoint
  // suffix after "EndpointSuffix=", and what follows a cache's name in its host.
  std::string storage_endpoint_suffix = "core.windows.net";
  std::string redis_host_suffix = ".redis.cache.windows.net";

  // A Key Vault token goes only to https addresses on a host that ends with this suffix: the
  // vault URIs come from Resource Graph and the next-page links from the vault.
  std::string key_vault_host_suffix = ".vault.azure.net";
  // Set only for test automation: the one plain-http loopback origin that stands in for every
  // vault. Set, it is the only place a Key Vault token goes.
  std::optional<std::string> key_vault_loopback;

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

using Getenv = std::function<std::optional<std::string>(std::string_view)>;

// For a run under test automation: the services whose variable is set go to that loopback
// server instead of the public cloud.
//   HALVION_AZURE_RESOURCE_MANAGER_URL   Resource Manager and Resource Graph
//   HALVION_AZURE_LOG_ANALYTICS_URL      the log query service
//   HALVION_AZURE_APP_INSIGHTS_URL       Application Insights
//   HALVION_AZURE_KEY_VAULT_URL          the one origin that stands in for every vault
// A value must be an http or https address on 127.0.0.1, localhost or [::1]; any other value is
// refused with the variable's name. The token audiences stay the public cloud's.
[[nodiscard]] std::expected<AzureSettings, std::string> with_loopback_endpoints(AzureSettings settings,
                                                                               const Getenv& getenv);

}  // namespace halvion::azure

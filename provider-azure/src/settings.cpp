/*
 * Lets environment variables redirect the service endpoints to an address on the local machine.
 * Each variable that is set goes through loopback_address, and the first refused value ends the
 * call with an error, so settings come back only when all of them pass.
 */
#include <fmt/format.h>

#include "halvion/azure/settings.hpp"
#include "halvion/azure/url.hpp"

namespace halvion::azure {

namespace {

// The address as the services are joined to it: no trailing slash.
std::expected<std::string, std::string> loopback_address(std::string_view variable, std::string value) {
  while (!value.empty() && value.back() == '/') value.pop_back();
  auto origin = url_origin(value);
  // A query, a fragment or user info is refused, because service paths are appended to this text.
  bool plain = value.find_first_of("?#@") == std::string::npos;
  if (!origin || (origin->scheme != "http" && origin->scheme != "https") || !is_loopback_host(origin->host) || !plain)
    return std::unexpected(fmt::format("{} must be an http address on 127.0.0.1, localhost or [::1]", variable));
  return value;
}

}  // namespace

std::expected<AzureSettings, std::string> with_loopback_endpoints(AzureSettings settings, const Getenv& getenv) {
  struct Override {
    const char* variable;
    std::string* endpoint;
  };
  // Collected apart from the settings, so an unset variable leaves key_vault_loopback as it was.
  std::string key_vault;
  const Override overrides[] = {
      {"HALVION_AZURE_RESOURCE_MANAGER_URL", &settings.resource_manager_endpoint},
      {"HALVION_AZURE_LOG_ANALYTICS_URL", &settings.log_analytics_endpoint},
      {"HALVION_AZURE_APP_INSIGHTS_URL", &settings.app_insights_endpoint},
      {"HALVION_AZURE_KEY_VAULT_URL", &key_vault},
  };
  for (const auto& o : overrides) {
    auto value = getenv(o.variable);
    // An unset variable keeps the endpoint already in the settings.
    if (!value) continue;
    auto address = loopback_address(o.variable, std::move(*value));
    if (!address) return std::unexpected(std::move(address).error());
    *o.endpoint = std::move(*address);
  }
  if (!key_vault.empty()) settings.key_vault_loopback = std::move(key_vault);
  return settings;
}

}  // namespace halvion::azure

/*
 * Points service endpoints at loopback servers through environment variables, read by an injected
 * lookup instead of the real environment. An accepted value replaces the endpoint of its service;
 * a refused one fails the whole call with a message that names the variable but not its value.
 */
#include <gtest/gtest.h>

#include <map>

#include "halvion/azure/settings.hpp"

using namespace halvion::azure;

namespace {

// The map is moved into the lambda, so the lookup owns its data. An absent name gives nullopt,
// which differs from a name set to an empty text.
Getenv env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
}

}  // namespace

TEST(LoopbackEndpoints, SetVariablesPointTheirServiceAtTheLoopbackServer) {
  auto none = with_loopback_endpoints({}, env_of({}));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->resource_manager_endpoint, "https://management.azure.com");
  EXPECT_EQ(none->key_vault_loopback, std::nullopt);

  auto all = with_loopback_endpoints({}, env_of({{"HALVION_AZURE_RESOURCE_MANAGER_URL", "http://127.0.0.1:8001/"},
                                                 {"HALVION_AZURE_LOG_ANALYTICS_URL", "http://localhost:8002/la"},
                                                 {"HALVION_AZURE_APP_INSIGHTS_URL", "https://[::1]:8003"},
                                                 {"HALVION_AZURE_KEY_VAULT_URL", "http://127.0.0.1:8004"}}));
  ASSERT_TRUE(all.has_value()) << all.error();
  // The trailing slash is dropped, while the path `/la` of the next endpoint is kept.
  EXPECT_EQ(all->resource_manager_endpoint, "http://127.0.0.1:8001");
  EXPECT_EQ(all->log_analytics_endpoint, "http://localhost:8002/la");
  EXPECT_EQ(all->app_insights_endpoint, "https://[::1]:8003");
  EXPECT_EQ(all->key_vault_loopback, std::optional<std::string>("http://127.0.0.1:8004"));
  EXPECT_EQ(all->key_vault_host_suffix, ".vault.azure.net");
  EXPECT_EQ(all->log_analytics_audience, "https://api.loganalytics.io");  // tokens still name the real services
}

TEST(LoopbackEndpoints, AnAddressOffTheMachineIsRefusedByName) {
  // The host must match as a whole, so a name that merely begins with the loopback address is
  // refused. User info, a query, a missing or other scheme and an empty value are refused too.
  for (std::string value : {"https://management.azure.com", "http://10.0.0.1:80", "http://127.0.0.1.evil.example/",
                            "http://user@127.0.0.1:80", "http://127.0.0.1:80/?x=1", "127.0.0.1:80", "ftp://127.0.0.1/",
                            ""}) {
    auto r = with_loopback_endpoints({}, env_of({{"HALVION_AZURE_KEY_VAULT_URL", value}}));
    ASSERT_FALSE(r.has_value()) << value;
    EXPECT_EQ(r.error(), "HALVION_AZURE_KEY_VAULT_URL must be an http address on 127.0.0.1, localhost or [::1]");
  }
}

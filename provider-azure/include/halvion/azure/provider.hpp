#pragma once
// The Azure provider: one object through which the program reaches Azure. It owns the HTTP
// client of every Azure REST request, the map from subscriptions to tenants and the cache of
// access tokens, and offers itself as all six capability interfaces.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "halvion/azure/keyvault.hpp"
#include "halvion/azure/settings.hpp"
#include "halvion/core/error.hpp"
#include "halvion/core/provider.hpp"
#include "halvion/platform/async/mutex.hpp"
#include "halvion/platform/async/rwlock.hpp"
#include "halvion/platform/http/client.hpp"

namespace halvion::azure {

// Subscriptions sharing one tenant (none: the tool's default tenant).
struct TenantGroup {
  std::optional<std::string> tenant_id;
  std::vector<std::string> subscription_ids;
  bool operator==(const TenantGroup&) const = default;
};

class AzureProvider final : public core::Provider,
                            public core::InventoryCapability,
                            public core::SecretCapability,
                            public core::LogCapability,
                            public core::CostCapability,
                            public core::TraceCapability,
                            public core::ActionCapability,
                            public std::enable_shared_from_this<AzureProvider> {
 public:
  // Builds the HTTP client and nothing else: no `az` run, no file read, no request. Fails only
  // when the client cannot be built, with the client's own error.
  static core::Result<std::shared_ptr<AzureProvider>> create(AzureSettings settings = {});

  [[nodiscard]] const AzureSettings& settings() const { return settings_; }

  // --- Provider
  [[nodiscard]] core::ProviderKind kind() const override { return core::ProviderKind::Azure; }
  [[nodiscard]] std::string_view name() const override { return "Azure"; }
  [[nodiscard]] std::vector<core::Capability> capabilities() const override;
  asio::awaitable<core::Result<std::vector<core::Account>>> fetch_accounts() override;
  core::InventoryCapability* as_inventory() override { return this; }
  core::SecretCapability* as_secrets() override { return this; }
  core::LogCapability* as_logs() override { return this; }
  core::CostCapability* as_cost() override { return this; }
  core::TraceCapability* as_traces() override { return this; }
  core::ActionCapability* as_actions() override { return this; }

  // --- REST client. Every Azure request goes through here: bearer token, retries of 429 and
  // 5xx, status mapping. The request is copied for each attempt; the token is never shown.
  asio::awaitable<core::Result<std::string>> send(platform::HttpRequest request, std::string token);
  // `send`, then the whole text parsed strictly as one JSON document.
  asio::awaitable<core::Result<nlohmann::json>> send_json(platform::HttpRequest request, std::string token);
  // `send_json`, then `read` turns the document (handed over as an rvalue) into the caller's
  // record; its error text follows "bad response: ".
  template <class T, class Read>
  asio::awaitable<core::Result<T>> send_json_as(platform::HttpRequest request, std::string token, Read read) {
    auto doc = co_await send_json(std::move(request), std::move(token));
    if (!doc) co_return std::unexpected(std::move(doc).error());
    std::expected<T, std::string> rec = read(std::move(*doc));
    if (!rec) co_return std::unexpected(core::CoreError::request("bad response: " + rec.error()));
    co_return std::move(*rec);
  }

  // --- The `az` tool, subscriptions and tokens.
  // Runs `az` with these arguments; its standard output on success.
  asio::awaitable<core::Result<std::string>> run_az(std::vector<std::string> args);
  // The enabled subscriptions, from the profile file or else from `az account list`; refills
  // the tenant map.
  asio::awaitable<core::Result<std::vector<core::Account>>> load_subscriptions();
  // A token for the audience and tenant, from the cache while it has 300 s left, else from `az`.
  asio::awaitable<core::Result<std::string>> access_token(std::string audience, std::optional<std::string> tenant);
  asio::awaitable<core::Result<std::optional<std::string>>> tenant_of(std::string subscription_id);
  asio::awaitable<core::Result<std::vector<TenantGroup>>> group_by_tenant(std::vector<std::string> subscription_ids);

  // --- Inventory: one Resource Graph query per tenant group.
  asio::awaitable<core::Result<std::vector<core::Resource>>> fetch_resources(std::vector<std::string> account_ids) override;

  // --- Key Vault. Values are fetched only by secret_value and leave only in its answer.
  asio::awaitable<core::Result<std::vector<core::SecretStore>>> fetch_stores(std::vector<std::string> account_ids) override;
  asio::awaitable<core::Result<std::vector<core::Secret>>> fetch_secrets(core::SecretStore store) override;
  asio::awaitable<core::Result<std::vector<core::SecretVersion>>> secret_versions(core::SecretStore store,
                                                                                  std::string name) override;
  asio::awaitable<core::Result<core::SecretValue>> secret_value(core::SecretStore store, std::string name,
                                                                std::optional<std::string> version) override;

  // --- Logs: sources from Resource Graph, sorted by lower-cased name; queries and tails through
  // LogQueryClient (log_query.hpp).
  asio::awaitable<core::Result<std::vector<core::LogSource>>> list_log_sources(std::vector<std::string> account_ids) override;
  std::vector<core::LogTemplate> log_templates() const override;
  asio::awaitable<core::Result<core::LogResult>> query_logs(core::LogSource source, std::string query,
                                                            std::string timespan) override;
  asio::awaitable<core::Result<core::LogResult>> tail_logs(core::LogSource source, std::string query,
                                                           std::string since) override;

  // --- Costs: one Cost Management query per subscription, paged (cost.hpp).
  asio::awaitable<core::Result<std::vector<core::CostRow>>> query_costs(std::vector<std::string> account_ids,
                                                                         core::CostGroupBy group_by, std::string from,
                                                                         std::string to) override;
  // --- Traces: every Application Insights component (else every workspace) of the subscriptions
  // asked for the operation, six at a time, then assembled (traces.hpp).
  asio::awaitable<core::Result<core::Trace>> find_trace(std::vector<std::string> account_ids, std::string query,
                                                        std::string timespan) override;
  // --- Actions: the catalogue by exact resource type, and runs through Resource Manager
  // (actions.hpp). A connection string leaves only in the outcome's `secret`.
  std::vector<core::ActionSpec> resource_actions(const core::Resource& resource) const override;
  asio::awaitable<core::Result<core::ActionOutcome>> run_action(core::Resource resource, core::ActionSpec action,
                                                                std::optional<std::uint32_t> count) override;

  // For tests: how many tokens are cached, and the tenant map as it stands.
  asio::awaitable<std::size_t> token_cache_size();
  asio::awaitable<std::map<std::string, std::string>> tenant_map_snapshot();

 private:
  AzureProvider(AzureSettings settings, std::shared_ptr<platform::HttpClient> http);

  // The Key Vault token for the store, once `url` has passed the vault address rule.
  asio::awaitable<core::Result<std::string>> vault_token(core::SecretStore store, std::string url);
  // Every item of a paged list; next-page links are followed only on the first URL's origin.
  asio::awaitable<core::Result<std::vector<VaultItem>>> fetch_secret_page(std::string token, std::string first_url);

  struct TokenKey {
    std::string audience;
    std::optional<std::string> tenant;
    bool operator==(const TokenKey&) const = default;
  };
  struct TokenKeyHash {
    std::size_t operator()(const TokenKey& k) const;
  };
  struct CachedToken {
    std::string token;
    std::int64_t expires_at = 0;
  };

  AzureSettings settings_;
  std::shared_ptr<platform::HttpClient> http_client_;
  platform::AsyncRwLock tenant_lock_;
  std::unordered_map<std::string, std::string> tenant_map_;
  platform::AsyncMutex token_lock_;
  std::unordered_map<TokenKey, CachedToken, TokenKeyHash> token_cache_;
};

}  // namespace halvion::azure

#pragma once
// The long-lived state every command receives: the provider registry and the cache.

#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <utility>

#include "halvion/core/cache/cache.hpp"
#include "halvion/core/error.hpp"
#include "halvion/core/provider.hpp"
#include "halvion/core/records.hpp"

namespace halvion::app {

// Whole Unix seconds of the system clock; 0 for a clock set before 1970.
core::UnixTime system_unix_time();

struct AppState {
  explicit AppState(core::Cache opened, std::map<core::ProviderKind, core::ProviderHandle> registry = {})
      : providers(std::move(registry)), cache(std::move(opened)) {}

  // Filled once at start-up and read without a lock afterwards. Gcp never has an entry.
  std::map<core::ProviderKind, core::ProviderHandle> providers;
  // The one owner of cache.db: every read and every write transaction goes through it.
  core::Cache cache;
  // The clock of search_secrets, sync_secrets and the audit; tests put a fixed one here.
  std::function<core::UnixTime()> clock = system_unix_time;

  [[nodiscard]] core::UnixTime now() const { return clock ? clock() : system_unix_time(); }
};

// The registered provider of a kind, or `Other` "{key} is not enabled".
core::Result<core::ProviderHandle> provider_for(const AppState& state, core::ProviderKind kind);

// provider_for, then a check that it offers logs: `Unsupported` {key, "logs"} when not.
core::Result<core::ProviderHandle> log_provider(const AppState& state, core::ProviderKind kind);

// A cached store and its provider, which is known to offer secrets.
struct StoreContext {
  core::SecretStore store;
  core::ProviderHandle provider;
};

// The cached store with this id (as list_stores reads it) and its provider. Fails with `Cache`,
// `NotFound` "secret store {id}", the error of provider_for, or `Unsupported` {key, "secrets"}.
core::Result<StoreContext> store_context(AppState& state, std::string_view store_id);

}  // namespace halvion::app

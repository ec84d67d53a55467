#pragma once
// The long-lived state every command receives: the provider registry and the one cache
// connection behind its one lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>

#include "halvion/core/cache/sqlite.hpp"
#include "halvion/core/error.hpp"
#include "halvion/core/provider.hpp"
#include "halvion/core/records.hpp"

namespace halvion::app {

// The single connection to cache.db. It is opened without SQLite's own mutex, so nothing touches
// it except inside with(), which holds the lock for exactly one synchronous call. Never call with()
// from inside with(), and never suspend a coroutine inside it.
class Database {
 public:
  Database() = default;
  explicit Database(core::Db db) : db_(std::move(db)) {}
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  template <class F>
  std::invoke_result_t<F, core::Db&> with(F&& f) {
    std::lock_guard lock(mutex_);
    acquisitions_.fetch_add(1, std::memory_order_relaxed);
    return std::forward<F>(f)(db_);
  }

  // How often the lock has been taken; lets tests see that a failed provider call took none.
  [[nodiscard]] std::uint64_t acquisitions() const { return acquisitions_.load(std::memory_order_relaxed); }

 private:
  std::mutex mutex_;
  core::Db db_;
  std::atomic<std::uint64_t> acquisitions_{0};
};

// Whole Unix seconds of the system clock; 0 for a clock set before 1970.
core::UnixTime system_unix_time();

struct AppState {
  AppState() = default;
  explicit AppState(core::Db connection, std::map<core::ProviderKind, core::ProviderHandle> registry = {})
      : providers(std::move(registry)), db(std::move(connection)) {}

  // Filled once at start-up and read without a lock afterwards. Gcp never has an entry.
  std::map<core::ProviderKind, core::ProviderHandle> providers;
  Database db;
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

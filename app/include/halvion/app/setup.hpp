#pragma once
// What the start-up hook does before the first request: find and prepare the data folder, open
// cache.db in it, and build the AppState around the cache and the providers.
//
// The folder is created 0700 and cache.db 0600 (SQLite gives its -wal and -shm files the
// database's mode), so the cached inventory is readable by the user alone.

#include <filesystem>
#include <map>
#include <memory>
#include <string_view>

#include "halvion/app/state.hpp"
#include "halvion/core/error.hpp"
#include "halvion/core/provider.hpp"

namespace halvion::app {

inline constexpr std::string_view kAppIdentifier = "dev.halviondesk.app";
inline constexpr std::string_view kCacheFileName = "cache.db";

// $XDG_DATA_HOME, else $HOME/.local/share, joined with the identifier; `Other` "unknown path"
// when neither variable is set.
core::Result<std::filesystem::path> default_data_dir();

// Creates the folder and its missing parents; a folder this call creates is made 0700. An
// existing folder is fine and is left as it is.
core::Result<void> prepare_data_dir(const std::filesystem::path& dir);

// Opens the cache at `dir`/cache.db (settings, WAL, schema, read connection), creating the file
// 0600 first when it is missing.
core::Result<core::Cache> open_app_cache(const std::filesystem::path& dir);

using ProviderRegistry = std::map<core::ProviderKind, core::ProviderHandle>;

// The whole hook: folder, cache, then the providers from `make_providers` (called only once the
// cache is ready, so nothing is built when it cannot be).
template <class MakeProviders>
core::Result<std::shared_ptr<AppState>> setup_state(const std::filesystem::path& dir, MakeProviders&& make_providers) {
  if (auto r = prepare_data_dir(dir); !r) return std::unexpected(std::move(r).error());
  auto cache = open_app_cache(dir);
  if (!cache) return std::unexpected(std::move(cache).error());
  auto state = std::make_shared<AppState>(std::move(*cache));
  state->providers = std::forward<MakeProviders>(make_providers)();
  return state;
}

}  // namespace halvion::app

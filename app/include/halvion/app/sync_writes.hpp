#pragma once
// The write transactions of the three syncs. Each runs on a connection whose lock the caller
// holds, from BEGIN DEFERRED to COMMIT with no wait in between; any failure rolls the whole
// batch back, so every table holds exactly the rows it held before.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "halvion/core/cache/sqlite.hpp"
#include "halvion/core/error.hpp"
#include "halvion/core/records.hpp"

namespace halvion::app {

// Replaces the cached resources of `account_ids` by `resources`; answers how many were written.
// A resource's full-text row shares the resource row's rowid, and is replaced with it, so an id
// listed twice or moved in from another account never leaves a stale or second text row.
core::Result<std::size_t> write_inventory(core::Db& db, const std::vector<std::string>& account_ids,
                                          const std::vector<core::Resource>& resources);

// Replaces the cached stores of `account_ids` by `stores` (a store listed again keeps its
// synced_at and its secrets), then drops the secrets of every store that no longer exists.
core::Result<void> write_stores(core::Db& db, const std::vector<std::string>& account_ids,
                                const std::vector<core::SecretStore>& stores);

// Replaces one store's cached secrets and stamps its synced_at with `now`. Two secrets of one
// name fail the whole batch.
core::Result<std::size_t> write_secrets(core::Db& db, std::string_view store_id,
                                        const std::vector<core::Secret>& secrets, core::UnixTime now);

}  // namespace halvion::app

#pragma once
// The write transactions of cache.db, as plain functions on the writer connection. The caller
// (`Cache`) holds the writer lock for the whole call. Each batch runs from BEGIN DEFERRED to
// COMMIT with no wait in between; any failure rolls it back, so every table holds exactly the
// rows it held before.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "halvion/core/cache/cache.hpp"
#include "halvion/core/cache/sqlite.hpp"
#include "halvion/core/error.hpp"
#include "halvion/core/records.hpp"

namespace halvion::core {

// Runs on a batch's transaction after its writes, just before its commit: what it reads there is
// the state the commit leaves.
using BeforeCommit = std::function<void(Db&)>;

// Replaces the cached resources of `account_ids` by `resources`; answers how many were written.
// A resource's full-text row shares the resource row's rowid, and is replaced with it, so an id
// listed twice or moved in from another account never leaves a stale or second text row.
Result<std::size_t> write_inventory(Db& db, const std::vector<std::string>& account_ids,
                                    const std::vector<Resource>& resources, const BeforeCommit& before_commit = {});

// Replaces the cached stores of `account_ids` by `stores` (a store listed again keeps its
// synced_at and its secrets), then drops the secrets of every store that no longer exists; answers
// every cached store, read inside the transaction.
Result<std::vector<SecretStore>> write_stores(Db& db, const std::vector<std::string>& account_ids,
                                              const std::vector<SecretStore>& stores, const BeforeCommit& before_commit = {});

// Replaces one store's cached secrets and stamps its synced_at with `now`. Two secrets of one
// name fail the whole batch.
Result<std::size_t> write_secrets(Db& db, std::string_view store_id, const std::vector<Secret>& secrets, UnixTime now,
                                  const BeforeCommit& before_commit = {});

// Stamps a store's sync time (inside the secrets' transaction); an unknown id changes nothing.
Result<void> mark_store_synced(Db& db, std::string_view store_id, UnixTime at);

// One audit row in its own implicit transaction; answers the row's id.
Result<std::int64_t> write_audit(Db& db, const AuditRow& row);

}  // namespace halvion::core

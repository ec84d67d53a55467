#pragma once
// cache.db and its one owner. Every read and every write transaction of the program goes through
// a `Cache`; nothing else holds a connection to the file.
//
// One writer connection, behind its lock, runs the write transactions one after another, from
// BEGIN DEFERRED to COMMIT with no wait in between; a failure anywhere rolls the whole batch back.
// Reads use a read-only connection of their own on the same WAL file, behind a lock of their own,
// and each read runs in one read transaction: it sees the last commit whole (never half of one,
// never parts of two), and never waits for a writer, so the window's thread is not held up while
// a sync writes. A search that reads many rows shares them out among a few further read
// connections, each reading its part on a thread of its own, in a read transaction taken on the
// search's own state (none are used when a commit began in between). Where the file could not be
// switched to WAL, readers would block writers and the reverse, so reads then share the writer
// connection and its lock.
//
// Every operation is synchronous and holds its lock only for its own SQL, so a coroutine that
// calls one never holds a lock across a co_await.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvion/core/error.hpp"
#include "halvion/core/queries.hpp"
#include "halvion/core/records.hpp"

namespace halvion::core {

using SecretsByName = std::map<std::string, Secret>;

// Two stores' secrets, read from one committed state.
struct StorePairSecrets {
  SecretsByName left;
  SecretsByName right;
};

// The fields of one audit row; its id is given by the table.
struct AuditRow {
  UnixTime at = 0;
  ProviderKind provider = ProviderKind::Azure;  // stored as its key text
  std::string account_id;
  std::string resource_id;
  std::string resource_name;
  std::string resource_type;
  std::string action;
  std::string title;
  std::optional<std::string> detail;
  bool ok = false;
  std::optional<std::string> error;
};

class Cache {
 public:
  // Opens (creating when missing) the cache at `path` with its settings, WAL and schema, then
  // the read connection. Every failure is `Cache`.
  static Result<Cache> open(const std::filesystem::path& path);

  Cache(Cache&&) noexcept;
  Cache& operator=(Cache&&) noexcept;
  ~Cache();

  // ---- reads ----
  Result<std::vector<Resource>> search_resources(const ResourceQuery& query);
  Result<std::vector<Secret>> search_secrets(const SecretQuery& query);
  // Every store with its number of cached secrets, by lower-cased name.
  Result<std::vector<SecretStore>> list_stores();
  // One store by its id, with its number of cached secrets; none when it is not cached.
  Result<std::optional<SecretStore>> find_store(std::string_view id);
  // `NotFound` "{id} is not synced; press Sync first" when the resource is not cached.
  Result<Resource> get_resource(std::string_view id);
  // One resource's audit rows (every row when none is given), newest first, at most `limit`.
  Result<std::vector<AuditEntry>> list_audit(std::optional<std::string> resource_id, std::uint32_t limit);
  Result<StorePairSecrets> secrets_by_name(std::string_view left_store, std::string_view right_store);

  // ---- write transactions ----
  // Replaces the cached resources of `account_ids` by `resources`; answers how many were written.
  Result<std::size_t> replace_inventory(const std::vector<std::string>& account_ids,
                                        const std::vector<Resource>& resources);
  // Replaces the cached stores of `account_ids` by `stores` (a store listed again keeps its
  // synced_at and its secrets) and drops the secrets of every store that no longer exists; then,
  // in the same transaction, answers every cached store as list_stores does. A failure of that
  // read fails the whole replacement, like any other.
  Result<std::vector<SecretStore>> replace_stores(const std::vector<std::string>& account_ids,
                                                  const std::vector<SecretStore>& stores);
  // Replaces one store's cached secrets and stamps its synced_at with `clock()`, read once the
  // lock is held. Two secrets of one name fail the whole batch.
  Result<std::size_t> replace_secrets(std::string_view store_id, const std::vector<Secret>& secrets,
                                      const std::function<UnixTime()>& clock);
  // Writes one audit row; answers its id.
  Result<std::int64_t> insert_audit(const AuditRow& row);

  // How often the writer lock has been taken: tests see that a failed provider call took none.
  [[nodiscard]] std::uint64_t write_locks_taken() const;
  // Whether reads have their own connection (false where the file is not in WAL mode).
  [[nodiscard]] bool reads_apart() const;

 private:
  struct Connections;
  explicit Cache(std::unique_ptr<Connections> c);
  std::unique_ptr<Connections> c_;
};

}  // namespace halvion::core

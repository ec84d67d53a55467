/*
 * Writes synced resources, stores and secrets, and audit rows, into SQLite tables over one
 * connection. The three batch writers follow one path: begin a transaction, delete what the new
 * list supersedes, insert the new records, run the optional hook, commit. An error returns early
 * through HALVION_SQL or HALVION_TRY, and the uncommitted transaction then ends with the function.
 * Resources and secrets are each written twice, as a full row and as a full-text row under the
 * same rowid, so the row goes in first and its rowid is read back before the text row is inserted.
 */
#include "cache/writes.hpp"

#include <unordered_set>

#include "halvion/core/cache/reads.hpp"
#include "halvion/core/cache/text_match.hpp"
#include "halvion/core/json_writer.hpp"

namespace halvion::core {

namespace {

// Finds its ids through `resources`, so it has to run before kDeleteAccountRows; afterwards the
// subselect would be empty and the text rows would stay behind.
constexpr std::string_view kDeleteAccountText =
    "DELETE FROM resources_fts WHERE id IN (SELECT id FROM resources WHERE account_id = ?1)";
constexpr std::string_view kDeleteAccountRows = "DELETE FROM resources WHERE account_id = ?1";
constexpr std::string_view kInsertResource =
    "INSERT OR REPLACE INTO resources\n"
    "                 (id, provider, name, native_type, category, account_id, grp, region, tags, raw)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
// A resource's text row shares its rowid, so the text of the row about to be replaced (listed
// twice, or moved in from an account not being synced) is found without scanning the table.
constexpr std::string_view kDeleteResourceText =
    "DELETE FROM resources_fts WHERE rowid = (SELECT rowid FROM resources WHERE id = ?1)";
constexpr std::string_view kInsertResourceText =
    "INSERT OR REPLACE INTO resources_fts (rowid, id, name, native_type, grp, region, tags)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// ?2 is a JSON array of ids, which json_each turns into one row per id, so a list of any length
// fits one parameter. With `[]` the NOT IN holds for every id, and the account loses all its
// stores.
constexpr std::string_view kDeleteUnlistedStores =
    "DELETE FROM secret_stores WHERE account_id = ?1 AND id NOT IN (SELECT value FROM json_each(?2))";
// The subselect reads synced_at from the row that is about to be replaced, which carries the old
// sync time over. For a new id, max() over no rows gives NULL, meaning not synced yet.
constexpr std::string_view kInsertStore =
    "INSERT OR REPLACE INTO secret_stores (id, provider, name, endpoint, account_id, synced_at)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5,\n"
    "                   (SELECT max(synced_at) FROM secret_stores WHERE id = ?1))";
// Both sweeps go by store_id and not through each other's table, so unlike the resource deletes
// they may run in either order.
constexpr std::string_view kSweepSecretText =
    "DELETE FROM secrets_fts WHERE store_id NOT IN (SELECT id FROM secret_stores)";
constexpr std::string_view kSweepSecrets = "DELETE FROM secrets WHERE store_id NOT IN (SELECT id FROM secret_stores)";

constexpr std::string_view kDeleteStoreText = "DELETE FROM secrets_fts WHERE store_id = ?1";
constexpr std::string_view kDeleteStoreSecrets = "DELETE FROM secrets WHERE store_id = ?1";
// A plain INSERT, without the OR REPLACE used for resources: a conflict comes back as an error
// instead of silently dropping the earlier record.
constexpr std::string_view kInsertSecret =
    "INSERT INTO secrets (store_id, name, enabled, content_type, created, updated,\n"
    "                                      expires, not_before, managed, tags)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
// As with resources, a secret's text row shares its rowid: the searches go from a full-text hit to
// its secret by rowid.
constexpr std::string_view kInsertSecretText =
    "INSERT INTO secrets_fts (rowid, store_id, name, content_type, tags) VALUES (?1, ?2, ?3, ?4, ?5)";

constexpr std::string_view kInsertAudit =
    "INSERT INTO audit (at, provider, account_id, resource_id, resource_name,\n"
    "                                resource_type, action, title, detail, ok, error)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

// Returns the error from the enclosing function, so it fits only functions that return a Result.
// The do/while makes it a single statement, and `expr` is evaluated once.
#define HALVION_SQL(expr)                                                  \
  do {                                                                     \
    if (auto _halvion_s = (expr); !_halvion_s) return std::unexpected(std::move(_halvion_s).error()); \
  } while (0)

// For statements whose one parameter is ?1. The statement is local, so it is gone before the
// caller goes on.
Result<void> run_once(Db& db, std::string_view sql, std::string_view p1) {
  auto st = HALVION_TRY(db.prepare(sql));
  HALVION_SQL(st.bind_text(1, p1));
  return st.run();
}

std::string tags_json(const Tags& tags) { return to_json(tags); }

// Two stores with ids a and b give `["a","b"]`; no stores give `[]`. The writer does the quoting,
// so an id may contain quotes.
std::string ids_json(const std::vector<SecretStore>& stores) {
  JsonWriter w;
  w.begin_array();
  for (const auto& s : stores) w.string(s.id);
  w.end_array();
  return w.take();
}

// A missing time stays empty here instead of turning into 0, which would be a real point in time.
std::optional<std::int64_t> opt(const std::optional<UnixTime>& t) { return t; }

// The batch in the order of the lower-cased names, so that the search indexes that lead with the
// name (or with an account or category, then the name) take each row after the one before
// instead of at a random place. When an id is listed twice its later record must win, as it does
// in the listed order, so then the batch keeps that order.
std::vector<const Resource*> in_name_order(const std::vector<Resource>& resources) {
  // The pointers refer to the caller's vector, which must outlive the result and not be resized
  // meanwhile.
  std::vector<const Resource*> order;
  order.reserve(resources.size());
  for (const auto& r : resources) order.push_back(&r);
  std::unordered_set<std::string_view> ids;
  ids.reserve(resources.size());
  for (const auto& r : resources) {
    // At this point `order` still has the listed order, so returning it lets the later duplicate
    // be written last.
    if (!ids.insert(r.id).second) return order;
  }
  // Lower-cased once per record, not at every comparison. Positions are sorted in place of the
  // records so that `keys` stays parallel to `resources`: names web, API, db give keys web, api,
  // db and positions 1, 2, 0, hence API, db, web. Equal keys keep their listed order.
  std::vector<std::string> keys;
  keys.reserve(resources.size());
  for (const auto& r : resources) keys.push_back(ascii_lower(r.name));
  std::vector<std::size_t> at(resources.size());
  for (std::size_t i = 0; i < at.size(); ++i) at[i] = i;
  std::stable_sort(at.begin(), at.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  for (std::size_t i = 0; i < at.size(); ++i) order[i] = &resources[at[i]];
  return order;
}

}  // namespace

// The answer is the length of the list, so an id listed twice counts twice although one row
// remains.
Result<std::size_t> write_inventory(Db& db, const std::vector<std::string>& account_ids,
                                    const std::vector<Resource>& resources, const BeforeCommit& before_commit) {
  // Declared first so that it ends last: the statements are finalized before any rollback.
  auto tx = HALVION_TRY(Transaction::begin(db));
  for (const auto& account : account_ids) {
    HALVION_SQL(run_once(db, kDeleteAccountText, account));
    HALVION_SQL(run_once(db, kDeleteAccountRows, account));
  }
  {
    // The block ends the prepared statements before the hook and the commit run.
    auto drop_text = HALVION_TRY(db.prepare(kDeleteResourceText));
    auto insert = HALVION_TRY(db.prepare(kInsertResource));
    auto insert_text = HALVION_TRY(db.prepare(kInsertResourceText));
    for (const Resource* rp : in_name_order(resources)) {
      const Resource& r = *rp;
      // Has to come before the insert: the lookup needs the old row's rowid, and the replacing row
      // may get another one. For an id that is not in the table it deletes nothing.
      HALVION_SQL(drop_text.reset());
      HALVION_SQL(drop_text.bind_text(1, r.id));
      HALVION_SQL(drop_text.run());

      const std::string tags = tags_json(r.tags);
      // SQLite refuses to bind to a statement that has run and was not reset. A reset alone keeps
      // the old bindings, so each parameter is bound again on every pass.
      HALVION_SQL(insert.reset());
      HALVION_SQL(insert.bind_text(1, r.id));
      HALVION_SQL(insert.bind_text(2, key_text(r.provider)));
      HALVION_SQL(insert.bind_text(3, r.name));
      HALVION_SQL(insert.bind_text(4, r.native_type));
      HALVION_SQL(insert.bind_text(5, r.category));
      HALVION_SQL(insert.bind_text(6, r.account_id));
      HALVION_SQL(insert.bind_optional_text(7, r.group));
      HALVION_SQL(insert.bind_optional_text(8, r.region));
      HALVION_SQL(insert.bind_text(9, tags));
      HALVION_SQL(insert.bind_text(10, r.raw.text()));
      HALVION_SQL(insert.run());
      // REPLACE always inserts a fresh row, so this is the new row's rowid.
      const std::int64_t rowid = db.last_insert_rowid();

      // The resource row stores the tags as JSON; the search row gets a text built from the same
      // tags.
      const std::string words = tags_fts_text(r.tags);
      HALVION_SQL(insert_text.reset());
      HALVION_SQL(insert_text.bind_int(1, rowid));
      HALVION_SQL(insert_text.bind_text(2, r.id));
      HALVION_SQL(insert_text.bind_text(3, r.name));
      HALVION_SQL(insert_text.bind_text(4, r.native_type));
      HALVION_SQL(insert_text.bind_optional_text(5, r.group));
      HALVION_SQL(insert_text.bind_optional_text(6, r.region));
      HALVION_SQL(insert_text.bind_text(7, words));
      HALVION_SQL(insert_text.run());
    }
  }
  // Calling an empty std::function throws, so the default argument has to be tested for.
  if (before_commit) before_commit(db);
  HALVION_SQL(tx.commit());
  return resources.size();
}

Result<std::vector<SecretStore>> write_stores(Db& db, const std::vector<std::string>& account_ids,
                                              const std::vector<SecretStore>& stores,
                                              const BeforeCommit& before_commit) {
  auto tx = HALVION_TRY(Transaction::begin(db));
  // Holds the ids of the whole batch, not of one account. A store that moved from account A to
  // account B is therefore not deleted under A, and its replacement keeps the sync time.
  const std::string listed = ids_json(stores);
  for (const auto& account : account_ids) {
    auto st = HALVION_TRY(db.prepare(kDeleteUnlistedStores));
    HALVION_SQL(st.bind_text(1, account));
    HALVION_SQL(st.bind_text(2, listed));
    HALVION_SQL(st.run());
  }
  for (const auto& s : stores) {
    auto st = HALVION_TRY(db.prepare(kInsertStore));
    HALVION_SQL(st.bind_text(1, s.id));
    HALVION_SQL(st.bind_text(2, key_text(s.provider)));
    HALVION_SQL(st.bind_text(3, s.name));
    HALVION_SQL(st.bind_text(4, s.endpoint));
    HALVION_SQL(st.bind_text(5, s.account_id));
    HALVION_SQL(st.run());
  }
  // Runs after the store table has its final content; earlier, the secrets of stores dropped above
  // would still find their store.
  HALVION_SQL(db.exec(kSweepSecretText));
  HALVION_SQL(db.exec(kSweepSecrets));
  // Read before the commit: a sync whose answer cannot be read fails whole, cache untouched.
  auto cached = HALVION_TRY(list_stores(db));
  if (before_commit) before_commit(db);
  HALVION_SQL(tx.commit());
  return cached;
}

Result<std::size_t> write_secrets(Db& db, std::string_view store_id, const std::vector<Secret>& secrets,
                                  UnixTime now, const BeforeCommit& before_commit) {
  auto tx = HALVION_TRY(Transaction::begin(db));
  // An empty `secrets` list is valid: it clears the store and still stamps the sync time below.
  HALVION_SQL(run_once(db, kDeleteStoreText, store_id));
  HALVION_SQL(run_once(db, kDeleteStoreSecrets, store_id));
  {
    auto insert = HALVION_TRY(db.prepare(kInsertSecret));
    auto insert_text = HALVION_TRY(db.prepare(kInsertSecretText));
    for (const auto& s : secrets) {
      const std::string tags = tags_json(s.tags);
      HALVION_SQL(insert.reset());
      HALVION_SQL(insert.bind_text(1, store_id));  // the requested store, whatever the record says
      HALVION_SQL(insert.bind_text(2, s.name));
      HALVION_SQL(insert.bind_bool(3, s.enabled));
      HALVION_SQL(insert.bind_optional_text(4, s.content_type));
      HALVION_SQL(insert.bind_optional_int(5, opt(s.created)));
      HALVION_SQL(insert.bind_optional_int(6, opt(s.updated)));
      HALVION_SQL(insert.bind_optional_int(7, opt(s.expires)));
      HALVION_SQL(insert.bind_optional_int(8, opt(s.not_before)));
      HALVION_SQL(insert.bind_bool(9, s.managed));
      HALVION_SQL(insert.bind_text(10, tags));
      HALVION_SQL(insert.run());
      // Read before the text insert, which is an insert of its own and can change this value.
      const std::int64_t rowid = db.last_insert_rowid();

      const std::string words = tags_fts_text(s.tags);
      HALVION_SQL(insert_text.reset());
      HALVION_SQL(insert_text.bind_int(1, rowid));
      HALVION_SQL(insert_text.bind_text(2, store_id));
      HALVION_SQL(insert_text.bind_text(3, s.name));
      HALVION_SQL(insert_text.bind_optional_text(4, s.content_type));
      HALVION_SQL(insert_text.bind_text(5, words));
      HALVION_SQL(insert_text.run());
    }
  }
  // Part of the same transaction, so the new time and the new secrets become visible together or
  // not at all.
  HALVION_SQL(mark_store_synced(db, store_id, now));
  if (before_commit) before_commit(db);
  HALVION_SQL(tx.commit());
  return secrets.size();
}

// The numbers follow the SQL text, where ?2 comes first. Outside a transaction the update commits
// by itself.
Result<void> mark_store_synced(Db& db, std::string_view store_id, UnixTime at) {
  auto st = HALVION_TRY(db.prepare("UPDATE secret_stores SET synced_at = ?2 WHERE id = ?1"));
  HALVION_SQL(st.bind_text(1, store_id));
  HALVION_SQL(st.bind_int(2, at));
  return st.run();
}

Result<std::int64_t> write_audit(Db& db, const AuditRow& row) {
  auto st = HALVION_TRY(db.prepare(kInsertAudit));
  HALVION_SQL(st.bind_int(1, row.at));
  HALVION_SQL(st.bind_text(2, key_text(row.provider)));
  HALVION_SQL(st.bind_text(3, row.account_id));
  HALVION_SQL(st.bind_text(4, row.resource_id));
  HALVION_SQL(st.bind_text(5, row.resource_name));
  HALVION_SQL(st.bind_text(6, row.resource_type));
  HALVION_SQL(st.bind_text(7, row.action));
  HALVION_SQL(st.bind_text(8, row.title));
  HALVION_SQL(st.bind_optional_text(9, row.detail));
  HALVION_SQL(st.bind_bool(10, row.ok));
  HALVION_SQL(st.bind_optional_text(11, row.error));
  HALVION_SQL(st.run());
  // The value belongs to the connection, so no other insert may run on `db` between the run and
  // this read.
  return db.last_insert_rowid();
}

#undef HALVION_SQL

}  // namespace halvion::core

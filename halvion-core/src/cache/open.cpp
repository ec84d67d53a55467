#include "halvion/core/cache/open.hpp"

#include <sqlite3.h>

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "halvion/core/cache/text_match.hpp"

namespace halvion::core {

// Layout matters only to people reading the file with the sqlite3 shell; the text is kept as is.
const std::string_view kCacheSchema = R"(
CREATE TABLE IF NOT EXISTS resources (
    id TEXT PRIMARY KEY,
    provider TEXT NOT NULL,
    name TEXT NOT NULL,
    native_type TEXT NOT NULL,
    category TEXT NOT NULL,
    account_id TEXT NOT NULL,
    grp TEXT,
    region TEXT,
    tags TEXT NOT NULL,
    raw TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS resources_account ON resources(account_id);
CREATE VIRTUAL TABLE IF NOT EXISTS resources_fts USING fts5(
    id UNINDEXED, name, native_type, grp, region, tags, tokenize = 'trigram'
);

CREATE TABLE IF NOT EXISTS secret_stores (
    id TEXT PRIMARY KEY,
    provider TEXT NOT NULL,
    name TEXT NOT NULL,
    endpoint TEXT NOT NULL,
    account_id TEXT NOT NULL,
    synced_at INTEGER
);
CREATE TABLE IF NOT EXISTS secrets (
    store_id TEXT NOT NULL,
    name TEXT NOT NULL,
    enabled INTEGER NOT NULL,
    content_type TEXT,
    created INTEGER,
    updated INTEGER,
    expires INTEGER,
    not_before INTEGER,
    managed INTEGER NOT NULL,
    tags TEXT NOT NULL,
    PRIMARY KEY (store_id, name)
);
CREATE VIRTUAL TABLE IF NOT EXISTS secrets_fts USING fts5(
    store_id UNINDEXED, name, content_type, tags, tokenize = 'trigram'
);

CREATE TABLE IF NOT EXISTS audit (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    at INTEGER NOT NULL,
    provider TEXT NOT NULL,
    account_id TEXT NOT NULL,
    resource_id TEXT NOT NULL,
    resource_name TEXT NOT NULL,
    resource_type TEXT NOT NULL,
    action TEXT NOT NULL,
    title TEXT NOT NULL,
    detail TEXT,
    ok INTEGER NOT NULL,
    error TEXT
);
CREATE INDEX IF NOT EXISTS audit_at ON audit(at);
)";

// The orders the searches list in, each an index they walk from its first entry and stop at the
// limit; the filters lead where a filter picks few rows, and the expiry index carries every column
// a word is looked for in, so that a walk tests words without reading the rows.
const std::string_view kSearchIndexes = R"(
CREATE INDEX IF NOT EXISTS resources_name_order ON resources(lower(name));
CREATE INDEX IF NOT EXISTS resources_account_name ON resources(account_id, lower(name), category);
CREATE INDEX IF NOT EXISTS resources_category_name ON resources(category, lower(name));

CREATE INDEX IF NOT EXISTS secrets_name_order ON secrets(lower(name));
CREATE INDEX IF NOT EXISTS secrets_store_name ON secrets(store_id, lower(name));
CREATE INDEX IF NOT EXISTS secrets_disabled_name ON secrets(lower(name)) WHERE enabled = 0;
CREATE INDEX IF NOT EXISTS secrets_expiry ON secrets(expires, store_id, name, content_type, tags)
    WHERE expires IS NOT NULL;
CREATE INDEX IF NOT EXISTS secrets_updated ON secrets(updated, store_id);
)";

namespace {

Result<Db> open_with_settings(const std::filesystem::path& path, int flags) {
  Db db = HALVION_TRY(Db::open(path, flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
  HALVION_TRY(db.set_extended_result_codes(true));
  HALVION_TRY(db.set_busy_timeout(kCacheBusyTimeoutMs));
  HALVION_TRY(db.exec(fmt::format("PRAGMA mmap_size={}", kCacheMmapBytes)));
  return db;
}

}  // namespace

Result<Db> open_cache_reader(const std::filesystem::path& path) {
  Db db = HALVION_TRY(open_with_settings(path, SQLITE_OPEN_READONLY));
  HALVION_TRY(register_search_functions(db));
  return db;
}

std::vector<Db*> begin_reads(std::vector<Db>& readers, std::vector<Transaction>& reads) {
  std::vector<Db*> dbs;
  for (Db& r : readers) {
    auto tx = Transaction::begin(r);
    if (!tx || !r.exec("SELECT 1 FROM sqlite_schema LIMIT 1")) break;
    reads.push_back(std::move(*tx));
    dbs.push_back(&r);
  }
  return dbs;
}

Result<Db> open_cache(const std::filesystem::path& path) {
  Db db = HALVION_TRY(open_with_settings(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
  // The answered mode is not read: where WAL is impossible the old mode stays, without an error.
  HALVION_TRY(db.exec("PRAGMA journal_mode='WAL'"));
  HALVION_TRY(db.exec(kCacheSchema));
  HALVION_TRY(db.exec(kSearchIndexes));
  HALVION_TRY(register_search_functions(db));
  return db;
}

}  // namespace halvion::core

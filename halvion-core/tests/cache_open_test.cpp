#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "cache_test_support.hpp"
#include "halvion/core/cache/open.hpp"

namespace halvion::core {
namespace {

using cache_testing::must;
using cache_testing::TempDir;

std::string pragma_text(Db& db, std::string_view pragma) {
  auto stmt = db.prepare(fmt::format("PRAGMA {}", pragma));
  if (!stmt || !*stmt->step()) return "?";
  if (stmt->column_type(0) == StorageClass::Integer) return std::to_string(*stmt->column_int(0));
  return *stmt->column_text(0);
}

// Returns -1 on failure, which no count can equal, so a missing table is not mistaken for an empty
// one.
std::int64_t scalar(Db& db, std::string_view sql) {
  auto stmt = db.prepare(sql);
  if (!stmt) return -1;
  auto row = stmt->step();
  if (!row || !*row) return -1;
  auto v = stmt->column_int(0);
  return v ? *v : -1;
}

// The program's own tables and indexes, without FTS5's shadow tables.
std::set<std::string> schema_names(Db& db, std::string_view type) {
  std::set<std::string> names;
  // In LIKE a bare underscore matches any character, hence the escapes. The second pattern needs
  // an underscore after "_fts", so resources_fts_data is dropped while resources_fts stays. The
  // first pattern removes SQLite's own entries, such as sqlite_sequence and the automatic primary
  // key indexes.
  auto stmt = db.prepare(
      "SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite%' AND name NOT LIKE '%\\_fts\\_%' "
      "ESCAPE '\\'");
  if (!stmt) return names;
  (void)stmt->bind_text(1, type);
  while (*stmt->step()) names.insert(*stmt->column_text(0));
  return names;
}

// Binary mode keeps the bytes unchanged, as the comparison with the original content needs.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(CacheSchema, TextLayout) {
  // Pins the exact length, so any edit that adds or removes characters in the schema has to update
  // this number as well.
  EXPECT_EQ(kCacheSchema.size(), 1573u);
  EXPECT_TRUE(kCacheSchema.starts_with("\nCREATE TABLE IF NOT EXISTS resources (\n    id TEXT PRIMARY KEY,\n"));
  EXPECT_TRUE(kCacheSchema.ends_with("\nCREATE INDEX IF NOT EXISTS audit_at ON audit(at);\n"));
  // Empty lines separate the three groups: after resources_fts and after secrets_fts.
  EXPECT_NE(kCacheSchema.find("tokenize = 'trigram'\n);\n\nCREATE TABLE IF NOT EXISTS secret_stores (\n"),
            std::string::npos);
  EXPECT_NE(kCacheSchema.find("tokenize = 'trigram'\n);\n\nCREATE TABLE IF NOT EXISTS audit (\n"), std::string::npos);
  EXPECT_NE(kCacheSchema.find("\n    id UNINDEXED, name, native_type, grp, region, tags, tokenize = 'trigram'\n"),
            std::string::npos);
  EXPECT_NE(kCacheSchema.find("\n    store_id UNINDEXED, name, content_type, tags, tokenize = 'trigram'\n"),
            std::string::npos);
  EXPECT_NE(kCacheSchema.find("\n    tags TEXT NOT NULL,\n    PRIMARY KEY (store_id, name)\n);\n"), std::string::npos);
  EXPECT_EQ(kCacheSchema.find("\n\n\n"), std::string::npos);
  std::size_t statements = 0;
  // Counts statement ends, a semicolon followed by a line break. Six tables and two indexes make
  // the eight expected below.
  for (auto p = kCacheSchema.find(";\n"); p != std::string_view::npos; p = kCacheSchema.find(";\n", p + 1)) {
    ++statements;
  }
  EXPECT_EQ(statements, 8u);
}

TEST(OpenCache, FirstStartCreatesTheEmptySchemaInWal) {
  TempDir dir;
  const auto path = dir.path() / "cache.db";
  auto db = open_cache(path);
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(pragma_text(*db, "journal_mode"), "wal");
  EXPECT_EQ(pragma_text(*db, "busy_timeout"), "5000");
  EXPECT_EQ(pragma_text(*db, "foreign_keys"), "0");  // no other pragma is set
  // Opened without SQLite's own connection mutex: the owner serialises every use.
  EXPECT_EQ(sqlite3_db_mutex(db->handle()), nullptr);
  // Whole sets are compared, so an unexpected extra table fails the test just as a missing one
  // does.
  EXPECT_EQ(schema_names(*db, "table"), (std::set<std::string>{"audit", "resources", "resources_fts", "secret_stores",
                                                                "secrets", "secrets_fts"}));
  // The schema's two indexes, and those the searches walk.
  EXPECT_EQ(schema_names(*db, "index"),
            (std::set<std::string>{"audit_at", "resources_account", "resources_account_name",
                                   "resources_category_name", "resources_name_order", "secrets_disabled_name",
                                   "secrets_expiry", "secrets_name_order", "secrets_store_name", "secrets_updated"}));
  for (const char* table : {"resources", "resources_fts", "secret_stores", "secrets", "secrets_fts", "audit"}) {
    EXPECT_EQ(scalar(*db, fmt::format("SELECT count(*) FROM {}", table)), 0) << table;
  }
}

// Opens the same file three times, with inner scopes ending each Db before the next open. The
// first leaves an old table, the second adds an audit row, and the third must still find both.
TEST(OpenCache, LaterStartKeepsRowsAndNeverAltersATable) {
  TempDir dir;
  const auto path = dir.path() / "cache.db";
  {
    // A table left by an older build with other columns.
    auto db = Db::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db);
    // Two columns and one row under a name the schema also uses; CREATE TABLE IF NOT EXISTS has to
    // pass over it.
    must(db->exec("CREATE TABLE secret_stores (id TEXT PRIMARY KEY, legacy INTEGER); INSERT INTO secret_stores VALUES ('x', 1);"));
  }
  {
    auto db = open_cache(path);
    ASSERT_TRUE(db) << db.error().display();
    must(db->exec("INSERT INTO audit (at, provider, account_id, resource_id, resource_name, resource_type, action, "
                  "title, ok) VALUES (5, 'azure', 'a', 'r', 'n', 't', 'x', 'X', 1)"));
  }
  auto db = open_cache(path);
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM audit"), 1);
  EXPECT_EQ(scalar(*db, "SELECT legacy FROM secret_stores WHERE id = 'x'"), 1);
  // One row per column: still id and legacy, so nothing was added to the old table.
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM pragma_table_info('secret_stores')"), 2);
}

TEST(OpenCache, SwitchesAnotherJournalModeToWal) {
  TempDir dir;
  const auto path = dir.path() / "cache.db";
  {
    auto db = Db::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db);
    must(db->exec("PRAGMA journal_mode=TRUNCATE; CREATE TABLE t (x);"));
    // Confirms the starting point; without it the final check could pass on a file that was in WAL
    // from the beginning.
    EXPECT_EQ(pragma_text(*db, "journal_mode"), "truncate");
  }
  auto db = open_cache(path);
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_EQ(pragma_text(*db, "journal_mode"), "wal");
}

TEST(OpenCache, WhereWalIsImpossibleTheOldModeStays) {
  // An in-memory database cannot use WAL: the pragma answers "memory" and the start goes on.
  auto db = open_cache("file:halvion-open-test?mode=memory");
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_EQ(pragma_text(*db, "journal_mode"), "memory");
  // Zero rather than -1 shows that the table exists, so the schema was created even though the
  // journal mode did not change.
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM secrets"), 0);
}

TEST(OpenCache, NotADatabaseFailsWithCacheAndLeavesTheFile) {
  TempDir dir;
  const auto path = dir.path() / "cache.db";
  const std::string junk(4096, 'z');
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before open_cache reads it.
  std::ofstream(path, std::ios::binary) << junk;
  auto db = open_cache(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().variant, CoreError::Variant::Cache);
  EXPECT_EQ(db.error().db.code, SQLITE_NOTADB);
  EXPECT_EQ(db.error().display(), "cache error: file is not a database");
  // The failed open must not have overwritten, truncated or recreated the file.
  EXPECT_EQ(read_file(path), junk);
}

TEST(OpenCache, BadPathsFailWithCache) {
  TempDir dir;
  struct Case {
    std::string name;
    std::filesystem::path path;
  };
  // The explicit length of 9 keeps the NUL and the text after it; built from the literal alone,
  // the string would end at "ca".
  const Case cases[] = {
      {"nul", dir.path() / std::string("ca\0che.db", 9)},
      {"invalid utf-8", dir.path() / "cache-\xFF.db"},
      {"missing folder", dir.path() / "no" / "such" / "cache.db"},
  };
  for (const auto& c : cases) {
    auto db = open_cache(c.path);
    ASSERT_FALSE(db) << c.name;
    EXPECT_EQ(db.error().variant, CoreError::Variant::Cache) << c.name;
    // The low byte of an extended SQLite code is its primary code: SQLITE_CANTOPEN_ISDIR is 526,
    // and 526 & 0xFF is 14, SQLITE_CANTOPEN. Masking accepts whichever variant a path produces.
    EXPECT_EQ(db.error().db.code & 0xFF, SQLITE_CANTOPEN) << c.name;
    EXPECT_TRUE(db.error().display().starts_with("cache error: ")) << c.name;
  }
  // A path cut off at its NUL would have created a database with this shorter name.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ca"));
}

TEST(OpenCache, UriFileNamesAreAccepted) {
  TempDir dir;
  const auto path = dir.path() / "cache.db";
  auto db = open_cache("file:" + path.string() + "?cache=private");
  ASSERT_TRUE(db) << db.error().display();
  // The file exists under the plain name, so the "file:" prefix and the query were read as URI
  // syntax and not as part of the name.
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(OpenCache, TableConstraints) {
  TempDir dir;
  auto db = open_cache(dir.path() / "cache.db");
  ASSERT_TRUE(db);
  const char* secret = "INSERT INTO secrets (store_id, name, enabled, managed, tags) VALUES ('s', 'n', 1, 0, '{}')";
  must(db->exec(secret));
  auto dup = db->exec(secret);
  ASSERT_FALSE(dup);
  // This is an extended code; a connection reporting just primary codes would give
  // SQLITE_CONSTRAINT here.
  EXPECT_EQ(dup.error().db.code, SQLITE_CONSTRAINT_PRIMARYKEY);
  // The full-text tables are plain FTS5 tables: nothing stops a repeated id.
  must(db->exec("INSERT INTO resources_fts (id, name) VALUES ('r', 'a'), ('r', 'b')"));
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM resources_fts WHERE id = 'r'"), 2);
  // AUTOINCREMENT: a deleted audit id is never handed out again.
  const char* audit = "INSERT INTO audit (at, provider, account_id, resource_id, resource_name, resource_type, action, "
                      "title, ok) VALUES (1, 'azure', 'a', 'r', 'n', 't', 'x', 'X', 1)";
  must(db->exec(audit));
  must(db->exec(audit));
  must(db->exec("DELETE FROM audit WHERE id = 2"));
  must(db->exec(audit));
  // The inserts took ids 1 and 2, and 2 was deleted. A plain INTEGER PRIMARY KEY would continue
  // from the largest id left and hand out 2 again; AUTOINCREMENT remembers the highest id used and
  // gives 3.
  EXPECT_EQ(db->last_insert_rowid(), 3);
}

}  // namespace
}  // namespace halvion::core

/*
 * Checks the thin layer over SQLite's C interface: statements and their typed column getters,
 * parameter binding, error reporting, connection ownership and transactions. The tests work
 * through the connection `db_` that the fixture supplies, on a database that already has the
 * cache's tables. Literal SELECTs stand in for stored rows where only conversions matter, while
 * the constraint, transaction and rowid tests write to `secret_stores` and `audit`. Failures are
 * expected as returned errors, which carry a variant, a SQLite code and a display text.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "cache_test_support.hpp"
#include "halvion/core/cache/sqlite.hpp"

namespace halvion::core {
namespace {

using cache_testing::CacheTest;
using cache_testing::must;

class SqliteLayer : public CacheTest {};

// One row of every storage class; each getter is tried on each column.
TEST_F(SqliteLayer, ColumnGettersCheckTheStorageClass) {
  auto stmt = db_.prepare("SELECT 7, 'seven', NULL, 7.5, x'0102'");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(*stmt->step());

  // The enumerators follow the order of the SELECT list, so they double as zero-based column
  // indexes: Text is 1 and Blob is 4.
  enum Col { Int, Text, Null, Real, Blob };
  struct Case {
    const char* getter;
    Col col;
    bool ok;
  };
  // SQLite itself would convert between these classes, for instance reading 7 as the text "7". The
  // table demands a refusal instead, even for an integer read as a double, and lets NULL through
  // the optional getters only.
  const Case cases[] = {
      {"text", Text, true},     {"text", Int, false},      {"text", Null, false},    {"text", Blob, false},
      {"opt_text", Text, true}, {"opt_text", Null, true},  {"opt_text", Int, false}, {"int", Int, true},
      {"int", Text, false},     {"int", Null, false},      {"int", Real, false},     {"opt_int", Null, true},
      {"opt_int", Int, true},   {"opt_int", Text, false},  {"bool", Int, true},      {"bool", Text, false},
      {"bool", Null, false},    {"double", Real, true},    {"double", Int, false},
  };
  for (const auto& c : cases) {
    const std::string g = c.getter;
    std::optional<CoreError> err;
    // Generic because the getters return results of different value types; only the error is kept,
    // and `err` starts empty for each case.
    auto keep = [&](const auto& r) {
      if (!r) err = r.error();
    };
    if (g == "text") keep(stmt->column_text(c.col));
    if (g == "opt_text") keep(stmt->column_optional_text(c.col));
    if (g == "int") keep(stmt->column_int(c.col));
    if (g == "opt_int") keep(stmt->column_optional_int(c.col));
    if (g == "bool") keep(stmt->column_bool(c.col));
    if (g == "double") keep(stmt->column_double(c.col));
    EXPECT_EQ(!err.has_value(), c.ok) << g << " on column " << c.col;
    if (err) {
      EXPECT_EQ(err->variant, CoreError::Variant::Cache);
      EXPECT_EQ(err->db.code, SQLITE_MISMATCH);
      EXPECT_TRUE(err->display().starts_with("cache error: column ")) << err->display();
    }
  }
  EXPECT_EQ(*stmt->column_text(Text), "seven");
  EXPECT_EQ(*stmt->column_int(Int), 7);
  EXPECT_EQ(*stmt->column_optional_text(Null), std::nullopt);
  EXPECT_EQ(*stmt->column_optional_int(Null), std::nullopt);
  // A column index past the row is an error, not undefined behaviour.
  EXPECT_FALSE(stmt->column_text(9));
  EXPECT_FALSE(stmt->column_int(-1));
}

TEST_F(SqliteLayer, BoolIsAnyNonZeroInteger) {
  auto stmt = db_.prepare("SELECT 0, 1, 2, -1");
  ASSERT_TRUE(stmt && *stmt->step());
  EXPECT_FALSE(*stmt->column_bool(0));
  EXPECT_TRUE(*stmt->column_bool(1));
  EXPECT_TRUE(*stmt->column_bool(2));
  EXPECT_TRUE(*stmt->column_bool(3));
}

TEST_F(SqliteLayer, TextRoundTripsWithEmbeddedNulAndEmpty) {
  // The cast to BLOB makes length() count bytes. On text it would count characters and stop at the
  // first NUL, giving 1 here.
  auto stmt = db_.prepare("SELECT ?1, ?2, length(CAST(?1 AS BLOB))");
  ASSERT_TRUE(stmt);
  // The explicit length keeps what follows the NUL: a, NUL, b and the two bytes of one UTF-8
  // character make 5.
  const std::string with_nul("a\0b\xC3\xA9", 5);
  must(stmt->bind_text(1, with_nul));
  must(stmt->bind_text(2, std::string_view()));
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(*stmt->column_text(0), with_nul);
  EXPECT_EQ(*stmt->column_text(1), "");  // an empty view binds as text, not NULL
  EXPECT_EQ(*stmt->column_int(2), 5);
}

TEST_F(SqliteLayer, ParamsBindByPositionFromAVariant) {
  // The bare question marks take numbers 1 and 2, so with ?3 the statement has three parameters
  // and index 4 is the first out of range.
  auto stmt = db_.prepare("SELECT typeof(?), typeof(?), ?3");
  ASSERT_TRUE(stmt);
  must(stmt->bind(1, SqlParam{std::string("x")}));
  must(stmt->bind(2, SqlParam{std::int64_t{-9}}));
  must(stmt->bind_int(3, INT64_MIN));
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(*stmt->column_text(0), "text");
  EXPECT_EQ(*stmt->column_text(1), "integer");
  EXPECT_EQ(*stmt->column_int(2), INT64_MIN);
  EXPECT_FALSE(*stmt->step());
  // Binding past the last parameter is SQLITE_RANGE.
  must(stmt->reset());
  // The reset has to come first: SQLite answers SQLITE_MISUSE to a bind on a statement that was
  // stepped and not reset, which would hide the range error.
  auto bad = stmt->bind_int(4, 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().db.code, SQLITE_RANGE);
}

TEST_F(SqliteLayer, FailuresCarryExtendedCodeAndMessage) {
  auto missing = db_.prepare("SELECT * FROM no_such_table");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().variant, CoreError::Variant::Cache);
  EXPECT_EQ(missing.error().db.code, SQLITE_ERROR);
  EXPECT_EQ(missing.error().display(), "cache error: no such table: no_such_table");

  exec("INSERT INTO secret_stores (id, provider, name, endpoint, account_id) VALUES ('s', 'aws', 'n', 'e', 'a')");
  auto dup = db_.exec("INSERT INTO secret_stores (id, provider, name, endpoint, account_id) VALUES ('s', 'aws', 'n', 'e', 'a')");
  ASSERT_FALSE(dup);
  // Extended result codes are on: the primary-key flavour of SQLITE_CONSTRAINT.
  EXPECT_EQ(dup.error().db.code, SQLITE_CONSTRAINT_PRIMARYKEY);

  // Constraints are checked when the row is written, so preparing succeeds and the error surfaces
  // in step(). The id 't' avoids a clash with the stored 's'.
  auto step_fail = db_.prepare("INSERT INTO secret_stores (id, provider, name, endpoint, account_id) VALUES (?1, NULL, 'n', 'e', 'a')");
  ASSERT_TRUE(step_fail);
  must(step_fail->bind_text(1, "t"));
  auto r = step_fail->step();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().db.code, SQLITE_CONSTRAINT_NOTNULL);
}

TEST_F(SqliteLayer, EmptyStatementAndClosedConnectionFail) {
  // SQLite compiles blank or comment-only SQL to no statement and reports success, so the layer
  // has to raise this error itself.
  auto empty = db_.prepare("  -- nothing\n");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().variant, CoreError::Variant::Cache);

  Db moved = std::move(db_);
  EXPECT_TRUE(moved.is_open());
  EXPECT_FALSE(db_.is_open());
  auto r = db_.prepare("SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().variant, CoreError::Variant::Cache);
  EXPECT_TRUE(moved.prepare("SELECT 1"));
  // Hands the connection back, so the fixture's member is open again when the test body ends.
  db_ = std::move(moved);
}

TEST_F(SqliteLayer, StatementOutlivingItsConnectionIsSafe) {
  // The statement is a local, so it is destroyed at the end of the body, after the connection was
  // closed.
  auto stmt = db_.prepare("SELECT 1");
  ASSERT_TRUE(stmt);
  db_.close();  // close_v2 waits for the statement's finalisation
  EXPECT_FALSE(db_.is_open());
}

// Returns -1 if the query cannot be prepared or yields no row, a value no real count can equal.
std::int64_t count_stores(Db& db) {
  auto stmt = db.prepare("SELECT count(*) FROM secret_stores");
  if (!stmt || !*stmt->step()) return -1;
  return *stmt->column_int(0);
}

TEST_F(SqliteLayer, TransactionCommitsOrRollsBackWhenDropped) {
  const char* insert = "INSERT INTO secret_stores (id, provider, name, endpoint, account_id) VALUES ('{}', 'aws', 'n', 'e', 'a')";
  {
    // Neither committed nor rolled back by hand: leaving the block destroys `tx`, and that must
    // undo the insert.
    auto tx = Transaction::begin(db_);
    ASSERT_TRUE(tx);
    EXPECT_TRUE(db_.in_transaction());
    exec(fmt::format(fmt::runtime(insert), "dropped"));
  }
  EXPECT_FALSE(db_.in_transaction());
  EXPECT_EQ(count_stores(db_), 0);
  {
    auto tx = Transaction::begin(db_);
    ASSERT_TRUE(tx);
    exec(fmt::format(fmt::runtime(insert), "kept"));
    must(tx->commit());
    EXPECT_FALSE(tx->active());
  }
  EXPECT_EQ(count_stores(db_), 1);
  {
    auto tx = Transaction::begin(db_);
    ASSERT_TRUE(tx);
    // Moving passes on the duty to finish the transaction. The source turns inactive, so only
    // `moved` ends it, and the count stays at the one kept row.
    Transaction moved = std::move(*tx);
    EXPECT_FALSE(tx->active());
    exec(fmt::format(fmt::runtime(insert), "moved"));
    must(moved.rollback());
  }
  EXPECT_EQ(count_stores(db_), 1);
  // A second BEGIN inside an open transaction is refused.
  auto outer = Transaction::begin(db_);
  ASSERT_TRUE(outer);
  EXPECT_FALSE(Transaction::begin(db_));
}

TEST_F(SqliteLayer, ChangesAndRowid) {
  exec("INSERT INTO audit (at, provider, account_id, resource_id, resource_name, resource_type, action, title, ok) "
       "VALUES (1, 'azure', 'a', 'r', 'n', 't', 'x', 'X', 1)");
  // The first row of an empty table gets rowid 1.
  EXPECT_EQ(db_.last_insert_rowid(), 1);
  exec("UPDATE audit SET ok = 0");
  EXPECT_EQ(db_.changes(), 1);
}

}  // namespace
}  // namespace halvion::core

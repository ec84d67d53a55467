#pragma once
// A thin RAII layer over the sqlite3 C API: one connection (`Db`), its prepared statements
// (`Statement`) and deferred transactions (`Transaction`). Every failure is a `CoreError::cache`
// carrying SQLite's extended result code and message. Column getters check the storage class and
// fail instead of letting SQLite convert silently, so a malformed row is reported, never misread.
//
// A `Db` is not safe for concurrent use: it is opened without SQLite's own mutex and its owner
// serialises every call (including on its statements) behind one lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "halvion/core/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace halvion::core {

// One positional parameter of a statement built at run time.
using SqlParam = std::variant<std::string, std::int64_t>;

// SQLite's fundamental storage classes (the values of SQLITE_INTEGER ... SQLITE_NULL).
enum class StorageClass { Integer = 1, Float = 2, Text = 3, Blob = 4, Null = 5 };

std::string_view storage_class_name(StorageClass c);

class Statement;

class Db {
 public:
  Db() = default;  // no connection; every operation on it fails
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  Db(Db&& other) noexcept;
  Db& operator=(Db&& other) noexcept;
  ~Db();

  // Opens `path` with sqlite3_open_v2 and `flags` (SQLITE_OPEN_* bits). The path must be valid
  // UTF-8 without a NUL character.
  static Result<Db> open(const std::filesystem::path& path, int flags);

  [[nodiscard]] bool is_open() const { return handle_ != nullptr; }
  [[nodiscard]] sqlite3* handle() const { return handle_; }

  // Runs a batch of statements, one after another, discarding any rows they answer with.
  Result<void> exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  Result<void> set_busy_timeout(int milliseconds);
  Result<void> set_extended_result_codes(bool on);

  [[nodiscard]] std::int64_t changes() const;
  [[nodiscard]] std::int64_t last_insert_rowid() const;
  [[nodiscard]] bool in_transaction() const;

  // The connection's most recent error, as a DbError.
  [[nodiscard]] DbError last_error() const;
  [[nodiscard]] CoreError error() const { return CoreError::cache(last_error()); }

  void close();

 private:
  explicit Db(sqlite3* h) : handle_(h) {}
  sqlite3* handle_ = nullptr;
};

class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  ~Statement();

  // Parameters are numbered from 1, as in SQL.
  Result<void> bind_text(int index, std::string_view value);
  Result<void> bind_int(int index, std::int64_t value);
  Result<void> bind_double(int index, double value);
  Result<void> bind_null(int index);
  Result<void> bind_bool(int index, bool value) { return bind_int(index, value ? 1 : 0); }
  Result<void> bind_optional_text(int index, const std::optional<std::string>& value);
  Result<void> bind_optional_int(int index, const std::optional<std::int64_t>& value);
  Result<void> bind(int index, const SqlParam& value);

  // Advances to the next row: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to the end, for statements that answer with no rows.
  Result<void> run();
  Result<void> reset();
  Result<void> clear_bindings();

  [[nodiscard]] int column_count() const;
  [[nodiscard]] std::string column_name(int index) const;
  [[nodiscard]] StorageClass column_type(int index) const;

  // Columns are numbered from 0. Each getter fails with `Cache` when the value's storage class
  // is not the expected one; the optional forms accept NULL as "no value".
  Result<std::string> column_text(int index) const;
  // The text without a copy; valid until the next step, reset or column call on this column.
  Result<std::string_view> column_text_view(int index) const;
  Result<std::optional<std::string>> column_optional_text(int index) const;
  Result<std::int64_t> column_int(int index) const;
  Result<std::optional<std::int64_t>> column_optional_int(int index) const;
  Result<double> column_double(int index) const;
  // An INTEGER column: 0 is false, any other value true.
  Result<bool> column_bool(int index) const;

  [[nodiscard]] sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Db;
  Statement(sqlite3* db, sqlite3_stmt* s) : db_(db), stmt_(s) {}
  CoreError error() const;
  Result<void> check_bind(int rc) const;
  CoreError type_error(int index, StorageClass expected, StorageClass found) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// A deferred transaction: BEGIN on creation, COMMIT on commit(), ROLLBACK when dropped unfinished.
class Transaction {
 public:
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  static Result<Transaction> begin(Db& db);
  Result<void> commit();
  Result<void> rollback();
  [[nodiscard]] bool active() const { return db_ != nullptr; }

 private:
  explicit Transaction(Db& db) : db_(&db) {}
  Db* db_ = nullptr;
};

}  // namespace halvion::core

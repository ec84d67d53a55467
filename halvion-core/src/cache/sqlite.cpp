/*
 * Puts SQLite's C connection, prepared statement and transaction behind owning objects that turn
 * result codes into Result errors. Db::open gives the connection, prepare compiles a statement on
 * it, and the caller binds parameters, counted from 1, then steps while it answers true and reads
 * columns, counted from 0, between steps. A statement must be reset before its parameters are
 * bound for another run. A Statement shares the raw connection handle to report errors, while a
 * Transaction holds the address of its Db, which must stay in place until the transaction ends.
 * Moving from an object nulls its pointers, which the methods test for.
 */
#include "halvion/core/cache/sqlite.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <climits>
#include <utility>

#include "halvion/utf8/utf8.hpp"

namespace halvion::core {

namespace {

// SQLite keeps only the latest error of a connection, so this has to run before another call on
// the same connection replaces it.
DbError db_error(sqlite3* db) {
  if (db == nullptr) return DbError{SQLITE_MISUSE, "no open database connection"};
  return DbError{sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
}

// SQLite takes lengths as int; a longer text cannot be passed at all.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

std::string_view storage_class_name(StorageClass c) {
  switch (c) {
    case StorageClass::Integer: return "INTEGER";
    case StorageClass::Float: return "REAL";
    case StorageClass::Text: return "TEXT";
    case StorageClass::Blob: return "BLOB";
    case StorageClass::Null: return "NULL";
  }
  // Reached only by a value that is none of the enumerators above, which the cast in column_type
  // could produce.
  return "?";
}

// ---- Db -------------------------------------------------------------------------------------

Db::Db(Db&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

// The connection held so far is closed before the other's is taken. Without the self-test, moving
// an object onto itself would close its connection.
Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Db::~Db() { close(); }

// Nulling the handle makes a second close do nothing, so the destructor may follow an explicit
// call.
void Db::close() {
  if (handle_ != nullptr) {
    // v2 defers the close if a statement outlives the connection object, instead of leaking.
    sqlite3_close_v2(handle_);
    handle_ = nullptr;
  }
}

namespace {

// SQLite's allocation statistics serialize every allocation through one process-wide mutex, held
// while the allocator itself runs: a writer's large allocation or free (a sync's full-text
// changes) then stalls a search's allocations on the window's thread for tens of milliseconds.
// Nothing reads the statistics, so they are switched off, once, before the first connection
// (where the library is already in use the setting is refused and simply stays as it was).
void configure_library_once() {
  // A local static is initialised once even when several threads open their first connections
  // together; the others wait here until the setting has been made.
  static const bool configured = [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
}

}  // namespace

Result<Db> Db::open(const std::filesystem::path& path, int flags) {
  configure_library_once();
  const std::string& name = path.native();
  // c_str() ends at the first NUL for SQLite, so a path of "a.db", a NUL and "x" would quietly
  // open "a.db".
  if (name.find('\0') != std::string::npos) {
    return std::unexpected(CoreError::cache(DbError{SQLITE_CANTOPEN, "database path holds a NUL character"}));
  }
  // SQLite takes the file name as UTF-8, while a native path may hold other bytes.
  if (!utf8::is_valid(name)) {
    return std::unexpected(CoreError::cache(DbError{SQLITE_CANTOPEN, "database path is not valid UTF-8"}));
  }
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &handle, flags, nullptr);
  Db db(handle);  // closes on every early return, including a failed open
  if (rc != SQLITE_OK) {
    if (handle == nullptr) return std::unexpected(CoreError::cache(DbError{rc, sqlite3_errstr(rc)}));
    // The error is read while the connection is still open, since db closes it on return. The low
    // byte of an extended code is its primary code: with rc 526 and a connection reporting 14, 526
    // & 0xFF is 14, so the fuller 526 is kept beside the connection's message.
    DbError e = db_error(handle);
    // Before extended codes are switched on the connection may report the primary code only.
    if ((e.code & 0xFF) == (rc & 0xFF)) e.code = rc;
    return std::unexpected(CoreError::cache(std::move(e)));
  }
  return db;
}

// Runs the statements of the text in order and drops their rows. It stops at the first failure,
// and what earlier statements did stays unless a transaction around them is rolled back.
Result<void> Db::exec(std::string_view sql) {
  if (handle_ == nullptr) return std::unexpected(error());
  // sqlite3_exec needs a terminated text.
  const std::string text(sql);
  if (sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(error());
  }
  return {};
}

Result<Statement> Db::prepare(std::string_view sql) {
  if (handle_ == nullptr) return std::unexpected(error());
  // The size goes to SQLite as an int, so it is checked before the cast. Passing it also means the
  // view need not be terminated.
  if (!fits_int(sql.size())) return std::unexpected(CoreError::cache(DbError{SQLITE_TOOBIG, "statement too long"}));
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail) != SQLITE_OK) {
    return std::unexpected(error());
  }
  if (stmt == nullptr) {
    // Only white space or comments: there is nothing to run.
    return std::unexpected(CoreError::cache(DbError{SQLITE_MISUSE, "empty statement"}));
  }
  // The statement gets the raw handle, not the Db, so it stays usable when the Db object is moved.
  return Statement(handle_, stmt);
}

Result<void> Db::set_busy_timeout(int milliseconds) {
  if (handle_ == nullptr) return std::unexpected(error());
  if (sqlite3_busy_timeout(handle_, milliseconds) != SQLITE_OK) return std::unexpected(error());
  return {};
}

// This changes the codes SQLite's calls return; db_error asks for the extended code either way.
Result<void> Db::set_extended_result_codes(bool on) {
  if (handle_ == nullptr) return std::unexpected(error());
  if (sqlite3_extended_result_codes(handle_, on ? 1 : 0) != SQLITE_OK) return std::unexpected(error());
  return {};
}

// Counts the rows of the latest INSERT, UPDATE or DELETE. Other statements leave the number as it
// was, so a 0 or a stale count says nothing about them.
std::int64_t Db::changes() const { return handle_ ? sqlite3_changes64(handle_) : 0; }

std::int64_t Db::last_insert_rowid() const { return handle_ ? sqlite3_last_insert_rowid(handle_) : 0; }

// BEGIN turns autocommit off and the end of the transaction turns it on again, including a
// rollback SQLite makes by itself; rollback() below depends on that.
bool Db::in_transaction() const { return handle_ != nullptr && sqlite3_get_autocommit(handle_) == 0; }

DbError Db::last_error() const { return db_error(handle_); }

// ---- Statement ------------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

// This may run after the Db is gone: sqlite3_close_v2 keeps the connection until its last
// statement is finalized.
Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

// A moved-from statement gets a misuse error of its own, not whatever the connection recorded
// last.
CoreError Statement::error() const {
  if (stmt_ == nullptr) return CoreError::cache(DbError{SQLITE_MISUSE, "statement is not prepared"});
  return CoreError::cache(db_error(db_));
}

Result<void> Statement::check_bind(int rc) const {
  if (rc == SQLITE_OK) return {};
  // Not every bind failure is recorded on the connection; the returned code is authoritative.
  DbError e = db_error(db_);
  // A different code means the connection's message may belong to an earlier call, so code and
  // message are replaced together.
  if (e.code != rc) e = DbError{rc, sqlite3_errstr(rc)};
  return std::unexpected(CoreError::cache(std::move(e)));
}

// SQLite refuses a bind on a statement that has been stepped and not yet reset, so reset comes
// first when a statement is run again.
Result<void> Statement::bind_text(int index, std::string_view value) {
  if (stmt_ == nullptr) return std::unexpected(error());
  if (!fits_int(value.size())) {
    return std::unexpected(CoreError::cache(DbError{SQLITE_TOOBIG, "text parameter too long"}));
  }
  // An empty view may have a null data pointer, which SQLite would bind as NULL.
  const char* data = value.data() != nullptr ? value.data() : "";
  // SQLITE_TRANSIENT has SQLite copy the bytes before it returns, so the caller may change or free
  // the text at once.
  return check_bind(sqlite3_bind_text(stmt_, index, data, static_cast<int>(value.size()), SQLITE_TRANSIENT));
}

Result<void> Statement::bind_int(int index, std::int64_t value) {
  if (stmt_ == nullptr) return std::unexpected(error());
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Statement::bind_double(int index, double value) {
  if (stmt_ == nullptr) return std::unexpected(error());
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

Result<void> Statement::bind_null(int index) {
  if (stmt_ == nullptr) return std::unexpected(error());
  return check_bind(sqlite3_bind_null(stmt_, index));
}

// An absent value becomes NULL, but a present empty string stays an empty text; SQL comparisons
// tell the two apart.
Result<void> Statement::bind_optional_text(int index, const std::optional<std::string>& value) {
  return value ? bind_text(index, *value) : bind_null(index);
}

Result<void> Statement::bind_optional_int(int index, const std::optional<std::int64_t>& value) {
  return value ? bind_int(index, *value) : bind_null(index);
}

Result<void> Statement::bind(int index, const SqlParam& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return bind_text(index, *text);
  // A variant holding neither a string nor an int64 makes std::get throw instead of giving an
  // error Result.
  return bind_int(index, std::get<std::int64_t>(value));
}

// True means a row is ready to read, false that the run is over. Moving on ends the life of text
// views taken from the previous row.
Result<bool> Statement::step() {
  if (stmt_ == nullptr) return std::unexpected(error());
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error());
}

// Rows are stepped over unread, so a SELECT can be run just for what its functions do, as
// collect_rowids does. The statement is not reset afterwards.
Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row).error());
    if (!*row) return {};
  }
}

// Bindings survive a reset, so a repeated run needs to bind only what changes. After a failed step
// SQLite returns that step's error here again, although the statement has been reset.
Result<void> Statement::reset() {
  if (stmt_ == nullptr) return std::unexpected(error());
  if (sqlite3_reset(stmt_) != SQLITE_OK) return std::unexpected(error());
  return {};
}

Result<void> Statement::clear_bindings() {
  if (stmt_ == nullptr) return std::unexpected(error());
  if (sqlite3_clear_bindings(stmt_) != SQLITE_OK) return std::unexpected(error());
  return {};
}

int Statement::column_count() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }

// SQLite gives no name for an index outside the row; the empty string lets type_error build its
// message all the same.
std::string Statement::column_name(int index) const {
  const char* name = stmt_ ? sqlite3_column_name(stmt_, index) : nullptr;
  return name ? std::string(name) : std::string();
}

// The cast relies on the enumerators having SQLite's own type codes. The index is not checked
// here; the column readers check it first.
StorageClass Statement::column_type(int index) const {
  if (stmt_ == nullptr) return StorageClass::Null;
  return static_cast<StorageClass>(sqlite3_column_type(stmt_, index));
}

CoreError Statement::type_error(int index, StorageClass expected, StorageClass found) const {
  // Names the column, never its value: a value may be anything the providers returned.
  return CoreError::cache(DbError{SQLITE_MISMATCH, fmt::format("column {} ({}): expected {}, found {}", index,
                                                               column_name(index), storage_class_name(expected),
                                                               storage_class_name(found))});
}

// Nothing is converted: an INTEGER 5 is a mismatch, not "5". The view points into SQLite's memory
// and holds only until the statement is stepped, reset or finalized; column_text makes a copy that
// lasts.
Result<std::string_view> Statement::column_text_view(int index) const {
  if (stmt_ == nullptr) return std::unexpected(error());
  if (index < 0 || index >= column_count()) {
    return std::unexpected(CoreError::cache(DbError{SQLITE_RANGE, fmt::format("column index {} out of range", index)}));
  }
  const StorageClass found = column_type(index);
  if (found != StorageClass::Text) return std::unexpected(type_error(index, StorageClass::Text, found));
  // The text is asked for before its size, because this call may convert the value to UTF-8 and
  // the byte count must be that of the converted text.
  const auto* data = sqlite3_column_text(stmt_, index);
  const int size = sqlite3_column_bytes(stmt_, index);
  if (data == nullptr) {
    if (sqlite3_errcode(db_) == SQLITE_NOMEM) return std::unexpected(error());
    return std::string_view();
  }
  return std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
}

Result<std::string> Statement::column_text(int index) const {
  auto view = column_text_view(index);
  if (!view) return std::unexpected(std::move(view).error());
  return std::string(*view);
}

Result<std::optional<std::string>> Statement::column_optional_text(int index) const {
  // NULL is looked for only at a valid index. A bad index falls through to column_text and comes
  // back as an error instead of passing for an absent value.
  if (stmt_ != nullptr && index >= 0 && index < column_count() && column_type(index) == StorageClass::Null) {
    return std::optional<std::string>();
  }
  auto text = column_text(index);
  if (!text) return std::unexpected(std::move(text).error());
  return std::optional<std::string>(std::move(*text));
}

// A REAL 3.0 is refused, where SQLite's own call would convert it, and NULL is an error instead of
// 0.
Result<std::int64_t> Statement::column_int(int index) const {
  if (stmt_ == nullptr) return std::unexpected(error());
  if (index < 0 || index >= column_count()) {
    return std::unexpected(CoreError::cache(DbError{SQLITE_RANGE, fmt::format("column index {} out of range", index)}));
  }
  const StorageClass found = column_type(index);
  if (found != StorageClass::Integer) return std::unexpected(type_error(index, StorageClass::Integer, found));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<std::optional<std::int64_t>> Statement::column_optional_int(int index) const {
  if (stmt_ != nullptr && index >= 0 && index < column_count() && column_type(index) == StorageClass::Null) {
    return std::optional<std::int64_t>();
  }
  auto value = column_int(index);
  if (!value) return std::unexpected(std::move(value).error());
  return std::optional<std::int64_t>(*value);
}

Result<double> Statement::column_double(int index) const {
  if (stmt_ == nullptr) return std::unexpected(error());
  if (index < 0 || index >= column_count()) {
    return std::unexpected(CoreError::cache(DbError{SQLITE_RANGE, fmt::format("column index {} out of range", index)}));
  }
  const StorageClass found = column_type(index);
  if (found != StorageClass::Float) return std::unexpected(type_error(index, StorageClass::Float, found));
  return sqlite3_column_double(stmt_, index);
}

// Nonzero integers such as 2 or -1 count as true; NULL is a type error, not false.
Result<bool> Statement::column_bool(int index) const {
  auto value = column_int(index);
  if (!value) return std::unexpected(std::move(value).error());
  return *value != 0;
}

// ---- Transaction ----------------------------------------------------------------------------

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

// Leaving scope without a commit undoes the work. A destructor cannot report a failure, so the
// result is dropped.
Transaction::~Transaction() {
  if (db_ != nullptr) (void)rollback();
}

// DEFERRED takes no lock yet, so a busy database shows up at a later statement. SQLite refuses
// BEGIN inside an open transaction, so these do not nest.
Result<Transaction> Transaction::begin(Db& db) {
  if (auto r = db.exec("BEGIN DEFERRED"); !r) return std::unexpected(std::move(r).error());
  return Transaction(db);
}

Result<void> Transaction::commit() {
  if (db_ == nullptr) return std::unexpected(CoreError::cache(DbError{SQLITE_MISUSE, "transaction is not active"}));
  // The result keeps COMMIT's own error, which the rollback below would otherwise replace on the
  // connection.
  auto r = db_->exec("COMMIT");
  if (!r) {
    // A failed COMMIT (for example SQLITE_BUSY) leaves the transaction open: roll it back so the
    // connection is usable again and nothing of the batch is half-applied.
    (void)rollback();
    return r;
  }
  // Cleared only after success, since the rollback above still needs it. From here the destructor
  // does nothing and a second commit is an error.
  db_ = nullptr;
  return {};
}

Result<void> Transaction::rollback() {
  if (db_ == nullptr) return {};
  // The pointer is given up before ROLLBACK runs, so even a failed one is not tried again by the
  // destructor.
  Db* db = std::exchange(db_, nullptr);
  // SQLite may already have rolled back on its own (after some errors); nothing is left to undo then.
  if (!db->in_transaction()) return {};
  return db->exec("ROLLBACK");
}

}  // namespace halvion::core

// The memo of name orders: each table's rows in the order of its name index, read once per
// committed state and shared by the searches that read that state.

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "cache/search_parts.hpp"

namespace halvion::core {

using search_parts::NameOrder;

// The orders are shared, never changed once read: memos read at one state may hold the same.
struct SearchMemo::Impl {
  // Empty until check_memo first stores a pair, so the first check counts as a change and drops
  // whatever the slots hold.
  std::optional<std::pair<std::int64_t, std::int64_t>> version;  // data_version, total changes
  bool owner_fits = false;
  std::shared_ptr<const NameOrder> resources;
  std::shared_ptr<const NameOrder> secrets;
  // Hands out the slot itself, so callers can fill or replace it; a null slot means that table's
  // order has not been read.
  std::shared_ptr<const NameOrder>& slot(SearchMemo::Table t) {
    return t == SearchMemo::Table::Resources ? resources : secrets;
  }
};

SearchMemo::SearchMemo() : impl_(std::make_unique<Impl>()) {}
SearchMemo::SearchMemo(SearchMemo&&) noexcept = default;
SearchMemo& SearchMemo::operator=(SearchMemo&&) noexcept = default;
SearchMemo::~SearchMemo() = default;

// An order shared with another memo is counted in full by both, so sums over memos can exceed what
// is really held.
std::size_t SearchMemo::memory() const {
  std::size_t n = sizeof(Impl);
  if (impl_->resources) n += impl_->resources->memory();
  if (impl_->secrets) n += impl_->secrets->memory();
  return n;
}

namespace search_parts {

namespace {

// Every row's filter keys, each from an index that holds them: a pass over it costs a fraction of
// one over the table.
Result<void> read_keys(Db& db, const Table& table, NameOrder& order) {
  const std::size_t rows = order.rowids.size();
  const bool secrets = &table == &kSecrets;
  order.group_of.assign(rows, NameOrder::kNoKey);
  // Secrets leave category_of empty and resources leave enabled_of empty, so neither may be
  // indexed for the other table.
  order.category_of.assign(secrets ? 0 : rows, NameOrder::kNoKey);
  order.enabled_of.assign(secrets ? rows : 0, 1);
  if (secrets) {
    // The disabled secrets' index holds exactly the rows where enabled = 0 holds.
    Statement disabled =
        HALVION_TRY(db.prepare("SELECT rowid FROM secrets INDEXED BY secrets_disabled_name WHERE enabled = 0"));
    while (HALVION_TRY(disabled.step())) {
      // place_of gives the place plus one, with 0 for a rowid that has no place; hence the test
      // and the p - 1.
      if (const std::uint32_t p = order.place_of(HALVION_TRY(disabled.column_int(0))); p != 0) order.enabled_of[p - 1] = 0;
    }
  }
  // Groups and categories draw ids from one map: a text met first as a group and later as a
  // category keeps the same id, its index in order.keys.
  std::unordered_map<std::string, std::uint32_t> ids;
  auto id_of = [&](const Statement& row, int i) -> Result<std::uint32_t> {
    if (row.column_type(i) != StorageClass::Text) return NameOrder::kNoKey;
    const std::string_view text = HALVION_TRY(row.column_text_view(i));
    auto [at, added] = ids.try_emplace(std::string(text), static_cast<std::uint32_t>(order.keys.size()));
    if (added) order.keys.emplace_back(text);
    return at->second;
  };
  Statement stmt = HALVION_TRY(db.prepare(table.keys_sql));
  while (HALVION_TRY(stmt.step())) {
    const std::uint32_t p = order.place_of(HALVION_TRY(stmt.column_int(0)));
    if (p == 0) continue;
    order.group_of[p - 1] = HALVION_TRY(id_of(stmt, 1));
    if (!secrets) order.category_of[p - 1] = HALVION_TRY(id_of(stmt, 2));
  }
  return {};
}

}  // namespace

// The lower-cased names are joined in one string, and ends[i] is where name i stops. Names "ab",
// NULL and "cde" give "abcde" with ends 2, 2, 5, so a NULL name still takes a place, with no
// bytes.
Result<NameOrder> read_name_order(Db& db, const Table& table) {
  NameOrder order;
  Statement stmt = HALVION_TRY(db.prepare(fmt::format("SELECT {0}.rowid, lower({0}.name) FROM {1} INDEXED BY {2} "
                                                      "ORDER BY lower({0}.name)",
                                                      table.alias, table.from, table.name_index)));
  std::int64_t lo = std::numeric_limits<std::int64_t>::max(), hi = std::numeric_limits<std::int64_t>::min();
  while (HALVION_TRY(stmt.step())) {
    const auto rowid = HALVION_TRY(stmt.column_int(0));
    // A NULL name has no lower case; it holds no word, as instr() over NULL finds none.
    if (stmt.column_type(1) == StorageClass::Text) order.names += HALVION_TRY(stmt.column_text_view(1));
    // Ends are kept in 32 bits. The length is tested before the cast, so a wrapped offset is never
    // stored and the read fails as a whole.
    if (order.names.size() > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(CoreError::cache(DbError{SQLITE_TOOBIG, "the names are too many to hold"}));
    }
    order.ends.push_back(static_cast<std::uint32_t>(order.names.size()));
    order.rowids.push_back(rowid);
    lo = std::min(lo, rowid);
    hi = std::max(hi, rowid);
  }
  order.names.shrink_to_fit();
  order.ends.shrink_to_fit();
  order.rowids.shrink_to_fit();
  // Places by rowid only where the rowids are dense enough for a table of them; the ranked plan
  // is not offered otherwise.
  const auto rows = static_cast<std::uint64_t>(order.rowids.size());
  // With 1,000 rows the span hi - lo must stay below 69,536. Past that, place stays empty and the
  // filter keys are not read, as they are filed by place. An empty table is ruled out first, since
  // lo and hi then still hold their starting extremes.
  if (rows > 0 && static_cast<std::uint64_t>(hi - lo) < 4 * rows + 65536) {
    order.base = lo;
    order.place.assign(static_cast<std::size_t>(hi - lo + 1), 0);
    for (std::size_t i = 0; i < order.rowids.size(); ++i) {
      // Stored plus one, so that 0 marks a hole: with lo = 10, rowid 12 first in name order gives
      // place[2] = 1.
      order.place[static_cast<std::size_t>(order.rowids[i] - lo)] = static_cast<std::uint32_t>(i + 1);
    }
    HALVION_TRY(read_keys(db, table, order));
  }
  return order;
}

namespace {

const Table& table_of(SearchMemo::Table t) { return t == SearchMemo::Table::Resources ? kResources : kSecrets; }

}  // namespace

// The result points into local or into the memo's slot. The caller must keep local alive, or the
// memo's order in place, for as long as it uses the pointer.
Result<const NameOrder*> name_order(Db& db, const Search& s, SearchMemo* memo, std::optional<NameOrder>& local) {
  if (memo == nullptr) {
    local = HALVION_TRY(read_name_order(db, *s.table));
    return &*local;
  }
  auto& slot = memo->impl().slot(s.table == &kResources ? SearchMemo::Table::Resources : SearchMemo::Table::Secrets);
  // A failed read returns before the assignment, so the slot stays null and the next search tries
  // again.
  if (!slot) slot = std::make_shared<const NameOrder>(HALVION_TRY(read_name_order(db, *s.table)));
  return slot.get();
}

// The first caller reads under the lock while others wait, then all share the result. A failed
// query keeps nothing and is retried; an order found unusable is kept, so the index is not walked
// again.
Result<const ExpiryOrder*> KeptExpiryOrder::get(Db& db, const NameOrder& order) {
  std::lock_guard lock(mutex_);
  if (order_) return &*order_;
  ExpiryOrder e;
  // Only secrets with an expiry are in the index: it is narrower than the table, and in the
  // order wanted.
  Statement stmt = HALVION_TRY(db.prepare(
      "SELECT rowid, expires FROM secrets INDEXED BY secrets_expiry WHERE expires IS NOT NULL ORDER BY expires"));
  // Without a place table no rowid can be turned into a place; a table with no rows needs none,
  // and its empty order is usable.
  e.usable = !order.place.empty() || order.rowids.empty();
  while (e.usable && HALVION_TRY(stmt.step())) {
    const std::uint32_t p = order.place_of(HALVION_TRY(stmt.column_int(0)));
    // One entry that cannot be placed or compared as an integer gives up the whole order, since
    // leaving it out would lose a row.
    if (p == 0 || stmt.column_type(1) != StorageClass::Integer) {
      e.usable = false;
      break;
    }
    e.expires.push_back(HALVION_TRY(stmt.column_int(1)));
    e.places.push_back(p - 1);
  }
  if (!e.usable) e = ExpiryOrder{{}, {}, false};
  e.expires.shrink_to_fit();
  e.places.shrink_to_fit();
  order_ = std::move(e);
  return &*order_;
}

std::size_t KeptExpiryOrder::memory() const {
  std::lock_guard lock(mutex_);
  return order_ ? order_->memory() : 0;
}

// A hit takes a new clock tick, which marks the set as the latest used. The shared pointer keeps
// the set alive for the caller even if keep drops the entry meanwhile.
std::shared_ptr<const RowidSet> CommonSets::find(std::string_view trigram) {
  std::lock_guard lock(mutex_);
  for (auto& e : entries_) {
    if (e.trigram == trigram) {
      e.used = ++clock_;
      return e.set;
    }
  }
  return nullptr;
}

// The set must not be null. One larger than the whole budget is refused at the start, so it cannot
// push out all the others for nothing.
void CommonSets::keep(std::string trigram, std::shared_ptr<const RowidSet> set) {
  const std::size_t bytes = set->memory();
  if (bytes > kCommonSetsBytes) return;
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_) {
    if (e.trigram == trigram) return;  // another search read it meanwhile
  }
  // Drops the least recently used sets until the new one fits. With a budget of 100, sets of 60
  // (oldest) and 30, and a new one of 50, dropping the 60 leaves 30 + 50 = 80.
  while (bytes_ + bytes > kCommonSetsBytes && !entries_.empty()) {
    const auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                         [](const Entry& a, const Entry& b) { return a.used < b.used; });
    bytes_ -= oldest->set->memory();
    entries_.erase(oldest);
  }
  bytes_ += bytes;
  entries_.push_back(Entry{std::move(trigram), std::move(set), ++clock_});
}

std::size_t CommonSets::memory() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

// The sets belong to the name order, so there are none until that order is read, and the pointer
// lasts only as long as the order does.
CommonSets* common_sets(const Search& s, SearchMemo* memo) {
  if (memo == nullptr) return nullptr;
  const auto& slot = memo->impl().slot(s.table == &kResources ? SearchMemo::Table::Resources : SearchMemo::Table::Secrets);
  return slot ? slot->common.get() : nullptr;
}

// Must run before name_order, which takes a filled slot as it is. Both numbers are needed:
// data_version moves when another connection commits, total changes when this one writes. After
// (3, 10), one row updated here gives (3, 11), and both orders are dropped.
Result<void> check_memo(Db& db, SearchMemo* memo) {
  if (memo == nullptr || memo->impl().owner_fits) return {};
  const auto version = HALVION_TRY(scalar(db, "PRAGMA data_version"));
  const std::pair<std::int64_t, std::int64_t> now{version, sqlite3_total_changes64(db.handle())};
  auto& m = memo->impl();
  if (m.version != now) {
    // Lets go of this memo's hold only; another memo sharing the order keeps it.
    m.resources.reset();
    m.secrets.reset();
    m.version = now;
  }
  return {};
}

}  // namespace search_parts

// From here on check_memo returns at once and drops nothing, so the owner must keep the memo
// matched to the state being read.
void SearchMemo::owner_fits_state() { impl_->owner_fits = true; }

// Replaces an order already held, and leaves the stored version as it was.
Result<void> SearchMemo::read(Db& db, Table table) {
  impl_->slot(table) = std::make_shared<const NameOrder>(HALVION_TRY(search_parts::read_name_order(db, search_parts::table_of(table))));
  return {};
}

bool SearchMemo::holds(Table table) const { return impl_->slot(table) != nullptr; }

// Copies the pointer, not the rows; if the other memo's slot is empty, this one becomes empty too.
void SearchMemo::share(const SearchMemo& other, Table table) { impl_->slot(table) = other.impl_->slot(table); }

}  // namespace halvion::core

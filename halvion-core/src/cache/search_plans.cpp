// The plans, each run as the chooser in search_plan.cpp picked it: walks of an index in the
// answer's order, the full-text word sets (sorted, or ranked by the memo's name order), and the
// scan of the memo's names for short words. Each decides every row with the exact word test.

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cache/search_parts.hpp"
#include "cache/search_rows.hpp"

namespace halvion::core::search_parts {

Result<Statement> prepare(Db& db, const Sql& sql) {
  Statement stmt = HALVION_TRY(db.prepare(sql.text));
  for (std::size_t i = 0; i < sql.params.size(); ++i) {
    const int at = static_cast<int>(i + 1);
    const Param& p = sql.params[i];
    if (const auto* t = std::get_if<std::string>(&p)) {
      HALVION_TRY(stmt.bind_text(at, *t));
    } else if (const auto* n = std::get_if<std::int64_t>(&p)) {
      HALVION_TRY(stmt.bind_int(at, *n));
    } else if (auto* const* w = std::get_if<MatchWords*>(&p)) {
      HALVION_TRY(bind_match_words(stmt, at, **w));
    } else {
      HALVION_TRY(bind_rowid_set(stmt, at, *std::get<RowidSet*>(p)));
    }
  }
  return stmt;
}

Result<std::int64_t> scalar(Db& db, std::string_view sql) {
  Statement stmt = HALVION_TRY(db.prepare(sql));
  if (!HALVION_TRY(stmt.step()) || stmt.column_type(0) != StorageClass::Integer) return std::int64_t{0};
  return stmt.column_int(0);
}

void add_short_words(const Search& s, Sql& sql) {
  for (const auto& w : s.short_words) {
    sql.text += fmt::format(" AND instr(lower({}.name), lower(?)) > 0", s.table->alias);
    sql.params.emplace_back(w);
  }
}

std::string word_test(const Search& s, const WalkIndex* walk) {
  const auto a = s.table->alias;
  const std::string full = fmt::format("halvion_match(?, {}.tags, {})", a, s.table->word_columns);
  if (walk != nullptr && walk->name_in_index && !walk->words_in_index) {
    return fmt::format(" AND (halvion_match(?, NULL, lower({}.name)) OR {})", a, full);
  }
  return " AND " + full;
}

namespace {

// The rows of one picked trigram's set alone, from the common sets when they hold it.
std::string_view trigram_of(const Search& s, std::pair<std::size_t, std::size_t> pick) {
  return s.words[pick.first].trigrams[pick.second];
}

// The rows that hold every picked trigram. Common trigrams kept from an earlier search are taken
// as they are, and one the sample finds in many rows is read on its own so that it can be kept;
// the rest in one query, where the full-text index intersects their posting lists itself,
// skipping through the longer ones, so only the rows of the intersection pass through the
// statement.
Result<RowidSet> read_sets(Db& db, const Search& s, const WordSets& sets) {
  if (sets.known != nullptr) return *sets.known;
  RowidSet all;
  if (sets.picks.empty()) return all;
  std::vector<std::shared_ptr<const RowidSet>> kept;
  std::string match;
  for (std::size_t i = 0; i < sets.picks.size(); ++i) {
    const std::string_view trigram = trigram_of(s, sets.picks[i]);
    if (s.common != nullptr) {
      if (auto found = s.common->find(trigram)) {
        kept.push_back(std::move(found));
        continue;
      }
      if (i < sets.shares.size() && sets.shares[i] >= kWideShare) {
        auto alone = std::make_shared<RowidSet>();
        HALVION_TRY(collect_rowids(db, s.table->fts, fts_phrase(trigram), *alone));
        if (alone->size() >= kCommonRows && static_cast<double>(alone->size()) >= kCommonShare * s.rows) {
          s.common->keep(std::string(trigram), alone);
        }
        kept.push_back(std::move(alone));
        continue;
      }
    }
    if (!match.empty()) match += " AND ";
    match += fts_phrase(trigram);
  }
  if (!match.empty()) {
    HALVION_TRY(collect_rowids(db, s.table->fts, match, all));
  } else {
    // The smallest kept set, cut by the others.
    const auto smallest = std::min_element(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a->size() < b->size(); });
    all = **smallest;
    kept.erase(smallest);
  }
  for (const auto& k : kept) all.intersect(*k);
  return all;
}

}  // namespace

Result<Probe> probe_words(Db& db, const Search& s, const WordSets& picks) {
  Probe probe;
  probe.sets = picks;
  // Common sets count the rows exactly, whatever their number: those kept already, and those the
  // sample finds in many rows, read whole now to be kept for the searches after this one.
  auto kept_or_wide = [&](std::size_t i) {
    return (i < picks.shares.size() && picks.shares[i] >= kWideShare) ||
           s.common->find(trigram_of(s, picks.picks[i])) != nullptr;
  };
  bool common = s.common != nullptr && !picks.picks.empty();
  for (std::size_t i = 0; common && i < picks.picks.size(); ++i) common = kept_or_wide(i);
  if (common) {
    probe.rows = HALVION_TRY(read_sets(db, s, picks));
    probe.complete = true;
    return probe;
  }
  std::string match;
  for (const auto& [w, g] : picks.picks) {
    if (!match.empty()) match += " AND ";
    match += fts_phrase(s.words[w].trigrams[g]);
  }
  if (match.empty()) return probe;
  // One row past the bound tells a set that holds more from one that holds exactly as many.
  Statement stmt =
      HALVION_TRY(db.prepare(fmt::format("SELECT rowid FROM {0} WHERE {0} MATCH ?1 LIMIT ?2", s.table->fts)));
  HALVION_TRY(stmt.bind_text(1, match));
  HALVION_TRY(stmt.bind_int(2, static_cast<std::int64_t>(kProbeRows) + 1));
  std::size_t n = 0;
  while (HALVION_TRY(stmt.step())) {
    probe.last = HALVION_TRY(stmt.column_int(0));
    probe.rows.insert(probe.last);
    ++n;
  }
  probe.complete = n <= kProbeRows;
  return probe;
}

MatchWords match_words(const Search& s) {
  MatchWords m;
  for (const auto& w : s.words) m.words.push_back(w.text);
  return m;
}

namespace {

// Reads the rows of `rowids` and answers them in that order. They are read in rowid order, so that
// rows sharing a page are read one after another instead of each from a page gone cold.
template <class T>
Result<std::vector<T>> rows_by_rowid(Db& db, const Search& s, const std::vector<std::int64_t>& rowids, Mapper<T> map) {
  std::vector<std::uint32_t> by_rowid(rowids.size());
  for (std::uint32_t i = 0; i < by_rowid.size(); ++i) by_rowid[i] = i;
  std::sort(by_rowid.begin(), by_rowid.end(), [&](std::uint32_t a, std::uint32_t b) { return rowids[a] < rowids[b]; });
  RowReader reader = HALVION_TRY(RowReader::open(db, s, s.table->columns, nullptr));
  PartReaders parts(s, reader, s.table->columns, nullptr);
  // Read into one vector in rowid order, then put in the answer's order in place, a cycle of the
  // permutation at a time: a second vector of the answer's size would be fresh memory to fault in
  // on every search.
  std::vector<T> rows;
  rows.reserve(rowids.size());
  std::vector<std::uint32_t> place;  // the answer's place of each row read
  place.reserve(rowids.size());
  std::vector<std::int64_t> batch;
  std::vector<std::vector<T>> mapped;
  std::vector<std::vector<std::uint32_t>> places;
  for (std::size_t from = 0; from < by_rowid.size(); from += kReadBatch) {
    const std::size_t n = std::min(kReadBatch, by_rowid.size() - from);
    batch.clear();
    for (std::size_t j = 0; j < n; ++j) batch.push_back(rowids[by_rowid[from + j]]);
    if (const std::size_t k = parts.parts_for(n); k > 1) {
      HALVION_TRY(parts.read(batch.data(), n, k, map, mapped, places));
      for (std::size_t p = 0; p < k; ++p) {
        for (std::size_t i = 0; i < mapped[p].size(); ++i) {
          rows.push_back(std::move(mapped[p][i]));
          place.push_back(by_rowid[from + places[p][i]]);
        }
      }
      continue;
    }
    HALVION_TRY(reader.read(batch.data(), n, [&](const Statement& row, std::size_t j) -> Result<bool> {
      rows.push_back(HALVION_TRY(map(row)));
      place.push_back(by_rowid[from + j]);
      return true;
    }));
  }
  // A row that is gone leaves a gap in the places: they are ranked, so that they run from 0.
  if (place.size() < rowids.size()) {
    std::vector<std::uint32_t> rank(rowids.size(), 0);
    for (const std::uint32_t p : place) rank[p] = 1;
    std::uint32_t next = 0;
    for (auto& r : rank) r = r ? next++ : 0;
    for (auto& p : place) p = rank[p];
  }
  for (std::uint32_t k = 0; k < place.size(); ++k) {
    while (place[k] != k) {
      const std::uint32_t to = place[k];
      std::swap(rows[k], rows[to]);
      std::swap(place[k], place[to]);
    }
  }
  return rows;
}

// Room made for a walk's answer before it knows how many rows it finds: the default limits.
constexpr std::size_t kReservedRows = kSecretSearchDefaultLimit;

// A walk is merged from one walk per filter value up to this many values; SQLite merges them in
// a chain, each row compared once per value after it, so beyond it the one walk's sort is cheaper.
constexpr std::size_t kMergedKeys = 16;

}  // namespace

template <class T>
Result<std::vector<T>> run_walk(Db& db, const Search& s, const Candidate& cand, MatchWords& words, Mapper<T> map) {
  const WalkIndex& walk = *cand.walk;
  // Conditions in the order they cost: filters the index decides, the set's bit, the short words
  // (each lower-cases a name), and then what needs the row.
  Sql where;
  if (walk.filters_in_index) where.append(s.filters);
  RowidSet set;
  if (cand.sets.any()) {
    set = HALVION_TRY(read_sets(db, s, cand.sets));
    where.text += fmt::format(" AND halvion_rowid_in({}.rowid, ?)", s.table->alias);
    where.params.emplace_back(&set);
  }
  add_short_words(s, where);
  if (!walk.filters_in_index) where.append(s.filters);
  if (!s.words.empty()) {
    const std::string test = word_test(s, &walk);
    where.text += test;
    for (std::size_t i = 0, n = std::count(test.begin(), test.end(), '?'); i < n; ++i) where.params.emplace_back(&words);
  }
  Sql sql;
  auto add_walk = [&](std::string_view columns) {
    sql.text += fmt::format("SELECT {} FROM {} INDEXED BY {} WHERE 1=1", columns, s.table->from, walk.name);
    sql.append(where);
  };
  auto add_limit = [&] {
    sql.text += " LIMIT ?";
    sql.params.emplace_back(s.limit);
  };
  if (!walk.several_keys) {
    add_walk(s.table->columns);
    sql.text += s.order_sql;
    add_limit();
    std::vector<T> rows;
    rows.reserve(std::min<std::size_t>(static_cast<std::size_t>(s.limit), kReservedRows));
    Statement stmt = HALVION_TRY(prepare(db, sql));
    while (HALVION_TRY(stmt.step())) rows.push_back(HALVION_TRY(map(stmt)));
    return rows;
  }
  // The index leads with a filter of several values. Taken as one walk, SQLite walks each value's
  // entries and sorts what they hold. Walked a value at a time and merged instead, each value's
  // entries come in name order and the merge stops at the limit, sorting nothing. Each walk keeps
  // the whole filter besides its own value, so the rows are the reference's. Both answer rowids:
  // the rows kept are read after them, in their order.
  std::vector<std::string> keys = walk.keys;
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  const std::string rowid = fmt::format("{0}.rowid, lower({0}.name)", s.table->alias);
  if (keys.size() <= kMergedKeys) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i > 0) sql.text += " UNION ALL ";
      add_walk(rowid);
      sql.text += fmt::format(" AND {} = ?", walk.key_column);
      sql.params.emplace_back(keys[i]);
    }
    sql.text += " ORDER BY 2";
  } else {
    add_walk(rowid);
    sql.text += s.order_sql;
  }
  add_limit();
  Statement stmt = HALVION_TRY(prepare(db, sql));
  std::vector<std::int64_t> kept;
  while (HALVION_TRY(stmt.step())) kept.push_back(HALVION_TRY(stmt.column_int(0)));
  return rows_by_rowid(db, s, kept, map);
}

namespace {

std::string order_key(const Search& s) {
  switch (s.order) {
    case Order::Name: return fmt::format("lower({}.name)", s.table->alias);
    case Order::Expires: return fmt::format("{}.expires", s.table->alias);
    case Order::UpdatedDesc: return fmt::format("{}.updated", s.table->alias);
  }
  return {};
}

}  // namespace

// `refused` when a sort key is of a storage class the order does not expect: SQLite sorts such
// keys by its own rules, and a plan that sorts in SQL answers instead.
template <class T>
Result<std::vector<T>> run_word_sets(Db& db, const Search& s, const Candidate& cand, MatchWords& words,
                                     Mapper<T> map, bool& refused) {
  RowidSet set = HALVION_TRY(read_sets(db, s, cand.sets));
  RowReader test = HALVION_TRY(RowReader::open(db, s, order_key(s), &words));
  struct Keyed {
    std::string text;
    std::int64_t number = 0;
    std::int64_t rowid = 0;
  };
  std::vector<Keyed> kept;
  bool bad_key = false;
  Result<void> failed;
  std::vector<std::int64_t> batch;
  auto decide = [&]() -> Result<void> {
    HALVION_TRY(test.read(batch.data(), batch.size(), [&](const Statement& row, std::size_t i) -> Result<bool> {
      Keyed k;
      k.rowid = batch[i];
      if (s.order == Order::Name) {
        if (row.column_type(0) != StorageClass::Text) return bad_key = true, false;
        k.text = HALVION_TRY(row.column_text(0));
      } else {
        if (row.column_type(0) != StorageClass::Integer) return bad_key = true, false;
        k.number = HALVION_TRY(row.column_int(0));
      }
      kept.push_back(std::move(k));
      return true;
    }));
    batch.clear();
    return {};
  };
  set.for_each([&](std::int64_t rowid) {
    if (!failed || bad_key) return;
    batch.push_back(rowid);
    if (batch.size() >= kReadBatch) failed = decide();
  });
  if (failed && !bad_key && !batch.empty()) failed = decide();
  HALVION_TRY(failed);
  if (bad_key) {
    refused = true;
    return std::vector<T>{};
  }
  auto before = [&](const Keyed& a, const Keyed& b) {
    switch (s.order) {
      case Order::Name: return a.text < b.text;
      case Order::Expires: return a.number < b.number;
      case Order::UpdatedDesc: return a.number > b.number;
    }
    return false;
  };
  const auto take = std::min(kept.size(), static_cast<std::size_t>(s.limit));
  std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(take), kept.end(), before);
  std::vector<std::int64_t> rowids(take);
  for (std::size_t i = 0; i < take; ++i) rowids[i] = kept[i].rowid;
  return rows_by_rowid(db, s, rowids, map);
}

// Nanoseconds, roughly: a row of the name order passed with a look at its bit, and a row of a
// set given its place and sorted among the others.
constexpr double kOrderStep = 3;
constexpr double kPlaceStep = 25;

// The rowids of the word sets, in name order. Places beyond the span the memo was read for mean
// rows newer than it (it is dropped when the file changes, so there are none); they are skipped.
// `refused` when the rowids are too sparse for the name order to hold each row's place.
template <class T>
Result<std::vector<T>> run_word_sets_ranked(Db& db, const Search& s, const Candidate& cand, MatchWords& words,
                                            Mapper<T> map, SearchMemo* memo, bool& refused) {
  std::optional<NameOrder> local;
  const NameOrder* places = HALVION_TRY(name_order(db, s, memo, local));
  if (places->place.empty() && !places->rowids.empty()) {
    refused = true;
    return std::vector<T>{};
  }
  RowidSet set = HALVION_TRY(read_sets(db, s, cand.sets));
  RowReader reader = HALVION_TRY(RowReader::open(db, s, s.table->columns, &words));
  std::vector<T> rows;
  const auto limit = static_cast<std::size_t>(s.limit);
  Decider<T> decide(s, reader, words, map, rows, limit);
  const KeyFilter keys(s, *places);
  // A set that holds many of the rows meets the limit early in the name order: the order is
  // walked, a bit looked up for each row, instead of sorting every row of the set by its place.
  const double named = static_cast<double>(places->rowids.size());
  const double through = std::min(named, 2.0 * static_cast<double>(limit) * named / std::max<double>(1, set.size()));
  if (through * kOrderStep < static_cast<double>(set.size()) * kPlaceStep) {
    for (std::size_t i = 0; i < places->rowids.size() && decide.wants(); ++i) {
      if (set.contains(places->rowids[i]) && keys.may_pass(i)) HALVION_TRY(decide.add(places->rowids[i]));
    }
    HALVION_TRY(decide.flush());
    return rows;
  }
  std::vector<std::pair<std::uint32_t, std::int64_t>> order;
  order.reserve(set.size());
  set.for_each([&](std::int64_t rowid) {
    if (const auto p = places->place_of(rowid); p != 0 && keys.may_pass(p - 1)) order.emplace_back(p, rowid);
  });
  rows.reserve(std::min(limit, order.size()));
  // Sorted a batch at a time: most searches stop within the first.
  std::size_t done = 0;
  while (done < order.size() && decide.wants()) {
    const std::size_t batch = std::min(order.size() - done, std::max<std::size_t>(256, 4 * (limit - rows.size())));
    const auto first = order.begin() + static_cast<std::ptrdiff_t>(done);
    const auto last = first + static_cast<std::ptrdiff_t>(batch);
    // A selection and a sort of the batch: far quicker than a heap over every candidate.
    std::nth_element(first, last - 1, order.end());
    std::sort(first, last);
    for (std::size_t i = done; i < done + batch && decide.wants(); ++i) HALVION_TRY(decide.add(order[i].second));
    HALVION_TRY(decide.flush());
    done += batch;
  }
  return rows;
}

namespace {

// Scans the names from `from` on for those that hold every short word, as instr() finds them,
// handing each one's place to `f` until it answers false. Answers where the scan stopped: the
// place after the last it handed over, or the end.
template <class F>
std::size_t scan_names(const Search& s, const NameOrder& order, std::size_t from, F&& f) {
  std::vector<std::string> shorts;
  for (const auto& w : s.short_words) shorts.push_back(ascii_lower(w));
  const std::string& needle = shorts[std::min(s.rarest_short, shorts.size() - 1)];
  const std::string_view names = order.names;
  std::size_t pos = from == 0 ? 0 : order.ends[from - 1];
  std::size_t i = from;
  const std::size_t count = order.ends.size();
  while (true) {
    const std::size_t hit = names.find(needle, pos);
    if (hit == std::string_view::npos) break;
    // The name that holds the hit lies at or after the last one: galloping from there costs the
    // log of the names between two hits, where a search of every end would cost the log of all.
    std::size_t step = 1, lo = i;
    while (i + step < count && order.ends[i + step] <= hit) lo = i + step, step *= 2;
    i = static_cast<std::size_t>(std::upper_bound(order.ends.begin() + static_cast<std::ptrdiff_t>(lo),
                                                  order.ends.begin() + static_cast<std::ptrdiff_t>(std::min(count, i + step + 1)),
                                                  hit) -
                                 order.ends.begin());
    if (i >= count) break;
    const std::string_view name = order.name(i);
    pos = order.ends[i];
    if (std::all_of(shorts.begin(), shorts.end(), [&](const auto& w) { return instr_finds(name, w); }) && !f(i)) {
      return i + 1;
    }
  }
  return order.ends.size();
}

}  // namespace

ShortProbe probe_shorts(const Search& s, const NameOrder& order, bool common) {
  ShortProbe probe;
  const auto bound = common ? kProbeRows
                            : std::max(kProbeRows, static_cast<std::size_t>(kShortProbeShare *
                                                                             static_cast<double>(order.ends.size())));
  probe.next = scan_names(s, order, 0, [&](std::size_t i) {
    probe.places.push_back(static_cast<std::uint32_t>(i));
    return probe.places.size() <= bound;
  });
  probe.complete = probe.places.size() <= bound;
  probe.names = static_cast<double>(order.ends.size());
  if (probe.complete) {
    for (const std::uint32_t i : probe.places) probe.rows.insert(order.rowids[i]);
  }
  return probe;
}

template <class T>
Result<std::vector<T>> run_name_scan(Db& db, const Search& s, MatchWords& words, Mapper<T> map, SearchMemo* memo,
                                     const ShortProbe* probe) {
  std::optional<NameOrder> local;
  const NameOrder* order = HALVION_TRY(name_order(db, s, memo, local));
  RowReader reader = HALVION_TRY(RowReader::open(db, s, s.table->columns, &words));
  std::vector<T> rows;
  const auto limit = static_cast<std::size_t>(s.limit);
  rows.reserve(std::min(limit, order->rowids.size()));
  Decider<T> decide(s, reader, words, map, rows, limit);
  const KeyFilter keys(s, *order);
  Result<void> failed;
  auto take = [&](std::size_t i) {
    if (!decide.wants()) return false;
    if (!keys.may_pass(i)) return true;
    if (auto r = decide.add(order->rowids[i]); !r) failed = std::move(r);
    return failed.has_value() && decide.wants();
  };
  // The probe's names are the first ones in the order: they are decided first, and the scan goes
  // on after them only when the probe stopped at its bound.
  std::size_t from = 0;
  bool scanned = false;
  if (probe != nullptr) {
    for (const std::uint32_t i : probe->places) {
      if (!take(i)) break;
    }
    scanned = probe->complete;
    from = probe->next;
  }
  HALVION_TRY(failed);
  HALVION_TRY(decide.flush());
  if (!scanned && decide.wants()) {
    scan_names(s, *order, from, take);
    HALVION_TRY(failed);
    HALVION_TRY(decide.flush());
  }
  return rows;
}

// The secrets of the status's expiries in expiry order, from the memo: the store filter and the
// short words are decided on what it holds of each, the set's bit looked up, and only the rows
// that pass are read. `refused` when the memo cannot hold the order (see ExpiryOrder).
template <class T>
Result<std::vector<T>> run_expiry_scan(Db& db, const Search& s, const Candidate& cand, MatchWords& words,
                                       Mapper<T> map, SearchMemo* memo, bool& refused) {
  std::optional<NameOrder> local;
  const NameOrder* order = HALVION_TRY(name_order(db, s, memo, local));
  const ExpiryOrder* expiry = HALVION_TRY(order->expiry->get(db, *order));
  if (!expiry->usable) {
    refused = true;
    return std::vector<T>{};
  }
  RowidSet set;
  const bool with_set = cand.sets.any();
  if (with_set) set = HALVION_TRY(read_sets(db, s, cand.sets));
  RowReader reader = HALVION_TRY(RowReader::open(db, s, s.table->columns, &words));
  std::vector<T> rows;
  const auto limit = static_cast<std::size_t>(s.limit);
  Decider<T> decide(s, reader, words, map, rows, limit);
  const KeyFilter keys(s, *order);
  const auto& at = expiry->expires;
  const auto first = static_cast<std::size_t>(std::lower_bound(at.begin(), at.end(), s.expires_from) - at.begin());
  const auto last = static_cast<std::size_t>(std::lower_bound(at.begin(), at.end(), s.expires_to) - at.begin());
  // The places are in no order of their own: what each needs is asked for ahead of it.
  constexpr std::size_t kAhead = 16;
  for (std::size_t i = first; i < last && decide.wants(); ++i) {
    if (i + kAhead < last) {
      keys.prefetch_keys(expiry->places[i + kAhead]);
      __builtin_prefetch(order->rowids.data() + expiry->places[i + kAhead]);
    }
    if (i + kAhead / 2 < last) keys.prefetch_name(expiry->places[i + kAhead / 2]);
    const std::uint32_t place = expiry->places[i];
    if (!keys.may_pass(place)) continue;
    const std::int64_t rowid = order->rowids[place];
    if (with_set && !set.contains(rowid)) continue;
    HALVION_TRY(decide.add(rowid));
  }
  HALVION_TRY(decide.flush());
  return rows;
}

template Result<std::vector<Resource>> run_walk(Db&, const Search&, const Candidate&, MatchWords&, Mapper<Resource>);
template Result<std::vector<Secret>> run_walk(Db&, const Search&, const Candidate&, MatchWords&, Mapper<Secret>);
template Result<std::vector<Resource>> run_word_sets(Db&, const Search&, const Candidate&, MatchWords&,
                                                     Mapper<Resource>, bool&);
template Result<std::vector<Secret>> run_word_sets(Db&, const Search&, const Candidate&, MatchWords&,
                                                   Mapper<Secret>, bool&);
template Result<std::vector<Resource>> run_word_sets_ranked(Db&, const Search&, const Candidate&, MatchWords&,
                                                            Mapper<Resource>, SearchMemo*, bool&);
template Result<std::vector<Secret>> run_word_sets_ranked(Db&, const Search&, const Candidate&, MatchWords&,
                                                          Mapper<Secret>, SearchMemo*, bool&);
template Result<std::vector<Resource>> run_name_scan(Db&, const Search&, MatchWords&, Mapper<Resource>, SearchMemo*,
                                                     const ShortProbe*);
template Result<std::vector<Secret>> run_name_scan(Db&, const Search&, MatchWords&, Mapper<Secret>, SearchMemo*,
                                                   const ShortProbe*);
template Result<std::vector<Resource>> run_expiry_scan(Db&, const Search&, const Candidate&, MatchWords&,
                                                       Mapper<Resource>, SearchMemo*, bool&);
template Result<std::vector<Secret>> run_expiry_scan(Db&, const Search&, const Candidate&, MatchWords&,
                                                     Mapper<Secret>, SearchMemo*, bool&);

}  // namespace halvion::core::search_parts

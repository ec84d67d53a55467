// The planned searches. Each answers exactly what its reference statement answers, by one of a
// few plans chosen from what the cache holds:
//
//   Walk            an index in the answer's order (the name, an account's or a store's names, the
//                   expiry, the update time) walked from its start; what the index holds (the name,
//                   the filter columns) is tested there, the rest on the row, and the walk stops at
//                   the limit. Cheap when many rows qualify, so that the limit comes soon.
//   WalkWordSets    the same, each entry first looked up in sets of rowids read from the full-text
//                   index for some of the words, so that rows without them are passed over in the
//                   index.
//   WordSets        the rows of those sets, each checked, then sorted: cheap when few rows hold the
//                   rarer words.
//   WordSetsRanked  the rows of those sets in name order, by each row's place in the name index
//                   (read once per committed state and kept in the connection's memo), checked
//                   one by one up to the limit: for words that many rows hold, where the rows that
//                   hold them may sit anywhere in the name order.
//   NameScan        the memo's names, in name order, scanned in memory for the short words (as
//                   instr() finds them); each name that has them is decided on its row.
//
// A word's set comes from one of its trigrams (any row holding the word holds each of them), the
// one a sample of the table holds least; a row from a set is only a candidate, and every plan
// decides each row with the exact word test of text_match.hpp on the row's own columns. That
// test, the rowid sets and the sort orders rest on what the cache's writers keep: each row's text
// row shares its rowid and holds the same texts (the tags as tags_fts_text of the row's tags).
//
// The choice: 64 rows sampled at even rowid steps give the share of rows each filter, word and
// trigram keeps; each plan's cost is estimated from them, and the cheapest runs. A walk that
// checks many more rows than estimated (the rows it wants sit late in its order) stops early and
// hands over to the next plan. Anything a plan cannot take (a word that is not UTF-8, a failure of
// any kind) is answered by the reference statement, which also gives the error, if any.

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cache/search_pieces.hpp"
#include "halvion/core/cache/reads.hpp"
#include "halvion/core/cache/search.hpp"
#include "halvion/core/cache/text_match.hpp"
#include "halvion/utf8/utf8.hpp"

namespace halvion::core {

std::string_view plan_name(SearchPlan plan) {
  switch (plan) {
    case SearchPlan::Reference: return "reference";
    case SearchPlan::Walk: return "walk";
    case SearchPlan::WalkWordSets: return "walk+word sets";
    case SearchPlan::WordSets: return "word sets";
    case SearchPlan::WordSetsRanked: return "word sets by name rank";
    case SearchPlan::NameScan: return "name scan";
  }
  return "?";
}

// ---- the memo ------------------------------------------------------------------------------------

namespace {

// A table's name order, as its name index holds it: every row's lower-cased name and rowid in
// that order, and each row's place in it (place[rowid - base] is the place + 1; 0: no such row).
struct NameOrder {
  std::string names;                // one after another
  std::vector<std::uint32_t> ends;  // where each name ends in `names`
  std::vector<std::int64_t> rowids;
  std::int64_t base = 0;
  std::vector<std::uint32_t> place;
  [[nodiscard]] std::uint32_t place_of(std::int64_t rowid) const {
    if (rowid < base) return 0;
    const auto i = static_cast<std::uint64_t>(rowid - base);
    return i < place.size() ? place[i] : 0;
  }
  [[nodiscard]] std::string_view name(std::size_t i) const {
    const std::size_t start = i == 0 ? 0 : ends[i - 1];
    return std::string_view(names).substr(start, ends[i] - start);
  }
  [[nodiscard]] std::size_t memory() const {
    return names.capacity() + ends.capacity() * sizeof(std::uint32_t) + rowids.capacity() * sizeof(std::int64_t) +
           place.capacity() * sizeof(std::uint32_t);
  }
};

}  // namespace

// The orders are shared, never changed once read: memos read at one state may hold the same.
struct SearchMemo::Impl {
  std::optional<std::pair<std::int64_t, std::int64_t>> version;  // data_version, total changes
  bool owner_fits = false;
  std::shared_ptr<const NameOrder> resources;
  std::shared_ptr<const NameOrder> secrets;
  std::shared_ptr<const NameOrder>& slot(SearchMemo::Table t) {
    return t == SearchMemo::Table::Resources ? resources : secrets;
  }
};

SearchMemo::SearchMemo() : impl_(std::make_unique<Impl>()) {}
SearchMemo::SearchMemo(SearchMemo&&) noexcept = default;
SearchMemo& SearchMemo::operator=(SearchMemo&&) noexcept = default;
SearchMemo::~SearchMemo() = default;

std::size_t SearchMemo::memory() const {
  std::size_t n = sizeof(Impl);
  if (impl_->resources) n += impl_->resources->memory();
  if (impl_->secrets) n += impl_->secrets->memory();
  return n;
}

namespace {

// ---- what a plan binds ---------------------------------------------------------------------------

using Param = std::variant<std::string, std::int64_t, MatchWords*, RowidSet*>;

struct Sql {
  std::string text;
  std::vector<Param> params;
  void add(const std::vector<SqlParam>& ps) {
    for (const auto& p : ps) {
      if (const auto* t = std::get_if<std::string>(&p)) {
        params.emplace_back(*t);
      } else {
        params.emplace_back(std::get<std::int64_t>(p));
      }
    }
  }
};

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

// ---- one search, either table --------------------------------------------------------------------

enum class Order { Name, Expires, UpdatedDesc };

// A sampled row, with what the estimates test on it.
struct SampleRow {
  std::int64_t rowid = 0;
  std::string name;                // lower-cased (ASCII), as the name indexes hold it
  std::vector<std::string> texts;  // every column a word is looked for in, ASCII lower-cased
  std::string group_key;           // the account (resources) or the store (secrets)
  std::string category;
  std::optional<std::int64_t> enabled, expires, updated;
};

// An index a walk can take, and what it holds.
struct WalkIndex {
  std::string_view name;
  bool name_in_index = false;     // lower(name) is there: short words and the name test need no row
  bool filters_in_index = false;  // every filter and the status condition are decided there
  bool words_in_index = false;    // every column a word is looked for in is there
  std::function<bool(const SampleRow&)> in_range;  // rows the walk visits at all
  // The index leads with a filter given several values: SQLite then walks each value's entries
  // and merges them through a sort, which would read a row for every entry it takes.
  bool several_keys = false;
  // The index is not in the answer's order: the walk takes its whole range and the rows it keeps
  // are sorted (a store's few secrets listed by expiry, say).
  bool unordered = false;
};

struct Table {
  std::string_view from;          // "resources r"
  std::string_view alias;         // "r"
  std::string_view columns;       // the row mapper's columns
  std::string_view fts;           // the full-text table
  std::string_view word_columns;  // the columns a word is looked for in, besides the tags
  std::string_view name_index;    // the index in name order over the whole table
  std::string_view sample_sql;    // the first row at or after a rowid, for the estimates
};

constexpr Table kResources{
    "resources r", "r", kResourceColumns, "resources_fts", "r.name, r.native_type, r.grp, r.region",
    "resources_name_order",
    "SELECT r.rowid, r.name, r.native_type, r.grp, r.region, r.tags, r.account_id, r.category FROM resources r "
    "WHERE r.rowid >= ?1 ORDER BY r.rowid LIMIT 1"};
constexpr Table kSecrets{
    "secrets s", "s", kSecretColumns, "secrets_fts", "s.name, s.content_type", "secrets_name_order",
    "SELECT s.rowid, s.name, s.content_type, s.tags, s.store_id, s.enabled, s.expires, s.updated FROM secrets s "
    "WHERE s.rowid >= ?1 ORDER BY s.rowid LIMIT 1"};

struct Word {
  std::string text;
  std::vector<std::string> trigrams;  // every run of three characters, in order
};

struct Search {
  const Table* table = nullptr;
  std::vector<std::string> short_words;
  std::vector<Word> words;
  Sql filters;  // the filter and status conditions with their parameters, as the reference has them
  std::string order_sql;
  Order order = Order::Name;
  std::int64_t limit = 0;
  std::vector<WalkIndex> walks;
  std::function<bool(const SampleRow&)> filters_hold;
  std::function<SampleRow(const Statement&)> read_sample;
};

std::string text_of(const Statement& row, int i) {
  auto v = row.column_text_view(i);
  return v ? std::string(*v) : std::string();
}

std::optional<std::int64_t> int_of(const Statement& row, int i) {
  if (row.column_type(i) != StorageClass::Integer) return std::nullopt;
  auto v = row.column_int(i);
  return v ? std::optional<std::int64_t>(*v) : std::nullopt;
}

bool holds(const std::vector<std::string>& set, const std::string& v) {
  return set.empty() || std::find(set.begin(), set.end(), v) != set.end();
}

// Splits the text as the reference does. False when a long word is not UTF-8: the tokenizer and
// the character count could then disagree on what the word is, and the reference decides.
bool split_words(std::string_view text, Search& s) {
  for (std::string& w : split_search_words(text)) {
    if (utf8::length(w) < 3) {
      s.short_words.push_back(std::move(w));
      continue;
    }
    if (!utf8::is_valid(w)) return false;
    Word word;
    std::vector<std::size_t> starts;
    for (std::size_t p = 0; p < w.size(); p += utf8::decode(w, p).size) starts.push_back(p);
    starts.push_back(w.size());
    for (std::size_t k = 0; k + 3 < starts.size(); ++k) {
      word.trigrams.push_back(w.substr(starts[k], starts[k + 3] - starts[k]));
    }
    word.text = std::move(w);
    s.words.push_back(std::move(word));
  }
  return true;
}

void add_short_words(const Search& s, Sql& sql) {
  for (const auto& w : s.short_words) {
    sql.text += fmt::format(" AND instr(lower({}.name), lower(?)) > 0", s.table->alias);
    sql.params.emplace_back(w);
  }
}

// ---- estimates ----------------------------------------------------------------------------------

constexpr int kSampleRows = 64;

struct Estimates {
  double rows = 0;  // in the table
  std::vector<SampleRow> sample;
};

Result<Estimates> sample(Db& db, const Search& s) {
  Estimates e;
  const std::string t(s.table->alias);
  const auto lo = HALVION_TRY(scalar(db, fmt::format("SELECT min(rowid) FROM {}", s.table->from)));
  const auto hi = HALVION_TRY(scalar(db, fmt::format("SELECT max(rowid) FROM {}", s.table->from)));
  if (hi < lo || (lo == 0 && hi == 0)) return e;
  Statement stmt = HALVION_TRY(db.prepare(s.table->sample_sql));
  const double span = static_cast<double>(hi) - static_cast<double>(lo) + 1;
  double gaps = 0;
  for (int i = 0; i < kSampleRows; ++i) {
    const auto at = lo + static_cast<std::int64_t>(span * (i + 0.5) / kSampleRows);
    HALVION_TRY(stmt.reset());
    HALVION_TRY(stmt.bind_int(1, at));
    if (!HALVION_TRY(stmt.step())) continue;
    SampleRow row = s.read_sample(stmt);
    gaps += static_cast<double>(row.rowid - at);
    e.sample.push_back(std::move(row));
  }
  // Rowids run from lo to hi with holes; the mean distance from a step to the next row says how
  // many there are.
  if (!e.sample.empty()) e.rows = span / (1 + gaps / static_cast<double>(e.sample.size()));
  return e;
}

bool found(const SampleRow& r, const std::string& word_lower) {
  return std::any_of(r.texts.begin(), r.texts.end(),
                     [&](const std::string& t) { return t.find(word_lower) != std::string::npos; });
}

// What each sampled row does with the search's conditions; the words and trigrams chosen for the
// sets are filled in per plan.
struct RowFacts {
  bool filters = false;
  bool shorts = false;
  bool words = false;         // every long word
  bool words_in_name = false;  // every long word, in the name alone
  std::vector<std::vector<bool>> trigram;  // [word][trigram]
};

std::vector<RowFacts> facts_of(const Search& s, const Estimates& e) {
  std::vector<std::string> shorts, longs;
  for (const auto& w : s.short_words) shorts.push_back(ascii_lower(w));
  std::vector<std::vector<std::string>> tris;
  for (const auto& w : s.words) {
    longs.push_back(ascii_lower(w.text));
    std::vector<std::string> t;
    for (const auto& g : w.trigrams) t.push_back(ascii_lower(g));
    tris.push_back(std::move(t));
  }
  std::vector<RowFacts> out;
  for (const auto& r : e.sample) {
    RowFacts f;
    f.filters = s.filters_hold(r);
    f.shorts = std::all_of(shorts.begin(), shorts.end(), [&](const auto& w) { return r.name.find(w) != std::string::npos; });
    f.words = std::all_of(longs.begin(), longs.end(), [&](const auto& w) { return found(r, w); });
    f.words_in_name =
        std::all_of(longs.begin(), longs.end(), [&](const auto& w) { return r.name.find(w) != std::string::npos; });
    for (const auto& t : tris) {
      std::vector<bool> has;
      for (const auto& g : t) has.push_back(found(r, g));
      f.trigram.push_back(std::move(has));
    }
    out.push_back(std::move(f));
  }
  return out;
}

// A share from the sample, nudged off 0 and 1: a sample of 64 cannot tell 0 from rare.
double share(double hits, double of) { return (hits + 0.5) / (of + 1); }

// Rough costs in microseconds, from measurements of the plans' parts on a 1M-row cache.
struct Costs {
  double step = 0.08;     // one index entry walked
  double posting = 0.07;  // one rowid read from the full-text index into a set
  double candidate = 0.02;
  double in_index_test = 0.3;  // the word test on columns an index holds
  double fetch = 2;            // reading a row and testing it; grows with the table
  explicit Costs(double rows) { fetch = 1 + 2 * std::min(1.0, rows / 1e6); }
};

// The words whose sets a plan reads, each with its trigram.
struct WordSets {
  std::vector<std::pair<std::size_t, std::size_t>> picks;  // (word, trigram)
};

struct Candidate {
  SearchPlan plan = SearchPlan::Walk;
  const WalkIndex* walk = nullptr;
  WordSets sets;
  double cost = 0;
  double checks = 0;  // full word tests expected of a walk
};

bool in_sets(const RowFacts& f, const WordSets& sets) {
  return std::all_of(sets.picks.begin(), sets.picks.end(),
                     [&](const auto& p) { return f.trigram[p.first][p.second]; });
}

std::vector<Candidate> candidates(const Search& s, const Estimates& e, const std::vector<RowFacts>& facts,
                                  bool memo) {
  const Costs c(e.rows);
  const double n = e.rows;
  const double k = static_cast<double>(s.limit);
  const double sampled = static_cast<double>(facts.size());

  // Each word's least-held trigram, and the two choices of sets: the rarest word's alone, and
  // every word's.
  WordSets rarest, every;
  double rarest_share = 2;
  double sets_cost_rarest = 0, sets_cost_every = 0;
  for (std::size_t w = 0; w < s.words.size(); ++w) {
    std::size_t best = 0;
    double best_hits = std::numeric_limits<double>::max();
    for (std::size_t g = 0; g < s.words[w].trigrams.size(); ++g) {
      double hits = 0;
      for (const auto& f : facts) hits += f.trigram[w][g] ? 1 : 0;
      if (hits < best_hits) best_hits = hits, best = g;
    }
    const double sh = share(best_hits, sampled);
    every.picks.emplace_back(w, best);
    sets_cost_every += n * sh * c.posting;
    if (sh < rarest_share) {
      rarest_share = sh;
      rarest.picks = {{w, best}};
      sets_cost_rarest = n * sh * c.posting;
    }
  }

  std::vector<Candidate> out;
  auto add_walk = [&](const WalkIndex& walk, const WordSets* sets, double sets_cost) {
    double in_range = 0, pass_index = 0, pass_all = 0, fetches = 0, tests = 0;
    for (std::size_t i = 0; i < facts.size(); ++i) {
      const RowFacts& f = facts[i];
      if (!walk.in_range(e.sample[i])) continue;
      ++in_range;
      const bool index_ok = (!walk.name_in_index || f.shorts) && (!walk.filters_in_index || f.filters) &&
                            (sets == nullptr || in_sets(f, *sets));
      if (!index_ok) continue;
      ++pass_index;
      const bool all = f.filters && f.shorts && f.words;
      if (all) ++pass_all;
      const bool rest_on_row = !walk.name_in_index || !walk.filters_in_index ||
                               (!s.words.empty() && !walk.words_in_index && !f.words_in_name);
      if (rest_on_row) ++fetches;
      if (!s.words.empty() && (walk.words_in_index || rest_on_row)) ++tests;
    }
    const double range_rows = n * share(in_range, sampled);
    const double p_all = share(pass_all, in_range);
    // Rows that qualify may sit late in the index's order; half as many again as the even spread.
    double walked = k / p_all;
    walked = walked < range_rows && !walk.unordered ? std::min(range_rows, 1.5 * walked) : range_rows;
    const double p_index = share(pass_index, in_range);
    const double p_fetch = share(fetches, in_range);
    Candidate cand;
    cand.plan = sets ? SearchPlan::WalkWordSets : SearchPlan::Walk;
    cand.walk = &walk;
    if (sets) cand.sets = *sets;
    cand.cost = sets_cost + walked * c.step + walked * p_fetch * c.fetch +
                (walk.words_in_index ? walked * p_index * c.in_index_test : 0);
    cand.checks = walked * share(tests, in_range);
    out.push_back(std::move(cand));
  };
  auto add_sets = [&](const WordSets& sets, double sets_cost) {
    double in = 0, all = 0;
    for (const auto& f : facts) {
      if (!in_sets(f, sets)) continue;
      ++in;
      if (f.filters && f.shorts && f.words) ++all;
    }
    const double cands = n * share(in, sampled);
    Candidate plain;
    plain.plan = SearchPlan::WordSets;
    plain.sets = sets;
    plain.cost = sets_cost + cands * c.fetch + cands * c.candidate * std::log2(cands + 2);
    out.push_back(plain);
    if (s.order == Order::Name) {
      Candidate ranked;
      ranked.plan = SearchPlan::WordSetsRanked;
      ranked.sets = sets;
      const double checked = std::min(cands, k / share(all, in));
      // Reading the name order costs a walk of the whole name index: with a memo it is paid once
      // per state of the file and shared by the searches after it, so it is not counted.
      const double places = memo ? 0 : n * c.step;
      ranked.cost = sets_cost + cands * c.candidate + checked * c.fetch + places;
      out.push_back(ranked);
    }
  };

  for (const auto& walk : s.walks) {
    add_walk(walk, nullptr, 0);
    if (!s.words.empty()) {
      add_walk(walk, &rarest, sets_cost_rarest);
      if (s.words.size() > 1) add_walk(walk, &every, sets_cost_every);
    }
  }
  if (!s.words.empty()) {
    add_sets(rarest, sets_cost_rarest);
    if (s.words.size() > 1) add_sets(every, sets_cost_every);
  }
  if (memo && s.order == Order::Name && !s.short_words.empty()) {
    // Names in memory cost a few nanoseconds each to scan; a row is read for each that holds
    // the short words when anything else remains to decide.
    double shorts = 0, all = 0;
    for (const auto& f : facts) {
      if (!f.shorts) continue;
      ++shorts;
      if (f.filters && f.words) ++all;
    }
    const double p_all = share(all, sampled);
    double scanned = k / p_all;
    scanned = scanned < n ? std::min(n, 1.5 * scanned) : n;
    const bool rest = !s.filters.text.empty() || !s.words.empty();
    Candidate scan;
    scan.plan = SearchPlan::NameScan;
    scan.cost = scanned * 0.01 + (rest ? scanned * share(shorts, sampled) * c.fetch : 0);
    scan.checks = s.words.empty() ? 0 : scanned * share(shorts, sampled);
    out.push_back(scan);
  }
  std::stable_sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) { return a.cost < b.cost; });
  return out;
}

// ---- running a plan ----------------------------------------------------------------------------------

// The word test of a row, with the name alone tried first where the index holds it.
std::string word_test(const Search& s, const WalkIndex* walk) {
  const auto a = s.table->alias;
  const std::string full = fmt::format("halvion_match(?, {}.tags, {})", a, s.table->word_columns);
  if (walk != nullptr && walk->name_in_index && !walk->words_in_index) {
    return fmt::format(" AND (halvion_match(?, NULL, lower({}.name)) OR {})", a, full);
  }
  return " AND " + full;
}

// The rows that hold every picked trigram, in one query: the full-text index intersects the
// posting lists itself, skipping through the longer ones, so only the rows of the intersection
// pass through the statement.
Result<RowidSet> read_sets(Db& db, const Search& s, const WordSets& sets) {
  RowidSet all;
  if (sets.picks.empty()) return all;
  std::string match;
  for (const auto& [w, g] : sets.picks) {
    if (!match.empty()) match += " AND ";
    match += fts_phrase(s.words[w].trigrams[g]);
  }
  HALVION_TRY(collect_rowids(db, s.table->fts, match, all));
  return all;
}

MatchWords match_words(const Search& s) {
  MatchWords m;
  for (const auto& w : s.words) m.words.push_back(w.text);
  return m;
}

// What a plan gives back before the rows are mapped: a statement to step, or rowids in order.
template <class T>
using Mapper = Result<T> (*)(const Statement&);

// Reads the rows of `rowids` and answers them in that order. They are read in rowid order, so that
// rows sharing a page are read one after another instead of each from a page gone cold.
template <class T>
Result<std::vector<T>> rows_by_rowid(Db& db, const Search& s, const std::vector<std::int64_t>& rowids, Mapper<T> map) {
  std::vector<std::uint32_t> by_rowid(rowids.size());
  for (std::uint32_t i = 0; i < by_rowid.size(); ++i) by_rowid[i] = i;
  std::sort(by_rowid.begin(), by_rowid.end(), [&](std::uint32_t a, std::uint32_t b) { return rowids[a] < rowids[b]; });
  Statement row = HALVION_TRY(
      db.prepare(fmt::format("SELECT {} FROM {} WHERE {}.rowid = ?1", s.table->columns, s.table->from, s.table->alias)));
  // Read into one vector in rowid order, then put in the answer's order in place, a cycle of the
  // permutation at a time: a second vector of the answer's size would be fresh memory to fault in
  // on every search.
  std::vector<T> rows;
  rows.reserve(rowids.size());
  std::vector<std::uint32_t> place;  // the answer's place of each row read
  place.reserve(rowids.size());
  for (const std::uint32_t i : by_rowid) {
    HALVION_TRY(row.reset());
    HALVION_TRY(row.bind_int(1, rowids[i]));
    if (!HALVION_TRY(row.step())) continue;
    rows.push_back(HALVION_TRY(map(row)));
    place.push_back(i);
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

template <class T>
Result<std::vector<T>> run_walk(Db& db, const Search& s, const Candidate& cand, MatchWords& words, Mapper<T> map) {
  Sql sql;
  sql.text = fmt::format("SELECT {} FROM {} INDEXED BY {} WHERE 1=1", s.table->columns, s.table->from,
                         cand.walk->name);
  add_short_words(s, sql);
  sql.text += s.filters.text;
  sql.params.insert(sql.params.end(), s.filters.params.begin(), s.filters.params.end());
  RowidSet set;
  if (!cand.sets.picks.empty()) {
    set = HALVION_TRY(read_sets(db, s, cand.sets));
    sql.text += fmt::format(" AND halvion_rowid_in({}.rowid, ?)", s.table->alias);
    sql.params.emplace_back(&set);
  }
  if (!s.words.empty()) {
    const std::string test = word_test(s, cand.walk);
    sql.text += test;
    for (std::size_t i = 0, n = std::count(test.begin(), test.end(), '?'); i < n; ++i) sql.params.emplace_back(&words);
  }
  sql.text += s.order_sql;
  sql.text += " LIMIT ?";
  sql.params.emplace_back(s.limit);
  std::vector<T> rows;
  if (!cand.walk->several_keys) {
    rows.reserve(std::min<std::size_t>(static_cast<std::size_t>(s.limit), kReservedRows));
    Statement stmt = HALVION_TRY(prepare(db, sql));
    while (HALVION_TRY(stmt.step())) rows.push_back(HALVION_TRY(map(stmt)));
    return rows;
  }
  // The walk answers rowids only, so the merge sorts index entries; the rows it keeps are read
  // after it, in its order.
  sql.text.replace(sql.text.find(s.table->columns), s.table->columns.size(), fmt::format("{}.rowid", s.table->alias));
  Statement walk = HALVION_TRY(prepare(db, sql));
  std::vector<std::int64_t> kept;
  while (HALVION_TRY(walk.step())) kept.push_back(HALVION_TRY(walk.column_int(0)));
  return rows_by_rowid(db, s, kept, map);
}

// The statement that decides one candidate row by rowid; it answers `first_columns` when it holds.
Result<Statement> row_test(Db& db, const Search& s, std::string_view first_columns, MatchWords& words) {
  Sql sql;
  sql.text = fmt::format("SELECT {} FROM {} WHERE {}.rowid = ?", first_columns, s.table->from, s.table->alias);
  sql.params.emplace_back(std::int64_t{0});
  add_short_words(s, sql);
  sql.text += s.filters.text;
  sql.params.insert(sql.params.end(), s.filters.params.begin(), s.filters.params.end());
  if (!s.words.empty()) {
    sql.text += word_test(s, nullptr);
    sql.params.emplace_back(&words);
  }
  return prepare(db, sql);
}

std::string order_key(const Search& s) {
  switch (s.order) {
    case Order::Name: return fmt::format("lower({}.name)", s.table->alias);
    case Order::Expires: return fmt::format("{}.expires", s.table->alias);
    case Order::UpdatedDesc: return fmt::format("{}.updated", s.table->alias);
  }
  return {};
}

// `refused` when a sort key is of a storage class the order does not expect: SQLite sorts such
// keys by its own rules, and a plan that sorts in SQL answers instead.
template <class T>
Result<std::vector<T>> run_word_sets(Db& db, const Search& s, const Candidate& cand, MatchWords& words,
                                     Mapper<T> map, bool& refused) {
  RowidSet set = HALVION_TRY(read_sets(db, s, cand.sets));
  Statement test = HALVION_TRY(row_test(db, s, order_key(s), words));
  struct Keyed {
    std::string text;
    std::int64_t number = 0;
    std::int64_t rowid = 0;
  };
  std::vector<Keyed> kept;
  bool bad_key = false;
  Result<void> failed;
  set.for_each([&](std::int64_t rowid) {
    if (!failed || bad_key) return;
    auto r = [&]() -> Result<void> {
      HALVION_TRY(test.reset());
      HALVION_TRY(test.bind_int(1, rowid));
      if (!HALVION_TRY(test.step())) return {};
      Keyed k;
      k.rowid = rowid;
      if (s.order == Order::Name) {
        if (test.column_type(0) != StorageClass::Text) {
          bad_key = true;
          return {};
        }
        k.text = HALVION_TRY(test.column_text(0));
      } else {
        if (test.column_type(0) != StorageClass::Integer) {
          bad_key = true;
          return {};
        }
        k.number = HALVION_TRY(test.column_int(0));
      }
      kept.push_back(std::move(k));
      return {};
    }();
    if (!r) failed = std::move(r);
  });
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
  if (rows > 0 && static_cast<std::uint64_t>(hi - lo) < 4 * rows + 65536) {
    order.base = lo;
    order.place.assign(static_cast<std::size_t>(hi - lo + 1), 0);
    for (std::size_t i = 0; i < order.rowids.size(); ++i) {
      order.place[static_cast<std::size_t>(order.rowids[i] - lo)] = static_cast<std::uint32_t>(i + 1);
    }
  }
  return order;
}

const Table& table_of(SearchMemo::Table t) { return t == SearchMemo::Table::Resources ? kResources : kSecrets; }

// The memo's name order for this table, read now when it holds none; without a memo, one read for
// this search alone.
Result<const NameOrder*> name_order(Db& db, const Search& s, SearchMemo* memo, std::optional<NameOrder>& local) {
  if (memo == nullptr) {
    local = HALVION_TRY(read_name_order(db, *s.table));
    return &*local;
  }
  auto& slot = memo->impl().slot(s.table == &kResources ? SearchMemo::Table::Resources : SearchMemo::Table::Secrets);
  if (!slot) slot = std::make_shared<const NameOrder>(HALVION_TRY(read_name_order(db, *s.table)));
  return slot.get();
}

// A memo of its own drops its orders when the file has changed since they were read.
Result<void> check_memo(Db& db, SearchMemo* memo) {
  if (memo == nullptr || memo->impl().owner_fits) return {};
  const auto version = HALVION_TRY(scalar(db, "PRAGMA data_version"));
  const std::pair<std::int64_t, std::int64_t> now{version, sqlite3_total_changes64(db.handle())};
  auto& m = memo->impl();
  if (m.version != now) {
    m.resources.reset();
    m.secrets.reset();
    m.version = now;
  }
  return {};
}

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
  std::vector<std::pair<std::uint32_t, std::int64_t>> order;
  order.reserve(set.size());
  set.for_each([&](std::int64_t rowid) {
    if (const auto p = places->place_of(rowid); p != 0) order.emplace_back(p, rowid);
  });
  Statement test = HALVION_TRY(row_test(db, s, s.table->columns, words));
  std::vector<T> rows;
  const auto limit = static_cast<std::size_t>(s.limit);
  rows.reserve(std::min(limit, order.size()));
  // Sorted a batch at a time: most searches stop within the first.
  std::size_t done = 0;
  while (done < order.size() && rows.size() < limit) {
    const std::size_t batch = std::min(order.size() - done, std::max<std::size_t>(256, 4 * (limit - rows.size())));
    const auto first = order.begin() + static_cast<std::ptrdiff_t>(done);
    const auto last = first + static_cast<std::ptrdiff_t>(batch);
    // A selection and a sort of the batch: far quicker than a heap over every candidate.
    std::nth_element(first, last - 1, order.end());
    std::sort(first, last);
    for (std::size_t i = done; i < done + batch && rows.size() < limit; ++i) {
      HALVION_TRY(test.reset());
      HALVION_TRY(test.bind_int(1, order[i].second));
      if (HALVION_TRY(test.step())) rows.push_back(HALVION_TRY(map(test)));
    }
    done += batch;
  }
  return rows;
}

// Where instr(haystack, needle) > 0: the needle's bytes at the start, or at a byte that does not
// continue a UTF-8 character (instr steps from character to character).
bool instr_finds(std::string_view haystack, std::string_view needle) {
  for (std::size_t p = haystack.find(needle); p != std::string_view::npos; p = haystack.find(needle, p + 1)) {
    if (p == 0 || (static_cast<unsigned char>(haystack[p]) & 0xC0) != 0x80) return true;
  }
  return false;
}

template <class T>
Result<std::vector<T>> run_name_scan(Db& db, const Search& s, MatchWords& words, Mapper<T> map, SearchMemo* memo) {
  std::optional<NameOrder> local;
  const NameOrder* order = HALVION_TRY(name_order(db, s, memo, local));
  std::vector<std::string> shorts;
  for (const auto& w : s.short_words) shorts.push_back(ascii_lower(w));
  const std::string& needle =
      *std::max_element(shorts.begin(), shorts.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
  Statement test = HALVION_TRY(row_test(db, s, s.table->columns, words));
  std::vector<T> rows;
  const auto limit = static_cast<std::size_t>(s.limit);
  rows.reserve(std::min(limit, order->rowids.size()));
  const std::string_view names = order->names;
  std::size_t pos = 0;
  while (rows.size() < limit) {
    const std::size_t hit = names.find(needle, pos);
    if (hit == std::string_view::npos) break;
    const auto i = static_cast<std::size_t>(std::upper_bound(order->ends.begin(), order->ends.end(), hit) -
                                            order->ends.begin());
    if (i >= order->ends.size()) break;
    const std::string_view name = order->name(i);
    if (std::all_of(shorts.begin(), shorts.end(), [&](const auto& w) { return instr_finds(name, w); })) {
      HALVION_TRY(test.reset());
      HALVION_TRY(test.bind_int(1, order->rowids[i]));
      if (HALVION_TRY(test.step())) rows.push_back(HALVION_TRY(map(test)));
    }
    pos = order->ends[i];
  }
  return rows;
}

// Runs the cheapest plan that answers; none when the reference must.
template <class T>
Result<std::optional<std::vector<T>>> try_plans(Db& db, Search& s, const SearchOptions& options, Mapper<T> map) {
  HALVION_TRY(check_memo(db, options.memo));
  // A walk decides words on the rows alone; the full-text table must still be there, as the
  // reference statement needs it.
  if (!s.words.empty()) HALVION_TRY(db.prepare(fmt::format("SELECT rowid FROM {} LIMIT 0", s.table->fts)));
  const Estimates est = s.limit > 0 ? HALVION_TRY(sample(db, s)) : Estimates{};
  const auto facts = facts_of(s, est);
  auto plans = candidates(s, est, facts, options.memo != nullptr);
  if (options.force) {
    std::vector<Candidate> forced;
    for (const auto& c : plans) {
      if (c.plan == *options.force) forced.push_back(c);
    }
    if (!forced.empty()) plans = {forced.front()};
  }
  for (std::size_t i = 0; i < plans.size(); ++i) {
    const Candidate& cand = plans[i];
    MatchWords words = match_words(s);
    // A walk may check three times the rows estimated, and a few hundred more, before it is
    // judged to walk an order in which this query's rows come late; the last plan runs to the end.
    if ((cand.plan == SearchPlan::Walk || cand.plan == SearchPlan::WalkWordSets || cand.plan == SearchPlan::NameScan) &&
        i + 1 < plans.size()) {
      words.budget = static_cast<std::size_t>(3 * cand.checks) + 256;
    }
    Result<std::vector<T>> rows;
    bool refused = false;
    switch (cand.plan) {
      case SearchPlan::Walk:
      case SearchPlan::WalkWordSets: rows = run_walk<T>(db, s, cand, words, map); break;
      case SearchPlan::WordSets: rows = run_word_sets<T>(db, s, cand, words, map, refused); break;
      case SearchPlan::WordSetsRanked:
        rows = run_word_sets_ranked<T>(db, s, cand, words, map, options.memo, refused);
        break;
      case SearchPlan::NameScan: rows = run_name_scan<T>(db, s, words, map, options.memo); break;
      case SearchPlan::Reference: break;
    }
    // A plan that spent its budget or cannot take these rows hands over to the next.
    if (words.spent || (rows && refused)) continue;
    if (!rows || words.unfoldable || cand.plan == SearchPlan::Reference) break;
    if (options.used != nullptr) *options.used = cand.plan;
    return std::optional<std::vector<T>>(std::move(*rows));
  }
  return std::optional<std::vector<T>>();
}

// Every statement of a search reads one committed state, so that the memo's places fit the
// rows the sets and walks find.
template <class T>
Result<std::vector<T>> run_plans(Db& db, Search& s, const SearchOptions& options, Mapper<T> map,
                                 const std::function<Result<std::vector<T>>()>& reference) {
  std::optional<Transaction> tx;
  if (!db.in_transaction()) {
    auto begun = Transaction::begin(db);
    if (begun) tx.emplace(std::move(*begun));
  }
  if (db.in_transaction()) {
    auto planned = try_plans<T>(db, s, options, map);
    if (planned && *planned) return std::move(**planned);
  }
  if (options.used != nullptr) *options.used = SearchPlan::Reference;
  return reference();
}

// ---- the two tables ---------------------------------------------------------------------------------

SampleRow read_resource_sample(const Statement& row) {
  SampleRow r;
  r.rowid = int_of(row, 0).value_or(0);
  r.name = ascii_lower(text_of(row, 1));
  r.texts = {r.name, ascii_lower(text_of(row, 2)), ascii_lower(text_of(row, 3)), ascii_lower(text_of(row, 4)),
             ascii_lower(tags_fts_text(tags_from_json_text(text_of(row, 5))))};
  r.group_key = text_of(row, 6);
  r.category = text_of(row, 7);
  return r;
}

SampleRow read_secret_sample(const Statement& row) {
  SampleRow r;
  r.rowid = int_of(row, 0).value_or(0);
  r.name = ascii_lower(text_of(row, 1));
  r.texts = {r.name, ascii_lower(text_of(row, 2)), ascii_lower(tags_fts_text(tags_from_json_text(text_of(row, 3))))};
  r.group_key = text_of(row, 4);
  r.enabled = int_of(row, 5);
  r.expires = int_of(row, 6);
  r.updated = int_of(row, 7);
  return r;
}

}  // namespace

void SearchMemo::owner_fits_state() { impl_->owner_fits = true; }

Result<void> SearchMemo::read(Db& db, Table table) {
  impl_->slot(table) = std::make_shared<const NameOrder>(HALVION_TRY(read_name_order(db, table_of(table))));
  return {};
}

bool SearchMemo::holds(Table table) const { return impl_->slot(table) != nullptr; }

void SearchMemo::share(const SearchMemo& other, Table table) { impl_->slot(table) = other.impl_->slot(table); }

Result<std::vector<Resource>> search_resources(Db& db, const ResourceQuery& query, const SearchOptions& options) {
  auto reference = [&] { return search_resources_reference(db, query); };
  Search s;
  s.table = &kResources;
  if (options.force == SearchPlan::Reference || !split_words(query.text, s)) {
    if (options.used != nullptr) *options.used = SearchPlan::Reference;
    return reference();
  }
  std::vector<SqlParam> params;
  push_in_filter(s.filters.text, params, "r.account_id", query.account_ids);
  push_in_filter(s.filters.text, params, "r.category", query.categories);
  s.filters.add(params);
  s.order_sql = " ORDER BY lower(r.name)";
  s.order = Order::Name;
  s.limit = static_cast<std::int64_t>(query.limit.value_or(kResourceSearchDefaultLimit));
  const auto accounts = query.account_ids;
  const auto categories = query.categories;
  s.filters_hold = [accounts, categories](const SampleRow& r) {
    return holds(accounts, r.group_key) && holds(categories, r.category);
  };
  s.read_sample = read_resource_sample;
  const bool filtered = !accounts.empty() || !categories.empty();
  if (!accounts.empty()) {
    s.walks.push_back({"resources_account_name", true, true, false,
                       [accounts](const SampleRow& r) { return holds(accounts, r.group_key); },
                       accounts.size() > 1});
  } else if (!categories.empty()) {
    s.walks.push_back({"resources_category_name", true, true, false,
                       [categories](const SampleRow& r) { return holds(categories, r.category); },
                       categories.size() > 1});
  }
  s.walks.push_back({"resources_name_order", true, !filtered, false, [](const SampleRow&) { return true; }});
  return run_plans<Resource>(db, s, options, resource_from_row, reference);
}

Result<std::vector<Secret>> search_secrets(Db& db, const SecretQuery& query, const SearchOptions& options) {
  auto reference = [&] { return search_secrets_reference(db, query); };
  Search s;
  s.table = &kSecrets;
  if (options.force == SearchPlan::Reference || !split_words(query.text, s)) {
    if (options.used != nullptr) *options.used = SearchPlan::Reference;
    return reference();
  }
  std::vector<SqlParam> params;
  push_in_filter(s.filters.text, params, "s.store_id", query.store_ids);
  StatusClause status = secret_status_clause(query);
  s.filters.text += status.condition;
  params.insert(params.end(), status.params.begin(), status.params.end());
  s.filters.add(params);
  s.order_sql = status.order;
  s.limit = static_cast<std::int64_t>(query.limit.value_or(kSecretSearchDefaultLimit));
  s.read_sample = read_secret_sample;

  const auto stores = query.store_ids;
  const std::int64_t window = secret_window_seconds(query.days);
  const std::int64_t now = query.now;
  std::function<bool(const SampleRow&)> status_holds = [](const SampleRow&) { return true; };
  switch (query.status) {
    case SecretStatus::All: break;
    case SecretStatus::Expiring:
      status_holds = [now, window](const SampleRow& r) {
        return r.expires && *r.expires >= now && *r.expires < saturating_add(now, window);
      };
      break;
    case SecretStatus::Expired: status_holds = [now](const SampleRow& r) { return r.expires && *r.expires < now; }; break;
    case SecretStatus::Disabled: status_holds = [](const SampleRow& r) { return r.enabled && *r.enabled == 0; }; break;
    case SecretStatus::Recent:
      status_holds = [now, window](const SampleRow& r) { return r.updated && *r.updated >= saturating_sub(now, window); };
      break;
  }
  s.filters_hold = [stores, status_holds](const SampleRow& r) { return holds(stores, r.group_key) && status_holds(r); };
  auto in_stores = [stores](const SampleRow& r) { return holds(stores, r.group_key); };
  switch (query.status) {
    case SecretStatus::All:
    case SecretStatus::Disabled: {
      s.order = Order::Name;
      const bool disabled = query.status == SecretStatus::Disabled;
      if (!stores.empty()) s.walks.push_back({"secrets_store_name", true, !disabled, false, in_stores, stores.size() > 1});
      if (disabled) {
        s.walks.push_back({"secrets_disabled_name", true, stores.empty(), false, status_holds});
      } else {
        s.walks.push_back({"secrets_name_order", true, stores.empty(), false, [](const SampleRow&) { return true; }});
      }
      break;
    }
    case SecretStatus::Expiring:
    case SecretStatus::Expired:
      s.order = Order::Expires;
      s.walks.push_back({"secrets_expiry", true, true, true, status_holds});
      break;
    case SecretStatus::Recent:
      s.order = Order::UpdatedDesc;
      s.walks.push_back({"secrets_updated", false, true, false, status_holds});
      break;
  }
  if (s.order != Order::Name && !stores.empty()) {
    s.walks.push_back({"secrets_store_name", true, false, false, in_stores, false, true});
  }
  return run_plans<Secret>(db, s, options, secret_from_row, reference);
}

}  // namespace halvion::core

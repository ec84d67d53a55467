#pragma once
// The pieces the planned searches are made of, shared by the files that choose a plan
// (search_plan.cpp), estimate the plans (search_estimates.cpp), run them (search_plans.cpp) and
// keep the name orders (search_memo.cpp).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cache/search_pieces.hpp"
#include "halvion/core/cache/reads.hpp"
#include "halvion/core/cache/search.hpp"
#include "halvion/core/cache/sqlite.hpp"
#include "halvion/core/cache/text_match.hpp"
#include "halvion/core/error.hpp"
#include "halvion/core/records.hpp"

namespace halvion::core::search_parts {

// ---- what a plan binds ---------------------------------------------------------------------------

using Param = std::variant<std::string, std::int64_t, MatchWords*, RowidSet*>;

struct Sql {
  std::string text;
  std::vector<Param> params;
  // Another statement's conditions, with their parameters, after these.
  void append(const Sql& more) {
    text += more.text;
    params.insert(params.end(), more.params.begin(), more.params.end());
  }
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

Result<Statement> prepare(Db& db, const Sql& sql);
// The integer the statement answers first; 0 when it answers none.
Result<std::int64_t> scalar(Db& db, std::string_view sql);

// ---- one search, either table --------------------------------------------------------------------

enum class Order { Name, Expires, UpdatedDesc };

// A sampled row, with what the estimates test on it.
struct SampleRow {
  std::int64_t rowid = 0;
  std::string name;                // lower-cased (ASCII), as the name indexes hold it
  std::vector<std::string> texts;  // every column a word is looked for in (the name first), folded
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
  // With several keys, the column the index leads with ("s.store_id") and the filter's values.
  std::string_view key_column{};
  std::vector<std::string> keys{};
};

struct Table {
  std::string_view from;          // "resources r"
  std::string_view alias;         // "r"
  std::string_view columns;       // the row mapper's columns
  std::string_view fts;           // the full-text table
  std::string_view word_columns;  // the columns a word is looked for in, besides the tags
  std::string_view name_index;    // the index in name order over the whole table
  std::string_view sample_sql;    // the first row at or after a rowid, for the estimates
  std::string_view keys_sql;      // every row's filter keys, for the memo, from an index that holds them
};

inline constexpr Table kResources{
    "resources r", "r", kResourceColumns, "resources_fts", "r.name, r.native_type, r.grp, r.region",
    "resources_name_order",
    "SELECT r.rowid, r.name, r.native_type, r.grp, r.region, r.tags, r.account_id, r.category FROM resources r "
    "WHERE r.rowid >= ?1 ORDER BY r.rowid LIMIT 1",
    "SELECT rowid, account_id, category FROM resources INDEXED BY resources_account_name"};
inline constexpr Table kSecrets{
    "secrets s", "s", kSecretColumns, "secrets_fts", "s.name, s.content_type", "secrets_name_order",
    "SELECT s.rowid, s.name, s.content_type, s.tags, s.store_id, s.enabled, s.expires, s.updated FROM secrets s "
    "WHERE s.rowid >= ?1 ORDER BY s.rowid LIMIT 1",
    "SELECT rowid, store_id FROM secrets INDEXED BY secrets_store_name"};

struct Word {
  std::string text;
  std::vector<std::string> trigrams;  // every run of three characters, in order
};

class CommonSets;

// The search's further connections (SearchOptions::helpers), asked for the first time a plan
// would share out its rows, and then kept for the rest of the search.
class Helpers {
 public:
  explicit Helpers(std::function<std::vector<Db*>()> source) : source_(std::move(source)) {}
  const std::vector<Db*>& get() {
    if (source_) {
      dbs_ = source_();
      source_ = nullptr;
    }
    return dbs_;
  }

 private:
  std::function<std::vector<Db*>()> source_;
  std::vector<Db*> dbs_;
};

struct Search {
  const Table* table = nullptr;
  // The sets of common trigrams kept for the state this search reads; none without a memo.
  CommonSets* common = nullptr;
  Helpers* helpers = nullptr;
  double rows = 0;  // in the table, as the sample estimates them
  std::size_t rarest_short = 0;  // of short_words, the one the sample's names hold least
  // The filters again, as the memo's keys of each row decide them before the row is read: the
  // accounts or stores, the categories, and the disabled secrets alone.
  std::vector<std::string> group_keys, category_keys;
  bool disabled_only = false;
  // In expiry order, the expiries the status keeps: from one, up to (not with) the other.
  std::int64_t expires_from = std::numeric_limits<std::int64_t>::min();
  std::int64_t expires_to = std::numeric_limits<std::int64_t>::max();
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

// The short words' instr conditions, as the reference has them.
void add_short_words(const Search& s, Sql& sql);
// The word test of a row, with the name alone tried first where `walk` holds it (none: a row).
std::string word_test(const Search& s, const WalkIndex* walk);

// ---- estimates ------------------------------------------------------------------------------------

struct Estimates {
  double rows = 0;  // in the table
  std::int64_t lo = 0, hi = 0;  // its lowest and highest rowid
  std::vector<SampleRow> sample;
};

// What each sampled row does with the search's conditions; the words and trigrams chosen for the
// sets are filled in per plan.
struct RowFacts {
  bool filters = false;
  bool shorts = false;
  bool words = false;         // every long word
  bool words_in_name = false;  // every long word, in the name alone
  std::vector<std::vector<bool>> trigram;  // [word][trigram]
};

// The words whose sets a plan reads, each with its trigram.
struct WordSets {
  std::vector<std::pair<std::size_t, std::size_t>> picks;  // (word, trigram)
  std::vector<double> shares;       // of the rows the sample found holding each pick's trigram
  const RowidSet* known = nullptr;  // the rows of these picks, read already
  bool short_names = false;         // instead, the rows whose names hold the short words (known)
  // Whether the sets narrow the rows at all.
  [[nodiscard]] bool any() const { return !picks.empty() || known != nullptr; }
};

// A trigram's set is read on its own, to be kept, when the sample finds it in this share of the
// rows; it is kept when it holds at least kCommonShare of them, and kCommonRows.
inline constexpr double kWideShare = 1.0 / 32;
inline constexpr double kCommonShare = 1.0 / 64;
inline constexpr std::size_t kCommonRows = 2048;

// The rows of trigrams that many rows hold, read from the full-text index by the searches that
// needed them and kept for the committed state their table's name order was read at. Such a
// trigram's posting list is long, and the search after it (the next key typed, the same words
// in another view) needs it again. Shared by the searches of that state, so locked; the sets
// themselves never change once kept. Least recently used ones go past kCommonSetsBytes.
inline constexpr std::size_t kCommonSetsBytes = std::size_t{32} << 20;
class CommonSets {
 public:
  [[nodiscard]] std::shared_ptr<const RowidSet> find(std::string_view trigram);
  void keep(std::string trigram, std::shared_ptr<const RowidSet> set);
  [[nodiscard]] std::size_t memory() const;

 private:
  struct Entry {
    std::string trigram;
    std::shared_ptr<const RowidSet> set;
    std::uint64_t used = 0;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::uint64_t clock_ = 0;
  std::size_t bytes_ = 0;
};

// The rows that hold the probe's trigrams (probe_picks), read from the full-text index when they
// are fewer than kProbeRows: a count no sample gives, of a set every row of the answer is in.
// It costs at most a walk through the posting lists of those trigrams, stopping at the bound.
inline constexpr std::size_t kProbeRows = 2048;
// The short probe goes on to a share of the names: scanning names in memory costs little next to
// reading rows, and a set of them all lets a walk pass over the entries of the others.
inline constexpr double kShortProbeShare = 1.0 / 16;
// Microseconds to scan one name in memory, as the estimates count it.
inline constexpr double kNameScanStep = 0.01;
struct Probe {
  WordSets sets;  // `known` is `rows` when they were all read
  RowidSet rows;
  bool complete = false;
  std::int64_t last = 0;  // the highest rowid read (they come in ascending order)
};
Result<Probe> probe_words(Db& db, const Search& s, const WordSets& picks);

// The memo's names that hold every short word, scanned for in name order up to kProbeRows of
// them: the count of a short word's rows, which no sample gives and no index holds.
struct ShortProbe {
  std::vector<std::uint32_t> places;  // in the name order, ascending
  bool complete = false;              // every such name is in `places`
  std::size_t next = 0;               // the place the scan stopped before
  double names = 0;                   // in the order
  RowidSet rows;                      // the rowids of `places`, when complete
};

struct Candidate {
  SearchPlan plan = SearchPlan::Walk;
  const WalkIndex* walk = nullptr;
  WordSets sets;
  double cost = 0;
  double checks = 0;  // full word tests expected
};

// Samples the table; what each sampled row does with the search's conditions; the plans that can
// answer the search, cheapest first.
// `folder`: the connection's own folding of non-ASCII text; none folds ASCII letters alone.
Result<Estimates> sample(Db& db, const Search& s, const TrigramFolder* folder);
// Each word's trigram the sample holds least, and a second one where the sample holds neither
// (the word is rare, its posting lists short, and two of them cut the rows far closer).
WordSets probe_picks(const Search& s, const std::vector<RowFacts>& facts);
std::vector<RowFacts> facts_of(const Search& s, const Estimates& e, const TrigramFolder* folder);
// `probe`: what probe_words found, when it ran.
std::vector<Candidate> candidates(const Search& s, const Estimates& e, const std::vector<RowFacts>& facts, bool memo,
                                  const Probe* probe, const ShortProbe* shorts);

// ---- the memo of name orders -----------------------------------------------------------------------

struct NameOrder;

// The secrets that have an expiry, in the order of the expiry index: each one's expiry and its
// place in the name order. Read the first time a search in expiry order needs it, and kept
// beside the name order it points into.
struct ExpiryOrder {
  std::vector<std::int64_t> expires;  // ascending
  std::vector<std::uint32_t> places;
  // False when some expiry is no integer (SQL compares such values by rules of its own) or some
  // row has no place: the plan then leaves the search to another.
  bool usable = true;
  [[nodiscard]] std::size_t memory() const {
    return expires.capacity() * sizeof(std::int64_t) + places.capacity() * sizeof(std::uint32_t);
  }
};
class KeptExpiryOrder {
 public:
  // The order, read through `db` (at the name order's state) when no search has read it yet.
  Result<const ExpiryOrder*> get(Db& db, const NameOrder& order);
  [[nodiscard]] std::size_t memory() const;

 private:
  mutable std::mutex mutex_;
  std::optional<ExpiryOrder> order_;
};

// A table's name order, as its name index holds it: every row's lower-cased name and rowid in
// that order, and each row's place in it (place[rowid - base] is the place + 1; 0: no such row).
struct NameOrder {
  std::string names;                // one after another
  std::vector<std::uint32_t> ends;  // where each name ends in `names`
  std::vector<std::int64_t> rowids;
  std::int64_t base = 0;
  std::vector<std::uint32_t> place;
  // Each row's filter keys by place: its account (resources) or store (secrets) and its category
  // (resources) as indexes into `keys`, and whether it is enabled (secrets: 0 where enabled = 0
  // holds, else 1). kNoKey where the column holds no text: no filter passes over such a row.
  static constexpr std::uint32_t kNoKey = UINT32_MAX;
  std::vector<std::string> keys;
  std::vector<std::uint32_t> group_of, category_of;
  std::vector<std::uint8_t> enabled_of;
  // Kept beside the order: both fit the one state of the file the order was read at.
  std::shared_ptr<CommonSets> common = std::make_shared<CommonSets>();
  std::shared_ptr<KeptExpiryOrder> expiry = std::make_shared<KeptExpiryOrder>();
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
           place.capacity() * sizeof(std::uint32_t) + (group_of.capacity() + category_of.capacity()) * sizeof(std::uint32_t) +
           enabled_of.capacity() + common->memory() + expiry->memory();
  }
};

Result<NameOrder> read_name_order(Db& db, const Table& table);
// The memo's name order for this table, read now when it holds none; without a memo, one read for
// this search alone (kept in `local`).
Result<const NameOrder*> name_order(Db& db, const Search& s, SearchMemo* memo, std::optional<NameOrder>& local);
// The common sets the memo keeps beside this table's order, when it holds one.
CommonSets* common_sets(const Search& s, SearchMemo* memo);
// A memo of its own drops its orders when the file has changed since they were read.
Result<void> check_memo(Db& db, SearchMemo* memo);

// `common`: the sample finds the short words in many names; the probe then stops at kProbeRows,
// as their rows are no set worth a walk's looking up, and a plan meets its limit among them soon.
ShortProbe probe_shorts(const Search& s, const NameOrder& order, bool common);

// ---- running a plan -----------------------------------------------------------------------------------

// What a plan gives back before the rows are mapped: a statement to step, or rowids in order.
template <class T>
using Mapper = Result<T> (*)(const Statement&);

MatchWords match_words(const Search& s);

// Each plan, for either table's rows. `refused`: the plan cannot take these rows, another answers.
template <class T>
Result<std::vector<T>> run_walk(Db& db, const Search& s, const Candidate& cand, MatchWords& words, Mapper<T> map);
template <class T>
Result<std::vector<T>> run_word_sets(Db& db, const Search& s, const Candidate& cand, MatchWords& words,
                                     Mapper<T> map, bool& refused);
template <class T>
Result<std::vector<T>> run_word_sets_ranked(Db& db, const Search& s, const Candidate& cand, MatchWords& words,
                                            Mapper<T> map, SearchMemo* memo, bool& refused);
// `probe`: the short probe, when it ran; its names are decided first.
template <class T>
Result<std::vector<T>> run_name_scan(Db& db, const Search& s, MatchWords& words, Mapper<T> map, SearchMemo* memo,
                                     const ShortProbe* probe);
template <class T>
Result<std::vector<T>> run_expiry_scan(Db& db, const Search& s, const Candidate& cand, MatchWords& words,
                                       Mapper<T> map, SearchMemo* memo, bool& refused);

}  // namespace halvion::core::search_parts

#pragma once
// The two text searches of the cache. What each answers is defined by one statement built from
// fixed SQL pieces, with every value that came from the page (words, ids, categories, times, the
// limit) in a positional parameter; the builders are pure so the SQL can be checked without a
// database. Words of three or more characters are looked up in the trigram full-text tables;
// shorter words are matched as substrings of the name (case-insensitive for ASCII letters).
//
// That statement is the reference. The searches themselves answer the same by a plan chosen for
// what the cache holds (search_plan.cpp): walking an index in the answer's order to the limit,
// or starting from the full-text index's rowids of the rarer words; either way each row is
// decided by the same word rules.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvion/core/cache/sqlite.hpp"
#include "halvion/core/error.hpp"
#include "halvion/core/queries.hpp"
#include "halvion/core/records.hpp"

namespace halvion::core {

// SQL text with its parameters in placeholder order (every placeholder is a bare "?").
struct SqlQuery {
  std::string sql;
  std::vector<SqlParam> params;
};

inline constexpr std::uint32_t kResourceSearchDefaultLimit = 500;
inline constexpr std::uint32_t kSecretSearchDefaultLimit = 2000;
inline constexpr std::int64_t kSecretDefaultWindowSeconds = 30 * 86400;

// The words of a search text: split at every Unicode White_Space character and at U+0000, empty
// pieces dropped. Malformed UTF-8 bytes stay inside their word.
[[nodiscard]] std::vector<std::string> split_search_words(std::string_view text);

// An FTS5 phrase matching `word` literally: quoted, with inner quotation marks doubled.
[[nodiscard]] std::string fts_phrase(std::string_view word);

// Appends the conditions of the words of `text`: one instr test on `name_column` per short word,
// then (when there are long words) one MATCH on `fts_table` with all their phrases joined by AND.
// `row_key`, `fts_table`, `inner_row_key` and `name_column` are fixed SQL pieces, never input.
void push_text_filter(std::string& sql, std::vector<SqlParam>& params, std::string_view text,
                      std::string_view row_key, std::string_view fts_table, std::string_view inner_row_key,
                      std::string_view name_column);

// Appends " AND {column} IN (?,?,...)" with the values as parameters; nothing for no values.
void push_in_filter(std::string& sql, std::vector<SqlParam>& params, std::string_view column,
                    const std::vector<std::string>& values);

// The window of the "expiring" and "recent" views: days × 86400 (30 days when none), saturated at
// the limits of a signed 64-bit integer instead of overflowing.
[[nodiscard]] std::int64_t secret_window_seconds(std::optional<std::int64_t> days);

[[nodiscard]] SqlQuery resource_search_sql(const ResourceQuery& query);
[[nodiscard]] SqlQuery secret_search_sql(const SecretQuery& query);

// How a search found its rows. The planned searches choose by what the cache holds; every plan
// answers what the reference statement answers (rows of equal sort key may come in another
// order, as they may from the statement itself).
enum class SearchPlan {
  Reference,      // the statement of resource_search_sql / secret_search_sql itself
  Walk,           // an index in the answer's order, walked to the limit; words checked on each row
  WalkWordSets,   // the same, each row first looked up in the full-text sets of some words
  WordSets,       // the rows of the full-text sets of some words, each checked, then sorted
  WordSetsRanked, // the same rows taken in name order by their place in it, up to the limit
  NameScan,       // the memo's names scanned in memory for the short words, in name order
  ExpiryScan      // the memo's secrets in expiry order, walked in memory between the status's bounds
};

[[nodiscard]] std::string_view plan_name(SearchPlan plan);

// What a search may keep between calls: each table's name order (every row's lower-cased name,
// rowid and filter keys, in the order of its name index), read once per committed state of the
// file, and beside it the rowid sets of common trigrams the searches of that state read. On its own a
// memo belongs to one connection, is used under its lock, and drops its orders when the file
// changes. An owner that knows which committed state each search reads (`Cache`) fits the orders
// to the state itself (`owner_fits_state`): it reads them where the state is made, in the writer's
// transaction before its commit, and shares them between memos read at that state.
class SearchMemo {
 public:
  enum class Table { Resources, Secrets };

  SearchMemo();
  SearchMemo(SearchMemo&&) noexcept;
  SearchMemo& operator=(SearchMemo&&) noexcept;
  ~SearchMemo();
  // Bytes held.
  [[nodiscard]] std::size_t memory() const;

  // From now on the memo keeps what it holds until told otherwise.
  void owner_fits_state();
  // Reads `table`'s order from the state `db` reads now (inside a write transaction: the one its
  // commit leaves).
  Result<void> read(Db& db, Table table);
  [[nodiscard]] bool holds(Table table) const;
  // Takes `table`'s order from `other`, or drops it when `other` holds none.
  void share(const SearchMemo& other, Table table);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

struct SearchOptions {
  SearchMemo* memo = nullptr;
  // A plan to use instead of the chosen one (tests); one that cannot answer a query falls back.
  std::optional<SearchPlan> force;
  // Set to the plan that gave the answer.
  SearchPlan* used = nullptr;
  // Further read connections, each on the very state the search's own connection reads, asked
  // for once, by the first plan that reads enough rows to share them out; none when none can be
  // had. Each is used by one thread at a time, and only until the search returns.
  std::function<std::vector<Db*>()> helpers;
};

// Runs the searches; any database failure or row that cannot be mapped fails the whole search.
Result<std::vector<Resource>> search_resources(Db& db, const ResourceQuery& query, const SearchOptions& options = {});
Result<std::vector<Secret>> search_secrets(Db& db, const SecretQuery& query, const SearchOptions& options = {});

// The statements above run as they stand: the reference every plan is checked against.
Result<std::vector<Resource>> search_resources_reference(Db& db, const ResourceQuery& query);
Result<std::vector<Secret>> search_secrets_reference(Db& db, const SecretQuery& query);

}  // namespace halvion::core

#pragma once
// The word matching of the trigram full-text tables, answered from a row's own text instead of
// the tables' doclists, and the sets of rowids the searches build from those doclists.
//
// The tables find a word of three or more characters where its trigrams stand one after another
// in one column. The trigram tokenizer folds the case of every character and emits one token per
// character position, each overlapping the last by two characters; so a word is found exactly
// where its folded characters are a piece of a column's folded characters. The folding is the
// tokenizer's own: non-ASCII text is handed to the connection's trigram tokenizer and its tokens
// are joined back, and a tokenizer whose tokens would not join that way is refused rather than
// guessed at. ASCII text folds by ASCII lower-casing, which is all the tokenizer does to it.
//
// Three SQL functions are registered on every cache connection:
//   halvion_match(words, tags_json, text...)  1 when every word is found in one of the texts or
//       in the full-text form of the tag map `tags_json` (NULL: no tags), else 0;
//   halvion_tags_text(tags_json)              the full-text form of a stored tag map;
//   halvion_rowid_in(rowid, set)              1 when `rowid` is in the set, else 0.
// `words` and `set` are pointers bound with `bind_match_words` and `bind_rowid_set`.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "halvion/core/cache/sqlite.hpp"
#include "halvion/core/error.hpp"

namespace halvion::core {

// The connection's trigram tokenizer, used to fold text as the full-text tables do.
class TrigramFolder {
 public:
  static Result<std::unique_ptr<TrigramFolder>> open(sqlite3* db);
  TrigramFolder(const TrigramFolder&) = delete;
  TrigramFolder& operator=(const TrigramFolder&) = delete;
  ~TrigramFolder();

  // The characters of `text` folded as the tokenizer folds them, re-encoded as UTF-8; empty for
  // a non-ASCII text of fewer than three characters (it has no token). None when the tokens do
  // not overlap as described above.
  [[nodiscard]] std::optional<std::string> fold(std::string_view text) const;

 private:
  struct Tokenizer;
  explicit TrigramFolder(std::unique_ptr<Tokenizer> t);
  // The whole text through the tokenizer, its tokens joined.
  [[nodiscard]] std::optional<std::string> fold_by_tokens(std::string_view text) const;
  // How the tokenizer folds one character, or none when it does not fold it to a character.
  [[nodiscard]] const std::string* fold_of(std::string_view character) const;
  std::unique_ptr<Tokenizer> tokenizer_;
  // Each non-ASCII character this folder has folded: the tokenizer folds every character on its
  // own, so a text of well-formed UTF-8 folds a character at a time from this table.
  mutable std::unordered_map<std::string, std::optional<std::string>> folds_;
};

// ASCII lower-casing of every byte, as SQL's lower() does.
[[nodiscard]] std::string ascii_lower(std::string_view text);

// The error a plan's statement fails with once its word checks pass `MatchWords::budget`.
inline constexpr const char* kBudgetSpentMessage = "halvion_match: the plan's budget is spent";

// The words of one search that go to the full-text tables, with what the SQL functions count.
struct MatchWords {
  std::vector<std::string> words;
  // Full checks allowed before halvion_match fails the statement (a plan that finds it is
  // spending more than its estimate hands over to another); counted in `full_checks`.
  std::size_t budget = SIZE_MAX;
  std::size_t full_checks = 0;
  bool spent = false;
  bool unfoldable = false;  // a text could not be folded; the plan must not be trusted

  // Filled on first use by the function, with the connection's folder.
  std::vector<std::string> folded;
  bool ready = false;
};

// A set of rowids, as a bitmap over the span the rowids it holds cover.
class RowidSet {
 public:
  void insert(std::int64_t rowid);
  [[nodiscard]] bool contains(std::int64_t rowid) const;
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::size_t memory() const { return bits_.capacity() * sizeof(std::uint64_t); }
  // Keeps only the rowids `other` holds too.
  void intersect(const RowidSet& other);
  // Every rowid, in ascending order.
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t w = 0; w < bits_.size(); ++w) {
      for (std::uint64_t b = bits_[w]; b != 0; b &= b - 1) {
        f(base_ + static_cast<std::int64_t>(w * 64 + static_cast<std::size_t>(__builtin_ctzll(b))));
      }
    }
  }

 private:
  std::int64_t base_ = 0;  // a multiple of 64: the rowid of bit 0 of word 0
  std::vector<std::uint64_t> bits_;
  std::size_t size_ = 0;
};

// Registers the three functions on `db` (every connection a search may run on).
Result<void> register_search_functions(Db& db);

// Binds the pointer parameters of the functions.
Result<void> bind_match_words(Statement& stmt, int index, MatchWords& words);
Result<void> bind_rowid_set(Statement& stmt, int index, RowidSet& set);

// Adds to `set` the rowids of `fts_table` whose rows match `match` (a full-text query).
Result<void> collect_rowids(Db& db, std::string_view fts_table, std::string_view match, RowidSet& set);

}  // namespace halvion::core

#pragma once
// How the plans of search_plans.cpp read the rows they decide: a batch at a time through one
// statement (a large batch in parts, on further connections at once), and only where what the
// memo holds of a row lets it pass.

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "cache/search_parts.hpp"

namespace halvion::core::search_parts {

// Reads rows by rowid through one statement, a batch at a time: the batch's rowids go in as a JSON
// array, and json_each joins them to the table in their order, so that a row costs a seek rather
// than a run of a statement of its own. With `words`, only the rows that meet every condition of
// the search come back, the word test on the row's own columns last.
class RowReader {
 public:
  static Result<RowReader> open(Db& db, const Search& s, std::string_view columns, MatchWords* words) {
    Sql sql;
    // k.key, the rowid's place in the batch, comes last, after the columns the mappers read.
    sql.text = fmt::format("SELECT {}, k.key FROM json_each(?) AS k CROSS JOIN {} WHERE {}.rowid = k.value", columns,
                           s.table->from, s.table->alias);
    sql.params.emplace_back(std::string("[]"));
    if (words != nullptr) {
      add_short_words(s, sql);
      sql.append(s.filters);
      if (!s.words.empty()) {
        sql.text += word_test(s, nullptr);
        sql.params.emplace_back(words);
      }
    }
    RowReader r;
    r.stmt_ = HALVION_TRY(prepare(db, sql));
    r.key_column_ = r.stmt_.column_count() - 1;
    return r;
  }

  // `f(row, i)` for each row of rowids[0, n) that comes back, i its place there, in that order;
  // `f` answers false to stop.
  template <class F>
  Result<void> read(const std::int64_t* rowids, std::size_t n, F&& f) {
    json_.assign(1, '[');
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) json_.push_back(',');
      char buf[24];
      json_.append(buf, std::to_chars(buf, buf + sizeof buf, rowids[i]).ptr);
    }
    json_.push_back(']');
    HALVION_TRY(stmt_.reset());
    HALVION_TRY(stmt_.bind_text(1, json_));
    while (HALVION_TRY(stmt_.step())) {
      const auto i = static_cast<std::size_t>(HALVION_TRY(stmt_.column_int(key_column_)));
      if (!HALVION_TRY(f(static_cast<const Statement&>(stmt_), i))) break;
    }
    return {};
  }

 private:
  Statement stmt_;
  int key_column_ = 0;
  std::string json_;
};

// A reader's statement again on each of the search's further connections, so that a large batch
// is read in parts at once, each part on a thread of its own. The part readers are opened the
// first time a batch is large enough; with `words`, each counts its checks in words of its own,
// which count against the plan's budget as the search's own do.
class PartReaders {
 public:
  PartReaders(const Search& s, RowReader& reader, std::string_view columns, MatchWords* words)
      : s_(s), reader_(reader), columns_(columns), words_(words) {}

  // How many parts a batch of `n` rows is read in; 1: here alone.
  std::size_t parts_for(std::size_t n) {
    if (n < 2 * kPartRows || s_.helpers == nullptr) return 1;
    return std::min(n / kPartRows, 1 + s_.helpers->get().size());
  }

  // Reads rowids[0, n) in `parts` parts, part p's rows mapped into mapped[p] in their order, with
  // each one's place in rowids in places[p].
  template <class T>
  Result<void> read(const std::int64_t* rowids, std::size_t n, std::size_t parts, Mapper<T> map,
                    std::vector<std::vector<T>>& mapped, std::vector<std::vector<std::uint32_t>>& places) {
    const std::vector<Db*>& dbs = s_.helpers->get();
    while (parts_.size() + 1 < parts) {
      auto part = std::make_unique<Part>();
      if (words_ != nullptr) part->words.words = words_->words;
      part->reader = HALVION_TRY(
          RowReader::open(*dbs[parts_.size()], s_, columns_, words_ != nullptr ? &part->words : nullptr));
      parts_.push_back(std::move(part));
    }
    mapped.assign(parts, {});
    places.assign(parts, {});
    std::vector<Result<void>> read(parts);
    auto read_part = [&](std::size_t p, RowReader& reader) {
      const std::size_t from = n * p / parts;
      const std::size_t to = n * (p + 1) / parts;
      mapped[p].reserve(to - from);
      places[p].reserve(to - from);
      read[p] = reader.read(rowids + from, to - from, [&](const Statement& row, std::size_t i) -> Result<bool> {
        mapped[p].push_back(HALVION_TRY(map(row)));
        places[p].push_back(static_cast<std::uint32_t>(from + i));
        return true;
      });
    };
    {
      std::vector<std::jthread> threads;
      threads.reserve(parts - 1);
      std::vector<std::size_t> unstarted;  // where the system gave no thread, the part is read here
      for (std::size_t p = 1; p < parts; ++p) {
        try {
          threads.emplace_back(read_part, p, std::ref(parts_[p - 1]->reader));
        } catch (const std::system_error&) {
          unstarted.push_back(p);
        }
      }
      read_part(0, reader_);
      for (const std::size_t p : unstarted) read_part(p, parts_[p - 1]->reader);
    }
    if (words_ != nullptr) {
      for (std::size_t p = 1; p < parts; ++p) {
        MatchWords& w = parts_[p - 1]->words;
        words_->full_checks += std::exchange(w.full_checks, 0);
        words_->unfoldable = words_->unfoldable || w.unfoldable;
      }
    }
    for (auto& r : read) HALVION_TRY(r);
    if (words_ != nullptr && words_->full_checks > words_->budget) {
      words_->spent = true;
      return std::unexpected(CoreError::cache(DbError{SQLITE_ERROR, kBudgetSpentMessage}));
    }
    return {};
  }

 private:
  // Fewer rows than this to a part, and a thread's start and the part's own statement cost more
  // than the part's share of the reading saves.
  static constexpr std::size_t kPartRows = 192;

  struct Part {
    MatchWords words;
    RowReader reader;
  };

  const Search& s_;
  RowReader& reader_;
  std::string_view columns_;
  MatchWords* words_;
  std::vector<std::unique_ptr<Part>> parts_;
};

// Rowids decided a batch at a time in the order they are added, each row that holds mapped into
// `rows`, up to the limit. A batch holds what the limit still wants and a few more, so that few
// rows are read past it; a large one is read in parts at once.
template <class T>
class Decider {
 public:
  Decider(const Search& s, RowReader& reader, MatchWords& words, Mapper<T> map, std::vector<T>& rows,
          std::size_t limit)
      : reader_(reader), parts_(s, reader, s.table->columns, &words), map_(map), rows_(rows), limit_(limit) {}
  [[nodiscard]] bool wants() const { return rows_.size() < limit_; }
  Result<void> add(std::int64_t rowid) {
    pending_.push_back(rowid);
    if (pending_.size() >= std::clamp<std::size_t>(limit_ - rows_.size() + 8, 16, 1024)) HALVION_TRY(flush());
    return {};
  }
  Result<void> flush() {
    if (!pending_.empty() && wants()) {
      if (const std::size_t parts = parts_.parts_for(pending_.size()); parts > 1) {
        std::vector<std::vector<T>> mapped;
        std::vector<std::vector<std::uint32_t>> places;
        HALVION_TRY(parts_.read(pending_.data(), pending_.size(), parts, map_, mapped, places));
        for (auto& part : mapped) {
          for (T& row : part) {
            if (!wants()) break;
            rows_.push_back(std::move(row));
          }
        }
      } else {
        HALVION_TRY(reader_.read(pending_.data(), pending_.size(), [&](const Statement& row, std::size_t) -> Result<bool> {
          rows_.push_back(HALVION_TRY(map_(row)));
          return wants();
        }));
      }
    }
    pending_.clear();
    return {};
  }

 private:
  RowReader& reader_;
  PartReaders parts_;
  Mapper<T> map_;
  std::vector<T>& rows_;
  std::size_t limit_;
  std::vector<std::int64_t> pending_;
};

constexpr std::size_t kReadBatch = 1024;

// Where instr(haystack, needle) > 0: the needle's bytes at the start, or at a byte that does not
// continue a UTF-8 character (instr steps from character to character).
inline bool instr_finds(std::string_view haystack, std::string_view needle) {
  for (std::size_t p = haystack.find(needle); p != std::string_view::npos; p = haystack.find(needle, p + 1)) {
    if (p == 0 || (static_cast<unsigned char>(haystack[p]) & 0xC0) != 0x80) return true;
  }
  return false;
}

// The filters and short words decided from the memo before a row is read. It passes over a place
// only where the memo tells for certain that the row fails them; the row's own test decides the
// rest.
class KeyFilter {
 public:
  KeyFilter(const Search& s, const NameOrder& order) : order_(order) {
    if (order.group_of.size() != order.rowids.size()) return;
    auto wanted = [&](const std::vector<std::string>& values, std::vector<char>& ok) {
      if (values.empty()) return false;
      ok.assign(order.keys.size(), 0);
      for (std::size_t k = 0; k < order.keys.size(); ++k) {
        ok[k] = std::find(values.begin(), values.end(), order.keys[k]) != values.end();
      }
      return true;
    };
    groups_ = wanted(s.group_keys, group_ok_);
    categories_ = order.category_of.size() == order.rowids.size() && wanted(s.category_keys, category_ok_);
    disabled_ = s.disabled_only && order.enabled_of.size() == order.rowids.size();
    for (const auto& w : s.short_words) shorts_.push_back(ascii_lower(w));
  }
  // Walks that take places out of name order (by expiry, say) meet a cache miss at each of what
  // may_pass reads; asking for them some places ahead overlaps those misses. First the place's
  // end and keys, then, once its end has come in, the bytes of its name.
  void prefetch_keys(std::size_t place) const {
    __builtin_prefetch(order_.ends.data() + place);
    if (place > 0) __builtin_prefetch(order_.ends.data() + place - 1);
    if (groups_) __builtin_prefetch(order_.group_of.data() + place);
    if (categories_) __builtin_prefetch(order_.category_of.data() + place);
    if (disabled_) __builtin_prefetch(order_.enabled_of.data() + place);
  }
  void prefetch_name(std::size_t place) const {
    if (!shorts_.empty()) __builtin_prefetch(order_.names.data() + (place == 0 ? 0 : order_.ends[place - 1]));
  }
  [[nodiscard]] bool may_pass(std::size_t place) const {
    // The memo's names are the index's lower-cased names: the short words are decided there.
    const std::string_view name = order_.name(place);
    for (const auto& w : shorts_) {
      if (!instr_finds(name, w)) return false;
    }
    if (groups_ && order_.group_of[place] != NameOrder::kNoKey && !group_ok_[order_.group_of[place]]) return false;
    if (categories_ && order_.category_of[place] != NameOrder::kNoKey && !category_ok_[order_.category_of[place]]) {
      return false;
    }
    return !disabled_ || order_.enabled_of[place] != 1;
  }

 private:
  const NameOrder& order_;
  std::vector<char> group_ok_, category_ok_;
  bool groups_ = false, categories_ = false, disabled_ = false;
  std::vector<std::string> shorts_;
};


}  // namespace halvion::core::search_parts

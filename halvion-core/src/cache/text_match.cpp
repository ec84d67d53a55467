#include "halvion/core/cache/text_match.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "halvion/core/cache/reads.hpp"
#include "halvion/utf8/utf8.hpp"

namespace halvion::core {

namespace {

constexpr const char* kWordsPointer = "halvion_match_words";
constexpr const char* kSetPointer = "halvion_rowid_set";

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The length of the character a token byte starts, by the lead-byte forms SQLite writes.
std::size_t char_size(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

struct Joined {
  std::string out;
  std::size_t tail_bytes = 0;  // of the last two characters of the previous token, which end `out`
  std::size_t tokens = 0;
  bool ok = true;
};

// Each token must be three characters, the first two of which are the last two of the one
// before; then the folded text is the first token followed by the last character of each next.
int join_token(void* ctx, int /*flags*/, const char* token, int size, int /*start*/, int /*end*/) {
  auto& j = *static_cast<Joined*>(ctx);
  const std::string_view t(token, static_cast<std::size_t>(size));
  std::size_t c1 = t.empty() ? 0 : char_size(static_cast<unsigned char>(t[0]));
  std::size_t c2 = c1 < t.size() ? char_size(static_cast<unsigned char>(t[c1])) : 0;
  std::size_t c3 = c1 + c2 < t.size() ? char_size(static_cast<unsigned char>(t[c1 + c2])) : 0;
  if (c1 == 0 || c2 == 0 || c3 == 0 || c1 + c2 + c3 != t.size()) {
    j.ok = false;
    return SQLITE_OK;
  }
  if (j.tokens == 0) {
    j.out.assign(t);
  } else {
    if (c1 + c2 != j.tail_bytes || !std::string_view(j.out).ends_with(t.substr(0, c1 + c2))) {
      j.ok = false;
      return SQLITE_OK;
    }
    j.out.append(t.substr(c1 + c2));
  }
  ++j.tokens;
  j.tail_bytes = c2 + c3;
  return SQLITE_OK;
}

bool contains(std::string_view text, std::string_view word) {
  return !word.empty() && text.find(word) != std::string_view::npos;
}

// Whether `word` is in `text` with the text's ASCII letters lower-cased, up to its first NUL: what
// contains(ascii_lower(text up to the NUL), word) answers, without making the lower-cased copy.
bool contains_ascii_lowered(std::string_view text, std::string_view word) {
  text = text.substr(0, text.find('\0'));
  if (word.empty() || word.size() > text.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t at = 0; at + word.size() <= text.size(); ++at) {
    if (lower(text[at]) != word[0]) continue;
    std::size_t k = 1;
    while (k < word.size() && lower(text[at + k]) == word[k]) ++k;
    if (k == word.size()) return true;
  }
  return false;
}

std::string_view value_text(sqlite3_value* v) {
  const auto* p = sqlite3_value_text(v);
  if (p == nullptr) return {};
  return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_value_bytes(v))};
}

void match_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  auto* folder = static_cast<TrigramFolder*>(sqlite3_user_data(ctx));
  auto* w = static_cast<MatchWords*>(sqlite3_value_pointer(argv[0], kWordsPointer));
  if (w == nullptr) return sqlite3_result_error(ctx, "halvion_match: no words bound", -1);
  if (!w->ready) {
    w->folded.clear();
    for (const auto& word : w->words) {
      auto f = folder->fold(word);
      if (!f || f->empty()) {
        w->unfoldable = true;
        return sqlite3_result_error(ctx, "halvion_match: a word the tokenizer cannot fold", -1);
      }
      w->folded.push_back(std::move(*f));
    }
    w->ready = true;
  }
  const bool has_tags = sqlite3_value_type(argv[1]) != SQLITE_NULL;
  if (has_tags || argc > 3) {
    if (++w->full_checks > w->budget) {
      w->spent = true;
      return sqlite3_result_error(ctx, kBudgetSpentMessage, -1);
    }
  }

  // Texts are made (the tags' text) and folded only when a word still needs them. The match runs
  // on every row a plan reads, so the slots keep their room from row to row.
  struct Text {
    std::optional<std::string_view> raw;
    int ascii = -1;  // whether `raw` is all ASCII, once asked
    bool folded_ready = false;
    std::string folded;
  };
  thread_local std::vector<Text> slots;
  thread_local std::string tags_text;
  const int texts = argc - 2 + (has_tags ? 1 : 0);
  if (slots.size() < static_cast<std::size_t>(texts)) slots.resize(static_cast<std::size_t>(texts));
  for (int i = 0; i < texts; ++i) {
    auto& slot = slots[static_cast<std::size_t>(i)];
    slot.raw.reset();
    slot.ascii = -1;
    slot.folded_ready = false;
  }
  auto raw = [&](int i) -> std::string_view {
    auto& slot = slots[static_cast<std::size_t>(i)];
    if (!slot.raw) {
      if (i < argc - 2) {
        slot.raw = value_text(argv[2 + i]);  // NULL: empty
      } else {
        tags_fts_text_of_json(value_text(argv[1]), tags_text);
        slot.raw = std::string_view(tags_text);
      }
    }
    return *slot.raw;
  };
  // An ASCII word found among a text's ASCII letters, lower-cased, is found in the folded text as
  // well: the tokenizer reads every ASCII byte as a character of its own and folds it so, and a
  // run of them stays a run (it ends at a NUL, as the tokenizer does). Only a text that is not
  // ASCII and lacks the word there needs the tokenizer, which a non-ASCII character may fold
  // into an ASCII one.
  auto found_in = [&](int i, const std::string& word, bool word_ascii) -> std::optional<bool> {
    auto& slot = slots[static_cast<std::size_t>(i)];
    const std::string_view text = raw(i);
    if (slot.ascii < 0) slot.ascii = is_ascii(text) ? 1 : 0;
    if (slot.ascii == 1) return contains_ascii_lowered(text, word);
    if (word_ascii && contains_ascii_lowered(text, word)) return true;
    if (!slot.folded_ready) {
      auto f = folder->fold(text);
      if (!f) return std::nullopt;
      slot.folded = std::move(*f);
      slot.folded_ready = true;
    }
    return contains(slot.folded, word);
  };
  for (const auto& word : w->folded) {
    const bool word_ascii = is_ascii(word);
    bool found = false;
    for (int i = 0; i < texts && !found; ++i) {
      const auto in = found_in(i, word, word_ascii);
      if (!in) {
        w->unfoldable = true;
        return sqlite3_result_error(ctx, "halvion_match: a text the tokenizer cannot fold", -1);
      }
      found = *in;
    }
    if (!found) return sqlite3_result_int(ctx, 0);
  }
  sqlite3_result_int(ctx, 1);
}

void tags_text_function(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  const std::string text = tags_fts_text(tags_from_json_text(value_text(argv[0])));
  sqlite3_result_text(ctx, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// The set bound to argument 1. The two functions below run once for every entry a walk or a
// posting list passes, so the set is looked up once per statement and kept with it (SQLite drops
// what it keeps when the statement is reset or the argument changes).
RowidSet* bound_set(sqlite3_context* ctx, sqlite3_value** argv) {
  auto* set = static_cast<RowidSet*>(sqlite3_get_auxdata(ctx, 1));
  if (set == nullptr) {
    set = static_cast<RowidSet*>(sqlite3_value_pointer(argv[1], kSetPointer));
    if (set != nullptr) sqlite3_set_auxdata(ctx, 1, set, nullptr);
  }
  return set;
}

void rowid_in_function(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
  const RowidSet* set = bound_set(ctx, argv);
  if (set == nullptr) return sqlite3_result_error(ctx, "halvion_rowid_in: no set bound", -1);
  sqlite3_result_int(ctx, set->contains(sqlite3_value_int64(argv[0])) ? 1 : 0);
}

void rowid_add_function(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
  RowidSet* set = bound_set(ctx, argv);
  if (set == nullptr) return sqlite3_result_error(ctx, "halvion_rowid_add: no set bound", -1);
  set->insert(sqlite3_value_int64(argv[0]));
  sqlite3_result_int(ctx, 1);
}

void delete_folder(void* p) { delete static_cast<TrigramFolder*>(p); }

DbError db_error(sqlite3* db) { return DbError{sqlite3_extended_errcode(db), sqlite3_errmsg(db)}; }

}  // namespace

// ---- folding ---------------------------------------------------------------------------------

struct TrigramFolder::Tokenizer {
  fts5_tokenizer api{};
  Fts5Tokenizer* instance = nullptr;
  ~Tokenizer() {
    if (instance != nullptr) api.xDelete(instance);
  }
};

TrigramFolder::TrigramFolder(std::unique_ptr<Tokenizer> t) : tokenizer_(std::move(t)) {}
TrigramFolder::~TrigramFolder() = default;

Result<std::unique_ptr<TrigramFolder>> TrigramFolder::open(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) {
    return std::unexpected(CoreError::cache(db_error(db)));
  }
  sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (api == nullptr) return std::unexpected(CoreError::cache(DbError{SQLITE_ERROR, "the full-text module is missing"}));
  void* user = nullptr;
  auto t = std::make_unique<Tokenizer>();
  if (api->xFindTokenizer(api, "trigram", &user, &t->api) != SQLITE_OK ||
      t->api.xCreate(user, nullptr, 0, &t->instance) != SQLITE_OK) {
    t->instance = nullptr;
    return std::unexpected(CoreError::cache(DbError{SQLITE_ERROR, "the trigram tokenizer is missing"}));
  }
  return std::unique_ptr<TrigramFolder>(new TrigramFolder(std::move(t)));
}

std::optional<std::string> TrigramFolder::fold(std::string_view text) const {
  // The tokenizer ends a text at its first NUL.
  if (is_ascii(text)) return ascii_lower(text.substr(0, text.find('\0')));
  if (!utf8::is_valid(text)) return fold_by_tokens(text);
  text = text.substr(0, text.find('\0'));
  std::string out;
  out.reserve(text.size());
  std::size_t characters = 0;
  for (std::size_t p = 0; p < text.size(); ++characters) {
    const auto c = static_cast<unsigned char>(text[p]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
      ++p;
      continue;
    }
    const std::size_t size = utf8::decode(text, p).size;
    const std::string* folded = fold_of(text.substr(p, size));
    if (folded == nullptr) return fold_by_tokens(text);
    out += *folded;
    p += size;
  }
  // A text of fewer than three characters has no token.
  if (characters < 3) out.clear();
  return out;
}

const std::string* TrigramFolder::fold_of(std::string_view character) const {
  auto found = folds_.find(std::string(character));
  if (found == folds_.end()) {
    // Behind two ASCII letters the character makes one token, whose last character is its fold.
    std::optional<std::string> folded;
    const std::string probe = "aa" + std::string(character);
    if (auto t = fold_by_tokens(probe); t && t->size() > 2 && t->starts_with("aa")) folded = t->substr(2);
    found = folds_.emplace(std::string(character), std::move(folded)).first;
  }
  return found->second ? &*found->second : nullptr;
}

std::optional<std::string> TrigramFolder::fold_by_tokens(std::string_view text) const {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  Joined j;
  j.out.reserve(text.size());
  const int rc = tokenizer_->api.xTokenize(tokenizer_->instance, &j, FTS5_TOKENIZE_DOCUMENT, text.data(),
                                           static_cast<int>(text.size()), join_token);
  if (rc != SQLITE_OK || !j.ok) return std::nullopt;
  if (j.tokens == 0) j.out.clear();
  return std::move(j.out);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// ---- rowid sets ------------------------------------------------------------------------------

void RowidSet::insert(std::int64_t rowid) {
  const std::int64_t start = rowid & ~std::int64_t{63};
  if (bits_.empty()) {
    base_ = start;
  } else if (start < base_) {
    const auto grow = static_cast<std::size_t>((base_ - start) / 64);
    bits_.insert(bits_.begin(), grow, 0);
    base_ = start;
  }
  const auto word = static_cast<std::size_t>((rowid - base_) >> 6);
  if (word >= bits_.size()) bits_.resize(word + 1, 0);
  const std::uint64_t bit = std::uint64_t{1} << (rowid & 63);
  if ((bits_[word] & bit) == 0) {
    bits_[word] |= bit;
    ++size_;
  }
}

void RowidSet::intersect(const RowidSet& other) {
  size_ = 0;
  for (std::size_t w = 0; w < bits_.size(); ++w) {
    const std::int64_t at = base_ + static_cast<std::int64_t>(w * 64);
    const std::int64_t theirs = (at - other.base_) / 64;
    const bool held = at >= other.base_ && static_cast<std::uint64_t>(theirs) < other.bits_.size();
    bits_[w] = held ? bits_[w] & other.bits_[static_cast<std::size_t>(theirs)] : 0;
    size_ += static_cast<std::size_t>(__builtin_popcountll(bits_[w]));
  }
}

bool RowidSet::contains(std::int64_t rowid) const {
  if (bits_.empty() || rowid < base_) return false;
  const auto word = static_cast<std::uint64_t>(rowid - base_) >> 6;
  return word < bits_.size() && (bits_[word] >> (rowid & 63) & 1) != 0;
}

// ---- SQL -------------------------------------------------------------------------------------

Result<void> register_search_functions(Db& db) {
  sqlite3* h = db.handle();
  if (h == nullptr) return std::unexpected(db.error());
  auto folder = HALVION_TRY(TrigramFolder::open(h));
  // The folder belongs to halvion_match from here on; SQLite deletes it with the function.
  if (sqlite3_create_function_v2(h, "halvion_match", -1, SQLITE_UTF8, folder.release(), match_function, nullptr,
                                 nullptr, delete_folder) != SQLITE_OK ||
      sqlite3_create_function_v2(h, "halvion_tags_text", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                 tags_text_function, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_create_function_v2(h, "halvion_rowid_in", 2, SQLITE_UTF8, nullptr, rowid_in_function, nullptr, nullptr,
                                 nullptr) != SQLITE_OK ||
      sqlite3_create_function_v2(h, "halvion_rowid_add", 2, SQLITE_UTF8, nullptr, rowid_add_function, nullptr,
                                 nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(db.error());
  }
  return {};
}

Result<void> bind_match_words(Statement& stmt, int index, MatchWords& words) {
  if (sqlite3_bind_pointer(stmt.handle(), index, &words, kWordsPointer, nullptr) != SQLITE_OK) {
    return std::unexpected(CoreError::cache(DbError{SQLITE_ERROR, "cannot bind the search words"}));
  }
  return {};
}

Result<void> bind_rowid_set(Statement& stmt, int index, RowidSet& set) {
  if (sqlite3_bind_pointer(stmt.handle(), index, &set, kSetPointer, nullptr) != SQLITE_OK) {
    return std::unexpected(CoreError::cache(DbError{SQLITE_ERROR, "cannot bind a rowid set"}));
  }
  return {};
}

Result<void> collect_rowids(Db& db, std::string_view fts_table, std::string_view match, RowidSet& set) {
  // The full-text table answers only the rows MATCH finds (it always takes that condition itself),
  // and the condition after it, never true, spares SQLite an aggregate step for each of them.
  Statement stmt = HALVION_TRY(db.prepare(
      fmt::format("SELECT 1 FROM {0} WHERE {0} MATCH ?1 AND halvion_rowid_add(rowid, ?2) = 0", fts_table)));
  HALVION_TRY(stmt.bind_text(1, match));
  HALVION_TRY(bind_rowid_set(stmt, 2, set));
  return stmt.run();
}

}  // namespace halvion::core

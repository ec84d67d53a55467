/*
 * Builds the SQL for resource and secret searches and runs it as one statement. The filters append
 * their conditions to the text and their values to a parameter list side by side. The placeholders
 * are plain question marks bound by position, so values must be pushed in the order their marks
 * appear. User text reaches the database only as bound values, after being split into words and
 * quoted for full-text matching.
 */
#include "halvion/core/cache/search.hpp"

#include <fmt/format.h>

#include <limits>

#include "halvion/utf8/utf8.hpp"
#include "cache/search_pieces.hpp"
#include "halvion/core/cache/reads.hpp"

namespace halvion::core {

namespace {

// Unicode White_Space, plus U+0000: a NUL inside a word would end the full-text query text early
// and turn it into a syntax error, so it separates words instead.
bool is_separator(char32_t c) {
  switch (c) {
    case 0x0000:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return (c >= 0x0009 && c <= 0x000D) || (c >= 0x2000 && c <= 0x200A);
  }
}

template <class T, class Mapper>
Result<std::vector<T>> run_search(Db& db, const SqlQuery& query, Mapper map) {
  Statement stmt = HALVION_TRY(db.prepare(query.sql));
  for (std::size_t i = 0; i < query.params.size(); ++i) {
    // SQLite numbers parameters from 1, the list from 0.
    HALVION_TRY(stmt.bind(static_cast<int>(i + 1), query.params[i]));
  }
  std::vector<T> rows;
  while (HALVION_TRY(stmt.step())) rows.push_back(HALVION_TRY(map(stmt)));
  return rows;
}

}  // namespace

std::vector<std::string> split_search_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto d = utf8::decode(text, pos);
    // Bytes that are not valid UTF-8 never separate; they stay part of the word around them.
    if (d.valid && is_separator(d.code)) {
      // Separators in a row, or at the start, leave nothing between them and add no empty word: "
      // a  b" gives "a" and "b".
      if (pos > start) words.emplace_back(text.substr(start, pos - start));
      start = pos + d.size;
    }
    pos += d.size;
  }
  if (pos > start) words.emplace_back(text.substr(start, pos - start));
  return words;
}

// Quoting makes the word plain text to FTS5, so OR or * in it is no operator. An inner quote is
// doubled: a"b becomes "a""b".
std::string fts_phrase(std::string_view word) {
  std::string phrase;
  phrase.reserve(word.size() + 2);
  phrase += '"';
  for (char ch : word) {
    if (ch == '"') phrase += '"';
    phrase += ch;
  }
  phrase += '"';
  return phrase;
}

void push_text_filter(std::string& sql, std::vector<SqlParam>& params, std::string_view text,
                      std::string_view row_key, std::string_view fts_table, std::string_view inner_row_key,
                      std::string_view name_column) {
  std::string match;
  for (std::string& word : split_search_words(text)) {
    // The trigram index can't match fewer than three characters, so shorter words are looked for
    // in the name column alone. Characters count, not bytes. "db prod west" gives an instr test
    // for "db" and one match text, "prod" AND "west".
    if (utf8::length(word) >= 3) {
      if (!match.empty()) match += " AND ";
      match += fts_phrase(word);
    } else {
      sql += fmt::format(" AND instr(lower({}), lower(?)) > 0", name_column);
      params.emplace_back(std::move(word));
    }
  }
  // All long words share one MATCH, added after the loop, so its value follows those of the short
  // words just as its mark does.
  if (!match.empty()) {
    sql += fmt::format(" AND {} IN (SELECT {} FROM {} WHERE {} MATCH ?)", row_key, inner_row_key, fts_table, fts_table);
    params.emplace_back(std::move(match));
  }
}

void push_in_filter(std::string& sql, std::vector<SqlParam>& params, std::string_view column,
                    const std::vector<std::string>& values) {
  // An empty list means no restriction, not that nothing matches.
  if (values.empty()) return;
  sql += " AND ";
  sql += column;
  sql += " IN (";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) sql += ',';
    sql += '?';
    params.emplace_back(values[i]);
  }
  sql += ')';
}

std::int64_t secret_window_seconds(std::optional<std::int64_t> days) {
  if (!days) return kSecretDefaultWindowSeconds;
  std::int64_t window = 0;
  // Seven days give 604800 seconds. A number of days too large for 64 bits is held at the largest
  // or smallest value, by its sign, instead of wrapping round.
  if (__builtin_mul_overflow(*days, std::int64_t{86400}, &window)) {
    return *days > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return window;
}

SqlQuery resource_search_sql(const ResourceQuery& query) {
  SqlQuery q;
  q.sql = kResourceBase;
  push_text_filter(q.sql, q.params, query.text, "r.id", "resources_fts", "id", "r.name");
  push_in_filter(q.sql, q.params, "r.account_id", query.account_ids);
  push_in_filter(q.sql, q.params, "r.category", query.categories);
  q.sql += " ORDER BY lower(r.name) LIMIT ?";
  q.params.emplace_back(static_cast<std::int64_t>(query.limit.value_or(kResourceSearchDefaultLimit)));
  return q;
}

// Expiring includes the present moment and Expired does not, so a secret is never in both. With
// now 1000 and one day, Expiring takes 1000 up to but not including 87400, and Expired takes what
// is below 1000.
StatusClause secret_status_clause(const SecretQuery& query) {
  StatusClause c;
  const std::int64_t window = secret_window_seconds(query.days);
  switch (query.status) {
    case SecretStatus::All:
      c.order = " ORDER BY lower(s.name)";
      break;
    case SecretStatus::Expiring:
      c.condition = " AND s.expires IS NOT NULL AND s.expires >= ? AND s.expires < ?";
      c.params = {query.now, saturating_add(query.now, window)};
      c.order = " ORDER BY s.expires";
      break;
    case SecretStatus::Expired:
      c.condition = " AND s.expires IS NOT NULL AND s.expires < ?";
      c.params = {query.now};
      c.order = " ORDER BY s.expires";
      break;
    case SecretStatus::Disabled:
      c.condition = " AND s.enabled = 0";
      c.order = " ORDER BY lower(s.name)";
      break;
    case SecretStatus::Recent:
      // A secret without an update time is left out, since comparing NULL is never true.
      c.condition = " AND s.updated >= ?";
      c.params = {saturating_sub(query.now, window)};
      c.order = " ORDER BY s.updated DESC";
      break;
  }
  return c;
}

SqlQuery secret_search_sql(const SecretQuery& query) {
  SqlQuery q;
  q.sql = kSecretBase;
  // Secrets have a two-part key, joined here into one value. The separator keeps store "a" with
  // name "bc" apart from store "ab" with name "c". Both sides must be joined the same way.
  push_text_filter(q.sql, q.params, query.text, "(s.store_id || char(31) || s.name)", "secrets_fts",
                   "store_id || char(31) || name", "s.name");
  push_in_filter(q.sql, q.params, "s.store_id", query.store_ids);
  StatusClause status = secret_status_clause(query);
  q.sql += status.condition;
  q.sql += status.order;
  // The status marks stand after those of the text and store filters and before LIMIT, so their
  // values go in at this point.
  for (auto& p : status.params) q.params.push_back(std::move(p));
  q.sql += " LIMIT ?";
  q.params.emplace_back(static_cast<std::int64_t>(query.limit.value_or(kSecretSearchDefaultLimit)));
  return q;
}

// Runs the statement as built. kResourceBase must select its columns in the order
// resource_from_row reads them.
Result<std::vector<Resource>> search_resources_reference(Db& db, const ResourceQuery& query) {
  return run_search<Resource>(db, resource_search_sql(query), resource_from_row);
}

Result<std::vector<Secret>> search_secrets_reference(Db& db, const SecretQuery& query) {
  return run_search<Secret>(db, secret_search_sql(query), secret_from_row);
}

}  // namespace halvion::core

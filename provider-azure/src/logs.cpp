/*
 * Checks the inputs of log queries, builds the tail query and reads the service's reply. The check
 * functions guard text that is later placed unescaped into a URL or into KQL, so they have to run
 * before a request is built. On the way back the reply is validated as JSON tables, its first
 * table becomes the result, and an error beside the tables becomes a warning. Everything here
 * works on its arguments alone and reports failure through the return value.
 */
#include <fmt/format.h>
#include <unicode/uchar.h>

#include "halvion/azure/logs.hpp"
#include "halvion/azure/response_json.hpp"
#include "halvion/utf8/utf8.hpp"

namespace halvion::azure {

namespace {

using json = nlohmann::json;

// Uses the Unicode property, so a no-break space or an ideographic space counts as well as the
// ASCII ones.
bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::expected<core::LogColumn, std::string> read_column(const json& v) {
  if (!v.is_object()) return std::unexpected(std::string("invalid type: expected an object as a column"));
  core::LogColumn c;
  if (auto r = read_required_string(v, "name", c.name); !r) return std::unexpected(r.error());
  // A missing type is accepted and leaves the field at its default; one that is present but not a
  // string, null included, is an error.
  if (auto it = v.find("type"); it != v.end()) {
    if (!it->is_string()) return std::unexpected(std::string("invalid type: expected a string at `type`"));
    c.type = it->get<std::string>();
  }
  return c;
}

struct Table {
  std::vector<core::LogColumn> columns;
  std::vector<json> rows;
};

std::expected<Table, std::string> read_table(json& v) {
  if (!v.is_object()) return std::unexpected(std::string("invalid type: expected an object as a table"));
  Table t;
  auto columns = v.find("columns");
  if (columns == v.end() || columns->is_null()) return std::unexpected(std::string("missing field `columns`"));
  if (!columns->is_array()) return std::unexpected(std::string("invalid type: expected an array at `columns`"));
  for (const auto& c : *columns) {
    auto col = read_column(c);
    if (!col) return std::unexpected(col.error());
    t.columns.push_back(std::move(*col));
  }
  auto rows = v.find("rows");
  if (rows == v.end() || rows->is_null()) return std::unexpected(std::string("missing field `rows`"));
  if (!rows->is_array()) return std::unexpected(std::string("invalid type: expected an array at `rows`"));
  // Takes the row array out of the document instead of copying every cell, which is why v is not
  // const.
  t.rows = std::move(rows->get_ref<json::array_t&>());
  return t;
}

}  // namespace

// Accepts 3 to 16 characters, a leading P and then digits or the letters D, H, M, S and T. "PT1H"
// and "P7D" pass; "1h" is too short and "PT0.5S" fails on the dot.
core::Result<void> check_timespan(std::string_view t) {
  bool good = t.size() >= 3 && t.size() <= 16 && t.front() == 'P';
  for (std::size_t i = 1; good && i < t.size(); ++i)
    good = is_digit(t[i]) || std::string_view("DHMST").find(t[i]) != std::string_view::npos;
  if (!good) return std::unexpected(core::CoreError::other(fmt::format("invalid time range: {}", t)));
  return {};
}

// The id becomes part of a URL path. A "?" or "#" would end that path early, a space would break
// the URL, and ".." could climb to a different resource.
core::Result<void> check_log_source_id(std::string_view id) {
  if (!id.starts_with("/subscriptions/") || id.find_first_of(" #?") != std::string_view::npos ||
      id.find("..") != std::string_view::npos)
    return std::unexpected(core::CoreError::other(fmt::format("not an Azure resource id: {}", id)));
  return {};
}

core::Result<void> check_tail_instant(std::string_view s) {
  // The length test must stay first, since it makes the fixed indexes valid.
  // "2024-05-01T10:00:00Z" has 20 characters, and nine fractional digits with their dot bring it
  // to 30.
  bool good =
      s.size() >= 20 && s.size() <= 30 && s[4] == '-' && s[7] == '-' && s[10] == 'T' && s[13] == ':' && s.back() == 'Z';
  // No bracket, quote or space gets through, so the value can't close the datetime(...) it is
  // placed in.
  for (std::size_t i = 0; good && i < s.size(); ++i)
    good = is_digit(s[i]) || std::string_view("-.:TZ").find(s[i]) != std::string_view::npos;
  if (!good) return std::unexpected(core::CoreError::other(fmt::format("invalid time: {}", s)));
  return {};
}

core::Result<void> check_time_column(std::string_view column) {
  bool good = !column.empty() && (is_ascii_letter(column.front()) || column.front() == '_');
  for (std::size_t i = 1; good && i < column.size(); ++i)
    good = is_ascii_letter(column[i]) || is_digit(column[i]) || column[i] == '_';
  if (!good) return std::unexpected(core::CoreError::other(fmt::format("invalid time column: {}", column)));
  return {};
}

std::string_view trim_white_space(std::string_view text) {
  // begin equal to the size means no content seen yet. For "  ab c " begin settles at 2 and end
  // moves to 3, 4 and 6, which yields "ab c"; inner spaces survive. Invalid bytes count as
  // content.
  std::size_t begin = text.size(), end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    auto d = utf8::decode(text, pos);
    if (!d.valid || !is_white_space(d.code)) {
      if (begin == text.size()) begin = pos;
      end = pos + d.size;
    }
    pos += d.size;
  }
  return begin == text.size() ? std::string_view() : text.substr(begin, end - begin);
}

std::string tail_query(std::string_view query, std::string_view time_column, std::string_view since) {
  std::string_view q = trim_white_space(query);
  while (q.ends_with(';')) q.remove_suffix(1);
  // Removing a semicolon can expose white space before it: "traces ;" becomes "traces " and then
  // "traces". A semicolon left at the end would cut off the operators appended below.
  q = trim_white_space(q);
  // The comparison is strict, so a row stamped exactly at since is left out. Oldest rows come
  // first, which means the row limit drops the newest ones.
  return fmt::format("{0}\n| where {1} > datetime({2})\n| order by {1} asc\n| take {3}", q, time_column, since,
                     kTailRows);
}

std::optional<std::string> query_error_message(const json& error) {
  if (error.is_object()) {
    if (auto inner = error.find("innererror"); inner != error.end() && inner->is_object()) {
      // The inner message is the more specific one and wins when present. If it isn't a string the
      // result is empty, without falling back to the outer message.
      if (auto m = inner->find("message"); m != inner->end())
        return m->is_string() ? std::optional<std::string>(m->get<std::string>()) : std::nullopt;
    }
    if (auto m = error.find("message"); m != error.end() && m->is_string()) return m->get<std::string>();
  }
  return std::nullopt;
}

std::string query_warning(const json& error) {
  std::string code = "Error";
  if (error.is_object())
    if (auto c = error.find("code"); c != error.end() && c->is_string()) code = c->get<std::string>();
  return code + ": " + query_error_message(error).value_or("");
}

std::expected<core::LogResult, std::string> read_log_result(json doc) {
  if (!doc.is_object()) return std::unexpected(std::string("invalid type: expected an object"));
  core::LogResult result;
  if (auto tables = doc.find("tables"); tables != doc.end()) {
    if (!tables->is_array()) return std::unexpected(std::string("invalid type: expected an array at `tables`"));
    for (std::size_t i = 0; i < tables->size(); ++i) {
      // Every table is validated, although only the first is kept, so a malformed second table
      // still fails the read with "(table 1)" in its message.
      auto t = read_table((*tables)[i]);
      if (!t) return std::unexpected(fmt::format("{} (table {})", t.error(), i));
      if (i == 0) {
        result.columns = std::move(t->columns);
        result.rows = std::move(t->rows);
      }
    }
  }
  // An error object can arrive together with usable rows, so it is attached as a warning and the
  // rows are kept.
  if (auto error = doc.find("error"); error != doc.end() && !error->is_null()) result.warning = query_warning(*error);
  return result;
}

}  // namespace halvion::azure

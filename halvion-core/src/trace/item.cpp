/*
 * Reads one table row into a TraceItem, from cells held by either nlohmann or simdjson.
 * TraceColumns::from_names first maps column names to positions; item_from_row then wraps the row
 * in the cell reader for its type, and the read_item template applies one set of rules to both. A
 * row is refused only when its time is missing or cannot be parsed. Other absent or unusable cells
 * become empty text, a default number or an unset value. Times are turned into milliseconds since
 * 1970-01-01 UTC by integer calendar arithmetic.
 */
#include "halvion/core/trace/item.hpp"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <system_error>

#include <simdjson.h>

#include "halvion/core/simdjson_text.hpp"

namespace halvion::core {
namespace {

using nlohmann::json;

// Changes ASCII letters only, whatever the locale; bytes of multi-byte UTF-8 characters pass
// through untouched.
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A number that fills the whole text: from_chars decides what is a number (no leading blanks,
// no hex); an optional '+' is allowed in front. Out-of-range values go to the C library in the
// "C" locale, so 1e999 reads as infinity and 1e-999 as zero whatever locale the program runs in.
std::optional<double> number_from_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    // from_chars takes no leading '+', so it is dropped here. A second sign is then refused, or
    // "+-5" would read as -5.
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  const char* end = text.data() + text.size();
  double value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Leftover characters refuse the whole text, so "12ms" is not 12. Text with no number at all
  // fails here too, since ptr then stays at the start. "inf" and "nan" do pass, so callers can get
  // non-finite values.
  if (ptr != end) return std::nullopt;
  if (ec == std::errc{}) return value;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // Created once, on the first out-of-range number, and kept for the life of the process.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (c_locale == static_cast<locale_t>(0)) return std::nullopt;
  // strtod_l needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

// A row's cells as nlohmann holds them.
class JsonCells {
 public:
  // Only a view of the row is kept, so the cells must outlive this reader.
  explicit JsonCells(std::span<const json> row) : row_(row) {}

  // Text rule: missing or null is empty, a string is itself, anything else its compact JSON.
  [[nodiscard]] std::string text(const std::optional<std::size_t>& pos) const {
    const json* c = at(pos);
    if (c == nullptr || c->is_null()) return {};
    if (c->is_string()) return c->get_ref<const std::string&>();
    // With the replace handler, invalid UTF-8 becomes the replacement character; the default
    // handler would throw.
    return c->dump(-1, ' ', false, json::error_handler_t::replace);
  }

  // Number rule without a default.
  [[nodiscard]] std::optional<double> number(const std::optional<std::size_t>& pos) const {
    const json* c = at(pos);
    if (c == nullptr) return std::nullopt;
    // A boolean is not a number to nlohmann, so true yields no value here rather than 1.
    if (c->is_number()) return c->get<double>();
    if (c->is_string()) return number_from_text(c->get_ref<const std::string&>());
    return std::nullopt;
  }

 private:
  [[nodiscard]] const json* at(const std::optional<std::size_t>& pos) const {
    // An unknown column and a row too short to hold it look the same to callers: both are a
    // missing cell.
    if (!pos || *pos >= row_.size()) return nullptr;
    return &row_[*pos];
  }

  std::span<const json> row_;
};

// The same rules on cells read by simdjson. A cell that is neither a string nor a number nor null
// is rare; it is written out by nlohmann, so that its text is the reference reader's to the byte.
class SimdjsonCells {
 public:
  explicit SimdjsonCells(std::span<const simdjson::dom::element> row) : row_(row) {}

  [[nodiscard]] std::string text(const std::optional<std::size_t>& pos) const {
    const simdjson::dom::element* c = at(pos);
    if (c == nullptr || c->is_null()) return {};
    if (c->is_string()) return std::string(std::string_view(*c));
    // Numbers asked for as text come this way too: a numeric cell 200 gives "200".
    return as_nlohmann_json(*c).dump(-1, ' ', false, json::error_handler_t::replace);
  }

  [[nodiscard]] std::optional<double> number(const std::optional<std::size_t>& pos) const {
    const simdjson::dom::element* c = at(pos);
    if (c == nullptr) return std::nullopt;
    switch (c->type()) {
      // Integers beyond 2^53 may be rounded by the conversion to double.
      case simdjson::dom::element_type::INT64: return static_cast<double>(std::int64_t(*c));
      case simdjson::dom::element_type::UINT64: return static_cast<double>(std::uint64_t(*c));
      case simdjson::dom::element_type::DOUBLE: return double(*c);
      case simdjson::dom::element_type::STRING: return number_from_text(std::string_view(*c));
      default: return std::nullopt;
    }
  }

 private:
  [[nodiscard]] const simdjson::dom::element* at(const std::optional<std::size_t>& pos) const {
    if (!pos || *pos >= row_.size()) return nullptr;
    return &row_[*pos];
  }

  std::span<const simdjson::dom::element> row_;
};

// Integer rule: truncated toward zero, saturating at the ends of the range, NaN as 0.
std::optional<std::int64_t> integer_of(const std::optional<double>& v) {
  if (!v) return std::nullopt;
  const double d = *v;
  if (std::isnan(d)) return 0;
  // The limits are tested before the cast because converting an out-of-range double is undefined.
  // 2^63 is one above INT64_MAX, which a double cannot hold exactly. So 3.9 gives 3, -3.9 gives -3
  // and 1e30 gives INT64_MAX.
  if (d >= 0x1p63) return INT64_MAX;
  if (d <= -0x1p63) return INT64_MIN;
  return static_cast<std::int64_t>(d);
}

std::optional<TraceItemKind> kind_from_text(const std::string& lower) {
  struct Entry {
    std::string_view text;
    TraceItemKind kind;
  };
  static constexpr Entry kTable[] = {
      {"request", TraceItemKind::Request},       {"apprequests", TraceItemKind::Request},
      {"dependency", TraceItemKind::Dependency}, {"appdependencies", TraceItemKind::Dependency},
      {"trace", TraceItemKind::Log},             {"apptraces", TraceItemKind::Log},
      {"exception", TraceItemKind::Exception},   {"appexceptions", TraceItemKind::Exception},
      {"customevent", TraceItemKind::Event},     {"appevents", TraceItemKind::Event},
      {"pageview", TraceItemKind::Event},        {"apppageviews", TraceItemKind::Event},
  };
  // The match is exact, so the caller must lower the case first. An unknown text leaves the kind
  // unset, and the row is still kept.
  for (const Entry& e : kTable)
    if (e.text == lower) return e.kind;
  return std::nullopt;
}

// A signed decimal field that fills its bytes exactly: an optional sign, then digits only.
// Fields are at most four bytes, so the value cannot overflow.
std::optional<std::int64_t> read_field(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  // Catches both an empty field and a sign with no digits after it.
  if (i == s.size()) return std::nullopt;
  std::int64_t value = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    value = value * 10 + (s[i] - '0');
  }
  return negative ? -value : value;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // Division in C++ truncates toward zero, so the quotient is lowered by one when there is a
  // remainder and the signs differ: -1 / 12 gives 0, and this returns -1. The divisor must not be
  // zero.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days from 1970-01-01 to year-month-1 in the proleptic Gregorian calendar. A month outside 1..12
// rolls into the neighbouring years, so no value ever leaves the arithmetic's range.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month) {
  // Month 14 of 2023 becomes month 2 of 2024, and month 0 becomes month 12 of the year before.
  year += floor_div(month - 1, 12);
  const std::int64_t m = month - 1 - floor_div(month - 1, 12) * 12 + 1;  // 1..12
  // Years are counted from March, which puts the leap day at the end; January and February
  // therefore belong to the previous year.
  year -= m <= 2 ? 1 : 0;
  // The calendar repeats every 400 years, or 146097 days. Flooring keeps yoe non-negative for
  // years below zero too.
  const std::int64_t era = floor_div(year, 400);
  const std::int64_t yoe = year - era * 400;                              // 0..399
  // Gives the days before the month in a year starting in March: 0 for March, 31 for April, 306
  // for January.
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5;       // day 1 of month
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01 the year is 1969, era 4, yoe 369 and doe 135080; 4 * 146097 + 135080 is 719468, so
  // the result is 0.
  return era * 146097 + doe - 719468;
}

}  // namespace

std::string_view json_text(TraceItemKind kind) {
  // The results are string literals, so the views stay valid for good.
  switch (kind) {
    case TraceItemKind::Request: return "request";
    case TraceItemKind::Dependency: return "dependency";
    case TraceItemKind::Log: return "log";
    case TraceItemKind::Exception: return "exception";
    case TraceItemKind::Event: return "event";
  }
  return "log";
}

TraceColumns TraceColumns::from_names(std::span<const std::string> names) {
  TraceColumns c;
  // The slots must stand in the same order as kTraceRowColumns, since they are paired by index.
  // The assertion below checks only the count, so a swapped pair would compile and fill the wrong
  // fields.
  std::optional<std::size_t>* slots[] = {
      &c.time,   &c.kind,        &c.id,     &c.parent_id, &c.name,     &c.duration_ms,
      &c.success, &c.result_code, &c.target, &c.type,      &c.data,     &c.role,
      &c.instance, &c.item_count, &c.message, &c.severity, &c.props,    &c.resource};
  static_assert(std::size(slots) == kTraceRowColumns.size());
  for (std::size_t k = 0; k < kTraceRowColumns.size(); ++k) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == kTraceRowColumns[k]) {
        *slots[k] = i;
        // The first of several equal names wins. A column that is not found keeps its empty
        // position and is read as a missing cell.
        break;
      }
    }
  }
  return c;
}

std::optional<double> parse_row_time(std::string_view s) {
  // 19 is the length of "2024-01-01T00:00:00"; the fixed indexes and substr calls below rely on
  // it.
  if (s.size() < 19) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != ' ')) return std::nullopt;
  const auto year = read_field(s.substr(0, 4));
  const auto month = read_field(s.substr(5, 2));
  const auto day = read_field(s.substr(8, 2));
  const auto hour = read_field(s.substr(11, 2));
  const auto minute = read_field(s.substr(14, 2));
  const auto second = read_field(s.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;

  std::string_view rest = s.substr(19);
  double fraction = 0;
  if (!rest.empty() && rest.front() == '.') {
    std::size_t n = 1;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (n > 1) {
      // from_chars reads the digits with a '.' in any locale. For ".250Z", n is 4, the fraction
      // 0.25 and the rest "Z". A lone dot counts as a zero fraction.
      const std::string text = "0." + std::string(rest.substr(1, n - 1));
      std::from_chars(text.data(), text.data() + text.size(), fraction);
    }
    rest.remove_prefix(n);
  }

  std::int64_t offset = 0;
  // A time without a zone is taken as UTC.
  if (!(rest.empty() || rest == "Z" || rest == "z")) {
    if ((rest.front() != '+' && rest.front() != '-') || rest.size() < 3) return std::nullopt;
    // "+05", "+0530" and "+05:30"; longer or odder zones are refused rather than guessed at.
    std::optional<std::int64_t> hours = read_field(rest.substr(1, 2)), minutes = 0;
    if (rest.size() == 5 || rest.size() == 6)
      minutes = read_field(rest.substr(rest.size() - 2));
    else if (rest.size() != 3)
      return std::nullopt;
    if (!hours || !minutes) return std::nullopt;
    // The sign is applied after hours and minutes are joined, so it covers both. "+05:30" gives a
    // zone of 19800 seconds, which is subtracted to reach UTC; "-03:30" adds 12600.
    const std::int64_t zone = (*hours * 60 + *minutes) * 60;
    offset = rest.front() == '+' ? -zone : zone;
  }

  // Values past their usual range simply carry on: day 32 of January counts as 1 February.
  const std::int64_t days = days_from_civil(*year, *month) + (*day - 1);
  const std::int64_t seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second + offset;
  // Whole seconds are summed as integers and only then scaled, so 1970-01-02T00:00:00.5Z gives
  // 86400000 + 500 = 86400500.
  return static_cast<double>(seconds) * 1000.0 + fraction * 1000.0;
}

namespace {

// One row as an item, by the cells' own reader.
template <class Cells>
std::optional<TraceItem> read_item(const Cells& cells, const TraceColumns& columns, std::string_view source_name) {
  TraceItem item;
  // The kind is read first because it decides below which field receives the type text.
  item.kind = kind_from_text(ascii_lower(cells.text(columns.kind)));

  const std::string time_text = cells.text(columns.time);
  // The time is the one required cell, so it is checked before the remaining cells are read.
  if (time_text.empty()) return std::nullopt;
  const std::optional<double> time = parse_row_time(time_text);
  if (!time) return std::nullopt;
  item.time_ms = *time;

  std::string type = cells.text(columns.type);
  if (item.kind == TraceItemKind::Exception)
    item.exception_type = std::move(type);
  else
    item.dep_type = std::move(type);

  const std::string resource = cells.text(columns.resource);
  // The source is the last part of the resource path: "a/b/app1" gives "app1", and a text without
  // a slash is used whole. An empty resource or one ending in a slash falls back to source_name.
  const std::size_t slash = resource.rfind('/');
  std::string_view last = resource;
  if (slash != std::string::npos) last = last.substr(slash + 1);
  item.source = last.empty() ? std::string(source_name) : std::string(last);

  item.id = cells.text(columns.id);
  item.parent_id = cells.text(columns.parent_id);
  item.name = cells.text(columns.name);
  item.duration_ms = cells.number(columns.duration_ms).value_or(0.0);

  // Reading the cell as text lets a boolean true, the number 1 and the string "True" all count as
  // success. Any other text leaves success unset, which is distinct from false.
  const std::string success = ascii_lower(cells.text(columns.success));
  if (success == "true" || success == "1")
    item.success = true;
  else if (success == "false" || success == "0")
    item.success = false;

  item.result_code = cells.text(columns.result_code);
  item.target = cells.text(columns.target);
  item.data = cells.text(columns.data);
  item.service = cells.text(columns.role);
  item.instance = cells.text(columns.instance);
  // Without a usable count the row stands for one item.
  item.item_count = cells.number(columns.item_count).value_or(1.0);
  item.message = cells.text(columns.message);
  // Severity has no default: it stays unset when the cell holds no number.
  item.severity = integer_of(cells.number(columns.severity));
  item.properties = cells.text(columns.props);
  return item;
}

}  // namespace

std::optional<TraceItem> item_from_row(std::span<const json> row, const TraceColumns& columns,
                                       std::string_view source_name) {
  return read_item(JsonCells(row), columns, source_name);
}

std::optional<TraceItem> item_from_row(std::span<const simdjson::dom::element> row, const TraceColumns& columns,
                                       std::string_view source_name) {
  // The elements are read in place, so the parser that made them must still hold their document.
  return read_item(SimdjsonCells(row), columns, source_name);
}

std::optional<TraceItem> item_from_row(const json& row, const TraceColumns& columns,
                                       std::string_view source_name) {
  // A row that is not an array is treated as one without cells; it then has no time, so the result
  // is empty.
  if (!row.is_array()) return item_from_row(std::span<const json>{}, columns, source_name);
  // A reference to the stored vector, so the row is viewed without copying its cells.
  const auto& cells = row.get_ref<const json::array_t&>();
  return item_from_row(std::span<const json>(cells.data(), cells.size()), columns, source_name);
}

}  // namespace halvion::core

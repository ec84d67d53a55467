/*
 * Pins how trace query rows become TraceItem values and how those are written as JSON. Time text
 * goes through parse_row_time first, because a row without a readable time yields no item; the
 * other cells fall back to defaults when they are missing or unreadable. The row tests build their
 * input with row_of and all_columns, which share kTraceRowColumns so that cells and positions
 * agree. The last test covers the output side, with exact member order, escaping and nulls.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "halvion/core/json_writer.hpp"
#include "halvion/core/trace/item.hpp"

namespace halvion::core {
namespace {

using nlohmann::json;

// Milliseconds since 1970 in UTC, kept as a double so that rows can add fractions of a second to
// it.
constexpr double kMay1At10 = 1714557600000.0;  // 2024-05-01T10:00:00Z

// Each row must hold an expected value, because the loop dereferences it unchecked. Refused texts
// have a table of their own.
struct TimeCase {
  const char* text;
  std::optional<double> expected;
};

// Text without a zone is read as UTC, and an offset is subtracted to reach UTC: 12:00 at +02:00
// and 04:30 at -05:30 both come to 10:00. Fraction digits scale by place, so .25 adds 250 ms.
TEST(ParseRowTime, AcceptedFormsTable) {
  const TimeCase cases[] = {
      {"2024-05-01T10:00:00Z", kMay1At10},
      {"2024-05-01T10:00:00z", kMay1At10},
      {"2024-05-01T10:00:00", kMay1At10},
      {"2024-05-01 10:00:00", kMay1At10},
      {"2024-05-01T10:00:00.000", kMay1At10},
      {"2024-05-01T10:00:00.", kMay1At10},
      {"2024-05-01T12:00:00+02:00", kMay1At10},
      {"2024-05-01T12:00:00+0200", kMay1At10},
      {"2024-05-01T04:30:00-05:30", kMay1At10},
      {"2024-05-01T15:00:00+05", kMay1At10},  // hours only
      {"2024-05-01T10x00y00Z", kMay1At10},      // bytes 14 and 17 are not examined
      {"2024-+5-01T10:00:00Z", kMay1At10},      // a field may carry a sign
      {"2024-05-01T10:00:00.5Z", kMay1At10 + 500},
      {"2024-05-01T11:00:00.25+01:00", kMay1At10 + 250},
      {"1970-01-01T00:00:00Z", 0.0},
      {"1969-12-31T23:59:59Z", -1000.0},
      {"2000-02-29T00:00:00Z", 951782400000.0},
      {"2100-03-01T00:00:00Z", 4107542400000.0},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_row_time(c.text);
    ASSERT_TRUE(got.has_value());
    EXPECT_DOUBLE_EQ(*got, *c.expected);
  }
  const auto fine = parse_row_time("2024-05-01T10:00:00.1234567Z");
  ASSERT_TRUE(fine.has_value());
  // Near 1.7e12 neighbouring doubles lie about 0.00024 apart, so the seventh fraction digit cannot
  // be held exactly. The tolerance of 0.001 ms allows for about four such steps.
  EXPECT_NEAR(*fine, 1714557600123.4567, 1e-3);
}

// These rows mark the edges of the lenient forms accepted above. A sign needs a digit after it, so
// "0+" and "+-" fail where "+5" passes as a month, and a zone is two digits, four digits, or two
// pairs with a colon. Nothing may follow the zone, not even a blank.
TEST(ParseRowTime, RefusedFormsTable) {
  const char* cases[] = {
      "",
      "2024-05-01",
      "2024-05-01T10:00",
      "2024/05/01T10:00:00Z",
      "2024-05-01X10:00:00Z",
      "2024-05-01T1a:00:00Z",
      "2024-05-01T10:00:0+Z",
      "2024-05-+-T10:00:00Z",
      "2024-05-01T10:00:00+5",      // zone too short
      "2024-05-01T10:00:00CET",     // zone without a sign
      "2024-05-01T10:00:00 ",       // trailing blank
      "2024-05-01T10:00:00Zjunk",
      "2024-05-01T10:00:00.5 Z",
      "2024-05-01T10:00:00+ab:00",
      "2024-05-01T10:00:00+05:30:00",  // seconds in the zone are refused, not guessed at
      "2024-05-01T10:00:00+053",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_row_time(text).has_value());
  }
}

// Month 99 of 2024 is 98 months after January, that is 8 years and 2 months, hence March 2032.
// Likewise 99 hours are 4 days and 3 hours, and 10:99:99 carries 99 seconds into 1:39 and 99
// minutes into 1:39:00, giving 11:40:39. Month 0 is the December before, and day 0 the last day of
// the month before.
TEST(ParseRowTime, OutOfRangeFieldsFoldIntoNeighbours) {
  // Calendar ranges are not enforced; values roll over into the next unit instead of indexing
  // anything out of bounds.
  const std::pair<const char*, const char*> same[] = {
      {"2024-13-01T00:00:00Z", "2025-01-01T00:00:00Z"},
      {"2024-00-15T00:00:00Z", "2023-12-15T00:00:00Z"},
      {"2024-99-01T00:00:00Z", "2032-03-01T00:00:00Z"},
      {"2024--1-01T00:00:00Z", "2023-11-01T00:00:00Z"},
      {"2024-01-32T00:00:00Z", "2024-02-01T00:00:00Z"},
      {"2024-03-00T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2024-05-01T99:00:00Z", "2024-05-05T03:00:00Z"},
      {"2024-05-01T10:00:-9Z", "2024-05-01T09:59:51Z"},
      {"2024-05-01T10:99:99Z", "2024-05-01T11:40:39Z"},
  };
  for (const auto& [odd, plain] : same) {
    SCOPED_TRACE(odd);
    // Both sides go through the same parser, so this compares the folded form with the plain one;
    // the absolute values are pinned by the table of accepted forms.
    const auto a = parse_row_time(odd), b = parse_row_time(plain);
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(*a, *b);
  }
  // Negative and tiny years: proleptic Gregorian, year 0 a leap year.
  const auto year0 = parse_row_time("0000-01-01T00:00:00Z");
  ASSERT_TRUE(year0.has_value());
  // 719528 is the number of days from 0000-01-01 to 1970-01-01 in the proleptic Gregorian
  // calendar.
  EXPECT_EQ(*year0, -719528.0 * 86400 * 1000);
  const auto minus1 = parse_row_time("-001-01-01T00:00:00Z");
  ASSERT_TRUE(minus1.has_value());
  // The year field is four bytes wide, sign included, so "-001" is year -1. That year is not a
  // leap year, which puts its start 365 days before that of year 0.
  EXPECT_EQ(*minus1, -(719528.0 + 365) * 86400 * 1000);
  // The extremes are checked only for being finite: every field sits at or near the limit its
  // width allows, and the exact instant does not matter here.
  const auto minus999 = parse_row_time("-999-00-00T-9:-9:-9-99:99");
  ASSERT_TRUE(minus999.has_value());
  EXPECT_TRUE(std::isfinite(*minus999));
  const auto far = parse_row_time("9999-99-99T99:99:99.99999999999999999999+99:99");
  ASSERT_TRUE(far.has_value());
  EXPECT_TRUE(std::isfinite(*far));
}

// A row laid out like the trace queries' answers, from column name to cell.
json row_of(const std::map<std::string, json>& cells) {
  json row = json::array();
  // Walking the column list rather than the map puts each cell at the position all_columns reports
  // for its name.
  for (std::string_view name : kTraceRowColumns) {
    const auto it = cells.find(std::string(name));
    // A column with no entry becomes JSON null. A key that is not in kTraceRowColumns is dropped
    // without notice, so a misspelt name in a test looks like a missing cell.
    row.push_back(it == cells.end() ? json() : it->second);
  }
  return row;
}

TraceColumns all_columns() {
  const std::vector<std::string> names(kTraceRowColumns.begin(), kTraceRowColumns.end());
  return TraceColumns::from_names(names);
}

// Several cells deliberately use another JSON type than the member they fill: the number 200
// becomes the text "200", the text "3" becomes 3.0, and severity "2.9" is cut to 2. The source is
// the last segment of the resource path, so the fallback argument goes unused.
TEST(ItemFromRow, ReadsEveryMember) {
  const json row = row_of({{"time", "2024-05-01T10:00:00.5Z"},
                           {"kind", "AppDependencies"},
                           {"id", "dep1"},
                           {"parentId", "req1"},
                           {"name", "GET /orders"},
                           {"durationMs", 12.5},
                           {"success", "True"},
                           {"resultCode", 200},
                           {"target", "orders-db"},
                           {"type", "SQL"},
                           {"data", "select 1"},
                           {"role", "shop-api"},
                           {"instance", "pod-7"},
                           {"itemCount", "3"},
                           {"message", "done"},
                           {"severity", "2.9"},
                           {"props", "{\"a\":\"1\"}"},
                           {"resource", "/subscriptions/s/resourceGroups/g/providers/"
                                        "microsoft.insights/components/shop-api"}});
  const auto item = item_from_row(row, all_columns(), "fallback");
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->kind, TraceItemKind::Dependency);
  EXPECT_EQ(item->time_ms, kMay1At10 + 500);
  EXPECT_EQ(item->id, "dep1");
  EXPECT_EQ(item->parent_id, "req1");
  EXPECT_EQ(item->name, "GET /orders");
  EXPECT_EQ(item->duration_ms, 12.5);
  EXPECT_EQ(item->success, true);
  EXPECT_EQ(item->result_code, "200");
  EXPECT_EQ(item->target, "orders-db");
  EXPECT_EQ(item->dep_type, "SQL");
  // One type column feeds two members. The kind here is a dependency, so the text lands in
  // dep_type and this one stays empty.
  EXPECT_EQ(item->exception_type, "");
  EXPECT_EQ(item->data, "select 1");
  EXPECT_EQ(item->service, "shop-api");
  EXPECT_EQ(item->instance, "pod-7");
  EXPECT_EQ(item->item_count, 3.0);
  EXPECT_EQ(item->message, "done");
  EXPECT_EQ(item->severity, 2);
  EXPECT_EQ(item->properties, "{\"a\":\"1\"}");
  EXPECT_EQ(item->source, "shop-api");
}

// Only text is accepted as a time: the number 1714557600000 is refused although it would be a
// plausible millisecond count. Text that parse_row_time refuses drops the row as well.
TEST(ItemFromRow, DropsRowsWithoutUsableTime) {
  const json times[] = {json(), "", "2024-05-01", 1714557600000, true,
                        "2024-05-01T10:00:00+5", "2024-05-01T10:00:00CET"};
  for (const json& t : times) {
    SCOPED_TRACE(t.dump());
    EXPECT_FALSE(item_from_row(row_of({{"time", t}, {"kind", "request"}}), all_columns(), "s"));
  }
  // A table without a time column gives nothing at all.
  const std::vector<std::string> names = {"kind", "id"};
  EXPECT_FALSE(item_from_row(json::array({"request", "a"}), TraceColumns::from_names(names), "s"));
  // A row shorter than the time column's position is missing that cell.
  EXPECT_FALSE(item_from_row(json::array(), all_columns(), "s"));
  // The row must be a JSON array; an object is refused even when it has a time member with valid
  // text.
  EXPECT_FALSE(item_from_row(json::object({{"time", "2024-05-01T10:00:00Z"}}), all_columns(), "s"));
}

// The kind is matched as a whole and without regard to case, but it is not trimmed, so " request"
// stays unknown. Page views count as events, and "log" is no accepted spelling even though the
// enumerator is called Log.
TEST(ItemFromRow, KindTable) {
  const std::pair<json, std::optional<TraceItemKind>> cases[] = {
      {"request", TraceItemKind::Request},         {"AppRequests", TraceItemKind::Request},
      {"dependency", TraceItemKind::Dependency},   {"APPDEPENDENCIES", TraceItemKind::Dependency},
      {"trace", TraceItemKind::Log},               {"AppTraces", TraceItemKind::Log},
      {"exception", TraceItemKind::Exception},     {"AppExceptions", TraceItemKind::Exception},
      {"customEvent", TraceItemKind::Event},       {"AppEvents", TraceItemKind::Event},
      {"PageView", TraceItemKind::Event},          {"AppPageViews", TraceItemKind::Event},
      {"availabilityResult", std::nullopt},        {"", std::nullopt},
      {json(), std::nullopt},                      {" request", std::nullopt},
      {"log", std::nullopt},                       {1, std::nullopt},
  };
  for (const auto& [text, kind] : cases) {
    SCOPED_TRACE(text.dump());
    const auto item =
        item_from_row(row_of({{"time", "2024-05-01T10:00:00Z"}, {"kind", text}}), all_columns(), "s");
    // An unknown kind leaves the member empty but keeps the item, unlike an unreadable time, which
    // drops the row.
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->kind, kind);
  }
}

TEST(ItemFromRow, TypeCellFollowsTheKind) {
  // The dereference relies on the fixed time text being accepted; the kind cannot cause a row to
  // be dropped.
  const auto read = [](const char* kind) {
    return *item_from_row(row_of({{"time", "2024-05-01T10:00:00Z"}, {"kind", kind}, {"type", "T"}}),
                          all_columns(), "s");
  };
  // "availability" matches no known kind, and its type text still goes to dep_type. Of the kinds
  // tried here, only an exception sends it to exception_type.
  const TraceItem exc = read("exception"), dep = read("dependency"), none = read("availability");
  EXPECT_EQ(exc.exception_type, "T");
  EXPECT_EQ(exc.dep_type, "");
  EXPECT_EQ(dep.dep_type, "T");
  EXPECT_EQ(dep.exception_type, "");
  EXPECT_EQ(none.dep_type, "T");
  EXPECT_EQ(none.exception_type, "");
}

// An unreadable cell gives the same result as a missing one: no success value, duration 0, item
// count 1, no severity. Severity is cut toward zero, so "-2.9" gives -2, and then clamped to the
// 64-bit range: 9.3e18 lies above the maximum of about 9.22e18 and becomes INT64_MAX. A NaN
// severity becomes 0 instead of counting as missing.
TEST(ItemFromRow, CellRulesTable) {
  struct Case {
    const char* label;
    std::map<std::string, json> cells;
    std::optional<bool> success;
    double duration;
    double item_count;
    std::optional<std::int64_t> severity;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"defaults", {}, std::nullopt, 0.0, 1.0, std::nullopt},
      {"text 1 and numbers as text", {{"success", "1"}, {"durationMs", "1e3"}, {"itemCount", "2"},
        {"severity", "-2.9"}}, true, 1000.0, 2.0, -2},
      {"json true", {{"success", true}, {"durationMs", 7}, {"severity", 3}}, true, 7.0, 1.0, 3},
      {"FALSE", {{"success", "FALSE"}}, false, 0.0, 1.0, std::nullopt},
      {"0", {{"success", "0"}}, false, 0.0, 1.0, std::nullopt},
      {"json false", {{"success", false}}, false, 0.0, 1.0, std::nullopt},
      {"yes", {{"success", "yes"}}, std::nullopt, 0.0, 1.0, std::nullopt},
      {"unreadable numbers", {{"durationMs", "abc"}, {"itemCount", "abc"}, {"severity", "abc"}},
       std::nullopt, 0.0, 1.0, std::nullopt},
      {"numbers with blanks are no numbers", {{"durationMs", " 5"}, {"itemCount", "5 "}},
       std::nullopt, 0.0, 1.0, std::nullopt},
      {"a plus sign is allowed", {{"durationMs", "+5"}, {"itemCount", "+-5"}}, std::nullopt, 5.0,
       1.0, std::nullopt},
      {"booleans and arrays are no numbers", {{"durationMs", true}, {"itemCount", json::array({2})},
        {"severity", json::object()}}, std::nullopt, 0.0, 1.0, std::nullopt},
      {"overflow saturates", {{"durationMs", "1e999"}, {"itemCount", "-1e999"},
        {"severity", "1e999"}}, std::nullopt, inf, -inf, INT64_MAX},
      {"underflow is zero", {{"durationMs", "1e-999"}, {"severity", "-1e999"}}, std::nullopt, 0.0,
       1.0, INT64_MIN},
      {"severity at the edge of the range", {{"severity", 9.3e18}}, std::nullopt, 0.0, 1.0,
       INT64_MAX},
      {"severity NaN is 0", {{"severity", "nan"}}, std::nullopt, 0.0, 1.0, 0},
      {"severity infinity", {{"severity", "-inf"}}, std::nullopt, 0.0, 1.0, INT64_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The table is const, so the cells are copied before the valid time is added. Without that
    // time each row would be dropped before its other cells could be checked.
    auto cells = c.cells;
    cells["time"] = "2024-05-01T10:00:00Z";
    const auto item = item_from_row(row_of(cells), all_columns(), "s");
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->success, c.success);
    // Exact comparison works for the infinities, which equal themselves. A row expecting NaN could
    // never pass here.
    EXPECT_EQ(item->duration_ms, c.duration);
    EXPECT_EQ(item->item_count, c.item_count);
    EXPECT_EQ(item->severity, c.severity);
  }
}

TEST(ItemFromRow, TextRuleAndSource) {
  const auto item = item_from_row(
      row_of({{"time", "2024-05-01T10:00:00Z"},
              {"name", json::array({1, "x", nullptr})},
              {"message", json::object({{"b", 1}, {"a", true}})},
              {"resultCode", 2.5},
              {"props", nullptr}}),
      all_columns(), "source-name");
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->name, R"([1,"x",null])");
  // The object comes back with "a" before "b" because nlohmann::json keeps object keys sorted by
  // default, not in the order they were written.
  EXPECT_EQ(item->message, R"({"a":true,"b":1})");
  EXPECT_EQ(item->result_code, "2.5");
  EXPECT_EQ(item->properties, "");
  EXPECT_EQ(item->source, "source-name");

  // The source is whatever follows the last slash, or the whole text when there is none: "a/b/c"
  // gives "c". A trailing slash leaves nothing after it, so the fallback applies just as it does
  // for an empty or null cell.
  const std::pair<json, const char*> sources[] = {
      {"/subscriptions/s/providers/microsoft.insights/components/shop-api", "shop-api"},
      {"/subscriptions/s/components/", "fallback"},
      {"", "fallback"},
      {json(), "fallback"},
      {"plain", "plain"},
      {"a/b/c", "c"},
  };
  for (const auto& [cell, expected] : sources) {
    SCOPED_TRACE(cell.dump());
    const auto it = item_from_row(row_of({{"time", "2024-05-01T10:00:00Z"}, {"resource", cell}}),
                                  all_columns(), "fallback");
    ASSERT_TRUE(it.has_value());
    EXPECT_EQ(it->source, expected);
  }
}

TEST(ItemFromRow, ColumnsFoundByExactNameAnywhere) {
  // Columns in another order, a duplicate name (the first wins) and a differently cased one.
  const std::vector<std::string> names = {"Message", "message", "time", "kind", "message", "id"};
  const TraceColumns cols = TraceColumns::from_names(names);
  // Position 0 holds "Message", which differs in case and is not matched, and the second "message"
  // at position 4 does not replace the first.
  EXPECT_EQ(cols.message, 1u);
  EXPECT_EQ(cols.time, 2u);
  EXPECT_EQ(cols.kind, 3u);
  EXPECT_EQ(cols.id, 5u);
  // A name missing from the table leaves its position empty, which is why the source below comes
  // from the argument.
  EXPECT_FALSE(cols.resource.has_value());
  const auto item = item_from_row(
      json::array({"upper", "first", "2024-05-01T10:00:00Z", "request", "second"}), cols, "src");
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->message, "first");
  EXPECT_EQ(item->id, "");  // the row is shorter than the id column's position
  EXPECT_EQ(item->source, "src");
}

TEST(TraceItemJson, WritesNineteenMembersInOrder) {
  TraceItem item;
  item.kind = TraceItemKind::Exception;
  // One half is exact in binary, so the written number is 1714557600000.5 with no rounding digits.
  item.time_ms = kMay1At10 + 0.5;
  item.id = "";
  item.parent_id = "p\"1";
  item.name = "caf\xC3\xA9";
  // A whole-number double is written with a decimal, as 1.0, whereas the integer severity comes
  // out as plain -3.
  item.duration_ms = 1;
  item.success = false;
  item.message = "line\nbreak";
  item.severity = -3;
  item.exception_type = "IOError";
  // Properties are carried as text, so the output holds a quoted and escaped string and not a
  // nested object.
  item.properties = "{\"k\":\"v\"}";
  item.source = "api";
  std::string out;
  JsonWriter w(out);
  // write_trace_item_fields adds only the members; the caller has to open the object before the
  // call and close it afterwards.
  w.begin_object();
  write_trace_item_fields(w, item);
  w.end_object();
  EXPECT_EQ(out,
            R"({"kind":"exception","timeMs":1714557600000.5,"id":"","parentId":"p\"1",)"
            R"("name":"café","durationMs":1.0,"success":false,"resultCode":"","target":"",)"
            R"("depType":"","data":"","service":"","instance":"","itemCount":1.0,)"
            R"("message":"line\nbreak","severity":-3,"exceptionType":"IOError",)"
            R"("properties":"{\"k\":\"v\"}","source":"api"})");

  // Covers the defaults: unset kind, success and severity are written as null, and the item count
  // starts at 1. NaN and infinity have no JSON number form, so they become null too.
  TraceItem empty;
  empty.time_ms = std::numeric_limits<double>::quiet_NaN();
  empty.duration_ms = std::numeric_limits<double>::infinity();
  // The buffer still holds the first object, so it is emptied, and a fresh writer starts without
  // any state from the earlier one.
  out.clear();
  JsonWriter w2(out);
  w2.begin_object();
  write_trace_item_fields(w2, empty);
  w2.end_object();
  EXPECT_EQ(out,
            R"({"kind":null,"timeMs":null,"id":"","parentId":"","name":"","durationMs":null,)"
            R"("success":null,"resultCode":"","target":"","depType":"","data":"","service":"",)"
            R"("instance":"","itemCount":1.0,"message":"","severity":null,"exceptionType":"",)"
            R"("properties":"","source":""})");
}

}  // namespace
}  // namespace halvion::core

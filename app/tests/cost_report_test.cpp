// The cost report: its checks and their order, the one span asked of the provider, currencies,
// groups, daily series and spikes, and the JSON the page reads.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "fakes.hpp"
#include "halvion/app/cost_report.hpp"
#include "halvion/core/json_writer.hpp"

namespace halvion::app {
namespace {

using core::CostRow;
using core::CostSpike;
using testing::command_error_of;
using testing::Harness;
using testing::value_of;

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Takes the dates in the order current from, current to, previous from, previous to. The grouping
// is fixed to service, since the tests that use this helper hand over rows that already carry
// their keys.
core::CostQuery query(std::string cur_from, std::string cur_to, std::string prev_from, std::string prev_to) {
  core::CostQuery q;
  q.group_by.kind = core::CostGroupBy::Kind::Service;
  q.current = {std::move(cur_from), std::move(cur_to)};
  q.previous = {std::move(prev_from), std::move(prev_to)};
  return q;
}

// The day is padded to two digits, so that day(2) is 2024-05-02 and the dates sort as text in
// calendar order.
std::string day(int d) { return fmt::format("2024-05-{:02}", d); }

// Only the provider is put in quotes; the other three arguments are pasted in as raw JSON. Doubled
// braces stand for single ones in the format string.
std::string args_for(const std::string& provider, const std::string& group_by, const std::string& current,
                     const std::string& previous) {
  return fmt::format(R"({{"provider":"{}","accountIds":["s1","s2"],"query":{{"groupBy":{},"current":{},"previous":{}}}}})",
                     provider, group_by, current, previous);
}

TEST(CheckIsoDate, ShapeMonthAndDayOnly) {
  // 2024-02-31 passes because the day is only checked against 1 to 31, whatever the month, and
  // year 0000 is accepted too.
  for (const char* good : {"2024-02-31", "0000-01-01", "9999-12-31", "2024-05-01"})
    EXPECT_TRUE(check_iso_date(good)) << good;
  // These cover a wrong length, wrong or misplaced separators, a month or day outside its range, a
  // character that is no digit, and extra text or blanks at either end.
  for (const char* bad : {"2024-2-01", "2024-13-01", "2024-00-10", "2024-01-32", "2024-01-1x", "2024-01-00",
                          " 2024-01-01", "2024-01-01 ", "2024/01/01", "20240-1-01", "", "2024-01-01T00",
                          "\xEF\xBC\x92" "024-01-01"}) {  // a full-width digit is no ASCII digit
    auto r = check_iso_date(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), core::CoreError::other(std::string("invalid date: ") + bad));
  }
}

// Each case also carries faults that later checks would find, so the message proves which check
// ran first. The first one has a bad date, a blank tag key and a provider that is not enabled, and
// must report the date.
TEST(CostReportCommand, ChecksComeInTheirOrderAndAskNoProvider) {
  Harness h;
  const std::string svc = R"({"kind":"service"})";
  const std::string blank_tag = R"({"kind":"tag","key":"   "})";
  const std::string may = R"({"from":"2024-05-01","to":"2024-05-31"})";
  const std::string april = R"({"from":"2024-04-01","to":"2024-04-30"})";
  const std::string reversed = R"({"from":"2024-05-10","to":"2024-05-01"})";
  struct Case {
    std::string args;
    CommandError error;
  };
  const Case cases[] = {
      // The first bad date, in the order current.from, current.to, previous.from, previous.to ...
      {args_for("gcp", blank_tag, R"({"from":"2024-05-01","to":"2024-5-31"})", R"({"from":"x","to":"y"})"),
       {"other", "invalid date: 2024-5-31"}},
      {args_for("gcp", blank_tag, reversed, R"({"from":"2024-04-01","to":"2024-04-31 "})"),
       {"other", "invalid date: 2024-04-31 "}},
      // ... then a reversed period, either one ...
      {args_for("gcp", blank_tag, reversed, april), {"other", "a period ends before it starts"}},
      {args_for("gcp", blank_tag, may, R"({"from":"2024-04-30","to":"2024-04-01"})"),
       {"other", "a period ends before it starts"}},
      // ... then a tag key of white space only (Unicode's, not just ASCII) ...
      {args_for("gcp", blank_tag, may, april), {"other", "pick a tag key"}},
      {args_for("aws", R"({"kind":"tag","key":"\u3000\u00a0\t"})", may, april), {"other", "pick a tag key"}},
      {args_for("azure", R"({"kind":"tag","key":""})", may, april), {"other", "pick a tag key"}},
      // ... then the provider and its capability.
      {args_for("gcp", svc, may, april), {"other", "gcp is not enabled"}},
      {args_for("aws", svc, may, april), {"unsupported", "aws does not support cost"}},
  };
  // The arguments are printed on failure, because the cases have no names of their own.
  for (const auto& c : cases) EXPECT_EQ(command_error_of(h.call("cost_report", c.args)), c.error) << c.args;
  // A refused request must cost no provider call, not even for azure, which is enabled and
  // supports cost.
  EXPECT_TRUE(h.azure->calls().empty());
  EXPECT_TRUE(h.aws->calls().empty());

  // A one-day period is valid; a tag key keeps its blanks; a zero-width space is no white space.
  EXPECT_TRUE(h.call("cost_report", args_for("azure", R"({"kind":"tag","key":" team "})",
                                             R"({"from":"2024-05-01","to":"2024-05-01"})", april)));
  EXPECT_TRUE(h.call("cost_report", args_for("azure", R"({"kind":"tag","key":"\u200b"})", may, april)));
  // The span runs from the earlier start to the later end of the two periods, so the one-day
  // period gives 2024-04-01 to 2024-05-01. The blanks around team reach the provider untrimmed. In
  // the second key the JSON escape has been decoded to the character itself.
  EXPECT_EQ(h.azure->calls(), (std::vector<std::string>{"query_costs[s1,s2] tag[ team ] 2024-04-01 2024-05-01",
                                                        "query_costs[s1,s2] tag[\u200b] 2024-04-01 2024-05-31"}));
}

// Malformed arguments give a plain text naming the argument and the command, unlike the checks
// above, which give an error with a kind.
TEST(CostReportCommand, ArgumentsAreReadBeforeAnyCheck) {
  Harness h;
  EXPECT_EQ(testing::text_of(h.call("cost_report", R"({"provider":"azure","accountIds":[],"query":{}})")),
            "invalid args `query` for command `cost_report`: missing field `groupBy`");
  // The query is empty here as well, yet the missing accountIds is what gets reported, so the
  // arguments are read before the contents of the query matter.
  EXPECT_EQ(testing::text_of(h.call("cost_report", R"({"provider":"azure","query":{}})")),
            "invalid args `accountIds` for command `cost_report`: command cost_report missing required key accountIds");
  // The array form of the query, in the order groupBy, current, previous.
  EXPECT_TRUE(h.call("cost_report", R"({"provider":"azure","accountIds":[],"query":[{"kind":"account"},)"
                                    R"(["2024-06-01","2024-06-30"],["2024-04-01","2024-04-30"]]})"));
  // The periods may be given as two-element arrays too. An empty account list is passed on as it
  // is and does not stop the call.
  EXPECT_EQ(h.azure->calls(), std::vector<std::string>{"query_costs[] account 2024-04-01 2024-06-30"});
}

// Without rows there is no currency to name, so it is an empty string rather than null. The totals
// are still written with a decimal point, as 0.0.
TEST(CostReportCommand, NoRowsGiveAnEmptyReport) {
  Harness h;
  EXPECT_EQ(value_of(h.call("cost_report", args_for("azure", R"({"kind":"service"})",
                                                    R"({"from":"2024-05-01","to":"2024-05-31"})",
                                                    R"({"from":"2024-04-01","to":"2024-04-30"})"))),
            R"({"currency":"","total":0.0,"previousTotal":0.0,"groups":[],"daily":[],"previousDaily":[],)"
            R"("spikes":[],"warning":null})");
}

TEST(CostReportCommand, OneSpanSumsEachPeriodAndWritesTheReport) {
  Harness h;
  // April against June: May lies between and is asked for too, but counts only for the currency.
  h.azure->cost_rows = std::vector<CostRow>{
      {"2024-06-02", "Storage", "EUR", 2.5}, {"2024-05-15", "Compute", "USD", 1000.0},
      {"2024-06-01", "Compute", "EUR", 4.0}, {"2024-04-30", "Network", "EUR", 1.25},
      {"2024-06-02", "Compute", "EUR", 0.5}, {"2024-04-01", "Compute", "EUR", 3.0},
  };
  const std::string answer = value_of(h.call(
      "cost_report", args_for("azure", R"({"kind":"resource-group"})", R"({"from":"2024-06-01","to":"2024-06-30"})",
                              R"({"from":"2024-04-01","to":"2024-04-30"})")));
  EXPECT_EQ(h.azure->calls(), std::vector<std::string>{"query_costs[s1,s2] resource-group 2024-04-01 2024-06-30"});
  // The current total is 2.5 + 4.0 + 0.5 = 7.0 and the previous one 1.25 + 3.0 = 4.25, without
  // May's 1000. Network has costs only in April and stays listed at 0.0. Storage cost nothing on
  // the earlier dates, so 2.5 against a baseline of 0.0 is a spike. All costs rise to 3.0 from a
  // mean of (3.0 + 1.25 + 4.0) / 3 = 2.75, which is too little for one.
  EXPECT_EQ(answer,
            R"({"currency":"EUR","total":7.0,"previousTotal":4.25,)"
            R"("groups":[{"key":"Compute","cost":4.5,"previous":3.0},{"key":"Storage","cost":2.5,"previous":0.0},)"
            R"({"key":"Network","cost":0.0,"previous":1.25}],)"
            R"("daily":[{"date":"2024-06-01","cost":4.0},{"date":"2024-06-02","cost":3.0}],)"
            R"("previousDaily":[{"date":"2024-04-01","cost":3.0},{"date":"2024-04-30","cost":1.25}],)"
            R"("spikes":[{"key":"Storage","date":"2024-06-02","cost":2.5,"baseline":0.0}],)"
            R"("warning":"Costs come in more than one currency (EUR, USD); totals add them as they are"})");

  // The same request with a failing provider gives the provider's error instead of a report.
  h.azure->cost_rows = core::Result<std::vector<CostRow>>(std::unexpected(core::CoreError::auth("run az login")));
  EXPECT_EQ(command_error_of(h.call("cost_report", args_for("azure", R"({"kind":"service"})",
                                                            R"({"from":"2024-06-01","to":"2024-06-30"})",
                                                            R"({"from":"2024-04-01","to":"2024-04-30"})"))),
            (CommandError{"auth", "not signed in: run az login"}));
}

// The 12th lies in both periods and must go to the current one alone; counted twice, it would
// bring the previous total to 6.0. The 5th is only in the previous period.
TEST(CostReport, OverlappingPeriodsCountADateOnceForTheCurrentOne) {
  const auto r = compute_cost_report(query("2024-05-10", "2024-05-20", "2024-05-01", "2024-05-15"),
                                     {{"2024-05-12", "a", "EUR", 5.0}, {"2024-05-05", "a", "EUR", 1.0}});
  EXPECT_EQ(r.total, 5.0);
  EXPECT_EQ(r.previous_total, 1.0);
  ASSERT_EQ(r.daily.size(), 1u);
  EXPECT_EQ(r.daily[0].date, "2024-05-12");
  ASSERT_EQ(r.previous_daily.size(), 1u);
  EXPECT_EQ(r.previous_daily[0].date, "2024-05-05");
  EXPECT_EQ(cost_query_span(query("2024-05-10", "2024-05-20", "2024-05-01", "2024-05-15")),
            (std::pair<std::string, std::string>{"2024-05-01", "2024-05-20"}));
}

// The report names the currency that comes first in byte order, not the most frequent one: two USD
// rows and one EUR row give EUR. An empty currency counts as one of its own and sorts first, and
// usd and USD are different.
TEST(CostReport, Currencies) {
  struct Case {
    std::vector<std::string> currencies;
    std::string currency;
    std::optional<std::string> warning;
  };
  const Case cases[] = {
      {{"USD", "EUR", "USD"}, "EUR", "Costs come in more than one currency (EUR, USD); totals add them as they are"},
      {{"USD", "", "USD"}, "", "Costs come in more than one currency (, USD); totals add them as they are"},
      {{"USD", "USD"}, "USD", std::nullopt},
      {{""}, "", std::nullopt},
      {{"usd", "USD", "EUR", "usd"}, "EUR",
       "Costs come in more than one currency (EUR, USD, usd); totals add them as they are"},
  };
  for (const auto& c : cases) {
    std::vector<CostRow> rows;
    for (const auto& cur : c.currencies) rows.push_back({"2024-05-01", "k", cur, 1.0});
    // A row outside both periods still counts.
    rows.push_back({"2030-01-01", "k", c.currencies.front(), 1.0});
    const auto r = compute_cost_report(query("2024-05-01", "2024-05-31", "2024-04-01", "2024-04-30"), rows);
    EXPECT_EQ(r.currency, c.currency) << c.currency;
    EXPECT_EQ(r.warning, c.warning) << c.currency;
    // Each listed currency adds 1.0, so the total equals their number. The extra row from 2030 is
    // not in it, although its currency was looked at.
    EXPECT_EQ(r.total, static_cast<double>(c.currencies.size()));  // added as they are
  }
}

// Reduces the groups to their keys, so that the order can be compared without comparing costs,
// where a NaN would not even equal itself.
std::vector<std::string> keys_of(const std::vector<CostGroup>& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups) out.push_back(g.key);
  return out;
}

// Costs sort from high to low in an order that also places the values ordinary comparison cannot:
// a positive NaN above infinity, +0.0 above -0.0, and a negative NaN last. A sort using plain <
// would have no consistent order once a NaN is present.
TEST(CostReport, GroupsInTotalOrderThenKeyBytes) {
  const double neg_nan = -std::numeric_limits<double>::quiet_NaN();
  // The negative case only means something if the negation really set the sign bit, so that is
  // checked first.
  ASSERT_TRUE(std::signbit(neg_nan));
  std::vector<CostGroup> groups = {
      {"neg-nan", neg_nan, 0}, {"one", 1.0, 0},       {"-zero", -0.0, 0}, {"-inf", -kInf, 0}, {"+zero", 0.0, 0},
      {"nan", kNaN, 0},        {"inf", kInf, 0},      {"-one", -1.0, 0},  {"b", 2.0, 0},      {"ab", 2.0, 0},
      {"a", 2.0, 0},           {"\xC3\xA9", 2.0, 0},  {"B", 2.0, 0},
  };
  sort_cost_groups(groups);
  // The five keys with a cost of 2.0 are ordered by their bytes: capital B before a, a before the
  // longer ab, and the two-byte character after the ASCII letters.
  EXPECT_EQ(keys_of(groups), (std::vector<std::string>{"nan", "inf", "B", "a", "ab", "b", "\xC3\xA9", "one", "+zero",
                                                       "-zero", "-one", "-inf", "neg-nan"}));

  // The same from rows: equal sums by key bytes, a key seen only in the previous period at 0.
  const auto r = compute_cost_report(query("2024-05-01", "2024-05-31", "2024-04-01", "2024-04-30"),
                                     {{"2024-05-01", "b", "", 1.0},
                                      {"2024-05-02", "ab", "", 0.5},
                                      {"2024-05-03", "ab", "", 0.5},
                                      {"2024-05-01", "a", "", 1.0},
                                      {"2024-04-01", "old", "", 9.0},
                                      {"2024-05-01", "nan", "", kNaN},
                                      {"2024-05-01", "neg", "", -3.0}});
  // ab adds up to 0.5 + 0.5 = 1.0 and so ties with a and b, where the key decides. old has no
  // current cost and sorts at 0.0, above neg at -3.0.
  EXPECT_EQ(keys_of(r.groups), (std::vector<std::string>{"nan", "a", "ab", "b", "old", "neg"}));
  EXPECT_EQ(r.groups[4].previous, 9.0);
  EXPECT_EQ(r.groups[4].cost, 0.0);
}

// Ten consecutive current dates of one key, the last one `last`, the others `each`.
std::vector<CostRow> ten_days(const std::string& key, double each, double last) {
  std::vector<CostRow> rows;
  // Only the 10th can differ, so a spike found in these rows compares that day with a flat run
  // before it.
  for (int d = 1; d <= 10; ++d) rows.push_back({day(d), key, "EUR", d == 10 ? last : each});
  return rows;
}

// The spike tests share these periods: May as the current one, and April just before it as the
// source of earlier dates.
const core::CostQuery kMay = query("2024-05-01", "2024-05-31", "2024-04-01", "2024-04-30");

// Writes a spike as "key@date cost vs baseline". The entry for all costs has an empty key, so its
// text starts with @. Whole amounts print without a decimal point here, unlike in the JSON.
std::vector<std::string> spikes_of(const CostReport& r) {
  std::vector<std::string> out;
  for (const auto& s : r.spikes) out.push_back(fmt::format("{}@{} {} vs {}", s.key, s.date, s.cost, s.baseline));
  return out;
}

// Nine days at 10 and one at 20 make 110. The days before the 10th have a mean of 10, and 20 is
// above 1.5 times that. With a single key, all costs move exactly as the key does, so the same
// spike shows up twice.
TEST(CostSpikes, OneKeyDoubling) {
  const auto r = compute_cost_report(kMay, ten_days("k", 10.0, 20.0));
  EXPECT_EQ(r.total, 110.0);
  // Equal increases: the all-costs spike (empty key) sorts first.
  EXPECT_EQ(spikes_of(r), (std::vector<std::string>{"@2024-05-10 20 vs 10", "k@2024-05-10 20 vs 10"}));

  core::JsonWriter w;
  write_json(w, r);
  EXPECT_THAT(w.text(), ::testing::HasSubstr(R"("spikes":[{"key":"","date":"2024-05-10","cost":20.0,"baseline":10.0},)"
                                             R"({"key":"k","date":"2024-05-10","cost":20.0,"baseline":10.0}],)"));
}

TEST(CostSpikes, ThresholdHidesASmallJumpBesideALargeKey) {
  // a costs 9900 over the ten days and b 110. b doubles on the 10th just as in the test above, so
  // only the size of the total can make the difference.
  auto rows = ten_days("a", 990.0, 990.0);
  for (auto& row : ten_days("b", 10.0, 20.0)) rows.push_back(row);
  const auto r = compute_cost_report(kMay, rows);
  EXPECT_EQ(r.total, 10010.0);
  // b's increase of 10 is below t = 20.02; all costs (1010 against 1000) are not 1.5 times the mean.
  EXPECT_TRUE(r.spikes.empty()) << ::testing::PrintToString(spikes_of(r));

  // With a at 0, t is 1.0 and b's doubling counts (and all costs with it).
  for (auto& row : rows)
    if (row.key == "a") row.cost = 0.0;
  // The total drops from 10010 to 110. The share of it that gave 20.02 before would now be 0.22,
  // so the minimum of 1.0 applies and b's increase of 10 passes.
  EXPECT_EQ(spikes_of(compute_cost_report(kMay, rows)),
            (std::vector<std::string>{"@2024-05-10 20 vs 10", "b@2024-05-10 20 vs 10"}));
}

// The rule behind the cases: the last three current dates with costs are candidates, and each is
// compared with the mean of up to seven earlier dates with costs, of which there must be at least
// three. A spike has to cost more than 1.5 times that mean and rise by enough. One spike is kept
// for a key. For example, 1, 1, 1, 100 gives a mean of 1 and a spike of 100 on the fourth date.
TEST(CostSpikes, WindowCases) {
  struct Case {
    std::string name;
    std::vector<CostRow> rows;
    std::vector<std::string> spikes;
  };
  // Builds rows from date, key and cost with one fixed currency, which keeps the cases short.
  auto rows = [](std::vector<std::tuple<std::string, std::string, double>> list) {
    std::vector<CostRow> out;
    for (auto& [date, key, cost] : list) out.push_back({date, key, "EUR", cost});
    return out;
  };
  // Where k is the only key, all costs have the same figures and the expected list holds both
  // entries, the empty key first because of the tie. In the last case all costs rise by 48, b by
  // 39 and a by 9, so the order follows the increase and not the key.
  const Case cases[] = {
      {"three dates with costs are never enough",
       rows({{day(1), "k", 1}, {day(2), "k", 1}, {day(3), "k", 100}}),
       {}},
      {"four dates: the last one has a window of three",
       rows({{day(1), "k", 1}, {day(2), "k", 1}, {day(3), "k", 1}, {day(4), "k", 100}}),
       {"@2024-05-04 100 vs 1", "k@2024-05-04 100 vs 1"}},
      {"a jump on the fourth-to-last current date is not a candidate",
       rows({{day(1), "k", 1}, {day(2), "k", 1}, {day(3), "k", 1}, {day(4), "k", 1}, {day(5), "k", 100},
             {day(6), "k", 1}, {day(7), "k", 1}, {day(8), "k", 1}}),
       {}},
      {"a day without any row is skipped, not counted as 0",
       // The window of the 20th is the 1st, 2nd and 3rd: (4 + 4 + 4) / 3.
       rows({{day(1), "k", 4}, {day(2), "k", 4}, {day(3), "k", 4}, {day(20), "k", 10}}),
       {"@2024-05-20 10 vs 4", "k@2024-05-20 10 vs 4"}},
      {"a day with other keys' rows counts as 0 for this key",
       // k's window is 0, 0, 3 (mean 1); all costs' is 3, 3, 3, and 4 is not above 4.5.
       rows({{day(1), "x", 3}, {day(2), "x", 3}, {day(3), "k", 3}, {day(4), "k", 4}}),
       {"k@2024-05-04 4 vs 1"}},
      {"previous dates fill the window of an early current date",
       rows({{"2024-04-28", "k", 2}, {"2024-04-29", "k", 2}, {"2024-04-30", "k", 2}, {day(1), "k", 8}}),
       {"@2024-05-01 8 vs 2", "k@2024-05-01 8 vs 2"}},
      {"only up to seven dates before the candidate",
       // The 1st's 1000 is outside the window of the 9th (the 2nd to the 8th, each 1).
       rows({{day(1), "k", 1000}, {day(2), "k", 1}, {day(3), "k", 1}, {day(4), "k", 1}, {day(5), "k", 1},
             {day(6), "k", 1}, {day(7), "k", 1}, {day(8), "k", 1}, {day(9), "k", 30}}),
       {"@2024-05-09 30 vs 1", "k@2024-05-09 30 vs 1"}},
      {"the largest increase among the candidates wins",
       rows({{day(1), "k", 1}, {day(2), "k", 1}, {day(3), "k", 1}, {day(4), "k", 1}, {day(5), "k", 50},
             {day(6), "k", 20}}),
       {"@2024-05-05 50 vs 1", "k@2024-05-05 50 vs 1"}},
      {"an earlier candidate replaces a later one only by rising more",
       // The 5th rises by 12 - (2 + 2 + 2 + 12) / 4 = 7.5, the 4th by 12 - 2 = 10.
       rows({{day(1), "k", 2}, {day(2), "k", 2}, {day(3), "k", 2}, {day(4), "k", 12}, {day(5), "k", 12}}),
       {"@2024-05-04 12 vs 2", "k@2024-05-04 12 vs 2"}},
      {"equal increases keep the later date",
       // The 5th: 12.25 over (1 + 1 + 1 + 10) / 4 = 3.25; the 4th: 10 over 1. Both rise by 9.
       rows({{day(1), "k", 1}, {day(2), "k", 1}, {day(3), "k", 1}, {day(4), "k", 10}, {day(5), "k", 12.25}}),
       {"@2024-05-05 12.25 vs 3.25", "k@2024-05-05 12.25 vs 3.25"}},
      {"a cost that is exactly 1.5 times the mean is no spike",
       rows({{day(1), "k", 10}, {day(2), "k", 10}, {day(3), "k", 10}, {day(4), "k", 15}}),
       {}},
      {"an increase below 1.0 is no spike",
       rows({{day(1), "k", 0.5}, {day(2), "k", 0.5}, {day(3), "k", 0.5}, {day(4), "k", 1.4}}),
       {}},
      {"a NaN amount compares false and never spikes",
       rows({{day(1), "k", 1}, {day(2), "k", 1}, {day(3), "k", 1}, {day(4), "k", kNaN}}),
       {}},
      {"the all-costs spike sorts among the keys by its increase",
       rows({{day(1), "a", 1}, {day(2), "a", 1}, {day(3), "a", 1}, {day(4), "a", 10},
             {day(1), "b", 1}, {day(2), "b", 1}, {day(3), "b", 1}, {day(4), "b", 40}}),
       {"@2024-05-04 50 vs 2", "b@2024-05-04 40 vs 1", "a@2024-05-04 10 vs 1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(spikes_of(compute_cost_report(kMay, c.rows)), c.spikes) << c.name;
}

// a rises by 4 and the other three by 2 each. The empty key is shared by a group that really has
// no name and by all costs, so the key cannot separate those two.
TEST(CostSpikes, AGroupWithAnEmptyKeyComesBeforeAllCostsOnATie) {
  std::vector<CostSpike> spikes = {{"b", "d", 3, 1}, {"", "d", 3, 1}, {"a", "d", 5, 1}, {"", "e", 3, 1}};
  sort_cost_spikes(spikes);
  // a rises most; then the ties by key, the two empty keys in the order they came.
  EXPECT_EQ(spikes[0].key, "a");
  // The dates d and e tell the two empty keys apart. d was first in the input and must stay first,
  // which needs a stable sort.
  EXPECT_EQ(spikes[1].date, "d");
  EXPECT_EQ(spikes[2].date, "e");
  EXPECT_EQ(spikes[3].key, "b");
}

}  // namespace
}  // namespace halvion::app

/*
 * Checks how Azure cost queries are built, read and paged, from the pure helpers up to the
 * provider's whole call. The first four tests hand values straight to the body builder, the column
 * resolver, the row converter and the page reader. The QueryCosts tests then drive the same steps
 * through a FakeCloud, whose loopback server answers with pages from page() and records the
 * requests, which are compared with cost_path(). Each FakeCloud has its own server, fake `az` and
 * profile file, so requests and token runs count from zero wherever one is made.
 */
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "halvion/azure/cost.hpp"

using namespace halvion;
using namespace halvion::azure;
using namespace halvion::azure::testing;
using json = nlohmann::json;
using Kind = core::CostGroupBy::Kind;

namespace {

// Each inner pair starts with a string, so nlohmann builds an object here and not an array of
// arrays.
json column(const std::string& name, const std::string& type) { return {{"name", name}, {"type", type}}; }

// Rows are matched to columns by position. A row {1.5, 20240301, "VMs", "EUR"} therefore has its
// cost at 0, its date at 1, its key at 2 and its currency at 3.
const json kServiceColumns = json::array(
    {column("Cost", "Number"), column("UsageDate", "Number"), column("ServiceName", "String"),
     column("Currency", "String")});

// Without `next` the nextLink field is left out altogether. That differs from passing "", which
// gives a link that is present but empty; the paging test needs both forms.
std::string page(json rows, std::optional<std::string> next = std::nullopt, json columns = kServiceColumns) {
  json props = {{"columns", columns}, {"rows", rows}};
  if (next) props["nextLink"] = *next;
  return json{{"id", "q"}, {"properties", props}}.dump();
}

// Lets the resolver be tested without read_cost_page. A column without a type gets "", the same
// value the page reader gives it.
std::vector<CostColumn> columns_of(const json& cols) {
  std::vector<CostColumn> out;
  for (const auto& c : cols) out.push_back({c["name"], c.value("type", "")});
  return out;
}

// The path and query together, to be compared with Recorded::target, so a changed api-version
// fails the tests as well as a changed path.
std::string cost_path(const std::string& sub) {
  return "/subscriptions/" + sub + "/providers/Microsoft.CostManagement/query?api-version=2023-11-01";
}

core::CostGroupBy by(Kind kind, std::string key = "") { return core::CostGroupBy{kind, std::move(key)}; }

}  // namespace

TEST(CostBody, OneGroupingPerKind) {
  // Only a tag grouping uses the type TagKey and the caller's own key. The other kinds each map to
  // a fixed dimension name and leave the key empty.
  const std::vector<std::pair<core::CostGroupBy, json>> cases = {
      {by(Kind::Service), {{"type", "Dimension"}, {"name", "ServiceName"}}},
      {by(Kind::ResourceGroup), {{"type", "Dimension"}, {"name", "ResourceGroupName"}}},
      {by(Kind::Resource), {{"type", "Dimension"}, {"name", "ResourceId"}}},
      {by(Kind::ResourceType), {{"type", "Dimension"}, {"name", "ResourceType"}}},
      {by(Kind::Account), {{"type", "Dimension"}, {"name", "SubscriptionId"}}},
      {by(Kind::Tag, " env "), {{"type", "TagKey"}, {"name", " env "}}},  // the key as it came
  };
  for (const auto& [group_by, grouping] : cases) {
    // Compared as JSON values, so the order of members does not matter. The plain dates must
    // become whole-day bounds: "2024-03-31" ends at 23:59:59Z, or the costs of the last day would
    // be left out.
    const json want = {
        {"type", "ActualCost"},
        {"timeframe", "Custom"},
        {"timePeriod", {{"from", "2024-03-01T00:00:00Z"}, {"to", "2024-03-31T23:59:59Z"}}},
        {"dataset",
         {{"granularity", "Daily"},
          {"aggregation", {{"totalCost", {{"name", "Cost"}, {"function", "Sum"}}}}},
          {"grouping", json::array({grouping})}}},
    };
    EXPECT_EQ(cost_query_body(group_by, "2024-03-01", "2024-03-31"), want) << grouping.dump();
  }
  // This text stands in for a row's key when the key cell is empty, null or missing, so it depends
  // on the kind of grouping.
  EXPECT_EQ(default_cost_key(by(Kind::Tag, "env")), "(untagged)");
  EXPECT_EQ(default_cost_key(by(Kind::ResourceGroup)), "(none)");
}

TEST(CostColumns, FoundWithoutRegardToCaseAndInPriority) {
  // The expected numbers are zero-based column positions; nullopt means that no column fits the
  // role.
  struct Case {
    std::string name;
    json columns;
    std::optional<std::size_t> date, currency, cost, key;
  };
  // The key is the first column left over once date, cost and currency are taken, with TagKey
  // passed over. With PreTaxCost, UsageDate, Cost, ServiceName the cost is 2 and the key is 0: the
  // losing PreTaxCost becomes the key, although ServiceName stands at 3. Column types are also
  // matched without regard to case, as "number" for Amount shows.
  const std::vector<Case> cases = {
      {"usual", kServiceColumns, 1, 3, 0, 2},
      {"other letter cases",
       json::array({column("COST", "Number"), column("usagedate", "Number"), column("CURRENCY", "String"),
                    column("resourcegroupname", "String")}),
       1, 2, 0, 3},
      {"Cost wins over PreTaxCost whatever the order",
       json::array({column("PreTaxCost", "Number"), column("UsageDate", "Number"), column("Cost", "Number"),
                    column("ServiceName", "String")}),
       1, std::nullopt, 2, 0},
      {"PreTaxCost over totalCost",
       json::array({column("totalCost", "Number"), column("PreTaxCost", "Number"), column("UsageDate", "Number")}),
       2, std::nullopt, 1, 0},
      {"first Number that is not the date",
       json::array({column("UsageDate", "Number"), column("Name", "String"), column("Amount", "number"),
                    column("Other", "Number")}),
       0, std::nullopt, 2, 1},
      {"TagValue, never TagKey",
       json::array({column("Cost", "Number"), column("UsageDate", "Number"), column("TagKey", "String"),
                    column("TagValue", "String"), column("Currency", "String")}),
       1, 4, 0, 3},
      {"no TagValue: TagKey still passed over",
       json::array({column("Cost", "Number"), column("TagKey", "String"), column("UsageDate", "Number"),
                    column("ResourceType", "String")}),
       2, std::nullopt, 0, 3},
      {"nothing usable", json::array({column("UsageDate", "Number")}), 0, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = resolve_cost_columns(columns_of(c.columns));
    EXPECT_EQ(got.date, c.date) << c.name;
    EXPECT_EQ(got.currency, c.currency) << c.name;
    EXPECT_EQ(got.cost, c.cost) << c.name;
    EXPECT_EQ(got.key, c.key) << c.name;
  }
}

TEST(CostRows, DateCostKeyAndCurrencyRules) {
  // Date at 1, currency at 3, cost at 0 and key at 2, which is what the usual columns resolve to
  // in the test above.
  const CostColumns cols{1, 3, 0, 2};
  // A want of nullopt means that the row is dropped, which is not reported as an error.
  struct Case {
    json row;
    std::optional<core::CostRow> want;
  };
  auto row = [](std::string date, std::string key, std::string currency, double cost) {
    return core::CostRow{std::move(date), std::move(key), std::move(currency), cost};
  };
  // A date is an integer of eight digits, a string of eight digits, or longer text cut to its
  // first ten bytes. So 20240307 gives "2024-03-07", while 2024037 has seven digits, 202403070 has
  // nine, and "2024-3-7" has eight characters that are not all digits; none of these gives a row.
  // The cost must be a JSON number, so "12.5" is refused. Key and currency are lenient: a missing
  // key becomes the default, and a currency that is no string becomes "".
  const std::vector<Case> cases = {
      {json::array({1.5, 20240307, "VMs", "EUR"}), row("2024-03-07", "VMs", "EUR", 1.5)},
      {json::array({2, "20240307", "VMs", "EUR"}), row("2024-03-07", "VMs", "EUR", 2)},
      {json::array({0.25, "2024-03-07T00:00:00", "VMs", "EUR"}), row("2024-03-07", "VMs", "EUR", 0.25)},
      {json::array({1, "2024-03-07", "VMs", "EUR"}), row("2024-03-07", "VMs", "EUR", 1)},
      {json::array({1, 20241399, "VMs", "EUR"}), row("2024-13-99", "VMs", "EUR", 1)},  // not validated
      {json::array({1, "2024-03-07", "", 5}), row("2024-03-07", "(none)", "", 1)},
      {json::array({1, "2024-03-07", nullptr, nullptr}), row("2024-03-07", "(none)", "", 1)},
      {json::array({1, "2024-03-07"}), row("2024-03-07", "(none)", "", 1)},  // short row
      // "2024-03-07" followed by a two-byte character: the first ten bytes are whole.
      {json::array({1, "2024-03-07\xC3\xA9", "k", "EUR"}), row("2024-03-07", "k", "EUR", 1)},
      {json::array({1, 2024037, "VMs", "EUR"}), std::nullopt},
      {json::array({1, 202403070, "VMs", "EUR"}), std::nullopt},
      {json::array({1, -20240307, "VMs", "EUR"}), std::nullopt},
      {json::array({1, 20240307.0, "VMs", "EUR"}), std::nullopt},
      {json::array({1, "2024-3-7", "VMs", "EUR"}), std::nullopt},
      {json::array({1, "202403071", "VMs", "EUR"}), std::nullopt},
      {json::array({1, "2024-03-0\xC3\xA9", "VMs", "EUR"}), std::nullopt},  // 11 bytes, a character cut
      {json::array({1, true, "VMs", "EUR"}), std::nullopt},
      {json::array({1, nullptr, "VMs", "EUR"}), std::nullopt},
      {json::array({1, json::array({20240307}), "VMs", "EUR"}), std::nullopt},
      {json::array({"12.5", 20240307, "VMs", "EUR"}), std::nullopt},
      {json::array({nullptr, 20240307, "VMs", "EUR"}), std::nullopt},
      {json::array({1}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = cost_row_from(c.row, cols, "(none)");
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.row.dump();
    // Past this point both sides hold a row, because the assertion above made them agree. The
    // dereferences of c.want below rely on that.
    if (!got) continue;
    EXPECT_EQ(got->date, c.want->date) << c.row.dump();
    EXPECT_EQ(got->key, c.want->key) << c.row.dump();
    EXPECT_EQ(got->currency, c.want->currency) << c.row.dump();
    EXPECT_EQ(got->cost, c.want->cost) << c.row.dump();
  }
  // An integer read from an answer is converted too.
  auto parsed = json::parse(R"([18446744073709551615, 20240307, "k"])");
  // This is the largest unsigned 64-bit integer, which nlohmann keeps as an integer. As a double
  // it rounds to 2^64, just as the literal does, so the exact comparison holds; going through a
  // signed type would give -1.
  EXPECT_EQ(cost_row_from(parsed, cols, "(none)")->cost, 18446744073709551615.0);
}

TEST(CostPages, Reading) {
  // A missing field is reported by name. query_costs puts the same text after "bad response: ", so
  // a change of wording here also shows in the failure test below.
  EXPECT_EQ(read_cost_page(json::object()).error(), "missing field `properties`");
  EXPECT_EQ(read_cost_page(json{{"properties", {{"rows", json::array()}}}}).error(), "missing field `columns`");
  // A type that is present must be a string, so null fails the page. An absent type is accepted
  // further down, and so is a null nextLink.
  EXPECT_FALSE(read_cost_page(json{{"properties", {{"columns", json::array({{{"name", "a"}, {"type", nullptr}}})}}}})
                   .has_value());
  // A row that is not an array fails the whole page, unlike a row with an unreadable cell, which
  // is merely dropped.
  EXPECT_FALSE(read_cost_page(json{{"properties", {{"columns", json::array()}, {"rows", json::array({1})}}}}).has_value());
  // Only `columns` has to be there: missing rows read as none.
  auto bare = read_cost_page(json{{"properties", {{"columns", json::array({{{"name", "a"}}})}, {"nextLink", nullptr}}}});
  ASSERT_TRUE(bare.has_value()) << bare.error();
  EXPECT_TRUE(bare->rows.empty());
  EXPECT_EQ(bare->columns[0].type, "");
  EXPECT_EQ(bare->next_link, std::nullopt);
}

TEST(QueryCosts, RequestsAndRowsInOrderAcrossGroups) {
  // sub-1 and sub-3 share a tenant and sub-2 stands between them, so the order of the results
  // tells grouping by tenant apart from the caller's order.
  FakeCloud cloud({{"sub-1", "T1"}, {"sub-2", "T2"}, {"sub-3", "T1"}});
  cloud.fake.respond([](const Recorded& r) {
    // The ids used here are five characters long, so the cut returns the whole id. It goes into
    // the service column, where it shows which request a row came from.
    std::string sub = r.path.substr(std::string("/subscriptions/").size(), 5);
    return ok_json(page(json::array({{1.5, 20240301, sub, "EUR"}, {2.5, 20240302, "", "EUR"}})));
  });
  auto rows = run(cloud.provider->query_costs({"sub-1", "sub-2", "sub-3"}, by(Kind::Service), "2024-03-01",
                                              "2024-03-02"));
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  std::vector<std::string> keys;
  // The second row of every answer has an empty service name, so each subscription adds its own id
  // and then "(none)".
  for (const auto& r : *rows) keys.push_back(r.key);
  // Tenant T1 first (sub-1, then sub-3), then T2.
  EXPECT_EQ(keys, (std::vector<std::string>{"sub-1", "(none)", "sub-3", "(none)", "sub-2", "(none)"}));
  auto requests = cloud.fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, cost_path("sub-1"));
  EXPECT_EQ(requests[1].target, cost_path("sub-3"));
  EXPECT_EQ(requests[2].target, cost_path("sub-2"));
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(json::parse(r.body), cost_query_body(by(Kind::Service), "2024-03-01", "2024-03-02"));
  }
  // One token per tenant: sub-3 uses the one fetched for sub-1, so three requests need two `az`
  // runs.
  EXPECT_EQ(cloud.token_runs(), 2u);

  auto none = run(cloud.provider->query_costs({}, by(Kind::Service), "2024-03-01", "2024-03-02"));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // Still the three requests from before: an empty list of subscriptions succeeds without sending
  // anything.
  EXPECT_EQ(cloud.fake.requests().size(), 3u);
}

TEST(QueryCosts, TagGroupingKeys) {
  FakeCloud cloud;
  // TagKey holds "env" in all three rows and stands before TagValue. If it were taken as the key,
  // the rows could not be told apart.
  const json cols = json::array({column("Cost", "Number"), column("UsageDate", "Number"), column("TagKey", "String"),
                                 column("TagValue", "String"), column("Currency", "String")});
  cloud.fake.script({ok_json(page(json::array({{1, 20240301, "env", "prod", "EUR"}, {2, 20240301, "env", "", "EUR"},
                                               {3, 20240301, "env", nullptr, "EUR"}}),
                                  std::nullopt, cols))});
  auto rows = run(cloud.provider->query_costs({"sub-1"}, by(Kind::Tag, "env"), "2024-03-01", "2024-03-01"));
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].key, "prod");
  // An empty tag value and a null one get the same key, yet they stay two rows; nothing is added
  // up here.
  EXPECT_EQ((*rows)[1].key, "(untagged)");
  EXPECT_EQ((*rows)[2].key, "(untagged)");
  EXPECT_EQ(json::parse(cloud.fake.requests()[0].body)["dataset"]["grouping"],
            json::array({{{"type", "TagKey"}, {"name", "env"}}}));
}

TEST(QueryCosts, PagingFollowsNextLinksUpToTwentyRequests) {
  {
    // An answer that always has more: exactly twenty requests, the rest dropped silently.
    FakeCloud cloud;
    // The %3D is an encoded equals sign. Decoding the link or encoding it again would change the
    // recorded target.
    std::string next = cloud.fake.url(cost_path("sub-1") + "&$skiptoken=abc%3D");
    // The single entry repeats, so every page links on to another one. With one row to a page, the
    // number of rows equals the number of requests.
    cloud.fake.script({ok_json(page(json::array({{1, 20240301, "VMs", "EUR"}}), next))});
    auto rows = run(cloud.provider->query_costs({"sub-1"}, by(Kind::Service), "2024-03-01", "2024-03-01"));
    ASSERT_TRUE(rows.has_value()) << rows.error().display();
    EXPECT_EQ(rows->size(), 20u);
    auto requests = cloud.fake.requests();
    ASSERT_EQ(requests.size(), 20u);
    EXPECT_EQ(requests[0].target, cost_path("sub-1"));
    EXPECT_EQ(requests[1].target, cost_path("sub-1") + "&$skiptoken=abc%3D");  // used unchanged
    // The twentieth request still carries the full query in its body; following a link changes the
    // URL and not the question asked.
    EXPECT_EQ(requests[19].body, requests[0].body);
  }
  {
    // An empty link ends the paging; a page without a date column adds nothing but is paged on.
    FakeCloud cloud;
    // Columns are resolved for each page anew. The row {1, "VMs"} has no date and is lost, while
    // the second page has the usual columns and gives the one row with cost 2.
    const json no_date = json::array({column("Cost", "Number"), column("ServiceName", "String")});
    cloud.fake.script({ok_json(page(json::array({{1, "VMs"}}), cloud.fake.url("/next"), no_date)),
                       ok_json(page(json::array({{2, 20240302, "VMs", "EUR"}}), ""))});
    auto rows = run(cloud.provider->query_costs({"sub-1"}, by(Kind::Service), "2024-03-01", "2024-03-02"));
    ASSERT_TRUE(rows.has_value()) << rows.error().display();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].cost, 2);
    ASSERT_EQ(cloud.fake.requests().size(), 2u);
    EXPECT_EQ(cloud.fake.requests()[1].target, "/next");
  }
}

// The token goes only where the first page went.
TEST(QueryCosts, NextLinkOffTheEndpointIsRefused) {
  FakeCloud cloud;
  FakeAzure elsewhere;
  cloud.fake.script({ok_json(page(json::array({{1, 20240301, "VMs", "EUR"}}), elsewhere.url("/steal")))});
  auto rows = run(cloud.provider->query_costs({"sub-1"}, by(Kind::Service), "2024-03-01", "2024-03-01"));
  ASSERT_FALSE(rows.has_value());
  // The refusal fails the whole call: the row already read from the first page is not returned.
  EXPECT_EQ(rows.error(),
            core::CoreError::request("bad response: the next page is not on the Resource Manager endpoint"));
  // This server really is listening, so an empty list proves that no request was sent, not merely
  // that one failed.
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(QueryCosts, OneFailureFailsTheWholeCall) {
  {
    FakeCloud cloud({{"sub-1", "T1"}, {"sub-2", "T1"}});
    // Both subscriptions share a tenant, so the answers are used in the order given: sub-1 gets
    // its row and sub-2 the 403. The row from sub-1 must not come back as a partial result.
    cloud.fake.script({ok_json(page(json::array({{1, 20240301, "VMs", "EUR"}}))),
                       Scripted{403, {}, R"({"error":{"code":"RBACAccessDenied","message":"no"}})"}});
    auto rows = run(cloud.provider->query_costs({"sub-1", "sub-2"}, by(Kind::Service), "2024-03-01", "2024-03-01"));
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error(), core::CoreError::forbidden("RBACAccessDenied: no"));
  }
  {
    FakeCloud cloud;
    // A success status with valid JSON that is not a cost page, so the failure comes from reading
    // the page and not from the HTTP layer.
    cloud.fake.script({ok_json("{}")});
    auto rows = run(cloud.provider->query_costs({"sub-1"}, by(Kind::Service), "2024-03-01", "2024-03-01"));
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error(), core::CoreError::request("bad response: missing field `properties`"));
  }
}

// A subscription id enters the URL path as it is.
TEST(QueryCosts, SubscriptionIdsAreCheckedBeforeAnything) {
  FakeCloud cloud;
  // The bad id stands behind a good one. If ids were checked one by one as their turn came, the
  // request for sub-1 would already have gone out.
  for (std::string bad : {"../../providers/x", "sub-1/resourceGroups/g", "sub?x=1", "sub 1", "sub#1", ""}) {
    auto rows = run(cloud.provider->query_costs({"sub-1", bad}, by(Kind::Service), "2024-03-01", "2024-03-01"));
    ASSERT_FALSE(rows.has_value()) << bad;
    EXPECT_EQ(rows.error(), core::CoreError::other("not a subscription id: " + bad));
  }
  EXPECT_TRUE(cloud.fake.requests().empty());
  // The check also comes before any token is fetched, so `az` has not run at all.
  EXPECT_TRUE(cloud.az.calls().empty());
  EXPECT_TRUE(check_subscription_id("0b1f6471-1bf0-4dda-aec3-cb9272f09590").has_value());
}

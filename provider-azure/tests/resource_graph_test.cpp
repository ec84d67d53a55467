/*
 * Runs Resource Graph queries against a fake cloud and checks both what is sent and what comes
 * back. Subscription ids are grouped by tenant and cut into chunks of at most 1000; a chunk is
 * paged by continuation token until an answer carries none, and its rows are then mapped to
 * resources. The fake answers either from a function of the request (`respond`) or from a list of
 * answers in turn (`script`), and it records the requests so that their number, order and overlap
 * can be checked afterwards. A failing page or tenant group is expected to fail the whole fetch.
 */
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "halvion/azure/provider.hpp"
#include "halvion/azure/resource_graph.hpp"

using namespace halvion;
using namespace halvion::azure;
using namespace halvion::azure::testing;
using json = nlohmann::json;

namespace {

// Numbering starts at 10000, so the id tells the position: index 1000 is `sub-11000` and index
// 2000 is `sub-12000`. The chunk test recognises a chunk by its first id this way.
std::vector<std::pair<std::string, std::string>> many_subscriptions(int n, const std::string& tenant) {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < n; ++i) out.emplace_back("sub-" + std::to_string(10000 + i), tenant);
  return out;
}

std::vector<std::string> ids_of(const std::vector<std::pair<std::string, std::string>>& subs) {
  std::vector<std::string> out;
  for (const auto& s : subs) out.push_back(s.first);
  return out;
}

// Holds just the four members without which `resource_from_row` skips a row, so rows built here
// survive the mapping in `fetch_resources`.
json row(const std::string& id, const std::string& sub) {
  return {{"id", id}, {"name", "n-" + id}, {"type", "Microsoft.Web/sites"}, {"subscriptionId", sub}};
}

// The kind of `token` decides the member: a text or null is written as it stands, while a
// discarded value leaves `$skipToken` out altogether.
std::string page(std::vector<json> rows, const json& token) {
  // Round brackets turn the vector into the array itself; braces could be read as an initializer
  // list and nest it one level deeper.
  json data(std::move(rows));
  json p = {{"count", data.size()}, {"data", data}};
  if (!token.is_discarded()) p["$skipToken"] = token;
  return p.dump();
}

// A discarded value cannot come from a valid JSON text, so it can mean "leave the member out"
// while null stays available as a token case of its own.
const json kNoToken = json(json::value_t::discarded);

}  // namespace

TEST(GraphRequestBody, HasItsMembersInOrderAndTheTokenOnlyWhenHeld) {
  std::vector<std::string> subs = {"a", "b"};
  // The comparison is on the exact text, so member order and spacing count. `$skipToken` sorts
  // before `$top`, and the characters `+/=` of a token must pass through unescaped.
  EXPECT_EQ(graph_request_body(subs, "Resources | project id", std::nullopt),
            R"({"options":{"$top":1000,"resultFormat":"objectArray"},"query":"Resources | project id","subscriptions":["a","b"]})");
  EXPECT_EQ(graph_request_body(subs, "Resources", std::string("tok+/=")),
            R"({"options":{"$skipToken":"tok+/=","$top":1000,"resultFormat":"objectArray"},"query":"Resources","subscriptions":["a","b"]})");
}

// 2 500 subscriptions of one tenant: chunks of 1000, 1000 and 500, each paged on its own, and a
// chunk's token never sent with another chunk.
TEST(ResourceGraph, ChunksByAThousandAndPagesEachChunkOnItsOwn) {
  auto subs = many_subscriptions(2500, "tenant-1");
  FakeCloud cloud(subs);
  // The answer depends on the request body alone. A token sent with the wrong chunk, such as
  // `B-next` with chunk C, matches none of the cases and gets the 500, which fails the fetch.
  cloud.fake.respond([](const Recorded& r) {
    json body = json::parse(r.body);
    std::string first = body["subscriptions"][0];
    bool has_token = body["options"].contains("$skipToken");
    std::string token = has_token ? body["options"]["$skipToken"].get<std::string>() : "";
    std::string chunk = first == "sub-10000" ? "A" : first == "sub-11000" ? "B" : "C";
    if (chunk == "A" && !has_token) return ok_json(page({row("/r/a1", first)}, "A-next"));
    if (chunk == "A" && token == "A-next") return ok_json(page({row("/r/a2", first)}, kNoToken));
    if (chunk == "B" && !has_token) return ok_json(page({}, "B-next"));  // empty, yet more follows
    // The three chunks end in three ways: A without the member, B with an empty text, C with null.
    // Each must count as the last page, or a sixth request would follow.
    if (chunk == "B" && token == "B-next") return ok_json(page({row("/r/b2", first)}, ""));
    if (chunk == "C" && !has_token) return ok_json(page({row("/r/c1", first)}, nullptr));
    return Scripted{500, {}, "unexpected request", {}};
  });
  auto r = run(cloud.provider->fetch_resources(ids_of(subs)));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  std::vector<std::string> got;
  for (const auto& res : *r) got.push_back(res.id);
  // Rows come out in chunk order and, within a chunk, in page order. B's empty first page adds
  // nothing but must not end the paging.
  EXPECT_EQ(got, (std::vector<std::string>{"/r/a1", "/r/a2", "/r/b2", "/r/c1"}));

  auto reqs = cloud.fake.requests();
  ASSERT_EQ(reqs.size(), 5u);
  // The three lists run in parallel, one entry per request: request 3 is chunk B again, with 1000
  // subscriptions and the token from B's first page.
  const std::vector<std::size_t> sizes = {1000, 1000, 1000, 1000, 500};
  const std::vector<std::string> tokens = {"", "A-next", "", "B-next", ""};
  const std::vector<std::string> firsts = {"sub-10000", "sub-10000", "sub-11000", "sub-11000", "sub-12000"};
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].method, "POST");
    EXPECT_EQ(reqs[i].target, "/providers/Microsoft.ResourceGraph/resources?api-version=2022-10-01");
    EXPECT_EQ(reqs[i].header("Authorization"), "Bearer tok-fake");
    EXPECT_EQ(reqs[i].header("Content-Type"), "application/json");
    json body = json::parse(reqs[i].body);
    EXPECT_EQ(body["subscriptions"].size(), sizes[i]) << i;
    EXPECT_EQ(body["subscriptions"][0], firsts[i]) << i;
    // `value` gives an empty text when the member is absent, which is how a first page appears in
    // `tokens`.
    EXPECT_EQ(body["options"].value("$skipToken", ""), tokens[i]) << i;
    EXPECT_EQ(body["query"], kInventoryQuery);
  }
  EXPECT_EQ(cloud.token_runs(), 1u);  // one tenant, one token
  EXPECT_EQ(cloud.fake.peak(), 1);      // the next page is asked for early, but never two at once
}

// The next page goes out on a quick scan of the answer; the full read decides. Where the two
// differ the full read wins, and a request sent on the scan's word is waited for, never left
// running.
TEST(ResourceGraph, TheFullReadOfAPageDecidesOverTheEarlyScan) {
  {
    FakeCloud cloud;
    // 1100 levels stop the scan, yet the full read is expected to take them. The second request
    // can then come only from the full read finding `T1`.
    std::string deep = std::string(1100, '[') + std::string(1100, ']');  // too deep for the scan
    cloud.fake.script({ok_json(R"({"data":[{"deep":)" + deep + R"(}],"$skipToken":"T1"})"),
                       ok_json(page({row("/r/2", "sub-1")}, kNoToken))});
    auto r = run(query_resource_graph(cloud.provider, "tok", {"sub-1"}, "Resources"));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // The first row has no id and still counts, because `query_resource_graph` returns raw rows;
    // dropping unusable ones is left to the mapping.
    EXPECT_EQ(r->size(), 2u);
    auto reqs = cloud.fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(json::parse(reqs[1].body)["options"]["$skipToken"], "T1");
  }
  {
    FakeCloud cloud;
    // The scan finds `T1` and sends the next request, then the full read refuses the repeated
    // `data`. The delay on the second answer keeps that early request in flight while the failure
    // is already known.
    cloud.fake.script({Scripted{200, {}, R"({"data":[],"data":[],"$skipToken":"T1"})", 100ms},
                       Scripted{200, {}, page({}, kNoToken), 100ms}});
    auto r = run(query_resource_graph(cloud.provider, "tok", {"sub-1"}, "Resources"));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text.starts_with("bad response: ")) << r.error().text;
    EXPECT_EQ(cloud.fake.requests().size(), 2u);  // the early request was sent, and waited for
    EXPECT_EQ(cloud.fake.peak(), 1);
  }
}

TEST(ResourceGraph, NoSubscriptionsSendsNothing) {
  FakeCloud cloud;
  // The token is passed in here, so this call could not show a needless token run; the
  // `fetch_resources` call below is the one that could.
  auto rows = run(query_resource_graph(cloud.provider, "tok", {}, "Resources"));
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(rows->empty());
  auto resources = run(cloud.provider->fetch_resources({}));
  ASSERT_TRUE(resources.has_value());
  EXPECT_TRUE(resources->empty());
  EXPECT_TRUE(cloud.fake.requests().empty());
  EXPECT_EQ(cloud.token_runs(), 0u);
}

// A service that hands back a token it already gave within the chunk would be asked forever.
TEST(ResourceGraph, ARepeatedContinuationTokenEndsThePagingWithAnError) {
  struct Case {
    std::vector<std::string> tokens;  // the token of each answer, in turn
    std::size_t requests;
  };
  // In the last case the repeated `B` is not the token just before it, so the check must remember
  // the tokens already seen in the chunk. For A, B, A the requests carry no token, A and B; the
  // third answer repeats A and no fourth request goes out.
  const std::vector<Case> cases = {
      {{"same", "same"}, 2},
      {{"A", "B", "A"}, 3},
      {{"A", "B", "C", "B"}, 4},
  };
  for (const auto& c : cases) {
    FakeCloud cloud;
    std::vector<Scripted> script;
    for (const auto& t : c.tokens) script.push_back(ok_json(page({row("/r/x", "sub-1")}, t)));
    // A spare last page: a pager that missed the repeat would end here with success and one
    // request too many, rather than run out of answers.
    script.push_back(ok_json(page({}, kNoToken)));
    cloud.fake.script(script);
    auto r = run(query_resource_graph(cloud.provider, "tok", {"sub-1"}, "Resources"));
    ASSERT_FALSE(r.has_value()) << c.tokens.size();
    EXPECT_EQ(r.error(),
              core::CoreError::request("bad response: Resource Graph sent the same continuation token twice"));
    EXPECT_EQ(cloud.fake.requests().size(), c.requests);
  }
  // The same token in two different chunks is no repeat.
  auto subs = many_subscriptions(1001, "tenant-1");
  FakeCloud cloud(subs);
  // 1001 subscriptions make a chunk of 1000 and a chunk of one. Both are given `T`, so the set of
  // seen tokens must start empty for each chunk; two chunks of two pages give the four rows.
  cloud.fake.script({ok_json(page({row("/r/1", "s")}, "T")), ok_json(page({row("/r/2", "s")}, kNoToken)),
                     ok_json(page({row("/r/3", "s")}, "T")), ok_json(page({row("/r/4", "s")}, kNoToken))});
  auto r = run(query_resource_graph(cloud.provider, "tok", ids_of(subs), "Resources"));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->size(), 4u);
}

TEST(ResourceGraph, AnUnreadablePageFailsTheWholeQueryWithoutQuotingIt) {
  // The bodies cover a missing `data`, trailing text, a repeated member, `data` that is no array,
  // a token that is no text, a top level that is no object, and an empty body. The marker word
  // shows up in the error if a message quotes the body.
  const std::vector<std::string> bodies = {
      R"({"count":0})",
      R"({"data":[{"id":"SECRETISH"}]} trailing SECRETISH)",
      R"({"data":[],"data":[{"id":"SECRETISH"}]})",
      R"({"data":{"id":"SECRETISH"}})",
      R"({"data":[],"$skipToken":5})",
      R"(["SECRETISH"])",
      "",
  };
  for (const auto& body : bodies) {
    FakeCloud cloud;
    // The bad body comes second, after a good page, so the test also shows that rows already read
    // are given up.
    cloud.fake.script({ok_json(page({row("/r/1", "sub-1")}, "more")), ok_json(body)});
    auto r = run(query_resource_graph(cloud.provider, "tok", {"sub-1"}, "Resources"));
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_EQ(r.error().variant, core::CoreError::Variant::Request) << body;
    EXPECT_TRUE(r.error().text.starts_with("bad response: ")) << r.error().text;
    EXPECT_EQ(r.error().text.find("SECRETISH"), std::string::npos) << r.error().text;
  }
}

// The slash belongs to the match for web sites: `microsoft.web` and `microsoft.webx/sites` both
// fall to `other`. The match is case-sensitive too, and an unknown or empty type is `other` rather
// than an error.
TEST(ResourceCategory, ByTheStartOfTheLoweredType) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"microsoft.keyvault/vaults", "secret-store"},
      {"microsoft.containerservice/managedclusters", "container"},
      {"microsoft.containerregistry/registries", "container"},
      {"microsoft.containerinstance/containergroups", "container"},
      {"microsoft.compute/virtualmachines", "compute"},
      {"microsoft.web/sites", "compute"},
      {"microsoft.app/containerapps", "compute"},
      {"microsoft.storage/storageaccounts", "storage"},
      {"microsoft.sql/servers", "database"},
      {"microsoft.dbformysql/servers", "database"},
      {"microsoft.dbforpostgresql/flexibleservers", "database"},
      {"microsoft.documentdb/databaseaccounts", "database"},
      {"microsoft.cache/redis", "database"},
      {"microsoft.network/virtualnetworks", "network"},
      {"microsoft.cdn/profiles", "network"},
      {"microsoft.servicebus/namespaces", "messaging"},
      {"microsoft.eventhub/namespaces", "messaging"},
      {"microsoft.eventgrid/topics", "messaging"},
      {"microsoft.insights/components", "monitoring"},
      {"microsoft.operationalinsights/workspaces", "monitoring"},
      {"microsoft.alertsmanagement/smartdetectoralertrules", "monitoring"},
      {"microsoft.managedidentity/userassignedidentities", "identity"},
      {"microsoft.authorization/roleassignments", "identity"},
      {"microsoft.web", "other"},
      {"microsoft.webx/sites", "other"},
      {"Microsoft.Compute/virtualMachines", "other"},  // callers lower it first
      {"", "other"},
  };
  for (const auto& [type, category] : cases) EXPECT_EQ(resource_category(type), category) << type;
}

TEST(ResourceFromRow, MapsTheRowAndSkipsRowsWithoutTheirKeys) {
  json vm = {{"id", "/subscriptions/s/resourceGroups/g/providers/Microsoft.Compute/virtualMachines/vm1"},
             {"name", "vm1"},
             {"type", "Microsoft.Compute/virtualMachines"},
             {"subscriptionId", "s"},
             {"resourceGroup", "g"},
             {"location", "westeurope"},
             {"tags",
              {{"env", "prod"}, {"count", 5}, {"none", nullptr}, {"flag", true}, {"obj", {{"b", 1}, {"a", 2}}}}},
             {"kind", nullptr},
             {"sku", {{"name", "Standard"}}},
             {"properties", {{"vmId", "x"}}}};
  auto r = resource_from_row(vm);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->provider, core::ProviderKind::Azure);
  EXPECT_EQ(r->id, vm["id"]);
  EXPECT_EQ(r->name, "vm1");
  // The type is lowered before it is stored and categorised, while the id keeps the case it came
  // in.
  EXPECT_EQ(r->native_type, "microsoft.compute/virtualmachines");
  EXPECT_EQ(r->category, "compute");
  EXPECT_EQ(r->account_id, "s");
  EXPECT_EQ(r->group, std::optional<std::string>("g"));
  EXPECT_EQ(r->region, std::optional<std::string>("westeurope"));
  // Tag values that are not texts are kept as their JSON text: 5 becomes `5`, null becomes `null`,
  // and an object is written with its members sorted, so b, a comes out as a, b.
  EXPECT_EQ(r->tags, (core::Tags{{"count", "5"}, {"env", "prod"}, {"flag", "true"}, {"none", "null"},
                                 {"obj", R"({"a":2,"b":1})"}}));
  EXPECT_EQ(r->raw, core::JsonText(vm));

  // Optional members never cost the row: an empty location and an absent group become nullopt, and
  // `tags` that is no object gives no tags.
  json bare = {{"id", "/x"}, {"name", "x"}, {"type", "t"}, {"subscriptionId", "s"}, {"location", ""}, {"tags", "no"}};
  auto b = resource_from_row(bare);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->group, std::nullopt);
  EXPECT_EQ(b->region, std::nullopt);
  EXPECT_TRUE(b->tags.empty());
  EXPECT_EQ(b->category, "other");

  // Leaving out `value` erases the key; passing nullptr stores a JSON null instead. Both forms
  // appear below, since an absent and a null member must be treated alike.
  auto without = [&](const std::string& key, json value = json(json::value_t::discarded)) {
    json r = bare;
    if (value.is_discarded())
      r.erase(key);
    else
      r[key] = value;
    return r;
  };
  // A required member must be a text: absent, null, a number or an array skips the row, and so
  // does an empty type. Rows that are not objects are skipped as well, without throwing.
  const std::vector<json> skipped = {
      without("name"), without("id", 7),        without("type", ""),  without("subscriptionId", nullptr),
      json::object(),  json::array({1, 2}),      json("text"),         without("name", json::array()),
  };
  for (const auto& s : skipped) EXPECT_FALSE(resource_from_row(s).has_value()) << s.dump();
}

// Subscriptions a and c share a tenant, b has none known: two queries, each with its own token.
TEST(FetchResources, OneQueryPerTenantGroupWithThatTenantsToken) {
  FakeCloud cloud({{"a", "T1"}, {"c", "T1"}});
  // Echoes one row per subscription asked for, so a subscription left out of both queries would
  // lower the count of three.
  cloud.fake.respond([](const Recorded& r) {
    json body = json::parse(r.body);
    std::vector<json> data;
    for (const auto& s : body["subscriptions"]) data.push_back(row("/r/" + s.get<std::string>(), s));
    return ok_json(page(data, kNoToken));
  });
  auto r = run(cloud.provider->fetch_resources({"a", "b", "c"}));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(r->size(), 3u);

  // Sets are compared because the order in which the two groups are queried is not part of the
  // contract.
  std::set<std::string> bodies;
  for (const auto& q : cloud.fake.requests()) bodies.insert(json::parse(q.body)["subscriptions"].dump());
  EXPECT_EQ(bodies, (std::set<std::string>{R"(["a","c"])", R"(["b"])"}));

  std::set<std::vector<std::string>> token_calls;
  for (const auto& c : cloud.az.calls()) token_calls.insert(c);
  EXPECT_TRUE(token_calls.count({"account", "get-access-token", "--resource", "https://management.azure.com/",
                                 "--output", "json", "--tenant", "T1"}));
  // The group without a known tenant leaves out `--tenant` entirely rather than passing an empty
  // one.
  EXPECT_TRUE(token_calls.count(
      {"account", "get-access-token", "--resource", "https://management.azure.com/", "--output", "json"}));
}

TEST(FetchResources, AFailingGroupDiscardsEverything) {
  FakeCloud cloud({{"a", "T1"}, {"b", "T2"}});
  // One group succeeds and the other is denied. The expected error is the same whichever of them
  // gets the 403, and the row already read is not returned.
  cloud.fake.script({ok_json(page({row("/r/1", "a")}, kNoToken)),
                     Scripted{403, {}, R"({"error":{"code":"AuthorizationFailed","message":"no"}})", {}}});
  auto r = run(cloud.provider->fetch_resources({"a", "b"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), core::CoreError::forbidden("AuthorizationFailed: no"));
}

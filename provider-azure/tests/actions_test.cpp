/*
 * Checks which actions a resource type offers, which requests a run sends and which message,
 * secret or error comes back. Catalogue tests call azure_resource_actions on hand-built resources.
 * Run tests script the answers of a FakeCloud in the order the requests will go out, drive
 * run_action to its end and then compare the recorded requests. The connection-string tests do
 * this through fetch, and the pure helpers are tested without a cloud.
 */
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "halvion/azure/actions.hpp"

using namespace halvion;
using namespace halvion::azure;
using namespace halvion::azure::testing;
using json = nlohmann::json;

namespace {

core::Resource resource(const std::string& type, json raw = json::object(), const std::string& name = "thing") {
  core::Resource r;
  r.provider = core::ProviderKind::Azure;
  r.native_type = type;
  r.name = name;
  r.account_id = "sub-1";
  r.id = "/subscriptions/sub-1/resourceGroups/rg/providers/" + type + "/" + name;
  r.raw = core::JsonText(raw);
  return r;
}

// Keeps the order, so comparing the result checks the sequence of the actions as well as which
// ones there are.
std::vector<std::string> ids(const std::vector<core::ActionSpec>& specs) {
  std::vector<std::string> out;
  for (const auto& s : specs) out.push_back(s.id);
  return out;
}

// Only the id is set. A title in an expected message, such as "Stop (deallocate) requested",
// therefore has to come from the provider's own catalogue.
core::ActionSpec spec(std::string id) {
  core::ActionSpec s;
  s.id = std::move(id);
  return s;
}

// The tier is JSON rather than a string so that a wrong type can be passed too. A null capacity
// leaves the member out instead of writing null.
json plan_raw(json tier, json capacity = nullptr) {
  json sku = {{"name", "P1v3"}, {"tier", std::move(tier)}};
  if (!capacity.is_null()) sku["capacity"] = std::move(capacity);
  return {{"sku", sku}};
}

}  // namespace

// The type has to match whole and in lower case: "Microsoft.Web/sites" offers nothing. A server
// farm also needs a known tier in its raw JSON, which the empty default lacks.
TEST(ActionCatalogue, ByExactType) {
  struct Case {
    std::string type;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"microsoft.web/sites", {"restart", "stop", "start"}},
      {"microsoft.web/sites/slots", {"restart", "stop", "start"}},
      {"microsoft.app/containerapps", {"stop", "start"}},
      {"microsoft.compute/virtualmachines", {"restart", "deallocate", "start"}},
      {"microsoft.compute/virtualmachinescalesets", {"restart", "scale"}},
      {"microsoft.containerservice/managedclusters", {"stop", "start"}},
      {"microsoft.containerinstance/containergroups", {"restart", "stop", "start"}},
      {"microsoft.storage/storageaccounts", {"connection-string"}},
      {"microsoft.servicebus/namespaces", {"connection-string"}},
      {"microsoft.eventhub/namespaces", {"connection-string"}},
      {"microsoft.cache/redis", {"connection-string"}},
      {"microsoft.documentdb/databaseaccounts", {"connection-string"}},
      {"microsoft.appconfiguration/configurationstores", {"connection-string"}},
      {"Microsoft.Web/sites", {}},
      {"microsoft.keyvault/vaults", {}},
      {"microsoft.web/serverfarms", {}},  // no pricing tier
  };
  for (const auto& c : cases) EXPECT_EQ(ids(azure_resource_actions(resource(c.type))), c.ids) << c.type;

  // The indexes follow the order checked above: 0 is restart, 1 is deallocate, 2 is start.
  auto vm = azure_resource_actions(resource("microsoft.compute/virtualmachines"));
  EXPECT_EQ(vm[1].title, "Stop (deallocate)");
  EXPECT_EQ(vm[1].description,
            "Shuts the VM down and releases its compute, so it stops billing for it. A dynamic public IP is released "
            "too.");
  EXPECT_EQ(vm[1].risk, core::ActionRisk::Disruptive);
  EXPECT_EQ(vm[2].risk, core::ActionRisk::Safe);
  // Only an action that asks for a number carries a count.
  EXPECT_FALSE(vm[0].count.has_value());

  auto storage = azure_resource_actions(resource("microsoft.storage/storageaccounts"));
  EXPECT_EQ(storage[0].title, "Connection string");
  EXPECT_EQ(storage[0].risk, core::ActionRisk::Reveal);
  EXPECT_FALSE(storage[0].count.has_value());

  // The provider is checked as well as the type: the same type under another provider has no
  // actions.
  auto aws = resource("microsoft.web/sites");
  aws.provider = core::ProviderKind::Aws;
  EXPECT_TRUE(azure_resource_actions(aws).empty());
}

// Scale takes its bounds from the resource type, and for a plan from its tier, while the current
// count comes from the cached sku.capacity.
TEST(ActionCatalogue, ScaleBoundsAndCurrentCount) {
  auto set = azure_resource_actions(resource("microsoft.compute/virtualmachinescalesets", {{"sku", {{"capacity", 3}}}}));
  // An ASSERT rather than an EXPECT, because the lines below index into the list.
  ASSERT_EQ(ids(set), (std::vector<std::string>{"restart", "scale"}));
  EXPECT_EQ(set[0].title, "Restart all instances");
  ASSERT_TRUE(set[1].count.has_value());
  EXPECT_EQ(set[1].title, "Scale");
  EXPECT_EQ(set[1].risk, core::ActionRisk::Disruptive);
  EXPECT_EQ(set[1].count->label, "Instances");
  // A scale set may go down to 0 instances, whereas a plan below starts at 1.
  EXPECT_EQ(set[1].count->min, 0u);
  EXPECT_EQ(set[1].count->max, 1000u);
  EXPECT_EQ(set[1].count->current, 3u);

  struct Case {
    json tier;
    std::optional<std::uint32_t> max;
  };
  // Case does not matter, as "premium0v3" shows, but a mere prefix is not enough, as "standardx"
  // shows. Tiers without a maximum, and a tier that is not a string, offer no scale action at all.
  const std::vector<Case> tiers = {
      {"Basic", 3},          {"Standard", 10},        {"PremiumV3", 30}, {"premium0v3", 30},
      {"ElasticPremium", 30}, {"WorkflowStandard", 30}, {"IsolatedV2", 100}, {"Free", std::nullopt},
      {"Shared", std::nullopt}, {"Dynamic", std::nullopt}, {"standardx", std::nullopt}, {7, std::nullopt},
  };
  for (const auto& c : tiers) {
    auto plan = azure_resource_actions(resource("microsoft.web/serverfarms", plan_raw(c.tier, 2)));
    // Ends the case here, since there is no action whose count could be read.
    if (!c.max) {
      EXPECT_TRUE(plan.empty()) << c.tier.dump();
      continue;
    }
    ASSERT_EQ(ids(plan), std::vector<std::string>{"scale"}) << c.tier.dump();
    EXPECT_EQ(plan[0].count->min, 1u);
    EXPECT_EQ(plan[0].count->max, *c.max) << c.tier.dump();
    EXPECT_EQ(plan[0].count->current, 2u);
  }
  // The current count has to be an integer that fits 32 unsigned bits. 4294967296 is one more than
  // the largest such value, and 2.0 is stored as a floating point number. Each of these leaves the
  // count unknown but still offers the action.
  for (json capacity : {json("3"), json(-1), json(4294967296LL), json(2.0)}) {
    auto plan = azure_resource_actions(resource("microsoft.web/serverfarms", plan_raw("Basic", capacity)));
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].count->current, std::nullopt) << capacity.dump();
  }
  // With a string for sku there is no tier to read, so this is treated like a plan without one.
  EXPECT_TRUE(azure_resource_actions(resource("microsoft.web/serverfarms", {{"sku", "Basic"}})).empty());
}

// Each of these actions is a single POST with an empty body. The verb is the last path segment,
// the API version depends on the type, and the message starts with the action's title, which is
// why a scale set says "Restart all instances requested".
TEST(ActionRuns, FixedActionsPostToTheirVerb) {
  struct Case {
    std::string type, action, target_tail, message;
  };
  const std::vector<Case> cases = {
      {"microsoft.web/sites", "restart", "/restart?api-version=2023-12-01",
       "Restart requested. Azure applies it in the background."},
      {"microsoft.web/sites/slots", "stop", "/stop?api-version=2023-12-01",
       "Stop requested. Azure applies it in the background."},
      {"microsoft.app/containerapps", "start", "/start?api-version=2024-03-01",
       "Start requested. Azure applies it in the background."},
      {"microsoft.compute/virtualmachines", "deallocate", "/deallocate?api-version=2024-07-01",
       "Stop (deallocate) requested. Azure applies it in the background."},
      {"microsoft.compute/virtualmachinescalesets", "restart", "/restart?api-version=2024-07-01",
       "Restart all instances requested. Azure applies it in the background."},
      {"microsoft.containerservice/managedclusters", "stop", "/stop?api-version=2024-09-01",
       "Stop cluster requested. Azure applies it in the background."},
      {"microsoft.containerinstance/containergroups", "restart", "/restart?api-version=2023-05-01",
       "Restart requested. Azure applies it in the background."},
  };
  for (const auto& c : cases) {
    // A new cloud per case, so the request count below covers this run alone.
    FakeCloud cloud;
    // A 202 with an empty body counts as success; nothing is read from it.
    cloud.fake.script({Scripted{202, {}, ""}});
    auto r = resource(c.type);
    auto out = run(cloud.provider->run_action(r, spec(c.action), std::nullopt));
    // The streamed text is evaluated only on failure, so error() is not called on a result that
    // has a value.
    ASSERT_TRUE(out.has_value()) << c.type << ": " << out.error().display();
    EXPECT_EQ(out->message, c.message);
    EXPECT_EQ(out->detail, std::nullopt);
    EXPECT_EQ(out->secret, std::nullopt);
    auto requests = cloud.fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, r.id + c.target_tail);
    EXPECT_EQ(requests[0].body, "");
    // The length is sent even for an empty body.
    EXPECT_EQ(requests[0].header("content-length"), "0");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer tok-fake");
  }
}

// Runs once with a cached count of 3 and once with none. The count matters only for the detail
// text: "3 → 5 instances" or "→ 5 instances". The request is the same in both runs.
TEST(ActionRuns, ScaleSetIsPatched) {
  for (json raw : {json{{"sku", {{"name", "Standard_D2s_v3"}, {"capacity", 3}}}}, json::object()}) {
    FakeCloud cloud;
    cloud.fake.script({ok_json("{}")});
    auto r = resource("microsoft.compute/virtualmachinescalesets", raw);
    auto out = run(cloud.provider->run_action(r, spec("scale"), 5u));
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(out->message, "Scale to 5 requested.");
    EXPECT_EQ(out->detail, raw.empty() ? "\u2192 5 instances" : "3 \u2192 5 instances");
    auto requests = cloud.fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "PATCH");
    EXPECT_EQ(requests[0].target, r.id + "?api-version=2024-07-01");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    // The patch carries the capacity alone, so the cached sku name is not sent back.
    EXPECT_EQ(requests[0].body, R"({"sku":{"capacity":5}})");
  }
}

// A plan is scaled by reading it, changing the capacity and putting it back. The PUT keeps
// location, kind, tags, sku and properties, and leaves out id, name and type.
TEST(ActionRuns, PlanIsReadThenPutBack) {
  FakeCloud cloud;
  // The plan has no tags, so the PUT is expected to carry them as null. The other sku members,
  // such as family, have to survive the change of capacity.
  const json plan = {{"id", "/x"},
                     {"name", "plan"},
                     {"location", "West Europe"},
                     {"kind", "app"},
                     {"sku", {{"name", "S1"}, {"tier", "Standard"}, {"capacity", 2}, {"family", "S"}}},
                     {"properties", {{"perSiteScaling", false}}},
                     {"type", "Microsoft.Web/serverfarms"}};
  cloud.fake.script({ok_json(plan.dump()), ok_json("{}")});
  // The cached count is stale: the one read counts.
  auto r = resource("microsoft.web/serverfarms", plan_raw("Standard", 9));
  // The cached count is 9, the plan read says 2 and the request is for 4, so the detail has to be
  // "2 → 4 instances".
  auto out = run(cloud.provider->run_action(r, spec("scale"), 4u));
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(out->message, "Scale to 4 requested.");
  EXPECT_EQ(out->detail, "2 \u2192 4 instances");
  auto requests = cloud.fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, r.id + "?api-version=2023-12-01");
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].target, r.id + "?api-version=2023-12-01");
  EXPECT_EQ(requests[1].header("content-type"), "application/json");
  // Compared as parsed JSON, so the order of the members does not matter.
  EXPECT_EQ(json::parse(requests[1].body),
            (json{{"location", "West Europe"},
                  {"kind", "app"},
                  {"tags", nullptr},
                  {"sku", {{"name", "S1"}, {"tier", "Standard"}, {"capacity", 4}, {"family", "S"}}},
                  {"properties", {{"perSiteScaling", false}}}}));
}

// A plan that is not an object, or whose sku is a string, stops the run after the GET. A null sku
// is no obstacle: a new one is made that holds only the capacity, and the members missing from the
// answer are put back as null.
TEST(ActionRuns, PlanThatCannotTakeACountSendsNothing) {
  struct Case {
    std::string answer;
    std::optional<json> put;  // none: nothing is put back
  };
  const std::vector<Case> cases = {
      {"[1]", std::nullopt},
      {R"({"sku":"S1"})", std::nullopt},
      {R"({"sku":null,"tags":{"a":"b"}})",
       json{{"location", nullptr}, {"kind", nullptr}, {"tags", {{"a", "b"}}}, {"sku", {{"capacity", 1}}}, {"properties", nullptr}}},
  };
  for (const auto& c : cases) {
    FakeCloud cloud;
    // The second answer is scripted for the refused plans too. A PUT sent by mistake would then
    // get its answer and show up in the request count.
    cloud.fake.script({ok_json(c.answer), ok_json("{}")});
    auto out = run(cloud.provider->run_action(resource("microsoft.web/serverfarms"), spec("scale"), 1u));
    auto requests = cloud.fake.requests();
    if (!c.put) {
      ASSERT_FALSE(out.has_value()) << c.answer;
      EXPECT_EQ(out.error().variant, core::CoreError::Variant::Request) << c.answer;
      EXPECT_TRUE(out.error().text.starts_with("bad response: ")) << out.error().text;
      EXPECT_EQ(requests.size(), 1u) << c.answer;
      continue;
    }
    ASSERT_TRUE(out.has_value()) << out.error().display();
    // The plan read gave no count, so nothing stands before the arrow. The word stays "instances"
    // even for 1.
    EXPECT_EQ(out->detail, "\u2192 1 instances");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(json::parse(requests[1].body), *c.put);
  }
}

// Errors found at different stages of a run. A missing count and an action that the type does not
// have are refused without a request, and a type without any actions fails later, but also before
// a request.
TEST(ActionRuns, OwnErrors) {
  FakeCloud cloud;
  // The only scripted answer is meant for the last run; the runs before it must not use it up.
  cloud.fake.script({Scripted{409, {}, R"({"error":{"code":"Conflict","message":"The app is busy"}})"}});
  EXPECT_EQ(run(cloud.provider->run_action(resource("microsoft.compute/virtualmachinescalesets"), spec("scale"),
                                           std::nullopt))
                .error(),
            core::CoreError::other("Scale needs a count"));
  // The action exists for virtual machines but not for sites, so ids are looked up within the
  // resource's own type.
  EXPECT_EQ(run(cloud.provider->run_action(resource("microsoft.web/sites"), spec("deallocate"), std::nullopt)).error(),
            core::CoreError::other("unknown action deallocate"));
  EXPECT_TRUE(cloud.fake.requests().empty());
  // After the tenant and token, a type without actions.
  EXPECT_EQ(run(cloud.provider->run_action(resource("microsoft.keyvault/vaults"), spec("restart"), std::nullopt)).error(),
            core::CoreError::other("no actions for microsoft.keyvault/vaults"));
  // Read before the last run, so it covers the first three runs together.
  EXPECT_EQ(cloud.token_runs(), 1u);
  // The text is made of the status line, the error code and the message, so "Conflict" appears
  // twice.
  EXPECT_EQ(run(cloud.provider->run_action(resource("microsoft.web/sites"), spec("restart"), std::nullopt)).error(),
            core::CoreError::request("409 Conflict: Conflict: The app is busy"));
}

// The id enters the URL path as it is: it must be a resource id and nothing that leaves it.
TEST(ActionRuns, ResourceIdCheckedBeforeAnything) {
  // One cloud serves all the ids, so the two checks after the loop cover each of them.
  FakeCloud cloud;
  // In turn: dot segments, a query, a fragment, a space, a missing leading slash and a full URL.
  for (std::string bad : {"/subscriptions/sub-1/../../providers/x", "/subscriptions/a?b=1", "/subscriptions/a#b",
                          "/subscriptions/a b", "subscriptions/a", "https://evil.example/subscriptions/a"}) {
    auto r = resource("microsoft.web/sites");
    // Only the id is replaced. The type and the action stay valid, so the error can come from
    // nothing but the id check.
    r.id = bad;
    EXPECT_EQ(run(cloud.provider->run_action(r, spec("restart"), std::nullopt)).error(),
              core::CoreError::other("not an Azure resource id: " + bad));
  }
  EXPECT_TRUE(cloud.fake.requests().empty());
  // No az call was recorded either, so the id is refused before a token is asked for.
  EXPECT_TRUE(cloud.az.calls().empty());
}

// Helpers that need no cloud: building connection strings, reading values out of JSON, picking a
// policy and encoding a path segment.
TEST(ConnectionStrings, Helpers) {
  EXPECT_EQ(storage_connection_string("acct", "k==", "core.windows.net"),
            "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=k==;EndpointSuffix=core.windows.net");
  EXPECT_EQ(redis_connection_string("c.redis.cache.windows.net", 6380, "p"),
            "c.redis.cache.windows.net:6380,password=p,ssl=True,abortConnect=False");
  // The suffix is what follows "blob.", without the closing slash.
  EXPECT_EQ(blob_endpoint_suffix("https://acct.blob.core.chinacloudapi.cn/"), "core.chinacloudapi.cn");
  // A repeated scheme and repeated slashes are stripped too.
  EXPECT_EQ(blob_endpoint_suffix("https://https://acct.blob.x//"), "x");
  // Nothing after "blob." gives an empty suffix, which differs from nullopt for a host without a
  // blob part.
  EXPECT_EQ(blob_endpoint_suffix("https://acct.blob./"), "");
  EXPECT_EQ(blob_endpoint_suffix("https://acct.file.core.windows.net/"), std::nullopt);
  const json v = {{"a", {{"b", "t"}, {"n", 1}}}};
  EXPECT_EQ(json_path(v, {"a", "b"}), "t");
  // Only a string at the end of the path counts: the number at a/n gives nullopt, and so does a
  // path that goes on through a string.
  EXPECT_EQ(json_path(v, {"a", "n"}), std::nullopt);
  EXPECT_EQ(json_path(v, {"a", "b", "c"}), std::nullopt);
  EXPECT_EQ(json_path(v, {"x"}), std::nullopt);
  EXPECT_EQ(redis_ssl_port({{"properties", {{"sslPort", 6390}}}}), 6390u);
  // The port has to be a JSON number; a string of digits is not converted.
  EXPECT_EQ(redis_ssl_port({{"properties", {{"sslPort", "6390"}}}}), std::nullopt);
  EXPECT_EQ(redis_ssl_port({{"properties", {{"sslPort", -1}}}}), std::nullopt);

  // One entry of a policy listing, in the shape the service answers with.
  auto policy = [](std::string name, std::vector<std::string> rights) {
    return json{{"name", name}, {"properties", {{"rights", rights}}}};
  };
  struct Case {
    json listing;
    std::optional<std::string> want;
  };
  // The policy named RootManageSharedAccessKey wins whatever its rights are, then the first one
  // with the Manage right, then the first in the list. An entry that is not an object is passed
  // over. An empty name or one that is not a string gives no policy, and neither does a listing of
  // the wrong shape.
  const std::vector<Case> cases = {
      {{{"value", {policy("A", {"Listen"}), policy("RootManageSharedAccessKey", {"Listen"})}}},
       "RootManageSharedAccessKey"},
      {{{"value", {policy("A", {"Listen"}), policy("B", {"Listen", "Manage"})}}}, "B"},
      {{{"value", {policy("A", {"Listen"})}}}, "A"},
      {{{"value", json::array()}}, std::nullopt},
      {{{"value", {json{{"name", 3}}}}}, std::nullopt},
      {{{"value", {policy("", {"Manage"})}}}, std::nullopt},
      {{{"value", {json("x"), policy("B", {"Manage"})}}}, "B"},
      {{{"value", "A"}}, std::nullopt},
      {json::array(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_policy(c.listing), c.want) << c.listing.dump();

  // Letters, digits and the characters - . _ ~ stay as they are.
  EXPECT_EQ(encode_path_segment("RootManageSharedAccessKey"), "RootManageSharedAccessKey");
  EXPECT_EQ(encode_path_segment("my.policy-1_~"), "my.policy-1_~");
  EXPECT_EQ(encode_path_segment("a b/c?d#e%"), "a%20b%2Fc%3Fd%23e%25");
  // A segment made only of one or two dots would be taken as a step within the path, so here the
  // dots are encoded as well.
  EXPECT_EQ(encode_path_segment(".."), "%2E%2E");
  EXPECT_EQ(encode_path_segment("."), "%2E");
  // Encoding goes byte by byte, so a two-byte UTF-8 character becomes two escapes.
  EXPECT_EQ(encode_path_segment("\xC3\xA9"), "%C3%A9");
}

namespace {

// One connection-string run against scripted answers; the requests it made.
struct Fetched {
  core::Result<core::ActionOutcome> outcome;
  std::vector<Recorded> requests;
};
// The cloud lives only for this call, so the recorded requests are handed back together with the
// outcome.
Fetched fetch(const core::Resource& r, std::vector<Scripted> answers) {
  FakeCloud cloud;
  cloud.fake.script(std::move(answers));
  auto out = run(cloud.provider->run_action(r, spec("connection-string"), std::nullopt));
  return {std::move(out), cloud.fake.requests()};
}

// A failed ASSERT in here ends this helper only; the calling test goes on.
void expect_secret(const Fetched& f, const std::string& secret, const std::string& label) {
  ASSERT_TRUE(f.outcome.has_value()) << f.outcome.error().display();
  EXPECT_EQ(f.outcome->message, "Connection string fetched. It is not saved anywhere.");
  // The label in the detail names the key that was used. The key itself appears in the secret
  // member.
  EXPECT_EQ(f.outcome->detail, label);
  EXPECT_EQ(f.outcome->secret, secret);
}

// Besides the exact error, this checks that secret_part does not turn up in the displayed text.
// Callers pass "-" where the scripted answer holds no secret to look for.
void expect_missing(const Fetched& f, const std::string& what, const std::string& secret_part) {
  ASSERT_FALSE(f.outcome.has_value());
  EXPECT_EQ(f.outcome.error(), core::CoreError::request("the response had no " + what));
  EXPECT_EQ(f.outcome.error().display().find(secret_part), std::string::npos);
}

}  // namespace

// The account name comes from the resource's name, the endpoint suffix from the cached blob
// endpoint and the key from the answer.
TEST(ConnectionStrings, StorageAccount) {
  auto r = resource("microsoft.storage/storageaccounts",
                    {{"properties", {{"primaryEndpoints", {{"blob", "https://acct.blob.core.usgovcloudapi.net/"}}}}}},
                    "acct");
  // Two keys are returned and the first is used; its own keyName does not affect the label.
  auto f = fetch(r, {ok_json(R"({"keys":[{"keyName":"key1","value":"SECRET1=="},{"value":"k2"}]})")});
  expect_secret(f,
                "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=SECRET1==;EndpointSuffix=core.usgovcloudapi.net",
                "account key 1");
  ASSERT_EQ(f.requests.size(), 1u);
  EXPECT_EQ(f.requests[0].method, "POST");
  EXPECT_EQ(f.requests[0].target, r.id + "/listKeys?api-version=2023-05-01");
  EXPECT_EQ(f.requests[0].body, "");

  // Without a cached blob endpoint the suffix falls back to core.windows.net.
  auto bare = fetch(resource("microsoft.storage/storageaccounts", json::object(), "acct"),
                    {ok_json(R"({"keys":[{"value":"K"}]})")});
  expect_secret(bare, "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=K;EndpointSuffix=core.windows.net",
                "account key 1");
  // An empty list and a value that is not a string end in the same error.
  expect_missing(fetch(r, {ok_json(R"({"keys":[]})")}), "account key", "SECRET");
  expect_missing(fetch(r, {ok_json(R"({"keys":[{"value":7}]})")}), "account key", "SECRET");
}

// Host and port come from the cached properties when they are there. Otherwise the host is built
// from the resource's name, so "c" gives c.redis.cache.windows.net, and the port is 6380.
TEST(ConnectionStrings, Redis) {
  auto cached = resource("microsoft.cache/redis", {{"properties", {{"hostName", "c.example"}, {"sslPort", 6390}}}}, "c");
  auto f = fetch(cached, {ok_json(R"({"primaryKey":"PK","secondaryKey":"SK"})")});
  expect_secret(f, "c.example:6390,password=PK,ssl=True,abortConnect=False", "primary key");
  EXPECT_EQ(f.requests[0].target, cached.id + "/listKeys?api-version=2024-03-01");
  expect_secret(fetch(resource("microsoft.cache/redis", json::object(), "c"), {ok_json(R"({"primaryKey":"PK"})")}),
                "c.redis.cache.windows.net:6380,password=PK,ssl=True,abortConnect=False", "primary key");
  // A secondary key does not take the place of a missing primary one, and it must not show in the
  // error.
  expect_missing(fetch(cached, {ok_json(R"({"secondaryKey":"SK-SECRET"})")}), "access key", "SK-SECRET");
}

// Both types take two requests: a GET for the list of policies and a POST for the keys of the one
// picked. Only the API version differs between them.
TEST(ConnectionStrings, ServiceBusAndEventHubs) {
  for (std::string type : {"microsoft.servicebus/namespaces", "microsoft.eventhub/namespaces"}) {
    const std::string api = type == "microsoft.servicebus/namespaces" ? "2021-11-01" : "2024-01-01";
    auto r = resource(type, json::object(), "ns");
    // The second policy is the one expected, so the choice goes by name and not by position.
    auto f = fetch(r, {ok_json(R"({"value":[{"name":"A","properties":{"rights":["Listen"]}},
                                             {"name":"RootManageSharedAccessKey","properties":{"rights":["Listen"]}}]})"),
                       ok_json(R"({"primaryConnectionString":"Endpoint=sb://ns/;SharedAccessKey=S1"})")});
    expect_secret(f, "Endpoint=sb://ns/;SharedAccessKey=S1", "policy RootManageSharedAccessKey");
    ASSERT_EQ(f.requests.size(), 2u);
    EXPECT_EQ(f.requests[0].method, "GET");
    EXPECT_EQ(f.requests[0].target, r.id + "/authorizationRules?api-version=" + api);
    EXPECT_EQ(f.requests[1].method, "POST");
    EXPECT_EQ(f.requests[1].target, r.id + "/authorizationRules/RootManageSharedAccessKey/listKeys?api-version=" + api);

    // A name from the answer stays one path segment.
    auto odd = fetch(r, {ok_json(R"({"value":[{"name":"../../x y"}]})"), ok_json(R"({"primaryConnectionString":"C"})")});
    expect_secret(odd, "C", "policy ../../x y");
    EXPECT_EQ(odd.requests[1].target, r.id + "/authorizationRules/..%2F..%2Fx%20y/listKeys?api-version=" + api);
    // Here the whole name is two dots, so they are encoded.
    auto dots = fetch(r, {ok_json(R"({"value":[{"name":".."}]})"), ok_json(R"({"primaryConnectionString":"C"})")});
    EXPECT_EQ(dots.requests[1].target, r.id + "/authorizationRules/%2E%2E/listKeys?api-version=" + api);

    auto none = fetch(r, {ok_json(R"({"value":[]})")});
    expect_missing(none, "shared access policy", "-");
    // Without a policy there are no keys to ask for, and the run ends after the first request.
    EXPECT_EQ(none.requests.size(), 1u);
    // As with Redis, the secondary value is not used instead.
    expect_missing(fetch(r, {ok_json(R"({"value":[{"name":"A"}]})"),
                             ok_json(R"({"secondaryConnectionString":"Endpoint=sb://ns/;SharedAccessKey=S2"})")}),
                   "connection string", "SharedAccessKey=S2");
  }
}

// Both types answer with a list, but the choice differs: the account uses its first entry, while
// the store prefers a key that can write.
TEST(ConnectionStrings, CosmosAndAppConfiguration) {
  auto cosmos = resource("microsoft.documentdb/databaseaccounts", json::object(), "db");
  auto f = fetch(cosmos, {ok_json(R"({"connectionStrings":[{"connectionString":"AccountEndpoint=x;AccountKey=C1",
                                                            "description":"Primary SQL Connection String"}]})")});
  expect_secret(f, "AccountEndpoint=x;AccountKey=C1", "Primary SQL Connection String");
  EXPECT_EQ(f.requests[0].target, cosmos.id + "/listConnectionStrings?api-version=2024-05-15");
  // A description that is not a string is replaced by the label "primary".
  expect_secret(fetch(cosmos, {ok_json(R"({"connectionStrings":[{"connectionString":"C2","description":5}]})")}), "C2",
                "primary");
  expect_missing(fetch(cosmos, {ok_json(R"({"connectionStrings":[]})")}), "connection string", "-");

  auto store = resource("microsoft.appconfiguration/configurationstores", json::object(), "cfg");
  // Takes read_only as JSON so that a case can pass the string "false". An empty name leaves the
  // member out.
  auto key = [](std::string name, json read_only, std::string secret) {
    json k = {{"connectionString", secret}, {"readOnly", read_only}};
    if (!name.empty()) k["name"] = name;
    return k;
  };
  struct Case {
    json keys;
    std::string secret, label;
  };
  // The first key whose readOnly is the boolean false is picked, and if there is none, the first
  // key. In the last case the string "false" does not count, so the second key is taken; it has no
  // name and is labelled "key primary".
  const std::vector<Case> cases = {
      {json::array({key("Primary Read Only", true, "RO"), key("Primary", false, "RW")}), "RW", "key Primary"},
      {json::array({key("R1", true, "RO1"), key("R2", true, "RO2")}), "RO1", "key R1"},
      {json::array({key("S", "false", "S1"), key("", false, "RW")}), "RW", "key primary"},
  };
  for (const auto& c : cases) {
    auto got = fetch(store, {ok_json(json{{"value", c.keys}}.dump())});
    expect_secret(got, c.secret, c.label);
    EXPECT_EQ(got.requests[0].target, store.id + "/listKeys?api-version=2023-03-01");
  }
  // An empty list and a value that is not a list both mean that there is no key.
  expect_missing(fetch(store, {ok_json(R"({"value":[]})")}), "access key", "-");
  expect_missing(fetch(store, {ok_json(R"({"value":{}})")}), "access key", "-");
  // A key was found here but has no connection string, so the error names that instead.
  expect_missing(fetch(store, {ok_json(R"({"value":[{"name":"k","readOnly":false}]})")}), "connection string", "-");
}

// The type has other actions, but this one is refused by the resource type and without a request.
TEST(ConnectionStrings, OtherTypesHaveNone) {
  auto f = fetch(resource("microsoft.web/sites"), {ok_json("{}")});
  EXPECT_EQ(f.outcome.error(), core::CoreError::other("no connection string for microsoft.web/sites"));
  EXPECT_TRUE(f.requests.empty());
}

// An answer cut off in the middle of a key: the error names where the reading stopped, never
// what it read.
TEST(ConnectionStrings, KeyNeverInAnError) {
  struct Case {
    std::string type;
    std::vector<Scripted> answers;
  };
  // All but the last end in broken JSON after the secret has been read. The Service Bus case needs
  // a good policy list first, so that the second answer is reached. The last text is complete JSON
  // and is refused because of its repeated member.
  const std::vector<Case> cases = {
      {"microsoft.storage/storageaccounts", {ok_json(R"({"keys":[{"value":"KEY-SECRET-1)")}},
      {"microsoft.cache/redis", {ok_json(R"({"primaryKey":"KEY-SECRET-2","secondaryKey":)")}},
      {"microsoft.servicebus/namespaces",
       {ok_json(R"({"value":[{"name":"A"}]})"), ok_json(R"({"primaryConnectionString":"SharedAccessKey=KEY-SECRET-3)")}},
      {"microsoft.documentdb/databaseaccounts", {ok_json(R"({"connectionStrings":[{"connectionString":"KEY-SECRET-4"})")}},
      {"microsoft.appconfiguration/configurationstores",
       {ok_json(R"({"value":[{"connectionString":"KEY-SECRET-5","connectionString":"x"}]})")}},  // a member twice
  };
  for (const auto& c : cases) {
    auto f = fetch(resource(c.type), c.answers);
    ASSERT_FALSE(f.outcome.has_value()) << c.type;
    EXPECT_EQ(f.outcome.error().variant, core::CoreError::Variant::Request) << c.type;
    // The fixed start shows that the run failed while reading the answer and not at a later check.
    EXPECT_TRUE(f.outcome.error().text.starts_with("bad response: ")) << f.outcome.error().text;
    // Searches the debug text of the error for the part that all the scripted secrets share.
    EXPECT_EQ(f.outcome.error().debug().find("KEY-SECRET"), std::string::npos) << f.outcome.error().debug();
  }
}

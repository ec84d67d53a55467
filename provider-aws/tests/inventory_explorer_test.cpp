/*
 * Tests how the AWS provider turns inventory answers into resource records, from one ARN or item
 * up to a fetch over several profiles. Each sweep test builds a ProfilesWorld, installs canned
 * handlers on its fake AWS, runs fetch, then checks both the result and the requests the fake
 * recorded. The path under test lists the Resource Explorer indexes, lists resources from the
 * aggregator region alone or from each indexed region, and turns to AWS Config when that yields
 * nothing usable. Handlers must be installed before fetch, and request order counts only where one
 * request depends on another.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvion/aws/inventory/explorer.hpp"
#include "halvion/aws/regions.hpp"
#include "support/inventory_fakes.hpp"
#include "support/profiles_world.hpp"

using namespace halvion;
using namespace halvion::aws;
using namespace halvion::aws::testing;
using awsc::testing::FakeAws;
using awsc::testing::Recorded;
using awsc::testing::Reply;
using awsc::testing::run;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The sweep and fetch tests go in through this one call, so profile lookup, region choice,
// fallback and merging are exercised together and a test sees only the final records or the final
// error.
core::Result<std::vector<core::Resource>> fetch(const std::shared_ptr<AwsProvider>& p, std::vector<std::string> ids) {
  return run(p->fetch_resources(std::move(ids)));
}

// The regions listed, in the order their first pages were sent.
std::vector<std::string> swept_regions(const FakeAws& aws) {
  // A request with a NextToken asks for a later page, so a region read in five pages still appears
  // once. A region swept twice would appear twice, which is what the callers want to catch.
  std::vector<std::string> out;
  for (const auto& r : aws.requests())
    if (r.route == kListResources && !body_of(r).contains("NextToken")) out.push_back(r.signing_region);
  return out;
}

// AWS Config routes carry this service prefix, so the aggregator lookup counts as asking just as
// much as a resource query does.
bool config_asked(const FakeAws& aws) {
  for (const auto& r : aws.requests())
    if (r.route.starts_with("StarlingDoveService.")) return true;
  return false;
}

std::set<std::string> ids_of(const std::vector<core::Resource>& resources) {
  std::set<std::string> out;
  for (const auto& r : resources) out.insert(r.id);
  return out;
}

// AWS Config with no aggregator, answering every region with no rows.
void config_finds_nothing(FakeAws& aws) {
  // Tests that expect AWS Config to stay unasked install these answers too: a stray request then
  // gets a normal reply and is caught by config_asked, not by some unrelated failure.
  aws.on(kDescribeAggregators, [](const Recorded&) { return no_aggregators(); });
  aws.on(kSelectResourceConfig, [](const Recorded&) { return no_rows(); });
}

// Holds callers until opened (or a few seconds have passed).
class Gate {
 public:
  // The flag is set under the mutex, so a waiter cannot check it, miss the notification and then
  // sleep on. The gate never closes again, and callers that come after open pass straight through.
  void open() {
    std::lock_guard lk(m_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lk(m_);
    // The predicate covers spurious wakeups and a gate that is already open. The result is false
    // only if the gate is still shut after the 10 seconds, so a broken schedule ends in a failed
    // expectation and not in a hanging test.
    return cv_.wait_for(lk, 10s, [this] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Builds the smallest item that still gives a record: an ARN and one property called metrics. The
// nullopt leaves that property without a report time, and the caller can reset the ARN to test its
// absence.
awsc::resource_explorer::Resource item_with(json data) {
  awsc::resource_explorer::Resource item;
  item.arn = "arn:aws:ec2:eu-west-1:123456789012:instance/i-1";
  item.properties.emplace();
  item.properties->push_back({std::string("metrics"), std::nullopt, std::move(data)});
  return item;
}

}  // namespace

TEST(NameFromArn, ResourcePartAfterTheFifthColon) {
  // The resource part is cut again at both colons and slashes and its last non-empty piece is the
  // name. For the lambda ARN the part is "function:my-fn", giving "my-fn"; for the role it is
  // "role/service-role/app", giving "app". An empty resource part gives an empty name, with no
  // fallback to the account number.
  const std::pair<const char*, const char*> cases[] = {
      {"arn:aws:ec2:us-east-1:123456789012:instance/i-0abc", "i-0abc"},
      {"arn:aws:s3:::my-bucket", "my-bucket"},
      {"arn:aws:lambda:us-east-1:123456789012:function:my-fn", "my-fn"},
      {"arn:aws:iam::123456789012:role/service-role/app", "app"},
      {"arn:aws:logs:eu-west-1:123456789012:log-group:/aws/lambda/x:*", "*"},
      {"arn:aws:sqs:eu-west-1:123456789012:jobs/", "jobs"},  // empty pieces are passed over
      {"plain-name", "plain-name"},
      {"arn:aws:iam::123456789012:", ""},
      {"arn:aws:sns:us-east-1:123", "123"},  // five pieces: taken from the whole text
      {"ARN:aws:s3:::b", "b"},
      {"arn:aws:s3:::///", "///"},  // nothing but separators: the resource part itself
      {"", ""},
  };
  for (const auto& [arn, name] : cases) EXPECT_EQ(name_from_arn(arn), name) << arn;
}

TEST(ResourceFromExplorerItem, DataWithoutJsonFormAndUnnamedProperties) {
  {
    SCOPED_TRACE("numbers that are not finite become null, also deep inside");
    // JSON has no notation for infinity or NaN, so such values have to become null before the raw
    // text can be parsed again. The 1.5 and the 2 beside them must come through untouched.
    json data = {{"a", std::numeric_limits<double>::infinity()},
                 {"b", json::array({1.5, std::nan(""), -std::numeric_limits<double>::infinity()})},
                 {"c", 2}};
    auto r = resource_from_explorer_item(item_with(data), "dev");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->raw.parse()["properties"]["metrics"].dump(), R"({"a":null,"b":[1.5,null,null],"c":2})");
  }
  {
    // Here the bad number is the whole value and not a member of an object or array, so a
    // conversion that only looked inside containers would miss it. The property keeps its name and
    // holds null.
    SCOPED_TRACE("a property data that is itself not finite");
    auto r = resource_from_explorer_item(item_with(json(std::numeric_limits<double>::quiet_NaN())), "dev");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->raw.parse()["properties"]["metrics"].is_null());
  }
  {
    // The ARN serves as the id of the record, so an item without one gives an empty result even
    // though its properties are in order.
    SCOPED_TRACE("no ARN: no record");
    auto item = item_with(json::object());
    item.arn.reset();
    EXPECT_FALSE(resource_from_explorer_item(item, "dev"));
  }
}

TEST(AwsInventorySweep, RecordsAndTheirRawAsHeld) {
  ProfilesWorld w("explorer_raw");
  w.profile("dev", "eu-west-1");
  w.aws.on(kListIndexes, [](const Recorded&) { return rest_json(indexes({{"eu-west-1", "LOCAL"}})); });
  // The five items cover a full record, a bare ARN, two properties whose names differ only in
  // case, tags given as an object, and an item with no ARN. The first also repeats "state" and has
  // one property without data and one without a name.
  w.aws.on(kListResources, [](const Recorded&) {
    return rest_json(json::parse(R"({"Resources":[
      {"Arn":"arn:aws:ec2:eu-west-1:123456789012:instance/i-0abc","ResourceType":"ec2:instance","Region":"eu-west-1",
       "Service":"ec2","OwningAccountId":"123456789012","LastReportedAt":"2024-05-01T12:30:00.250Z",
       "Properties":[
         {"Name":"tags","LastReportedAt":"2024-05-01T00:00:00Z","Data":[{"Key":"Name","Value":"web-1"},{"Key":"env","Value":"prod"}]},
         {"Name":"Platform","Data":{"os":"linux","cores":[2,4],"ok":true,"ratio":0.5}},
         {"Name":"state","Data":"stopped"},{"Name":"state","Data":"running"},
         {"Name":"note"},
         {"Data":"a property without a name"}]},
      {"Arn":"arn:aws:s3:::logs"},
      {"Arn":"arn:aws:iam::123456789012:role/service-role/app","ResourceType":"iam:role","Region":"global","Service":"iam",
       "Properties":[{"Name":"tags","Data":[{"Key":"Name","Value":"from lower tags"}]},{"Name":"Tags","Data":[{"Key":"team","Value":"core"}]}]},
      {"Arn":"arn:aws:sns:eu-west-1:123456789012:alerts","ResourceType":"sns:topic","Region":"Global",
       "Properties":[{"Name":"tags","Data":{"Name":"","owner":7}}]},
      {"ResourceType":"ec2:instance","Region":"eu-west-1"}
    ]})"));
  });
  auto got = fetch(w.provider(), {"dev"});
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_EQ(got->size(), 4u);  // the item without an ARN is dropped
  // Looking records up by id keeps the checks below independent of the order in which the sweep
  // returns them.
  std::map<std::string, core::Resource> by_id;
  for (auto& r : *got) by_id[r.id] = r;

  const auto& vm = by_id.at("arn:aws:ec2:eu-west-1:123456789012:instance/i-0abc");
  EXPECT_EQ(vm.provider, core::ProviderKind::Aws);
  EXPECT_EQ(vm.name, "web-1");
  EXPECT_EQ(vm.native_type, "ec2:instance");
  EXPECT_EQ(vm.category, "compute");
  EXPECT_EQ(vm.account_id, "dev");
  EXPECT_EQ(vm.group, std::nullopt);
  EXPECT_EQ(vm.region, "eu-west-1");
  EXPECT_EQ(vm.tags, (core::Tags{{"Name", "web-1"}, {"env", "prod"}}));
  // The raw text is compared byte for byte, so key order and number form matter. Keys come sorted,
  // with "Platform" before "note" because capitals sort first. The time ending in .250Z is written
  // as .25Z, the second "state" replaces the first, "note" without data becomes null, and the
  // unnamed property is left out.
  EXPECT_EQ(vm.raw.text(),
            R"({"arn":"arn:aws:ec2:eu-west-1:123456789012:instance/i-0abc","cfnResourceType":null,)"
            R"("lastReportedAt":"2024-05-01T12:30:00.25Z","owningAccountId":"123456789012",)"
            R"("properties":{"Platform":{"cores":[2,4],"ok":true,"os":"linux","ratio":0.5},"note":null,)"
            R"("state":"running","tags":[{"Key":"Name","Value":"web-1"},{"Key":"env","Value":"prod"}]},)"
            R"("region":"eu-west-1","resourceType":"ec2:instance","service":"ec2","source":"resource-explorer"})");

  const auto& bucket = by_id.at("arn:aws:s3:::logs");
  EXPECT_EQ(bucket.name, "logs");
  // A missing type becomes the empty string, in raw as well, while the other missing fields are
  // null there. The empty type falls into the category "other".
  EXPECT_EQ(bucket.native_type, "");
  EXPECT_EQ(bucket.category, "other");
  EXPECT_EQ(bucket.region, std::nullopt);
  EXPECT_TRUE(bucket.tags.empty());
  EXPECT_EQ(bucket.raw.text(),
            R"({"arn":"arn:aws:s3:::logs","cfnResourceType":null,"lastReportedAt":null,"owningAccountId":null,)"
            R"("properties":{},"region":null,"resourceType":"","service":null,"source":"resource-explorer"})");

  // "Tags" comes before "tags" in byte order and gives the tags; no Name tag: named from the ARN.
  const auto& role = by_id.at("arn:aws:iam::123456789012:role/service-role/app");
  EXPECT_EQ(role.name, "app");
  EXPECT_EQ(role.tags, (core::Tags{{"team", "core"}}));
  EXPECT_EQ(role.category, "identity");
  EXPECT_EQ(role.region, std::nullopt);  // "global" is no region ...
  EXPECT_EQ(role.raw.parse()["region"], "global");  // ... but stays in raw
  EXPECT_EQ(role.raw.text(),
            R"({"arn":"arn:aws:iam::123456789012:role/service-role/app","cfnResourceType":null,)"
            R"("lastReportedAt":null,"owningAccountId":null,"properties":{"Tags":[{"Key":"team","Value":"core"}],)"
            R"("tags":[{"Key":"Name","Value":"from lower tags"}]},"region":"global","resourceType":"iam:role",)"
            R"("service":"iam","source":"resource-explorer"})");

  // An empty Name tag is the name; "Global" is a region like any other.
  const auto& topic = by_id.at("arn:aws:sns:eu-west-1:123456789012:alerts");
  EXPECT_EQ(topic.name, "");
  // The owner value 7 is a number, not a string; its key is kept with an empty value.
  EXPECT_EQ(topic.tags, (core::Tags{{"Name", ""}, {"owner", ""}}));
  EXPECT_EQ(topic.region, "Global");
  EXPECT_EQ(topic.category, "messaging");
}

TEST(AwsInventorySweep, LocalIndexesEachRegionOnceInByteOrder) {
  ProfilesWorld w("explorer_local");
  w.profile("dev", "ap-south-1");
  w.aws.on(kListIndexes, [](const Recorded& r) {
    // Two pages; the region of the first index comes again on the second.
    if (!body_of(r).contains("NextToken")) {
      auto page = indexes({{"us-east-1", "LOCAL"}, {"eu-west-1", "LOCAL"}});
      page["NextToken"] = "second";
      return rest_json(page);
    }
    auto page = indexes({{"us-east-1", "LOCAL"}});
    // If the type of this index counted, the sweep would narrow to an aggregator and skip the two
    // local regions.
    page["Indexes"].push_back({{"Arn", "arn:aws:resource-explorer-2:::index/no-region"}, {"Type", "AGGREGATOR"}});
    return rest_json(page);
  });
  w.aws.on(kListResources, [](const Recorded& r) { return explorer_page(r, explorer_items(r.signing_region, 3)); });
  auto got = fetch(w.provider(), {"dev"});
  ASSERT_TRUE(got) << got.error().display();

  // Two regions with 3 items each make 6 different ids. The repeated us-east-1 adds no ids, so a
  // double sweep would show only in the region list checked next.
  EXPECT_EQ(ids_of(*got).size(), 6u);
  // The index without a region is passed over, its aggregator type with it. The regions are
  // listed at the same time, so their requests arrive in no set order: each comes once.
  auto swept = swept_regions(w.aws);
  std::ranges::sort(swept);
  EXPECT_EQ(swept, (std::vector<std::string>{"eu-west-1", "us-east-1"}));
  EXPECT_FALSE(config_asked(w.aws));
  for (const auto& r : w.aws.requests()) {
    EXPECT_TRUE(r.signed_ok) << r.route;
    EXPECT_EQ(r.signing_service, "resource-explorer-2");
    if (r.route == kListIndexes) {
      // The index listing is signed for the region of the profile, although that region has no
      // index of its own here. Only the ListResources requests move to the indexed regions.
      EXPECT_EQ(r.signing_region, "ap-south-1");
      // The first page is asked for with an empty object, the second with nothing but the token
      // the first page returned.
      EXPECT_TRUE(body_of(r) == json::object() || body_of(r) == json({{"NextToken", "second"}})) << r.body;
    } else {
      EXPECT_EQ(body_of(r), json({{"MaxResults", kResourcesPerPage}}));  // no Filters, no ViewArn
    }
  }
  EXPECT_EQ(w.aws.count(kListIndexes), 2u);
}

TEST(AwsInventorySweep, AggregatorIndexAlone) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> indexes;
    int items;
  };
  // One aggregator is enough to leave the local indexes unread, wherever it stands in the list. In
  // the second case eu-west-1 comes before ap-south-1 and is the one region listed, and its
  // lower-case type counts the same.
  const Case cases[] = {
      {"aggregator among local indexes", {{"us-east-1", "LOCAL"}, {"eu-west-1", "AGGREGATOR"}}, 4},
      {"its type in lower case; the first aggregator wins",
       {{"us-east-1", "LOCAL"}, {"eu-west-1", "aggregator"}, {"ap-south-1", "AGGREGATOR"}},
       4},
      {"an aggregator with nothing in it", {{"eu-west-1", "AGGREGATOR"}, {"us-east-1", "LOCAL"}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProfilesWorld w("explorer_aggregator");
    w.profile("dev");
    auto listed = c.indexes;
    w.aws.on(kListIndexes, [listed](const Recorded&) { return rest_json(indexes(listed)); });
    int n = c.items;
    w.aws.on(kListResources, [n](const Recorded& r) { return explorer_page(r, explorer_items(r.signing_region, n)); });
    auto got = fetch(w.provider(), {"dev"});
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->size(), static_cast<std::size_t>(c.items));
    // Exactly one region may be listed. Reading us-east-1 as well would show up here even where
    // the merged records looked right.
    EXPECT_EQ(swept_regions(w.aws), (std::vector<std::string>{"eu-west-1"}));
    EXPECT_FALSE(config_asked(w.aws));  // an empty answer is an answer
  }
}

TEST(AwsInventorySweep, ExpiredSignInEndsTheSweepWithoutAwsConfig) {
  const char* expired = "The security token included in the request is expired";
  struct Case {
    const char* name;
    bool at_indexes;
  };
  // The same expired token is met at two stages, first before any region is known and then at the
  // only region. Both must end in the same auth error.
  for (const auto& c : {Case{"listing the indexes", true}, Case{"listing the one region", false}}) {
    SCOPED_TRACE(c.name);
    ProfilesWorld w("explorer_auth");
    w.profile("dev");
    bool at_indexes = c.at_indexes;
    w.aws.on(kListIndexes, [&](const Recorded&) {
      return at_indexes ? rest_error(403, "ExpiredTokenException", expired)
                        : rest_json(indexes({{"us-east-1", "LOCAL"}}));
    });
    w.aws.on(kListResources, [&](const Recorded&) { return rest_error(403, "ExpiredTokenException", expired); });
    // AWS Config would answer normally here, so the closing check proves that the sweep chose not
    // to ask. This differs from a denied permission, after which AWS Config is still tried.
    config_finds_nothing(w.aws);
    auto got = fetch(w.provider(), {"dev"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), "auth");
    EXPECT_EQ(got.error().display(),
              "not signed in: AWS profile dev: The security token included in the request is expired. "
              "Check the access keys of AWS profile dev (aws configure --profile dev)");
    EXPECT_FALSE(config_asked(w.aws));
  }
}

TEST(AwsInventorySweep, AwsConfigWhenResourceExplorerYieldsNothingUsable) {
  // The message ends in a full stop while the expected error texts below do not, so these checks
  // also cover the trimming of the final stop.
  const auto denied = [](const Recorded&) { return rest_error(403, "AccessDeniedException", "User is not authorized."); };
  const auto config_denied = [](const Recorded&) {
    return FakeAws::error(400, "AccessDeniedException", "Config is not allowed here");
  };
  const std::vector<std::string> three = {config_row("us-east-1", "a"), config_row("us-east-1", "b"),
                                          config_row("us-east-1", "c")};
  {
    SCOPED_TRACE("Resource Explorer denied, AWS Config finds 3: those 3, no error");
    ProfilesWorld w("fallback_found");
    w.profile("dev");
    w.aws.on(kListIndexes, denied);
    w.aws.on(kDescribeAggregators, [](const Recorded&) { return no_aggregators(); });
    w.aws.on(kSelectResourceConfig, [&](const Recorded& r) {
      // Without an aggregator the regions are queried one by one. Only us-east-1 has rows, and the
      // empty answers of the others must not hide its three records.
      return r.signing_region == "us-east-1" ? config_page(r, three) : no_rows();
    });
    auto got = fetch(w.provider(), {"dev"});
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(ids_of(*got), (std::set<std::string>{"arn:aws:s3:::a", "arn:aws:s3:::b", "arn:aws:s3:::c"}));
    // The source field in raw tells the two services apart: "config" here, "resource-explorer" for
    // records that come from the indexes.
    for (const auto& r : *got) EXPECT_EQ(r.raw.parse()["source"], "config");
  }
  {
    SCOPED_TRACE("both denied: the error of Resource Explorer");
    ProfilesWorld w("fallback_both_denied");
    w.profile("dev");
    w.aws.on(kListIndexes, denied);
    w.aws.on(kDescribeAggregators, config_denied);
    w.aws.on(kSelectResourceConfig, config_denied);
    auto got = fetch(w.provider(), {"dev"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "permission denied: AWS profile dev: User is not authorized");
    // Neither the refused aggregator lookup nor a refused region ends the AWS Config sweep: 17
    // queries still go out, though none of them succeeds.
    EXPECT_EQ(w.aws.count(kSelectResourceConfig), 17u);
  }
  {
    SCOPED_TRACE("no index, AWS Config denied everywhere: its error");
    ProfilesWorld w("fallback_config_denied");
    w.profile("dev");
    // An empty index list is no error, so Resource Explorer has nothing to report and the refusal
    // from AWS Config is the one the user sees.
    w.aws.on(kListIndexes, [](const Recorded&) { return rest_json(indexes({})); });
    w.aws.on(kDescribeAggregators, config_denied);
    w.aws.on(kSelectResourceConfig, config_denied);
    auto got = fetch(w.provider(), {"dev"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "permission denied: AWS profile dev: Config is not allowed here");
  }
  {
    SCOPED_TRACE("no index and nothing in AWS Config: what to turn on");
    ProfilesWorld w("fallback_nothing");
    w.profile("team:dev");
    // The answer lacks the Indexes field altogether, which is read like an empty list.
    w.aws.on(kListIndexes, [](const Recorded&) { return rest_json(json::object()); });
    config_finds_nothing(w.aws);
    auto got = fetch(w.provider(), {"team:dev"});
    ASSERT_FALSE(got);
    // Both services answered without an error, yet the result is an error and not an empty list,
    // since an empty list would not tell the user that a service has to be turned on.
    EXPECT_EQ(got.error().kind(), "other");
    EXPECT_EQ(got.error().display(),
              "AWS profile team:dev: no resources found. Listing resources needs AWS Resource Explorer (turn it on "
              "with Quick setup and an aggregator index) or AWS Config");
  }
  // What the service answers where the region's index has no default view.
  const auto no_default_view = [](const Recorded&) { return rest_error(401, "UnauthorizedException", ""); };
  {
    SCOPED_TRACE("the aggregator region has no default view: AWS Config, no error of its own");
    ProfilesWorld w("fallback_no_default_view");
    w.profile("dev");
    w.aws.on(kListIndexes, [](const Recorded&) { return rest_json(indexes({{"us-east-1", "AGGREGATOR"}})); });
    // This 401 means the region has nothing to list from, not that the sign-in failed. Treating it
    // as an auth error would end the sweep before AWS Config is asked.
    w.aws.on(kListResources, no_default_view);
    w.aws.on(kDescribeAggregators, [](const Recorded&) { return no_aggregators(); });
    w.aws.on(kSelectResourceConfig, [&](const Recorded& r) {
      return r.signing_region == "eu-west-1" ? config_page(r, three) : no_rows();
    });
    auto got = fetch(w.provider(), {"dev"});
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->size(), 3u);
  }
  {
    SCOPED_TRACE("no default view anywhere and AWS Config denied: the error of AWS Config");
    ProfilesWorld w("fallback_no_default_view_config_denied");
    w.profile("dev");
    w.aws.on(kListIndexes, [](const Recorded&) { return rest_json(indexes({{"eu-west-1", "LOCAL"}, {"us-east-1", "LOCAL"}})); });
    w.aws.on(kListResources, no_default_view);
    w.aws.on(kDescribeAggregators, config_denied);
    w.aws.on(kSelectResourceConfig, config_denied);
    auto got = fetch(w.provider(), {"dev"});
    ASSERT_FALSE(got);
    // The missing views leave no error behind, so the later refusal is reported. Had Resource
    // Explorer itself been denied, its own error would have come first, as in the block where both
    // are denied.
    EXPECT_EQ(got.error().display(), "permission denied: AWS profile dev: Config is not allowed here");
  }
  {
    SCOPED_TRACE("ListResources denied (403) and nothing in AWS Config: Forbidden of Resource Explorer");
    ProfilesWorld w("fallback_list_denied");
    w.profile("dev");
    w.aws.on(kListIndexes, [](const Recorded&) { return rest_json(indexes({{"us-east-1", "AGGREGATOR"}})); });
    w.aws.on(kListResources, denied);
    config_finds_nothing(w.aws);
    auto got = fetch(w.provider(), {"dev"});
    ASSERT_FALSE(got);
    // An empty AWS Config does not erase the earlier refusal: the user learns of the missing
    // permission and does not get the advice to turn a service on.
    EXPECT_EQ(got.error().kind(), "forbidden");
    EXPECT_EQ(got.error().display(), "permission denied: AWS profile dev: User is not authorized");
    EXPECT_TRUE(config_asked(w.aws));
  }
  {
    SCOPED_TRACE("one region without a default view, the other answers: its records, AWS Config not asked");
    ProfilesWorld w("explorer_one_without_view");
    w.profile("dev");
    w.aws.on(kListIndexes, [](const Recorded&) { return rest_json(indexes({{"eu-west-1", "LOCAL"}, {"us-east-1", "LOCAL"}})); });
    w.aws.on(kListResources, [&](const Recorded& r) {
      return r.signing_region == "eu-west-1" ? no_default_view(r) : explorer_page(r, explorer_items(r.signing_region, 2));
    });
    auto got = fetch(w.provider(), {"dev"});
    ASSERT_TRUE(got) << got.error().display();
    // One answering region is enough for success. The two records are those of us-east-1, and the
    // region without a view leaves no trace in the result.
    EXPECT_EQ(got->size(), 2u);
    EXPECT_FALSE(config_asked(w.aws));
  }
}

TEST(AwsInventorySweep, OneRegionDeniedTheOtherCounts) {
  ProfilesWorld w("explorer_one_denied");
  w.profile("dev");
  w.aws.on(kListIndexes, [](const Recorded&) { return rest_json(indexes({{"eu-west-1", "LOCAL"}, {"us-east-1", "LOCAL"}})); });
  w.aws.on(kListResources, [](const Recorded& r) {
    // A 403 in one region is dropped once another region answers, so the caller gets the 5 records
    // of us-east-1 and no sign of the refusal.
    if (r.signing_region == "eu-west-1") return rest_error(403, "AccessDeniedException", "not here");
    return explorer_page(r, explorer_items(r.signing_region, 5));
  });
  auto got = fetch(w.provider(), {"dev"});
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->size(), 5u);
  for (const auto& r : *got) EXPECT_EQ(r.region, "us-east-1");
  EXPECT_FALSE(config_asked(w.aws));
}

TEST(AwsInventorySweep, SameArnFromTwoRegionsKeepsTheLaterFinisher) {
  // Seven regions, six at a time: the seventh starts only once one has finished. The second
  // region answers at once; the first is held until the seventh has started, so it finishes later.
  const std::vector<std::string> regions = {"ap-northeast-1", "ap-south-1", "ca-central-1", "eu-central-1",
                                            "eu-west-1",      "sa-east-1",  "us-east-1"};
  ProfilesWorld w("explorer_same_arn");
  w.profile("dev");
  w.aws.on(kListIndexes, [&](const Recorded&) {
    std::vector<std::pair<std::string, std::string>> list;
    // The indexes are handed over in reverse, with us-east-1 first. The sweep has to put them in
    // byte order for us-east-1 to become the seventh region, on which the rest of the schedule
    // relies.
    for (auto it = regions.rbegin(); it != regions.rend(); ++it) list.emplace_back(*it, "LOCAL");
    return rest_json(indexes(list));
  });
  auto gate = std::make_shared<Gate>();
  auto shared = [](const std::string& seen_in) {
    // The item is always built for us-east-1, so both regions return the same ARN. Only the "seen"
    // tag differs and shows which copy survived.
    auto item = explorer_item("us-east-1", "i-shared");
    item["Properties"] = json::array({{{"Name", "tags"}, {"Data", {{"seen", seen_in}}}}});
    return rest_json({{"Resources", json::array({item})}});
  };
  bool held_too_long = false;
  // The seventh region's request comes only after a region has finished, whenever the others'
  // requests happen to arrive.
  std::atomic<bool> one_finished{false}, seventh_after_it{false};
  w.aws.on(kListResources, [&, gate](const Recorded& r) {
    // The flag is read before the gate opens, because afterwards the held regions may finish too
    // and the reading would prove nothing.
    if (r.signing_region == "us-east-1") {
      seventh_after_it = one_finished.load();
      gate->open();
      return rest_json({{"Resources", json::array()}});
    }
    if (r.signing_region == "ap-south-1") {
      one_finished = true;
      return shared("ap-south-1");
    }
    // The five other regions of the first six wait here, so ap-south-1 is the only one that can
    // free a slot for the seventh.
    if (!gate->wait()) held_too_long = true;
    if (r.signing_region == "ap-northeast-1") return shared("ap-northeast-1");
    return rest_json({{"Resources", json::array()}});
  });
  auto got = fetch(w.provider(), {"dev"});
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_FALSE(held_too_long) << "the seventh region never started";
  EXPECT_TRUE(seventh_after_it) << "the seventh region started before any had finished";
  ASSERT_EQ(got->size(), 1u);
  // By region order ap-south-1 would win, as it sorts after ap-northeast-1. The expected tag
  // therefore shows that finishing time decides which copy stays.
  EXPECT_EQ((*got)[0].tags.at("seen"), "ap-northeast-1");
}

TEST(AwsInventorySweep, RegionsPagedBeyondAThousand) {
  // Asked for 1000 a page, the service would end the listing after the first 1000 without a word.
  ProfilesWorld w("explorer_paging");
  w.profile("dev");
  w.aws.on(kListIndexes, [](const Recorded&) { return rest_json(indexes({{"eu-west-1", "LOCAL"}, {"us-east-1", "LOCAL"}})); });
  const auto many = explorer_items("eu-west-1", 2345);
  // Exactly 1000 items fill two pages of 500 with nothing left over, and the count of 2 requests
  // below shows that no third, empty page is fetched.
  const auto few = explorer_items("us-east-1", 1000);
  w.aws.on(kListResources, [&](const Recorded& r) { return explorer_page(r, r.signing_region == "eu-west-1" ? many : few); });
  auto got = fetch(w.provider(), {"dev"});
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(ids_of(*got).size(), 2345u + 1000u);

  // Pages within a region follow one another, since each needs the token from the page before. The
  // order of the tokens is therefore fixed, even with the other region being read at the same
  // time.
  std::vector<std::string> tokens;
  for (const auto& r : w.aws.requests()) {
    if (r.route != kListResources || r.signing_region != "eu-west-1") continue;
    auto body = body_of(r);
    EXPECT_LT(body["MaxResults"].get<int>(), 1000);
    tokens.push_back(body.value("NextToken", ""));
  }
  // The tokens are offsets: 2345 items at 500 a page start at 0, 500, 1000, 1500 and 2000, and the
  // last page holds 345.
  EXPECT_EQ(tokens, (std::vector<std::string>{"", "500", "1000", "1500", "2000"}));
  EXPECT_EQ(w.aws.count(kListResources), 5u + 2u);
}

TEST(AwsInventoryFetch, SessionsFirstAndOneFailingProfileFailsTheCall) {
  {
    ProfilesWorld w("fetch_sessions");
    w.profile("dev");
    auto p = w.provider();
    // No profiles is a valid request and gives an empty success, unlike a sweep that finds
    // nothing.
    auto none = fetch(p, {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    auto unknown = fetch(p, {"nope", "dev"});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().display(), "not found: AWS profile nope");
    auto later_unknown = fetch(p, {"dev", "nope"});
    ASSERT_FALSE(later_unknown);
    EXPECT_EQ(later_unknown.error().display(), "not found: AWS profile nope");
    // Even with "dev" named first, nothing was sent: every name is resolved before the first sweep
    // starts, so a mistyped profile costs no requests.
    EXPECT_TRUE(w.aws.requests().empty());
  }
  {
    ProfilesWorld w("fetch_two");
    w.profile("dev");
    w.profile("prod", "eu-west-1");
    w.profile("broken", std::nullopt, /*known_key=*/false);
    w.aws.on(kListIndexes, [](const Recorded& r) { return rest_json(indexes({{r.signing_region, "AGGREGATOR"}})); });
    w.aws.on(kListResources, [](const Recorded& r) { return explorer_page(r, explorer_items(r.signing_region, 2)); });
    auto p = w.provider();
    // The same account reached by two profiles: its resources come once for each.
    auto both = fetch(p, {"dev", "prod", "dev"});
    ASSERT_TRUE(both) << both.error().display();
    // A multiset keeps repeats, which a set would fold together. "dev" is named twice with 2 items
    // each time, giving 4 entries, and "prod" adds 2: merging by ARN stays within one sweep and
    // does not reach across profiles.
    std::multiset<std::string> accounts;
    for (const auto& r : *both) accounts.insert(r.account_id + " " + r.region.value_or("-"));
    EXPECT_EQ(accounts, (std::multiset<std::string>{"dev us-east-1", "dev us-east-1", "dev us-east-1",
                                                    "dev us-east-1", "prod eu-west-1", "prod eu-west-1"}));

    // The sweeps of "dev" and "prod" would succeed, but their records are not returned as a
    // partial result; the error names the profile that failed.
    auto failing = fetch(p, {"dev", "broken", "prod"});
    ASSERT_FALSE(failing);
    EXPECT_EQ(failing.error().kind(), "auth");
    EXPECT_TRUE(failing.error().display().starts_with("not signed in: AWS profile broken: ")) << failing.error().display();
    EXPECT_FALSE(config_asked(w.aws));
  }
}

TEST(AwsInventoryFetch, AtMostFourProfilesAndSixRegionsEachAtOnce) {
  ProfilesWorld w("fetch_bounds");
  const std::vector<std::string> profiles = {"p1", "p2", "p3", "p4", "p5", "p6"};
  for (const auto& p : profiles) w.profile(p, "eu-central-1");
  w.aws.on(kListIndexes, [](const Recorded&) {
    std::vector<std::pair<std::string, std::string>> all;
    for (auto region : kFixedRegions) all.emplace_back(std::string(region), "LOCAL");
    return rest_json(indexes(all));
  });
  w.aws.on(kListResources, [](const Recorded& r) { return explorer_page(r, explorer_items(r.signing_region, 1)); });
  // The delay keeps requests in flight long enough to overlap. Without it they could finish one
  // after another, and the peaks would say nothing about the limits.
  w.aws.set_latency(20ms);
  auto got = fetch(w.provider(), profiles);
  ASSERT_TRUE(got) << got.error().display();
  // The profiles share the same ARNs, so the full product also shows that no record is lost
  // between profiles.
  EXPECT_EQ(got->size(), profiles.size() * kFixedRegions.size());

  // Each profile signs with its own key, so the number of different keys in flight at one moment
  // is the number of profiles being swept.
  EXPECT_LE(w.aws.peak_keys_in_flight(), 4u);
  std::size_t busiest = 0;
  for (const auto& p : profiles) {
    auto peak = w.aws.peak_in_flight(ProfilesWorld::key_of(p));
    EXPECT_LE(peak, 6u) << p;
    busiest = std::max(busiest, peak);
  }
  // And the fan-out is real at both levels.
  EXPECT_GT(w.aws.peak_keys_in_flight(), 1u);
  // The upper limits alone would also hold for a sweep that did one thing at a time; this asks
  // that at least one profile had two regions open together.
  EXPECT_GT(busiest, 1u);
}

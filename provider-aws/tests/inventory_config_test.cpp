/*
 * Runs the AWS Config inventory against a fake AWS and checks both the records it yields and the
 * requests it sends. A single row is first turned into a record by itself. The sweep tests then
 * write a profile, register answers per route, run the sweep and inspect the outcome and the
 * recorded requests. The sweep asks for configuration aggregators first: a named first one gets a
 * single paged query, otherwise the regions are queried one by one, several at a time. Answers
 * have to be registered before the sweep runs.
 */
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvion/aws/inventory/config_inventory.hpp"
#include "halvion/aws/regions.hpp"
#include "support/arrival_gate.hpp"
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

// Loads the profile's session from the test world and sweeps with it. The profile must have been
// written first: a session that fails to load aborts the whole test program, since no outcome
// could be returned.
SweepOutcome config_inventory(ProfilesWorld& w, const std::string& profile) {
  auto session = run(load_session(w.provider(), profile));
  if (!session) std::abort();
  return run(query_config_inventory(*session));
}

// The records of a Found outcome, built.
std::vector<core::Resource> found(SweepOutcome o) {
  // A different outcome is reported with EXPECT, since ASSERT cannot be used in a function that
  // returns a value. The empty vector returned then makes the callers' size checks fail as well,
  // without a null pointer being read.
  auto* f = std::get_if<SweepOutcome::Found>(&o.value);
  EXPECT_TRUE(f) << "not Found";
  return f ? f->resources.take_records() : std::vector<core::Resource>{};
}

// Duplicates collapse in the set, so comparing its size with the number of records shows whether
// the ids are unique.
std::set<std::string> ids_of(const std::vector<core::Resource>& resources) {
  std::set<std::string> out;
  for (const auto& r : resources) out.insert(r.id);
  return out;
}

// Numbering starts at 0 on each call, so two calls overlap on purpose: 150 rows and 3 rows share
// bucket-0 to bucket-2.
std::vector<std::string> bucket_rows(const std::string& region, int n) {
  std::vector<std::string> rows;
  for (int i = 0; i < n; ++i) rows.push_back(config_row(region, "bucket-" + std::to_string(i)));
  return rows;
}

// The exact body of a regional query's first page. It has no NextToken, so a later page would not
// equal it.
const json kRegionalBody = {{"Expression", std::string(kConfigExpression)}, {"Limit", 100}};

}  // namespace

// Maps a full row. The record's account is the profile name passed in, not the row's accountId,
// which survives only in the raw text.
TEST(ResourceFromConfigRow, Members) {
  auto r = resource_from_config_row(
      "dev", R"({"resourceId":"i-1","resourceName":"web","resourceType":"AWS::EC2::Instance","awsRegion":"eu-west-1",)"
             R"("accountId":"123456789012","arn":"arn:aws:ec2:eu-west-1:123456789012:instance/i-1",)"
             R"("availabilityZone":"eu-west-1a","resourceCreationTime":"2024-01-02T03:04:05.000Z",)"
             R"("tags":[{"key":"env","value":"prod"}],"source":"theirs"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->provider, core::ProviderKind::Aws);
  EXPECT_EQ(r->id, "arn:aws:ec2:eu-west-1:123456789012:instance/i-1");
  EXPECT_EQ(r->name, "web");
  EXPECT_EQ(r->native_type, "AWS::EC2::Instance");
  EXPECT_EQ(r->category, "compute");
  EXPECT_EQ(r->account_id, "dev");
  EXPECT_EQ(r->group, std::nullopt);
  EXPECT_EQ(r->region, "eu-west-1");
  EXPECT_EQ(r->tags, (core::Tags{{"env", "prod"}}));
  // The row's own members in byte order, "source" replaced.
  EXPECT_EQ(r->raw.text(),
            R"({"accountId":"123456789012","arn":"arn:aws:ec2:eu-west-1:123456789012:instance/i-1",)"
            R"("availabilityZone":"eu-west-1a","awsRegion":"eu-west-1","resourceCreationTime":"2024-01-02T03:04:05.000Z",)"
            R"("resourceId":"i-1","resourceName":"web","resourceType":"AWS::EC2::Instance","source":"config",)"
            R"("tags":[{"key":"env","value":"prod"}]})");
}

// Covers the fallbacks one at a time. Without an ARN the id is built from account, region, type
// and resource id, with "global" for a missing region. An empty or absent resourceName gives way
// to the Name tag, and without that tag to the resource id.
TEST(ResourceFromConfigRow, IdsNamesRegionsAndRowsThatGiveNothing) {
  struct Case {
    const char* row;
    const char* id;  // nullptr: no record
    const char* name;
    std::optional<std::string> region;
  };
  // Some rows turn on small differences. An accountId of 7 is not a string and leaves an empty
  // part, giving "aws::Global:". Only the lower-case "global" means no region, so "Global" is
  // kept. A Name tag that is present but empty still wins over the resource id. Tags are read from
  // an object as well as from a list of pairs. A resourceType or resourceId that is missing, empty
  // or not a string gives no record.
  const Case cases[] = {
      {R"({"arn":"","accountId":"123456789012","resourceType":"AWS::S3::Bucket","resourceId":"logs"})",
       "aws:123456789012:global:AWS::S3::Bucket:logs", "logs", std::nullopt},
      {R"({"accountId":"1","awsRegion":"global","resourceType":"AWS::IAM::Role","resourceId":"r","resourceName":"admin"})",
       "aws:1:global:AWS::IAM::Role:r", "admin", std::nullopt},
      {R"({"accountId":7,"awsRegion":"Global","resourceType":"AWS::SNS::Topic","resourceId":"t"})",
       "aws::Global:AWS::SNS::Topic:t", "t", "Global"},
      {R"({"arn":"arn:x","awsRegion":"","resourceType":"T","resourceId":"i","resourceName":"",)"
       R"("tags":[{"key":"Name","value":""}]})",
       "arn:x", "", std::nullopt},
      {R"({"arn":"arn:y","resourceType":"T","resourceId":"i","resourceName":"","tags":[{"key":"team","value":"x"}]})",
       "arn:y", "i", std::nullopt},
      {R"({"arn":"arn:z","resourceType":"T","resourceId":"i","tags":{"Name":"from object"}})", "arn:z", "from object",
       std::nullopt},
      {R"({"arn":"arn:x","resourceId":"i"})", nullptr, nullptr, std::nullopt},
      {R"({"arn":"arn:x","resourceType":"T","resourceId":""})", nullptr, nullptr, std::nullopt},
      {R"({"resourceType":"T","resourceId":5})", nullptr, nullptr, std::nullopt},
      {R"([{"resourceType":"T","resourceId":"i"}])", nullptr, nullptr, std::nullopt},
      {R"(not json)", nullptr, nullptr, std::nullopt},
      {R"("text")", nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    auto r = resource_from_config_row("dev", c.row);
    // Leaves before the comparisons below, because these rows have a null id and name that must
    // not be compared as strings.
    if (!c.id) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, c.id);
    EXPECT_EQ(r->name, c.name);
    EXPECT_EQ(r->region, c.region);
    // Set even though none of these rows carries a source of its own.
    EXPECT_EQ(r->raw.parse()["source"], "config");
  }
}

// The home region decides how many regions are swept: us-east-1 is one of the usual 17, while
// me-south-1 is not and makes 18.
TEST(AwsConfigInventory, RegionByRegionWithoutAnAggregator) {
  struct Case {
    std::optional<std::string> profile_region;
    std::string home;
    std::size_t regions;
  };
  for (const auto& c : {Case{"us-east-1", "us-east-1", 17}, Case{"me-south-1", "me-south-1", 18}}) {
    SCOPED_TRACE(c.home);
    ProfilesWorld w("config_regional");
    w.profile("dev", c.profile_region);
    w.aws.on(kDescribeAggregators, [](const Recorded&) { return no_aggregators(); });
    // Shows that six queries overlap without relying on timing: each handler waits at the gate for
    // six arrivals, and a sweep with fewer in flight would run into the ten seconds. The handler
    // holds its own shared pointer, so the gate lives as long as the handler does.
    auto gate = std::make_shared<ArrivalGate>(6, 10s);
    w.aws.on(kSelectResourceConfig, [gate](const Recorded&) {
      gate->pass();
      return no_rows();
    });
    auto outcome = config_inventory(w, "dev");
    // Every region answered, none with a row.
    EXPECT_TRUE(std::holds_alternative<SweepOutcome::Nothing>(outcome.value));
    EXPECT_FALSE(gate->timed_out()) << "six queries were never in flight together";

    auto requests = w.aws.requests();
    // One listing plus one query per region, so 18 and 19 requests. It is an ASSERT because the
    // code below indexes the first seven.
    ASSERT_EQ(requests.size(), 1 + c.regions);
    EXPECT_EQ(requests[0].route, kDescribeAggregators);
    EXPECT_EQ(requests[0].signing_region, c.home);
    EXPECT_EQ(body_of(requests[0]), json::object());
    // A multiset keeps repeats, so equality with the region list shows that no region was asked
    // twice or left out.
    std::multiset<std::string> queried;
    for (std::size_t i = 1; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].route, kSelectResourceConfig);
      EXPECT_EQ(requests[i].signing_service, "config");
      EXPECT_TRUE(requests[i].signed_ok);
      EXPECT_EQ(body_of(requests[i]), kRegionalBody);
      queried.insert(requests[i].signing_region);
    }
    auto order = regions_with_home(c.home);
    EXPECT_EQ(queried, std::multiset<std::string>(order.begin(), order.end()));
    // Started in order: the six held first are the first six regions, the home region among them.
    std::set<std::string> first_six;
    // Compared as a set, because the six run concurrently and may arrive in any order among
    // themselves.
    for (std::size_t i = 1; i <= 6; ++i) first_six.insert(requests[i].signing_region);
    EXPECT_EQ(first_six, std::set<std::string>(order.begin(), order.begin() + 6));
  }
}

// Regional answers are combined leniently: rows from any region make the outcome Found, and
// answers without rows make it Nothing even if a region failed. Only a failure in every region
// makes it Failed.
TEST(AwsConfigInventory, RegionalAnswersMerged) {
  {
    SCOPED_TRACE("the aggregator listing denied; the same ARN in two regions; one region failing");
    ProfilesWorld w("config_merge");
    w.profile("dev", "eu-west-1");
    // Being refused the listing does not end the sweep; it goes on region by region as if there
    // were no aggregator.
    w.aws.on(kDescribeAggregators, [](const Recorded&) { return FakeAws::error(400, "AccessDeniedException", "no"); });
    w.aws.on(kSelectResourceConfig, [](const Recorded& r) {
      if (r.signing_region == "eu-west-1") return config_page(r, bucket_rows("us-east-1", 150));  // two pages
      if (r.signing_region == "us-east-1") return config_page(r, bucket_rows("us-east-1", 3));
      if (r.signing_region == "ap-south-1") return FakeAws::error(400, "AccessDeniedException", "not here");
      return no_rows();
    });
    auto outcome = config_inventory(w, "dev");
    const auto& resources = found(outcome);
    // The two regions give 153 rows, but the three from us-east-1 repeat bucket-0 to bucket-2 and
    // merge by ARN, leaving 150. The region that fails takes nothing away.
    EXPECT_EQ(resources.size(), 150u);
    EXPECT_EQ(ids_of(resources).size(), 150u);
    EXPECT_EQ(w.aws.count(kSelectResourceConfig), 18u);  // 17 regions, one of them twice
    for (const auto& r : w.aws.requests()) {
      // Looks only at the second page of eu-west-1. With a limit of 100, its 150 rows come as 100
      // and 50, and the second request must send back the token of the first answer.
      if (r.route == kSelectResourceConfig && r.signing_region == "eu-west-1" && body_of(r).contains("NextToken")) {
        EXPECT_EQ(body_of(r)["NextToken"], "100");
      }
    }
  }
  {
    SCOPED_TRACE("one region failing, the others answering without rows: Nothing");
    ProfilesWorld w("config_one_fails");
    w.profile("dev");
    w.aws.on(kDescribeAggregators, [](const Recorded&) { return no_aggregators(); });
    w.aws.on(kSelectResourceConfig, [](const Recorded& r) {
      return r.signing_region == "us-west-2" ? FakeAws::error(400, "AccessDeniedException", "no") : no_rows();
    });
    EXPECT_TRUE(std::holds_alternative<SweepOutcome::Nothing>(config_inventory(w, "dev").value));
  }
  {
    SCOPED_TRACE("every region failing: the first failure");
    ProfilesWorld w("config_all_fail");
    w.profile("dev");
    w.aws.on(kDescribeAggregators, [](const Recorded&) { return no_aggregators(); });
    w.aws.on(kSelectResourceConfig, [](const Recorded&) { return FakeAws::error(400, "AccessDeniedException", "Denied."); });
    auto outcome = config_inventory(w, "dev");
    auto* failed = std::get_if<SweepOutcome::Failed>(&outcome.value);
    // Stops here if the outcome is something else, since the next line reads through the pointer.
    ASSERT_TRUE(failed);
    // The text names the kind of error and the profile, and the final period of the service's
    // message is dropped.
    EXPECT_EQ(failed->error.display(), "permission denied: AWS profile dev: Denied");
  }
  {
    SCOPED_TRACE("an empty NextToken ends the paging");
    ProfilesWorld w("config_empty_token");
    w.profile("dev");
    w.aws.on(kDescribeAggregators, [](const Recorded&) { return no_aggregators(); });
    w.aws.on(kSelectResourceConfig, [](const Recorded& r) {
      if (r.signing_region != "us-east-1") return no_rows();
      return Reply{200, json{{"Results", bucket_rows("us-east-1", 2)}, {"NextToken", ""}}.dump()};
    });
    EXPECT_EQ(found(config_inventory(w, "dev")).size(), 2u);
    // One query per region. Taking the empty token for a further page would add at least an
    // eighteenth.
    EXPECT_EQ(w.aws.count(kSelectResourceConfig), 17u);
  }
}

// With a named first aggregator the sweep depends on that one query alone: no outcome of it leads
// back to the regions.
TEST(AwsConfigInventory, ThroughTheFirstAggregator) {
  // Answers with two aggregators. A null name gives the first entry only an ARN, while the second
  // always has a name, so a sweep that skipped ahead to it would be noticed.
  const auto two = [](const char* first) {
    json a = json::array();
    a.push_back(first ? json{{"ConfigurationAggregatorName", first}} : json{{"ConfigurationAggregatorArn", "arn:a"}});
    a.push_back({{"ConfigurationAggregatorName", "second"}});
    return Reply{200, json{{"ConfigurationAggregators", a}}.dump()};
  };
  {
    SCOPED_TRACE("two aggregators: one paged query through the first, in the home region");
    ProfilesWorld w("config_aggregator");
    w.profile("dev", "eu-west-1");
    w.aws.on(kDescribeAggregators, [&](const Recorded&) { return two("org"); });
    auto rows = bucket_rows("us-east-1", 250);
    // Together with the next row this makes 252 rows for 250 records: the array is skipped, and
    // the repeated ARN replaces bucket-1. The original is on the first page and the repeat on the
    // third, so the merge has to work across pages.
    rows.push_back(R"(["not an object"])");
    rows.push_back(R"({"arn":"arn:aws:s3:::bucket-1","resourceType":"AWS::S3::Bucket","resourceId":"again"})");
    w.aws.on(kSelectAggregate, [&](const Recorded& r) { return config_page(r, rows); });
    auto outcome = config_inventory(w, "dev");
    const auto& resources = found(outcome);
    EXPECT_EQ(resources.size(), 250u);
    for (const auto& r : resources) {
      if (r.id == "arn:aws:s3:::bucket-1") {
        EXPECT_EQ(r.name, "again");  // the later row of an id wins
      }
    }
    EXPECT_EQ(w.aws.count(kSelectResourceConfig), 0u);
    std::vector<std::string> tokens;
    for (const auto& r : w.aws.requests()) {
      // Holds for the listing too, so the home region signs every request of this sweep.
      EXPECT_EQ(r.signing_region, "eu-west-1");
      if (r.route != kSelectAggregate) continue;
      auto body = body_of(r);
      // The first page has no token and is recorded as an empty string. Erasing the member
      // afterwards lets one expected body serve for all pages.
      tokens.push_back(body.value("NextToken", ""));
      body.erase("NextToken");
      EXPECT_EQ(body, json({{"ConfigurationAggregatorName", "org"},
                            {"Expression", std::string(kConfigExpression)},
                            {"Limit", 100}}));  // no MaxResults
    }
    // The order matters as well: each token comes from the answer before it, so the pages are
    // fetched one after another.
    EXPECT_EQ(tokens, (std::vector<std::string>{"", "100", "200"}));
  }
  {
    SCOPED_TRACE("the first aggregator has no name: region by region");
    ProfilesWorld w("config_nameless");
    w.profile("dev");
    w.aws.on(kDescribeAggregators, [&](const Recorded&) { return two(nullptr); });
    w.aws.on(kSelectResourceConfig, [](const Recorded& r) { return config_page(r, bucket_rows(r.signing_region, 1)); });
    // An S3 ARN contains no region, so the 17 rows, one from each region, share a single id.
    EXPECT_EQ(found(config_inventory(w, "dev")).size(), 1u);  // the same bucket ARN everywhere
    EXPECT_EQ(w.aws.count(kSelectAggregate), 0u);
    EXPECT_EQ(w.aws.count(kSelectResourceConfig), 17u);
  }
  struct Case {
    const char* name;
    Reply answer;
    bool nothing;
  };
  // A missing aggregator and an answer without a Results member count as nothing found, but a
  // refusal is reported as a failure.
  const Case cases[] = {
      {"an aggregator that is gone", FakeAws::error(400, "NoSuchConfigurationAggregatorException", "gone"), true},
      {"no rows at all", no_rows(), true},
      {"no Results member", Reply{200, "{}"}, true},
      {"denied", FakeAws::error(400, "AccessDeniedException", "Not for you."), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProfilesWorld w("config_aggregate_outcome");
    w.profile("dev");
    w.aws.on(kDescribeAggregators, [&](const Recorded&) { return two("org"); });
    auto answer = c.answer;
    w.aws.on(kSelectAggregate, [answer](const Recorded&) { return answer; });
    auto outcome = config_inventory(w, "dev");
    if (c.nothing) {
      EXPECT_TRUE(std::holds_alternative<SweepOutcome::Nothing>(outcome.value));
    } else {
      auto* failed = std::get_if<SweepOutcome::Failed>(&outcome.value);
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->error.display(), "permission denied: AWS profile dev: Not for you");
    }
    // Neither an empty answer nor a failure starts the regional queries.
    EXPECT_EQ(w.aws.count(kSelectResourceConfig), 0u);
  }
  {
    SCOPED_TRACE("a later page failing discards the earlier ones");
    ProfilesWorld w("config_later_page");
    w.profile("dev");
    w.aws.on(kDescribeAggregators, [&](const Recorded&) { return two("org"); });
    auto rows = bucket_rows("us-east-1", 150);
    w.aws.on(kSelectAggregate, [&](const Recorded& r) {
      // Only the first page of 100 rows succeeds. Unlike a failing region, a failing page must not
      // leave a partial Found.
      if (body_of(r).contains("NextToken")) return FakeAws::error(400, "AccessDeniedException", "second page");
      return config_page(r, rows);
    });
    auto outcome = config_inventory(w, "dev");
    ASSERT_TRUE(std::holds_alternative<SweepOutcome::Failed>(outcome.value));
  }
}

// Checks the upper bound, where the gate in the earlier test shows that six are actually reached.
TEST(AwsConfigInventory, AtMostSixRegionsAtOnce) {
  ProfilesWorld w("config_bounds");
  w.profile("dev", "me-south-1");
  w.aws.on(kDescribeAggregators, [](const Recorded&) { return no_aggregators(); });
  w.aws.on(kSelectResourceConfig, [](const Recorded&) { return no_rows(); });
  // The delay makes queries overlap, so that the peak says something. Without it each could finish
  // before the next one starts.
  w.aws.set_latency(20ms);
  config_inventory(w, "dev");
  EXPECT_EQ(w.aws.count(kSelectResourceConfig), 18u);
  EXPECT_LE(w.aws.peak_in_flight(), 6u);
  // Only asks for some overlap, since how many meet within 20 milliseconds depends on scheduling.
  EXPECT_GT(w.aws.peak_in_flight(), 1u);
}

/*
 * Checks how secret stores are discovered: each profile is probed with one-item requests for two
 * services across a list of regions, and the answers are reduced to a sorted list of stores. Most
 * discovery tests register handlers on the fake AWS, call fetch() with profile names, then inspect
 * both the stores and the recorded requests. Regions, store ids and the step from probes to stores
 * are also tested directly, without a server. The home region runs through it all: it is probed
 * first, keeps its stores even when empty, and is the one place where failures can fail the whole
 * discovery.
 */
#include <chrono>
#include <set>
#include <utility>

#include <gtest/gtest.h>

#include "halvion/aws/regions.hpp"
#include "halvion/aws/secrets/stores.hpp"
#include "support/arrival_gate.hpp"
#include "support/profiles_world.hpp"

using namespace halvion;
using namespace halvion::aws;
using awsc::testing::FakeAws;
using awsc::testing::Recorded;
using awsc::testing::Reply;
using awsc::testing::run;
using aws::testing::ArrivalGate;
using aws::testing::body_of;
using aws::testing::ProfilesWorld;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kListSecrets = "secretsmanager.ListSecrets";
constexpr const char* kDescribeParameters = "AmazonSSM.DescribeParameters";

const Reply kNoSecrets{200, R"({"SecretList":[]})"};
// Both one-item replies carry a NextToken on purpose, so a probe that wrongly followed it would
// show up as an extra request.
const Reply kOneSecret{200, R"({"SecretList":[{"Name":"s"}],"NextToken":"more"})"};
const Reply kNoParameters{200, R"({"Parameters":[]})"};
const Reply kOneParameter{200, R"({"Parameters":[{"Name":"p"}],"NextToken":"more"})"};

// Gives both routes a successful empty answer. A test may call on() again for one route afterwards
// and relies on the later handler taking over.
void answer_empty(FakeAws& aws) {
  aws.on(kListSecrets, [](const Recorded&) { return kNoSecrets; });
  aws.on(kDescribeParameters, [](const Recorded&) { return kNoParameters; });
}

std::vector<std::string> names(const std::vector<core::SecretStore>& stores) {
  std::vector<std::string> out;
  for (auto& s : stores) out.push_back(s.name);
  return out;
}

// The ids here are profile names, not store ids.
core::Result<std::vector<core::SecretStore>> fetch(const std::shared_ptr<AwsProvider>& p, std::vector<std::string> ids) {
  return run(p->fetch_stores(std::move(ids)));
}

// The outcome has three meanings: true for at least one item found, false for an answer without
// items, and an error for a failed probe.
StoreProbe probe(std::string region, StoreKind kind, core::Result<bool> outcome) {
  return StoreProbe{std::move(region), kind, std::move(outcome)};
}

}  // namespace

// A home region from the fixed list is moved to the front, not repeated, so the total stays 17;
// one from outside is added in front and makes 18.
TEST(AwsRegions, HomeRegionFirstThenTheFixedList) {
  auto in_list = regions_with_home("eu-west-1");
  ASSERT_EQ(in_list.size(), 17u);
  EXPECT_EQ(in_list[0], "eu-west-1");
  EXPECT_EQ(in_list[1], "us-east-1");
  // Putting the regions in a set exposes duplicates: a home region left in its old place as well
  // would leave fewer than 17 distinct names.
  EXPECT_EQ(std::set<std::string>(in_list.begin(), in_list.end()).size(), 17u);
  auto outside = regions_with_home("me-south-1");
  ASSERT_EQ(outside.size(), 18u);
  EXPECT_EQ(outside[0], "me-south-1");
  for (std::size_t i = 0; i < kFixedRegions.size(); ++i) EXPECT_EQ(outside[i + 1], kFixedRegions[i]);
  // The upper-case name matches no entry, so it is taken as an outside region and added: 1 + 17.
  EXPECT_EQ(regions_with_home("US-EAST-1").size(), 18u);  // byte for byte
}

TEST(AwsStoreDiscovery, OneOneItemRequestPerServiceAndRegion) {
  struct Case {
    std::optional<std::string> profile_region;
    std::string home;
    std::size_t probes;
  };
  // Two services times 17 regions is 34 probes, and a home region outside the list makes it 2 x 18
  // = 36. A profile without a region falls back to us-east-1.
  const Case cases[] = {{"us-east-1", "us-east-1", 34}, {"me-south-1", "me-south-1", 36}, {std::nullopt, "us-east-1", 34}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home);
    ProfilesWorld w("probes");
    w.profile("dev", c.profile_region);
    // The first six requests are held until all six have arrived, so whatever comes next was
    // started after them.
    auto gate = std::make_shared<ArrivalGate>(6, 5s);
    w.aws.on(kListSecrets, [gate](const Recorded&) {
      gate->pass();
      return kNoSecrets;
    });
    w.aws.on(kDescribeParameters, [gate](const Recorded&) {
      gate->pass();
      return kNoParameters;
    });
    auto got = fetch(w.provider(), {"dev"});
    ASSERT_TRUE(got) << got.error().display();

    auto requests = w.aws.requests();
    ASSERT_EQ(requests.size(), c.probes);
    // Keyed by route and region, so the same region may appear once for each service but not twice
    // for one.
    std::set<std::pair<std::string, std::string>> probed;
    for (const auto& r : requests) {
      EXPECT_TRUE(r.signed_ok);
      // Besides being signed, a request must use the key of the profile it is made for.
      EXPECT_EQ(r.access_key, ProfilesWorld::key_of("dev"));
      if (r.route == kListSecrets)
        EXPECT_EQ(body_of(r), json::parse(R"({"MaxResults":1,"IncludePlannedDeletion":true})"));
      else if (r.route == kDescribeParameters)
        EXPECT_EQ(body_of(r), json::parse(R"({"MaxResults":1})"));
      else
        ADD_FAILURE() << r.route;
      // emplace reports false when the pair is already there, which is how a repeated probe is
      // caught.
      EXPECT_TRUE(probed.emplace(r.route, r.signing_region).second) << "probed twice: " << r.signing_region;
    }
    // With the exact request count and the check for repeats above, finding each expected pair
    // here proves that nothing else was probed.
    for (const auto& region : regions_with_home(c.home)) {
      EXPECT_TRUE(probed.contains({kListSecrets, region})) << region;
      EXPECT_TRUE(probed.contains({kDescribeParameters, region})) << region;
    }
    // Started in order: the first six are both services of the first three regions.
    std::set<std::string> first_six;
    for (std::size_t i = 0; i < 6; ++i) first_six.insert(requests[i].signing_region);
    auto order = regions_with_home(c.home);
    EXPECT_EQ(first_six, (std::set<std::string>{order[0], order[1], order[2]}));
    EXPECT_FALSE(gate->timed_out()) << "six probes were never in flight together";

    // Both services answered empty at home: one store each; nothing elsewhere.
    EXPECT_EQ(names(*got), (std::vector<std::string>{"dev \u00B7 Parameters \u00B7 " + c.home,
                                                     "dev \u00B7 Secrets \u00B7 " + c.home}));
  }
}

// Mixes found, empty, denied, failing and malformed answers across regions, so one run shows which
// of them become stores.
TEST(AwsStoreDiscovery, StoresOfOneProfileSortedByName) {
  ProfilesWorld w("one_profile");
  w.profile("dev", "eu-west-1");
  w.aws.on(kListSecrets, [](const Recorded& r) {
    const auto& region = r.signing_region;
    if (region == "us-east-1") return kOneSecret;
    // Secrets Manager is denied here while Parameter Store answers with an item, so ap-south-1
    // must still yield its Parameters store.
    if (region == "ap-south-1") return FakeAws::error(400, "AccessDeniedException", "not allowed here");
    // Its only secret is scheduled for deletion: listed only when asked to include those.
    if (region == "sa-east-1" && body_of(r).value("IncludePlannedDeletion", false)) return kOneSecret;
    return kNoSecrets;
  });
  w.aws.on(kDescribeParameters, [](const Recorded& r) {
    const auto& region = r.signing_region;
    if (region == "eu-west-1" || region == "ap-south-1") return kOneParameter;
    if (region == "us-west-2") return FakeAws::error(500, "InternalServerError", "try again");
    // A reply without the list counts as empty, and since this is not the home region no store
    // results.
    if (region == "eu-north-1") return Reply{200, "{}"};  // no list at all
    return kNoParameters;
  });
  auto got = fetch(w.provider(), {"dev"});
  ASSERT_TRUE(got) << got.error().display();
  // Sorting is by full name, so the service word comes before the region: all Parameters stores
  // precede the Secrets ones.
  EXPECT_EQ(names(*got), (std::vector<std::string>{
                             "dev \u00B7 Parameters \u00B7 ap-south-1",
                             "dev \u00B7 Parameters \u00B7 eu-west-1",
                             "dev \u00B7 Secrets \u00B7 eu-west-1",  // home: kept although empty
                             "dev \u00B7 Secrets \u00B7 sa-east-1",
                             "dev \u00B7 Secrets \u00B7 us-east-1",
                         }));
  const auto& ssm = (*got)[1];
  EXPECT_EQ(ssm.provider, core::ProviderKind::Aws);
  EXPECT_EQ(ssm.id, "aws:ssm:eu-west-1:dev");
  EXPECT_EQ(ssm.name, "dev \xC2\xB7 Parameters \xC2\xB7 eu-west-1");
  EXPECT_EQ(ssm.endpoint, "https://ssm.eu-west-1.amazonaws.com");
  EXPECT_EQ(ssm.account_id, "dev");
  // The probe for this store did return an item, yet the count stays 0: discovery only learns that
  // something exists, not how much.
  EXPECT_EQ(ssm.secret_count, 0);
  EXPECT_EQ(ssm.synced_at, std::nullopt);
  EXPECT_EQ((*got)[4].id, "aws:secretsmanager:us-east-1:dev");
  EXPECT_EQ((*got)[4].endpoint, "https://secretsmanager.us-east-1.amazonaws.com");
  // No probe pages: a NextToken in a one-item answer is not followed. (The server error of
  // us-west-2 is retried by the client's standard retries, the denial is not.)
  EXPECT_EQ(w.aws.count(kListSecrets), 17u);
  // One request for each of the 17 regions, plus four repeats for the failing us-west-2.
  EXPECT_EQ(w.aws.count(kDescribeParameters), 17u + 4u);
  for (const auto& r : w.aws.requests()) EXPECT_FALSE(body_of(r).contains("NextToken"));
}

// Losing one home service is tolerated; losing both makes discovery fail, even if other profiles
// succeed.
TEST(AwsStoreDiscovery, HomeRegionFailures) {
  {
    SCOPED_TRACE("one home probe denied: the other service's store stays, no error");
    ProfilesWorld w("home_one_denied");
    w.profile("dev", "eu-west-1");
    answer_empty(w.aws);
    // Replaces the empty Parameter Store handler just for this block, leaving Secrets Manager's in
    // place.
    w.aws.on(kDescribeParameters, [](const Recorded& r) {
      return r.signing_region == "eu-west-1" ? FakeAws::error(400, "AccessDeniedException", "no ssm") : kNoParameters;
    });
    auto got = fetch(w.provider(), {"dev"});
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(names(*got), (std::vector<std::string>{"dev \u00B7 Secrets \u00B7 eu-west-1"}));
  }
  {
    SCOPED_TRACE("both home probes denied: the whole discovery fails, the working profile too");
    ProfilesWorld w("home_both_denied");
    w.profile("fine", "us-east-1");
    w.profile("dev", "eu-west-1");
    // Refuses by access key and region together, so profile fine gets items everywhere and dev is
    // refused nowhere but at home. The error therefore comes from the home rule, not from a
    // general failure.
    auto denied = [](const Recorded& r, const Reply& otherwise) {
      if (r.access_key == ProfilesWorld::key_of("dev") && r.signing_region == "eu-west-1")
        return FakeAws::error(400, "AccessDeniedException", "User is not authorized.");
      return otherwise;
    };
    w.aws.on(kListSecrets, [&](const Recorded& r) { return denied(r, kOneSecret); });
    w.aws.on(kDescribeParameters, [&](const Recorded& r) { return denied(r, kOneParameter); });
    auto got = fetch(w.provider(), {"fine", "dev"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), "forbidden");
    EXPECT_EQ(got.error().display(), "permission denied: AWS profile dev: User is not authorized");
  }
  {
    SCOPED_TRACE("credentials AWS refuses: every probe fails, the error ends with the hint");
    ProfilesWorld w("home_bad_keys");
    w.profile("dev", "eu-west-1", /*known_key=*/false);
    // The handlers would answer with success, so the refusal has to come from the unknown key and
    // not from them.
    answer_empty(w.aws);
    auto got = fetch(w.provider(), {"dev"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), "auth");
    EXPECT_EQ(got.error().display(),
              "not signed in: AWS profile dev: The request signature we calculated does not match. "
              "Check the access keys of AWS profile dev (aws configure --profile dev)");
  }
}

// Profiles are resolved as a group first, so one wrong name stops the call before the good
// profiles send anything.
TEST(AwsStoreDiscovery, SessionsLoadBeforeAnyRequest) {
  ProfilesWorld w("sessions_first");
  w.profile("dev");
  answer_empty(w.aws);
  auto p = w.provider();
  // Asking for no profiles is a success with no stores, not an error.
  auto none = fetch(p, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The valid profile is listed first on purpose: were sessions loaded one by one along with the
  // probing, dev would already have sent requests.
  auto unknown = fetch(p, {"dev", "nope"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "not found: AWS profile nope");
  EXPECT_TRUE(w.aws.requests().empty());
}

TEST(AwsStoreDiscovery, AtMostFourProfilesAndSixRequestsEachAtOnce) {
  ProfilesWorld w("bounds");
  // Six profiles exceed the limit of four, so some have to wait. The name with a colon checks that
  // such profiles survive discovery too.
  const std::vector<std::string> profiles = {"p1", "p2", "p3", "p4", "p5", "team:dev"};
  for (auto& p : profiles) w.profile(p, "eu-central-1");
  answer_empty(w.aws);
  // The delay keeps requests open long enough to overlap; with instant replies the peaks could
  // stay at 1 and the lower bounds below would fail.
  w.aws.set_latency(25ms);
  auto got = fetch(w.provider(), profiles);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(w.aws.requests().size(), profiles.size() * 34);

  EXPECT_LE(w.aws.peak_keys_in_flight(), 4u);
  // Four profiles with six requests each give the overall ceiling of 24.
  EXPECT_LE(w.aws.peak_in_flight(), 24u);
  // Holds the highest peak of any profile, since timing decides which one gets to overlap most.
  std::size_t busiest = 0;
  for (auto& p : profiles) {
    auto peak = w.aws.peak_in_flight(ProfilesWorld::key_of(p));
    EXPECT_LE(peak, 6u) << p;
    busiest = std::max(busiest, peak);
  }
  // And the fan-out is real: more than one profile, and more than one probe of one, at a time.
  EXPECT_GT(w.aws.peak_keys_in_flight(), 1u);
  EXPECT_GT(busiest, 1u);

  // Each profile's stores are sorted; the profiles come in the order they finished.
  ASSERT_EQ(got->size(), 12u);
  std::set<std::string> seen;
  // Steps by pairs because one profile's two stores must sit next to each other, Parameters before
  // Secrets, whichever profile finished first.
  for (std::size_t i = 0; i < got->size(); i += 2) {
    const auto& a = (*got)[i];
    const auto& b = (*got)[i + 1];
    EXPECT_EQ(a.account_id, b.account_id);
    EXPECT_EQ(a.name, a.account_id + " \u00B7 Parameters \u00B7 eu-central-1");
    EXPECT_EQ(b.name, b.account_id + " \u00B7 Secrets \u00B7 eu-central-1");
    seen.insert(a.account_id);
  }
  // Six distinct accounts in six pairs means that no profile was lost or returned twice.
  EXPECT_EQ(seen.size(), profiles.size());
  EXPECT_TRUE(seen.contains("team:dev"));
}

// Feeds hand-made probes straight to stores_from_probes, so the order in which they finish is
// fixed by the vector instead of by timing.
TEST(StoresFromProbes, HomeRulesAndOrder) {
  auto denied = [](const char* text) { return core::Result<bool>(std::unexpected(core::CoreError::forbidden(text))); };
  {
    SCOPED_TRACE("both home probes failed: the error that finished first");
    std::vector<StoreProbe> probes;
    // A store found elsewhere does not rescue the profile: with both home services failed, the
    // result is the error and this store is discarded.
    probes.push_back(probe("us-east-1", StoreKind::SecretsManager, true));
    probes.push_back(probe("eu-west-1", StoreKind::Ssm, denied("ssm first")));
    probes.push_back(probe("eu-west-1", StoreKind::SecretsManager, denied("secrets second")));
    auto got = stores_from_probes("dev", "eu-west-1", std::move(probes));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "permission denied: ssm first");
  }
  {
    SCOPED_TRACE("failures elsewhere dropped; empty answers kept only at home; byte order of names");
    // Five probes leave two stores: the empty home Parameters and the filled ap-south-1. The empty
    // us-east-1 and the failed us-west-2 go, and the home secrets error is dropped because the
    // other home service answered.
    std::vector<StoreProbe> probes;
    probes.push_back(probe("eu-west-1", StoreKind::Ssm, false));
    probes.push_back(probe("us-east-1", StoreKind::Ssm, false));
    probes.push_back(probe("us-west-2", StoreKind::SecretsManager, denied("x")));
    probes.push_back(probe("eu-west-1", StoreKind::SecretsManager, denied("home secrets")));
    probes.push_back(probe("ap-south-1", StoreKind::SecretsManager, true));
    auto got = stores_from_probes("dev", "eu-west-1", std::move(probes));
    ASSERT_TRUE(got);
    EXPECT_EQ(names(*got), (std::vector<std::string>{"dev \u00B7 Parameters \u00B7 eu-west-1",
                                                     "dev \u00B7 Secrets \u00B7 ap-south-1"}));
  }
  {
    SCOPED_TRACE("a name that begins another sorts first");
    std::vector<StoreProbe> probes;
    // Given in reverse, so the order expected below can come only from sorting. The home region
    // has no probes here, and that alone is not an error.
    probes.push_back(probe("eu-west-10", StoreKind::Ssm, true));
    probes.push_back(probe("eu-west-1", StoreKind::Ssm, true));
    auto got = stores_from_probes("dev", "us-east-1", std::move(probes));
    ASSERT_TRUE(got);
    EXPECT_EQ(names(*got), (std::vector<std::string>{"dev \u00B7 Parameters \u00B7 eu-west-1",
                                                     "dev \u00B7 Parameters \u00B7 eu-west-10"}));
  }
}

// An id is split at its first three colons and the rest is the profile, so "team:dev" keeps its
// own colon.
TEST(ParseStoreId, KindRegionAndProfile) {
  auto ok = parse_store_id("aws:ssm:eu-west-1:team:dev");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (StoreAddress{StoreKind::Ssm, "eu-west-1", "team:dev"}));
  // Building an id and parsing it back must give the same address, which ties store_id and
  // parse_store_id to one format.
  auto sm = parse_store_id(store_id(StoreKind::SecretsManager, "us-east-1", "dev"));
  ASSERT_TRUE(sm);
  EXPECT_EQ(*sm, (StoreAddress{StoreKind::SecretsManager, "us-east-1", "dev"}));

  // The kind must match exactly in lower case, the prefix must be aws, and neither region nor
  // profile may be blank or absent.
  for (const char* bad : {"aws:SSM:eu-west-1:dev", "aws:ssm:eu-west-1", "aws:ssm::dev", "aws:ssm:eu-west-1:",
                          "azure:ssm:eu-west-1:dev", "", "aws", "aws:kv:eu-west-1:dev"}) {
    SCOPED_TRACE(bad);
    auto got = parse_store_id(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), "other");
    // The error repeats the rejected id unchanged, so the message shows what was passed in.
    EXPECT_EQ(got.error().display(), std::string("not an AWS secret store: ") + bad);
  }
}

/*
 * Runs secret listing against a fake AWS endpoint and checks how Secrets Manager and Parameter
 * Store replies turn into core secrets. A typical test creates a ProfilesWorld, adds profile dev,
 * registers a handler for one route, then calls list(); the handler answers through page_of, which
 * chains pages by token. Assertions cover both the returned secrets and the requests the fake
 * recorded. The expiry table needs no server and calls parameter_expiry directly, while the final
 * test expects bad store ids and unknown profiles to be refused with no request recorded.
 */
#include <gtest/gtest.h>

#include "halvion/aws/secrets/listing.hpp"
#include "support/profiles_world.hpp"

using namespace halvion;
using namespace halvion::aws;
using awsc::testing::FakeAws;
using awsc::testing::Recorded;
using awsc::testing::Reply;
using awsc::testing::run;
using aws::testing::body_of;
using aws::testing::ProfilesWorld;
using aws::testing::store_with_id;
using nlohmann::json;

namespace {

// These strings are the keys handlers are registered under, so a typo here would leave the listing
// call without its handler.
constexpr const char* kListSecrets = "secretsmanager.ListSecrets";
constexpr const char* kDescribeParameters = "AmazonSSM.DescribeParameters";

// Answers page N (from 0) of a listing: the page's body, or an error; every page but the last
// hands out the token "t<N+1>".
Reply page_of(const Recorded& r, const std::vector<std::string>& pages, const char* list) {
  // The token is the only state between calls, so the handler itself stays stateless: no token
  // means page 0, and "t2" loses its first letter and becomes page 2.
  auto in = body_of(r);
  std::size_t n = in.contains("NextToken") ? std::stoul(in["NextToken"].get<std::string>().substr(1)) : 0;
  // A listing that asks past the last page gets an error instead of a silent empty page, so
  // following a token that was never handed out fails the test.
  if (n >= pages.size()) return FakeAws::error(400, "InvalidNextTokenException", "bad token");
  // The literal page text "deny" is a marker, not JSON, and must be caught before the parse below.
  if (pages[n] == "deny") return FakeAws::error(400, "AccessDeniedException", "User is not authorized to list.");
  json out = {{list, json::parse(pages[n])}};
  // With three pages, page 0 hands out "t1", page 1 hands out "t2", and page 2 has no token, which
  // ends the listing.
  if (n + 1 < pages.size()) out["NextToken"] = "t" + std::to_string(n + 1);
  return Reply{200, out.dump()};
}

// Goes through the provider's public call, so parsing the id, loading the profile and paging are
// exercised together.
core::Result<std::vector<core::Secret>> list(const std::shared_ptr<AwsProvider>& p, const std::string& id) {
  return run(p->fetch_secrets(store_with_id(id)));
}

std::vector<std::string> names(const std::vector<core::Secret>& secrets) {
  std::vector<std::string> out;
  for (auto& s : secrets) out.push_back(s.name);
  return out;
}

// Sets just the policy text and leaves the other two members empty; nullopt stands for a policy
// that arrived without text.
awsc::ssm::ParameterInlinePolicy policy(std::optional<std::string> text) { return {std::move(text), {}, {}}; }

}  // namespace

// One page holds the awkward entries side by side, so their effect on each other's position is
// checked as well as their fields.
TEST(AwsSecretListing, SecretsManagerEntries) {
  ProfilesWorld w("list_sm");
  w.profile("dev");
  w.aws.on(kListSecrets, [](const Recorded& r) {
    // The entry with an ARN but no Name must vanish without failing the page, which leaves four
    // names from five entries. The planned deletion entry stays, but disabled.
    return page_of(r, {R"([
      {"Name":"app/db","CreatedDate":1700000000.75,"LastChangedDate":1700000500.999,
       "Tags":[{"Key":"team","Value":"core"},{"Key":"note"},{"Value":"orphan"},{"Key":"team","Value":"later"}]},
      {"ARN":"arn:aws:secretsmanager:eu-west-1:1:secret:nameless"},
      {"Name":"old","CreatedDate":1600000000,"DeletedDate":1700000000},
      {"Name":"rds!cluster","OwningService":"rds","CreatedDate":"2024-05-01T12:00:00Z"},
      {"Name":"bare"}
    ])"}, "SecretList");
  });
  auto got = list(w.provider(), "aws:secretsmanager:eu-west-1:dev");
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_EQ(names(*got), (std::vector<std::string>{"app/db", "old", "rds!cluster", "bare"}));

  const auto& db = (*got)[0];
  EXPECT_EQ(db.store_id, "aws:secretsmanager:eu-west-1:dev");
  EXPECT_TRUE(db.enabled);
  EXPECT_EQ(db.content_type, std::nullopt);
  // Numeric dates are cut, not rounded: 1700000500.999 below becomes 1700000500, not 1700000501.
  EXPECT_EQ(db.created, 1700000000);  // fraction dropped
  EXPECT_EQ(db.updated, 1700000500);
  EXPECT_EQ(db.expires, std::nullopt);
  EXPECT_EQ(db.not_before, std::nullopt);
  EXPECT_FALSE(db.managed);
  // A tag without a Value is kept with empty text, a tag without a Key is dropped, and for a
  // repeated Key the last value wins, so "core" gives way to "later".
  EXPECT_EQ(db.tags, (core::Tags{{"note", ""}, {"team", "later"}}));

  EXPECT_FALSE((*got)[1].enabled);                   // scheduled for deletion
  EXPECT_EQ((*got)[1].updated, 1600000000);          // no LastChangedDate: the creation time
  EXPECT_TRUE((*got)[2].managed);                    // owned by another service
  // This date came as ISO text, not as a number; 2024-05-01T12:00:00Z is 1714564800, so both forms
  // have to be accepted.
  EXPECT_EQ((*got)[2].created, 1714564800);
  EXPECT_EQ((*got)[3].created, std::nullopt);
  EXPECT_EQ((*got)[3].updated, std::nullopt);
  EXPECT_TRUE((*got)[3].tags.empty());

  auto requests = w.aws.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].signing_region, "eu-west-1");
  // The flag is what makes Secrets Manager return entries such as "old"; without it the disabled
  // state could never be shown.
  EXPECT_EQ(body_of(requests[0]), json::parse(R"({"MaxResults":100,"IncludePlannedDeletion":true})"));
}

// Parameter Store counterpart of the test above: the Type text passes through as the content type,
// and the expiry comes out of a policy nested in the entry.
TEST(AwsSecretListing, ParameterEntries) {
  ProfilesWorld w("list_ssm");
  w.profile("dev");
  w.aws.on(kDescribeParameters, [](const Recorded& r) {
    // PolicyText is JSON held inside a JSON string, hence the doubled quoting. The unreadable
    // first policy must not hide the expiration in the second. The last entry has no Name and is
    // dropped, so five of six remain.
    return page_of(r, {R"([
      {"Name":"/db/password","Type":"SecureString","LastModifiedDate":1700000000.5,"Version":3,
       "Policies":[{"PolicyText":"not json"},
                   {"PolicyText":"{\"Type\":\"Expiration\",\"Version\":\"1.0\",\"Attributes\":{\"Timestamp\":\"2030-01-01T00:00:00.000Z\"}}"}]},
      {"Name":"/plain","Type":"String"},
      {"Name":"/list","Type":"StringList"},
      {"Name":"/future","Type":"SomeNewType"},
      {"Name":"/untyped"},
      {"Type":"String"}
    ])"}, "Parameters");
  });
  auto got = list(w.provider(), "aws:ssm:us-west-2:dev");
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_EQ(names(*got), (std::vector<std::string>{"/db/password", "/plain", "/list", "/future", "/untyped"}));
  const auto& pw = (*got)[0];
  EXPECT_EQ(pw.store_id, "aws:ssm:us-west-2:dev");
  EXPECT_TRUE(pw.enabled);
  EXPECT_EQ(pw.content_type, "SecureString");
  // The modification date does not stand in for a creation date: created stays unset even though
  // updated is known.
  EXPECT_EQ(pw.created, std::nullopt);
  EXPECT_EQ(pw.updated, 1700000000);
  EXPECT_EQ(pw.expires, 1893456000);
  EXPECT_FALSE(pw.managed);
  EXPECT_TRUE(pw.tags.empty());
  EXPECT_EQ((*got)[1].content_type, "String");
  EXPECT_EQ((*got)[2].content_type, "StringList");
  // An unknown Type is passed on as it is, so a kind added by the service later does not break the
  // listing.
  EXPECT_EQ((*got)[3].content_type, "SomeNewType");
  EXPECT_EQ((*got)[4].content_type, std::nullopt);
  EXPECT_EQ((*got)[4].expires, std::nullopt);

  auto requests = w.aws.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].signing_region, "us-west-2");
  EXPECT_EQ(body_of(requests[0]), json::parse(R"({"MaxResults":50})"));
}

TEST(AwsSecretListing, PagesFollowTheTokenAndKeepTheServiceOrder) {
  struct Case {
    const char* id;
    const char* route;
    const char* list;
    // Body expected on the first request; later requests must repeat it and add the token.
    json first_body;
  };
  const Case cases[] = {
      {"aws:secretsmanager:eu-west-1:dev", kListSecrets, "SecretList", {{"MaxResults", 100}, {"IncludePlannedDeletion", true}}},
      {"aws:ssm:eu-west-1:dev", kDescribeParameters, "Parameters", {{"MaxResults", 50}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ProfilesWorld w("list_pages");
    w.profile("dev");
    w.aws.on(c.route, [&](const Recorded& r) {
      // The empty middle page carries a token, so the listing has to stop on a missing token and
      // not on an empty page.
      return page_of(r, {R"([{"Name":"b"},{"Name":"a"}])", "[]", R"([{"Name":"c"}])"}, c.list);
    });
    auto got = list(w.provider(), c.id);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(names(*got), (std::vector<std::string>{"b", "a", "c"}));  // not sorted
    auto requests = w.aws.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      // Requests 0, 1 and 2 should carry no token, "t1" and "t2". Comparing whole bodies also
      // proves that MaxResults and the deletion flag are sent again with each page.
      json expected = c.first_body;
      if (i > 0) expected["NextToken"] = "t" + std::to_string(i);
      EXPECT_EQ(body_of(requests[i]), expected) << i;
    }
  }
}

// Two good pages come before the denial, and their secrets must not be returned as if the list
// were complete.
TEST(AwsSecretListing, AFailedLaterPageFailsTheWholeListing) {
  for (auto [id, route, list_name] : {std::tuple{"aws:secretsmanager:eu-west-1:dev", kListSecrets, "SecretList"},
                                      std::tuple{"aws:ssm:eu-west-1:dev", kDescribeParameters, "Parameters"}}) {
    SCOPED_TRACE(id);
    ProfilesWorld w("list_fails");
    w.profile("dev");
    w.aws.on(route, [list_name](const Recorded& r) {
      return page_of(r, {R"([{"Name":"a"}])", R"([{"Name":"b"}])", "deny"}, list_name);
    });
    auto got = list(w.provider(), id);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), "forbidden");
    // The profile name is put in front of the service's message, and the message's closing full
    // stop is dropped.
    EXPECT_EQ(got.error().display(), "permission denied: AWS profile dev: User is not authorized to list");
    // Three requests for three pages: the denial was not retried.
    EXPECT_EQ(w.aws.requests().size(), 3u);
  }
}

TEST(AwsSecretListing, AStoreWithNoSecrets) {
  ProfilesWorld w("list_empty");
  w.profile("dev");
  // The reply lacks the SecretList key altogether, which counts as an empty list and not as a
  // malformed answer.
  w.aws.on(kListSecrets, [](const Recorded&) { return Reply{200, "{}"}; });
  auto got = list(w.provider(), "aws:secretsmanager:eu-west-1:dev");
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(got->empty());
}

// Policies are tried in the order given, and one that cannot be read is passed over instead of
// ending the search.
TEST(ParameterExpiry, FirstExpirationPolicyThatReads) {
  // Puts the stamp into an otherwise valid policy, so a row built with it can fail on the date
  // alone.
  auto expiration = [](const std::string& stamp) {
    return R"({"Type":"Expiration","Version":"1.0","Attributes":{"Timestamp":")" + stamp + R"("}})";
  };
  struct Case {
    const char* name;
    std::vector<awsc::ssm::ParameterInlinePolicy> policies;
    std::optional<core::UnixTime> expected;
  };
  // First means first in the vector, not earliest in time: with 2031 ahead of 2030 the answer is
  // 1924992000. Fractions are cut, so 00:00:01.999 gives 1893456001. The malformed rows each break
  // one level, from the JSON text down to the Timestamp's type, and yield nullopt instead of an
  // error.
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"one", {policy(expiration("2030-01-01T00:00:00Z"))}, 1893456000},
      {"lower-case t and a fraction", {policy(expiration("2030-01-01t00:00:01.999Z"))}, 1893456001},
      {"the first of two", {policy(expiration("2031-01-01T00:00:00Z")), policy(expiration("2030-01-01T00:00:00Z"))}, 1924992000},
      {"an offset is refused", {policy(expiration("2030-01-01T00:00:00+00:00"))}, std::nullopt},
      {"offset skipped, next one read",
       {policy(expiration("2030-01-01T02:00:00+02:00")), policy(expiration("2030-01-01T00:00:00Z"))}, 1893456000},
      {"not JSON, then valid", {policy("{"), policy(expiration("2030-01-01T00:00:00Z"))}, 1893456000},
      {"no text", {policy(std::nullopt), policy(expiration("2030-01-01T00:00:00Z"))}, 1893456000},
      {"other kinds",
       {policy(R"({"Type":"ExpirationNotification","Attributes":{"Before":"15","Unit":"Days"}})"),
        policy(R"({"Type":"NoChangeNotification","Attributes":{"After":"20","Unit":"Days"}})")},
       std::nullopt},
      {"Type compared exactly", {policy(R"({"Type":"expiration","Attributes":{"Timestamp":"2030-01-01T00:00:00Z"}})")}, std::nullopt},
      {"not an object", {policy(R"(["Expiration"])")}, std::nullopt},
      {"Attributes not an object", {policy(R"({"Type":"Expiration","Attributes":"2030-01-01T00:00:00Z"})")}, std::nullopt},
      {"Timestamp not a string", {policy(R"({"Type":"Expiration","Attributes":{"Timestamp":1893456000}})")}, std::nullopt},
      {"unreadable date", {policy(expiration("next year"))}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parameter_expiry(c.policies), c.expected);
  }
}

// Listing, versions and value must refuse a bad address with the same kind and text, so callers
// can treat the three alike.
TEST(AwsSecretOperations, StoreIdAndProfileAreCheckedBeforeAnyRequest) {
  ProfilesWorld w("checked_first");
  w.profile("dev");
  auto p = w.provider();
  struct Case {
    const char* id;
    const char* kind;
    const char* text;
  };
  // The first two ids fail to parse: one has an empty profile, the other is not an aws id. The
  // third parses but names a profile that was not added, which is why its kind differs.
  const Case cases[] = {{"aws:ssm:eu-west-1:", "other", "not an AWS secret store: aws:ssm:eu-west-1:"},
                        {"/subscriptions/x/vaults/v", "other", "not an AWS secret store: /subscriptions/x/vaults/v"},
                        {"aws:ssm:eu-west-1:gone", "not_found", "not found: AWS profile gone"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto secrets = run(p->fetch_secrets(store_with_id(c.id)));
    auto versions = run(p->secret_versions(store_with_id(c.id), "x"));
    auto value = run(p->secret_value(store_with_id(c.id), "x", std::nullopt));
    ASSERT_FALSE(secrets);
    ASSERT_FALSE(versions);
    ASSERT_FALSE(value);
    // The three results hold different value types, so only their errors can be gathered in one
    // loop.
    for (const auto* e : {&secrets.error(), &versions.error(), &value.error()}) {
      EXPECT_EQ(e->kind(), c.kind);
      EXPECT_EQ(e->display(), c.text);
    }
  }
  EXPECT_TRUE(w.aws.requests().empty());
}

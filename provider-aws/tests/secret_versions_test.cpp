/*
 * Checks how the AWS provider lists the versions of a secret and reads one value, for Secrets
 * Manager and for SSM parameters. Each test builds a ProfilesWorld, adds the profile "dev",
 * registers a canned answer for one route on the fake endpoint, and runs the provider's coroutine
 * to its end. It then compares the result or the error text, and in several tests also the JSON
 * bodies that the fake recorded. The answer must be registered before the call runs, and the
 * profile added before provider(), which writes the profile files.
 */
#include <gtest/gtest.h>

#include "halvion/aws/secrets/values.hpp"
#include "halvion/aws/secrets/versions.hpp"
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

constexpr const char* kVersionIds = "secretsmanager.ListSecretVersionIds";
constexpr const char* kHistory = "AmazonSSM.GetParameterHistory";
constexpr const char* kGetSecretValue = "secretsmanager.GetSecretValue";
constexpr const char* kGetParameter = "AmazonSSM.GetParameter";
// The last part of both store ids names the profile that the tests create with profile("dev").
// That profile gets no region of its own here, so the region stands only in the id.
constexpr const char* kSecrets = "aws:secretsmanager:eu-west-1:dev";
constexpr const char* kParameters = "aws:ssm:eu-west-1:dev";

// Page N (from 0) by the request's NextToken; "deny" answers with a refusal.
Reply page_of(const Recorded& r, const std::vector<std::string>& pages, const char* list) {
  auto in = body_of(r);
  // Tokens have the form "t" plus a page index, so substr(1) turns "t1" into page 1. A request
  // without a token gets page 0.
  std::size_t n = in.contains("NextToken") ? std::stoul(in["NextToken"].get<std::string>().substr(1)) : 0;
  if (n >= pages.size()) return FakeAws::error(400, "InvalidNextTokenException", "bad token");
  if (pages[n] == "deny") return FakeAws::error(400, "AccessDeniedException", "User is not authorized.");
  json out = {{list, json::parse(pages[n])}};
  // Only a page with a successor carries a token: of two pages, page 0 answers "t1" and page 1
  // answers none, which ends the caller's loop.
  if (n + 1 < pages.size()) out["NextToken"] = "t" + std::to_string(n + 1);
  return Reply{200, out.dump()};
}

// Keeps the order of the listing, so comparing the result checks the sorting as well as which
// versions are present.
std::vector<std::string> ids(const std::vector<core::SecretVersion>& versions) {
  std::vector<std::string> out;
  for (auto& v : versions) out.push_back(v.version);
  return out;
}

}  // namespace

// "current" leads although its date, 100, is the oldest; the rest follow by falling date: 300,
// 250.9, 250, 200, then the one without a date. The entry dated 999 has no VersionId and must be
// dropped, or it would show up among the ids. The rows are spread over two pages, so the order has
// to come from the merged list.
TEST(AwsSecretVersions, CurrentFirstThenNewestUndatedLast) {
  ProfilesWorld w("versions_sm");
  w.profile("dev");
  w.aws.on(kVersionIds, [](const Recorded& r) {
    return page_of(r,
                   {R"([{"VersionId":"undated","VersionStages":["AWSPREVIOUS"]},
                        {"VersionId":"current","VersionStages":["AWSCURRENT"],"CreatedDate":100},
                        {"VersionId":"custom","VersionStages":["mine"],"CreatedDate":300},
                        {"VersionId":"deprecated","CreatedDate":200}])",
                    R"([{"VersionId":"tie-a","VersionStages":[],"CreatedDate":250.9},
                        {"VersionStages":["AWSPENDING"],"CreatedDate":999},
                        {"VersionId":"tie-b","VersionStages":["x"],"CreatedDate":250}])"},
                   "Versions");
  });
  auto got = run(w.provider()->secret_versions(store_with_id(kSecrets), "app/db"));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(ids(*got), (std::vector<std::string>{"current", "custom", "tie-a", "tie-b", "deprecated", "undated"}));
  const auto& current = (*got)[0];
  // A version counts as enabled here when it carries a staging label; the two without one are
  // checked below.
  EXPECT_TRUE(current.enabled);
  EXPECT_EQ(current.created, 100);
  // The answer holds only CreatedDate, so the same time is expected in both fields.
  EXPECT_EQ(current.updated, 100);
  EXPECT_EQ(current.expires, std::nullopt);
  EXPECT_FALSE((*got)[2].enabled);  // an empty label list
  EXPECT_FALSE((*got)[4].enabled);  // no labels at all
  // A missing date stays absent and does not become 0, which would read as a real time in 1970.
  EXPECT_EQ((*got)[5].created, std::nullopt);

  auto requests = w.aws.requests();
  // Stops the test here on a wrong count, since the lines below index into the list.
  ASSERT_EQ(requests.size(), 2u);
  // Versions without staging labels are left out by the service unless IncludeDeprecated is true.
  // The second request must repeat both arguments next to the token.
  EXPECT_EQ(body_of(requests[0]), json::parse(R"({"SecretId":"app/db","IncludeDeprecated":true})"));
  EXPECT_EQ(body_of(requests[1]), json::parse(R"({"SecretId":"app/db","IncludeDeprecated":true,"NextToken":"t1"})"));
}

// The pages come oldest first and the result must be newest first. Version numbers become text,
// and the entry with neither date nor value is kept, at the end.
TEST(AwsSecretVersions, ParameterHistoryNewestFirst) {
  ProfilesWorld w("versions_ssm");
  w.profile("dev");
  w.aws.on(kHistory, [](const Recorded& r) {
    return page_of(r,
                   {R"([{"Version":1,"LastModifiedDate":1000,"Value":"one"},
                        {"Version":2,"LastModifiedDate":2000,
                         "Policies":[{"PolicyText":"{\"Type\":\"Expiration\",\"Attributes\":{\"Timestamp\":\"2030-01-01T00:00:00Z\"}}"}]}])",
                    R"([{"Version":-4},{"Version":3,"LastModifiedDate":3000.5}])"},
                   "Parameters");
  });
  auto got = run(w.provider()->secret_versions(store_with_id(kParameters), "/db/password"));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(ids(*got), (std::vector<std::string>{"3", "2", "1", "-4"}));
  // The fraction is cut off: 3000.5 becomes 3000.
  EXPECT_EQ((*got)[0].created, 3000);
  EXPECT_EQ((*got)[0].updated, 3000);
  EXPECT_TRUE((*got)[0].enabled);
  // 2030-01-01T00:00:00Z in Unix seconds: 21915 days of 86400 seconds. The policy is JSON inside a
  // JSON string, so it takes a second parse to reach the timestamp.
  EXPECT_EQ((*got)[1].expires, 1893456000);
  EXPECT_EQ((*got)[3].updated, std::nullopt);

  auto requests = w.aws.requests();
  ASSERT_EQ(requests.size(), 2u);
  // A listing returns no values, so it must not ask for decryption.
  EXPECT_EQ(body_of(requests[0]), json::parse(R"({"Name":"/db/password","WithDecryption":false})"));
  EXPECT_EQ(body_of(requests[1]), json::parse(R"({"Name":"/db/password","WithDecryption":false,"NextToken":"t1"})"));
}

// The first page succeeds and the second is refused. The caller must get the error and not a list
// holding just the first page, which would look complete.
TEST(AwsSecretVersions, AFailedLaterPageFailsTheWholeListing) {
  for (auto [id, route, list] : {std::tuple{kSecrets, kVersionIds, "Versions"}, std::tuple{kParameters, kHistory, "Parameters"}}) {
    SCOPED_TRACE(id);
    ProfilesWorld w("versions_fail");
    w.profile("dev");
    w.aws.on(route, [list](const Recorded& r) {
      // The row carries both VersionId and Version, so the same page suits either service.
      return page_of(r, {R"([{"VersionId":"a","Version":1}])", "deny"}, list);
    });
    auto got = run(w.provider()->secret_versions(store_with_id(id), "x"));
    ASSERT_FALSE(got);
    // The text is built from the error kind, the profile and the service's message, whose closing
    // full stop is dropped.
    EXPECT_EQ(got.error().display(), "permission denied: AWS profile dev: User is not authorized");
  }
}

TEST(AwsSecretValue, SecretsManagerValuesAndContentTypes) {
  struct Case {
    const char* name;
    json answer;
    std::string value;
    std::optional<std::string> content_type;
  };
  // Only a text that is a JSON object as a whole gets "application/json"; arrays, scalars and "{}
  // {}" get no type. Binary values stay base64 text, and the type says so even for zero bytes. An
  // answer with neither member is an empty value, not an error.
  const Case cases[] = {
      {"JSON object", {{"SecretString", R"({"user":"app","password":"pw"})"}}, R"({"user":"app","password":"pw"})", "application/json"},
      {"JSON array", {{"SecretString", "[1,2]"}}, "[1,2]", std::nullopt},
      {"JSON number", {{"SecretString", "42"}}, "42", std::nullopt},
      {"JSON string", {{"SecretString", "\"quoted\""}}, "\"quoted\"", std::nullopt},
      {"not JSON", {{"SecretString", "hunter2"}}, "hunter2", std::nullopt},
      {"object then more", {{"SecretString", "{} {}"}}, "{} {}", std::nullopt},
      {"empty string", {{"SecretString", ""}}, "", std::nullopt},
      {"four bytes", {{"SecretBinary", "AAEC/w=="}}, "AAEC/w==", "application/octet-stream;base64"},
      {"bytes written with + and /", {{"SecretBinary", "+/+/+w=="}}, "+/+/+w==", "application/octet-stream;base64"},
      {"zero bytes", {{"SecretBinary", ""}}, "", "application/octet-stream;base64"},
      {"string wins over bytes", {{"SecretString", "text"}, {"SecretBinary", "AAEC/w=="}}, "text", std::nullopt},
      {"neither", json::object(), "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProfilesWorld w("value_sm");
    w.profile("dev");
    // The table is const, so the name and version shared by all cases are added to a copy, which
    // the handler then captures by value.
    json answer = c.answer;
    answer["Name"] = "app/db";
    answer["VersionId"] = "v-1234";
    w.aws.on(kGetSecretValue, [answer](const Recorded&) { return Reply{200, answer.dump()}; });
    auto got = run(w.provider()->secret_value(store_with_id(kSecrets), "app/db", std::nullopt));
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->name, "app/db");
    EXPECT_EQ(got->version, "v-1234");
    EXPECT_EQ(got->value, c.value);
    EXPECT_EQ(got->content_type, c.content_type);
  }
}

// Without a version the request must have no VersionId member at all, which leaves the choice of
// version to the service.
TEST(AwsSecretValue, SecretsManagerAsksForTheVersionGivenOnly) {
  ProfilesWorld w("value_sm_version");
  w.profile("dev");
  w.aws.on(kGetSecretValue, [](const Recorded&) { return Reply{200, R"({"SecretString":"s"})"}; });
  auto p = w.provider();
  auto current = run(p->secret_value(store_with_id(kSecrets), "app/db", std::nullopt));
  auto chosen = run(p->secret_value(store_with_id(kSecrets), "app/db", "0123456789abcdef0123456789abcdef"));
  ASSERT_TRUE(current);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(current->version, std::nullopt);  // the answer named none
  auto requests = w.aws.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(body_of(requests[0]), json::parse(R"({"SecretId":"app/db"})"));
  EXPECT_EQ(body_of(requests[1]), json::parse(R"({"SecretId":"app/db","VersionId":"0123456789abcdef0123456789abcdef"})"));
}

TEST(AwsSecretValue, ParametersByNameOrVersionSelector) {
  ProfilesWorld w("value_ssm");
  w.profile("dev");
  // Answers by the exact Name, so a wrongly built selector falls through to the ParameterNotFound
  // reply.
  w.aws.on(kGetParameter, [](const Recorded& r) {
    auto name = body_of(r)["Name"].get<std::string>();
    if (name == "/db/password") return Reply{200, R"({"Parameter":{"Name":"/db/password","Type":"SecureString","Value":"s3cret","Version":7}})"};
    if (name == "/db/password:3") return Reply{200, R"({"Parameter":{"Name":"/db/password","Type":"SecureString","Value":"older","Version":3,"Selector":":3"}})"};
    if (name == "/bare") return Reply{200, R"({"Parameter":{"Name":"/bare"}})"};
    if (name == "/vanished") return Reply{200, "{}"};
    return FakeAws::error(400, "ParameterNotFound", "Parameter " + name + " not found.");
  });
  auto p = w.provider();
  auto value = [&](std::string name, std::optional<std::string> version) {
    return run(p->secret_value(store_with_id(kParameters), std::move(name), std::move(version)));
  };

  auto current = value("/db/password", std::nullopt);
  ASSERT_TRUE(current) << current.error().display();
  EXPECT_EQ(current->name, "/db/password");
  // The service sends the number 7; the record holds it as text.
  EXPECT_EQ(current->version, "7");
  EXPECT_EQ(current->value, "s3cret");
  // For parameters the content type is the parameter's Type.
  EXPECT_EQ(current->content_type, "SecureString");

  auto third = value("/db/password", "3");
  ASSERT_TRUE(third) << third.error().display();
  EXPECT_EQ(third->name, "/db/password");  // the plain name, not the selector
  EXPECT_EQ(third->version, "3");
  EXPECT_EQ(third->value, "older");

  // A parameter without Value, Type or Version still succeeds, with an empty value and no content
  // type.
  auto bare = value("/bare", std::nullopt);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->value, "");
  EXPECT_EQ(bare->content_type, std::nullopt);

  // A 200 answer without a Parameter member is reported as not found, under the name asked for.
  auto vanished = value("/vanished", std::nullopt);
  ASSERT_FALSE(vanished);
  EXPECT_EQ(vanished.error().kind(), "not_found");
  EXPECT_EQ(vanished.error().display(), "not found: parameter /vanished");

  // Version "9" is sent as "/db/password:9", so the service's own message, and with it the error
  // text, shows the selector.
  auto missing = value("/db/password", "9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "not found: AWS profile dev: Parameter /db/password:9 not found");

  auto requests = w.aws.requests();
  // Five calls made five requests, so the not-found answer was not retried.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(body_of(requests[0]), json::parse(R"({"Name":"/db/password","WithDecryption":true})"));
  // The version travels inside Name, after a colon, and not as a member of its own.
  EXPECT_EQ(body_of(requests[1]), json::parse(R"({"Name":"/db/password:3","WithDecryption":true})"));
}

// A value reaches the caller only as the answer: an answer that fails to read, or an error
// answer that carries more than its message, never shows up in the error text.
TEST(AwsSecretValue, NoErrorTextQuotesAnAnswer) {
  const std::string marker = "TOPSECRET-4f1c";
  struct Case {
    const char* name;
    const char* store;
    const char* route;
    Reply answer;
  };
  // Each answer carries the marker and must fail at a different point: a cut-off body, bad base64,
  // the wrong JSON shape, and two kinds of error answer. The base64 case also has a readable
  // SecretString, so the bytes are checked even when a string is present.
  const Case cases[] = {
      {"cut-off answer", kSecrets, kGetSecretValue, Reply{200, R"({"SecretString":")" + marker}},
      {"bytes that are not base64", kSecrets, kGetSecretValue,
       Reply{200, R"({"SecretString":")" + marker + R"(","SecretBinary":"!)" + marker + R"("})"}},
      {"answer that is not an object", kParameters, kGetParameter, Reply{200, "[\"" + marker + "\"]"}},
      {"error answer with more than a message", kSecrets, kGetSecretValue,
       Reply{400, R"({"__type":"ValidationException","message":"bad request","SecretString":")" + marker + R"("})"}},
      {"error answer that is not JSON", kParameters, kGetParameter, Reply{400, marker, {}, "text/plain"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProfilesWorld w("value_quiet");
    w.profile("dev");
    auto answer = c.answer;
    w.aws.on(c.route, [answer](const Recorded&) { return answer; });
    auto got = run(w.provider()->secret_value(store_with_id(c.store), "app/db", std::nullopt));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display().find(marker), std::string::npos) << got.error().display();
    // Also catches an error text that quotes only the start of the marker, which the search for
    // the full marker would miss.
    EXPECT_EQ(got.error().display().find("TOPSECRET"), std::string::npos);
  }
}

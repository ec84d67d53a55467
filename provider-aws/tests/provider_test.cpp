#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "halvion/aws/errors.hpp"
#include "halvion/aws/provider.hpp"
#include "halvion/awsc/crypto.hpp"
#include "support/fake_aws.hpp"

using namespace halvion;
using namespace halvion::aws;
using awsc::testing::FakeAws;
using awsc::testing::FakeTiming;
using awsc::testing::Recorded;
using awsc::testing::Reply;
using awsc::testing::run;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

struct World {
  fs::path dir;
  FakeAws aws;
  FakeTiming clock;
  std::map<std::string, std::string> env;

  explicit World(const std::string& name) {
    dir = fs::path(HALVION_BINARY_DIR) / ("aws_provider_" + name);
    fs::remove_all(dir);
    fs::create_directories(dir / ".aws" / "sso" / "cache");
    env = {{"HOME", dir.string()}, {"AWS_ENDPOINT_URL", aws.url()}};
    aws.add_key("AKIDSTATIC", "static-secret");
    aws.add_key("ASIASSO", "sso-secret");
    aws.add_key("AKIDENV", "env-secret");
  }
  void config(const std::string& t) { std::ofstream(dir / ".aws" / "config", std::ios::binary) << t; }
  void credentials(const std::string& t) { std::ofstream(dir / ".aws" / "credentials", std::ios::binary) << t; }
  void sso_cache(const std::string& key, const std::string& expires) {
    std::ofstream(dir / ".aws" / "sso" / "cache" / (awsc::sha1_hex(key) + ".json"))
        << json{{"accessToken", "bearer"}, {"expiresAt", expires}}.dump();
  }
  std::shared_ptr<AwsProvider> provider() {
    AwsSettings o;
    o.http = awsc::testing::loopback_http();
    o.env = awsc::Environment::fixed(env);
    o.timing = clock.timing();
    auto p = AwsProvider::create(std::move(o));
    if (!p) std::abort();
    return *p;
  }
};

std::vector<core::Account> accounts(const std::shared_ptr<AwsProvider>& p) {
  auto r = run(p->fetch_accounts());
  return r ? *r : std::vector<core::Account>{};
}

core::Result<SessionHandle> session(const std::shared_ptr<AwsProvider>& p, std::string name) {
  return run(load_session(p, std::move(name)));
}

const char* kSso =
    "[profile dev]\nsso_session = corp\nsso_account_id = 111122223333\nsso_role_name = Dev\n"
    "[sso-session corp]\nsso_start_url = https://corp.awsapps.com/start\nsso_region = eu-central-1\n";

}  // namespace

TEST(AwsProvider, ShapeAndCapabilities) {
  World w("shape");
  auto p = w.provider();
  EXPECT_EQ(p->kind(), core::ProviderKind::Aws);
  EXPECT_EQ(p->name(), "AWS");
  EXPECT_EQ(p->capabilities(), (std::vector<core::Capability>{core::Capability::Inventory, core::Capability::Secrets}));
  EXPECT_EQ(p->as_inventory(), static_cast<core::InventoryCapability*>(p.get()));
  EXPECT_EQ(p->as_secrets(), static_cast<core::SecretCapability*>(p.get()));
  EXPECT_EQ(p->as_logs(), nullptr);
  EXPECT_EQ(p->as_cost(), nullptr);
  EXPECT_EQ(p->as_traces(), nullptr);
  EXPECT_EQ(p->as_actions(), nullptr);
}

TEST(AwsProvider, AccountsAndTheDefaultMark) {
  struct Case {
    const char* name;
    const char* config;
    std::map<std::string, std::string> env;
    std::vector<std::pair<std::string, bool>> expected;
  };
  const Case cases[] = {
      {"default profile", "[profile a]\n[default]\n", {}, {{"default", true}, {"a", false}}},
      {"AWS_PROFILE wins", "[profile a]\n[default]\n", {{"AWS_PROFILE", "a"}}, {{"default", false}, {"a", true}}},
      {"unknown AWS_PROFILE", "[profile a]\n[default]\n", {{"AWS_PROFILE", "zzz"}}, {{"default", true}, {"a", false}}},
      {"case matters", "[profile Dev]\n", {{"AWS_PROFILE", "dev"}}, {{"Dev", false}}},
      {"no default", "[profile a]\n[profile b]\n", {}, {{"a", false}, {"b", false}}},
      {"nothing", "", {}, {}},
      {"environment only", "", {{"AWS_ACCESS_KEY_ID", "AKIDENV"}}, {{"default", true}}},
      {"AWS_PROFILE not UTF-8", "[profile a]\n[default]\n", {{"AWS_PROFILE", "\xFF"}}, {{"default", true}, {"a", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w("accounts");
    w.config(c.config);
    for (auto& [k, v] : c.env) w.env[k] = v;
    auto got = accounts(w.provider());
    std::vector<std::pair<std::string, bool>> seen;
    for (auto& a : got) {
      EXPECT_EQ(a.provider, core::ProviderKind::Aws);
      EXPECT_EQ(a.id, a.name);
      seen.emplace_back(a.id, a.is_default);
    }
    EXPECT_EQ(seen, c.expected);
  }
}

TEST(AwsProvider, SsoAccountIdBecomesTheTenant) {
  World w("tenant");
  w.config("[profile keys]\naws_access_key_id = A\nsso_account_id = 999\n[profile plain]\n");
  auto got = accounts(w.provider());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].tenant_id, "999");
  EXPECT_EQ(got[1].tenant_id, std::nullopt);
}

TEST(AwsProvider, SessionsAreCachedUntilAccountsAreListedAgain) {
  World w("sessions");
  w.config("[profile a]\nregion = eu-west-2\n[profile b]\n");
  auto p = w.provider();

  auto a1 = session(p, "a");
  ASSERT_TRUE(a1);
  EXPECT_EQ((*a1)->region, "eu-west-2");
  EXPECT_EQ((*a1)->hint, "Check how AWS profile a gets credentials in ~/.aws/config");
  auto b = session(p, "b");
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->region, "us-east-1");
  EXPECT_EQ(p->profile_reads(), 1u);  // the table was filled once
  auto a2 = session(p, "a");
  EXPECT_EQ(a1->get(), a2->get());

  auto missing = session(p, "A");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "not found: AWS profile A");

  w.config("[profile a]\n[profile b]\n[profile late]\n");
  EXPECT_FALSE(session(p, "late"));  // unknown until accounts are listed again
  accounts(p);
  auto a3 = session(p, "a");
  ASSERT_TRUE(a3);
  EXPECT_NE(a1->get(), a3->get());
  EXPECT_EQ((*a3)->region, "us-east-1");
  EXPECT_TRUE(session(p, "late"));
}

TEST(AwsProvider, EmptyProfileTableIsReadAgainEachTime) {
  World w("empty");
  auto p = w.provider();
  EXPECT_FALSE(session(p, "x"));
  EXPECT_FALSE(session(p, "x"));
  EXPECT_EQ(p->profile_reads(), 2u);
}

TEST(AwsProvider, EnvironmentOnlySessionSignsWithTheEnvironmentKeys) {
  World w("envonly");
  w.env["AWS_ACCESS_KEY_ID"] = "AKIDENV";
  w.env["AWS_SECRET_ACCESS_KEY"] = "env-secret";
  w.aws.on("AmazonSSM.DescribeParameters", [](const Recorded&) { return Reply{200, R"({"Parameters":[]})"}; });
  auto p = w.provider();
  auto s = session(p, "default");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->region, "us-east-1");
  EXPECT_EQ((*s)->hint, "Check the access keys of AWS profile default (aws configure --profile default)");
  auto out = run(ssm_client(**s, "ap-northeast-3").describe_parameters({1, std::nullopt}));
  ASSERT_TRUE(out) << out.error().full_text();
  auto reqs = w.aws.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].signed_ok);
  EXPECT_EQ(reqs[0].access_key, "AKIDENV");
  EXPECT_EQ(reqs[0].signing_region, "ap-northeast-3");
}

TEST(AwsProvider, SsoSessionServesManyRegionsWithOneSignIn) {
  World w("sso_many");
  w.config(kSso);
  w.sso_cache("corp", "2030-01-01T00:00:00Z");
  w.aws.on("GET /federation/credentials", [](const Recorded&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return Reply{200,
                 R"({"roleCredentials":{"accessKeyId":"ASIASSO","secretAccessKey":"sso-secret","sessionToken":"t","expiration":1900000000000}})",
                 {}, "application/json"};
  });
  w.aws.on("secretsmanager.ListSecrets", [](const Recorded&) { return Reply{200, R"({"SecretList":[]})"}; });
  w.aws.on("AmazonSSM.DescribeParameters", [](const Recorded&) { return Reply{200, R"({"Parameters":[]})"}; });
  auto p = w.provider();
  auto s = session(p, "dev");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->hint, "Run aws sso login --profile dev, then retry");

  const char* regions[] = {"us-east-1", "us-east-2", "us-west-1", "us-west-2", "ca-central-1", "eu-central-1",
                           "eu-west-1", "eu-west-2", "eu-west-3", "eu-north-1", "ap-northeast-1", "ap-northeast-2",
                           "ap-northeast-3", "ap-southeast-1", "ap-southeast-2", "ap-south-1", "sa-east-1"};
  asio::thread_pool pool(8);
  std::vector<std::future<bool>> probes;
  for (const char* region : regions) {
    auto session = *s;
    std::string r = region;
    probes.push_back(asio::co_spawn(pool, [session, r]() -> asio::awaitable<bool> {
      auto out = co_await secretsmanager_client(*session, r).list_secrets({1, true, std::nullopt});
      co_return out.has_value();
    }, asio::use_future));
    probes.push_back(asio::co_spawn(pool, [session, r]() -> asio::awaitable<bool> {
      auto out = co_await ssm_client(*session, r).describe_parameters({1, std::nullopt});
      co_return out.has_value();
    }, asio::use_future));
  }
  for (auto& f : probes) EXPECT_TRUE(f.get());
  pool.join();
  EXPECT_EQ(w.aws.count("GET /federation/credentials"), 1u);
  std::set<std::string> signed_regions;
  for (auto& r : w.aws.requests()) {
    if (r.route == "GET /federation/credentials") continue;
    EXPECT_TRUE(r.signed_ok);
    EXPECT_EQ(r.access_key, "ASIASSO");
    signed_regions.insert(r.signing_region);
  }
  EXPECT_EQ(signed_regions.size(), 17u);
}

TEST(AwsProvider, ExpiredSsoCacheGivesAuthWithTheSsoHint) {
  World w("sso_expired");
  w.config(kSso);
  w.sso_cache("corp", "2023-01-01T00:00:00Z");
  auto p = w.provider();
  auto s = session(p, "dev");
  ASSERT_TRUE(s);
  auto out = run(secretsmanager_client(**s, "eu-west-1").list_secrets({}));
  ASSERT_FALSE(out);
  auto err = aws_request_error((*s)->profile, (*s)->hint, out.error());
  EXPECT_EQ(err.kind(), "auth");
  EXPECT_EQ(err.display(),
            "not signed in: AWS profile dev: the SSO session of profile dev has expired. "
            "Run aws sso login --profile dev, then retry");
  EXPECT_TRUE(w.aws.requests().empty());
}

TEST(AwsProvider, ServiceErrorsMapThroughTheSession) {
  World w("service_errors");
  w.config("[profile dev]\n");
  w.credentials("[dev]\naws_access_key_id = AKIDSTATIC\naws_secret_access_key = static-secret\n");
  w.aws.on("AmazonSSM.GetParameter", [](const Recorded&) {
    return FakeAws::error(400, "ParameterNotFound", "Parameter /x not found.");
  });
  w.aws.on("secretsmanager.GetSecretValue", [](const Recorded&) {
    return FakeAws::error(400, "UnrecognizedClientException", "The security token included in the request is invalid.");
  });
  auto p = w.provider();
  auto s = *session(p, "dev");
  auto ssm = run(ssm_client(*s, "eu-west-1").get_parameter({"/x", true}));
  ASSERT_FALSE(ssm);
  EXPECT_EQ(aws_request_error(s->profile, s->hint, ssm.error()).display(), "not found: AWS profile dev: Parameter /x not found");
  auto sm = run(secretsmanager_client(*s, "eu-west-1").get_secret_value({"x", std::nullopt, std::nullopt}));
  ASSERT_FALSE(sm);
  EXPECT_EQ(aws_request_error(s->profile, s->hint, sm.error()).display(),
            "not signed in: AWS profile dev: The security token included in the request is invalid. "
            "Check the access keys of AWS profile dev (aws configure --profile dev)");
}

TEST(AwsProvider, RefusedConnectionGivesTheNetworkText) {
  World w("refused");
  w.config("[profile dev]\n");
  w.credentials("[dev]\naws_access_key_id = AKIDSTATIC\naws_secret_access_key = static-secret\n");
  w.env["AWS_ENDPOINT_URL"] = "http://127.0.0.1:" + std::to_string(awsc::testing::unused_loopback_port());
  auto p = w.provider();
  auto s = *session(p, "dev");
  auto out = run(secretsmanager_client(*s, "eu-west-1").list_secrets({}));
  ASSERT_FALSE(out);
  auto err = aws_request_error(s->profile, s->hint, out.error());
  EXPECT_EQ(err.kind(), "network");
  const std::string prefix = "AWS profile dev: could not reach AWS: ";
  EXPECT_EQ(err.display().substr(0, prefix.size()), prefix) << err.display();
  EXPECT_GT(err.display().size(), prefix.size());
  RecordProperty("network_text", err.display());
  EXPECT_EQ(err.display().find("Check"), std::string::npos);  // no hint on a network failure
  EXPECT_EQ(w.clock.sleeps().size(), 4u);                    // five attempts, back-off in between
}

TEST(AwsProvider, FailedSsoRefreshGivesAuthWithTheSsoHint) {
  World w("sso_refresh_fails");
  w.config(kSso);
  std::ofstream(w.dir / ".aws" / "sso" / "cache" / (awsc::sha1_hex("corp") + ".json"))
      << json{{"accessToken", "bearer"},         {"expiresAt", "2023-01-01T00:00:00Z"},
              {"refreshToken", "refresh"},       {"clientId", "id"},
              {"clientSecret", "client-secret"}, {"registrationExpiresAt", "2030-01-01T00:00:00Z"}}
             .dump();
  w.aws.on("POST /token", [](const Recorded&) {
    return Reply{400, R"({"error":"invalid_grant","error_description":"Refresh token has expired."})",
                 {{"x-amzn-ErrorType", "InvalidGrantException"}}, "application/json"};
  });
  auto p = w.provider();
  auto s = session(p, "dev");
  ASSERT_TRUE(s);
  auto out = run(secretsmanager_client(**s, "eu-west-1").list_secrets({}));
  ASSERT_FALSE(out);
  auto err = aws_request_error((*s)->profile, (*s)->hint, out.error());
  EXPECT_EQ(err.kind(), "auth");
  // The error text keeps the innermost cause: the service's own words.
  EXPECT_EQ(err.display(),
            "not signed in: AWS profile dev: Refresh token has expired. Run aws sso login --profile dev, then retry");
  EXPECT_EQ(w.aws.count("POST /token"), 1u);
}

TEST(AwsProvider, ConsoleSignInServesRequestsAndAFailedRefreshGivesTheLoginHint) {
  const std::string session_arn = "arn:aws:iam::123456789012:user/me";
  auto cache = [&](World& w, const std::string& expires) {
    fs::create_directories(w.dir / ".aws" / "login" / "cache");
    std::ofstream(w.dir / ".aws" / "login" / "cache" / (awsc::hex(awsc::sha256(session_arn)) + ".json"))
        << json{{"accessToken",
                 {{"accessKeyId", "AKIDSTATIC"},
                  {"secretAccessKey", "static-secret"},
                  {"sessionToken", "t"},
                  {"accountId", "123456789012"},
                  {"expiresAt", expires}}},
                {"refreshToken", "refresh"},
                {"clientId", "arn:aws:signin:::devtools/same-device"},
                {"dpopKey", "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEICEc5SCdVWHn3Imi1hN+s/y+gQ3sRogxnm7bGZsGWo5goAoGCCqGSM49\n"
                            "AwEHoUQDQgAEwpDR5Ns0AufGGFiCoba623c6eQLkITbt1zjm1DB++OX8QZZK08i5\n"
                            "NFayfD5/FzIbGWOzt4B3hA9khzBkMvrcCw==\n-----END EC PRIVATE KEY-----\n"}}
               .dump();
  };
  {
    SCOPED_TRACE("cached credentials sign the request");
    World w("login_cached");
    w.config("[profile console]\nlogin_session = " + session_arn + "\n");
    cache(w, "2030-01-01T00:00:00Z");
    w.aws.on("secretsmanager.ListSecrets", [](const Recorded&) { return Reply{200, R"({"SecretList":[]})"}; });
    auto p = w.provider();
    auto s = *session(p, "console");
    auto out = run(secretsmanager_client(*s, "eu-west-1").list_secrets({}));
    ASSERT_TRUE(out) << out.error().full_text();
    EXPECT_EQ(w.aws.requests().back().access_key, "AKIDSTATIC");
  }
  {
    SCOPED_TRACE("expired, and the sign-in service refuses the refresh");
    World w("login_refresh_fails");
    w.config("[profile console]\nlogin_session = " + session_arn + "\n");
    cache(w, "2023-01-01T00:00:00Z");
    w.aws.on("POST /v1/token", [](const Recorded&) {
      return Reply{403, R"({"error":"TOKEN_EXPIRED","message":"expired"})", {{"x-amzn-ErrorType", "AccessDeniedException"}},
                   "application/json"};
    });
    auto p = w.provider();
    auto s = *session(p, "console");
    auto out = run(secretsmanager_client(*s, "eu-west-1").list_secrets({}));
    ASSERT_FALSE(out);
    auto err = aws_request_error(s->profile, s->hint, out.error());
    EXPECT_EQ(err.kind(), "auth");
    EXPECT_EQ(err.display(),
              "not signed in: AWS profile console: the sign-in has expired. Run aws login --profile console, then retry");
    EXPECT_EQ(w.aws.count("POST /v1/token"), 1u);
  }
}

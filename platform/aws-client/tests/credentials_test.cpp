/*
 * Runs the credential providers end to end against a fake AWS server, a throwaway home folder and
 * a clock the tests move by hand. A test writes config, credentials or SSO cache files into a
 * `Home`, installs replies on the fake server, then builds a provider from `options`, which
 * carries the environment, clock and HTTP client. `provide` runs the lookup, and the test checks
 * the credentials or the exact error text, often along with the requests the server recorded.
 * Files and environment variables have to be in place before the provider that should see them is
 * built and used.
 */
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "halvion/awsc/crypto.hpp"
#include "halvion/awsc/loader.hpp"
#include "halvion/awsc/services.hpp"
#include "support/fake_aws.hpp"

using namespace halvion::awsc;
using namespace halvion::awsc::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A user profile folder with .aws files, an SSO cache and a fake AWS behind AWS_ENDPOINT_URL.
struct Home {
  // The folder is named after the test and wiped by the constructor, so two `Home` objects with
  // the same name must not be alive together.
  fs::path dir;
  FakeAws aws;
  FakeTiming clock;  // wall clock starts at 2023-11-14T22:13:20Z
  std::shared_ptr<HttpClient> http = loopback_http();
  // Read each time `env` is called. Setting it affects later `options` and `client` calls, not
  // environments already handed out.
  std::map<std::string, std::string> extra_env;

  explicit Home(const std::string& name) {
    dir = fs::path(HALVION_BINARY_DIR) / ("awsc_home_" + name);
    fs::remove_all(dir);
    fs::create_directories(dir / ".aws" / "sso" / "cache");
    // The server needs each secret to check signatures. `ASIASSO` matches what `serve_sso_role`
    // hands out, so a request signed with fetched credentials can be verified like one signed with
    // static keys.
    aws.add_key("AKIDSTATIC", "static-secret");
    aws.add_key("ASIASSO", "sso-secret");
    aws.add_key("ASIAROLE", "role-secret");
    aws.on("secretsmanager.ListSecrets", [](const Recorded&) { return Reply{200, R"({"SecretList":[]})"}; });
  }
  void config(const std::string& text) { std::ofstream(dir / ".aws" / "config", std::ios::binary) << text; }
  void credentials(const std::string& text) { std::ofstream(dir / ".aws" / "credentials", std::ios::binary) << text; }
  // The cache file is named by the SHA-1 of the key: the sso-session name, or the start URL for a
  // profile that has no session. A test that passes the wrong one leaves the provider without a
  // token.
  void sso_cache(const std::string& key, const std::string& expires_at) {
    std::ofstream(dir / ".aws" / "sso" / "cache" / (sha1_hex(key) + ".json"))
        << json{{"accessToken", "bearer-token"}, {"expiresAt", expires_at}, {"region", "eu-central-1"}}.dump();
  }
  // `HOME` and the endpoint are set last, so `extra_env` cannot point a test at a real home folder
  // or a real service.
  Environment env() const {
    auto vars = extra_env;
    vars["HOME"] = dir.string();
    vars["AWS_ENDPOINT_URL"] = aws.url();
    return Environment::fixed(vars);
  }
  // An empty `runner` leaves process starting to the default; only the test with fake programs
  // passes its own.
  ProfileCredentialsOptions options(std::string profile, ProcessRunner runner = {}) {
    return {std::move(profile), "eu-west-1", http, env(), clock.timing(), std::move(runner), {}, {}};
  }
  ClientConfig client(CredentialsHandle creds) {
    ClientConfig c;
    c.region = "eu-west-1";
    c.credentials = std::move(creds);
    c.http = http;
    c.env = env();
    c.timing = clock.timing();
    return c;
  }
  // The reply carries its expiry in milliseconds, while the credentials are checked in seconds.
  // The default is one hour after the clock's start: 1700003600 seconds, sent as 1700003600000.
  void serve_sso_role(std::int64_t expiration_ms = (1700000000LL + 3600) * 1000) {
    aws.on("GET /federation/credentials", [expiration_ms](const Recorded& r) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the other callers pile up
      // The role request must carry the cached bearer token and no signature, because no AWS keys
      // exist yet at that point. Anything else gets a 401, which fails tests that expect
      // credentials.
      if (r.headers.count("x-amz-sso_bearer_token") == 0 || r.headers.at("x-amz-sso_bearer_token") != "bearer-token" ||
          r.headers.count("authorization"))
        return FakeAws::error(401, "UnauthorizedException", "Session token not found or invalid");
      return Reply{200,
                   json{{"roleCredentials",
                         {{"accessKeyId", "ASIASSO"}, {"secretAccessKey", "sso-secret"}, {"sessionToken", "sso-session"},
                          {"expiration", expiration_ms}}}}
                       .dump(),
                   {}, "application/json"};
    });
  }
};

// The space in the role name makes URL encoding visible in the request, and the SSO region differs
// from the profile's own region so that the two can be told apart.
const char* kSsoConfig =
    "[profile dev]\n"
    "sso_session = corp\n"
    "sso_account_id = 111122223333\n"
    "sso_role_name = Dev Role\n"
    "region = eu-west-1\n"
    "[sso-session corp]\n"
    "sso_start_url = https://corp.awsapps.com/start\n"
    "sso_region = eu-central-1\n";

// Taking the handle by value keeps the provider alive in the coroutine frame until the lookup has
// finished, even when the caller passed a temporary.
asio::awaitable<std::expected<Credentials, CredentialsError>> provide(CredentialsHandle h) { co_return co_await h->provide(); }

}  // namespace

// Many requests start with no credentials loaded yet. They have to wait for one shared fetch
// instead of each asking for the role.
TEST(Credentials, SsoCacheSharedByConcurrentRequestsGivesOneRoleCredentialsCall) {
  Home home("sso_concurrent");
  home.config(kSsoConfig);
  home.sso_cache("corp", "2030-01-01T00:00:00Z");
  home.serve_sso_role();
  SecretsManagerClient client(home.client(profile_credentials(home.options("dev"))));

  asio::thread_pool pool(8);
  std::vector<std::future<Outcome<secretsmanager::ListSecretsOutput>>> calls;
  // All calls are started before any result is awaited, and the 50 ms delay in the role reply
  // keeps the first fetch open while others arrive.
  for (int i = 0; i < 34; ++i) calls.push_back(asio::co_spawn(pool, client.list_secrets({1, true, std::nullopt}), asio::use_future));
  for (auto& c : calls) {
    auto out = c.get();
    EXPECT_TRUE(out) << out.error().full_text();
  }
  pool.join();

  EXPECT_EQ(home.aws.count("GET /federation/credentials"), 1u);
  auto reqs = home.aws.requests();
  for (auto& r : reqs) {
    // The role request is authorised by the bearer token, so the signature checks below apply only
    // to the service calls.
    if (r.route == "GET /federation/credentials") {
      EXPECT_EQ(r.target, "/federation/credentials?account_id=111122223333&role_name=Dev%20Role");
      continue;
    }
    EXPECT_TRUE(r.signed_ok);
    EXPECT_EQ(r.access_key, "ASIASSO");
    EXPECT_EQ(r.headers["x-amz-security-token"], "sso-session");
  }
  EXPECT_EQ(home.aws.count("secretsmanager.ListSecrets"), 34u);
}

// The clock stands at 22:13:20, so a token that ended at 22:00:00 is out of date. The form ending
// in `UTC` must be read too, or it would not be reported as expired.
TEST(Credentials, SsoSessionProblemsNameTheSsoSession) {
  struct Case {
    const char* name;
    std::function<void(Home&)> setup;
    const char* message;
  };
  const Case cases[] = {
      {"expired", [](Home& h) { h.sso_cache("corp", "2023-11-14T22:00:00Z"); }, "the SSO session of profile dev has expired"},
      {"missing", [](Home&) {}, "the SSO session of profile dev has no cached token; sign in again"},
      {"cli form", [](Home& h) { h.sso_cache("corp", "2023-11-14T22:00:00UTC"); }, "the SSO session of profile dev has expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same name is used on each pass on purpose: the constructor empties the folder, so the
    // `missing` case cannot find the token written for `expired`.
    Home home(std::string("sso_problem"));
    home.config(kSsoConfig);
    c.setup(home);
    home.serve_sso_role();
    auto out = run(provide(profile_credentials(home.options("dev"))));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, c.message);
    // The problem is found from the cache file alone, without a request to the server.
    EXPECT_EQ(home.aws.count("GET /federation/credentials"), 0u);
  }
}

// This profile has no `sso_session`, so the cached token is found under the hash of the start URL.
TEST(Credentials, LegacySsoStartUrlUsesItsOwnCacheKeyAndRegion) {
  Home home("sso_legacy");
  home.config(
      "[default]\nsso_start_url = https://legacy.awsapps.com/start\nsso_region = us-west-2\n"
      "sso_account_id = 444455556666\nsso_role_name = Admin\n");
  home.sso_cache("https://legacy.awsapps.com/start", "2030-01-01T00:00:00Z");
  home.serve_sso_role();
  auto out = run(provide(profile_credentials(home.options("default"))));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->access_key_id, "ASIASSO");
  EXPECT_EQ(out->expiration->secs(), 1700003600);
}

TEST(Credentials, RefusedSsoTokenSaysSo) {
  Home home("sso_refused");
  home.config(kSsoConfig);
  home.sso_cache("corp", "2030-01-01T00:00:00Z");
  // The cached expiry still looks good here; it is the server that turns the token down, which
  // takes a different path from an expired token.
  home.aws.on("GET /federation/credentials",
              [](const Recorded&) { return FakeAws::error(401, "UnauthorizedException", "Session token not found or invalid"); });
  auto out = run(provide(profile_credentials(home.options("dev"))));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message,
            "the SSO token of profile dev was refused: UnauthorizedException: Session token not found or invalid");
  // The error text may reach logs or a screen, so the token itself must not appear in it.
  EXPECT_EQ(out.error().message.find("bearer-token"), std::string::npos);
}

TEST(Credentials, StaticKeysPreferTheCredentialsFile) {
  Home home("static");
  // Profile `a` has keys in both files and `b` only in this one, so the two lookups show the order
  // of preference and the fallback.
  home.config("[profile a]\naws_access_key_id = FROMCONFIG\naws_secret_access_key = c\n[profile b]\naws_access_key_id = ONLYCONFIG\naws_secret_access_key = c\n");
  home.credentials("[a]\naws_access_key_id = AKIDSTATIC\naws_secret_access_key = static-secret\naws_session_token = t\n");
  auto a = run(provide(profile_credentials(home.options("a"))));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->access_key_id, "AKIDSTATIC");
  EXPECT_EQ(a->session_token, "t");
  auto b = run(provide(profile_credentials(home.options("b"))));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->access_key_id, "ONLYCONFIG");
  auto none = run(provide(profile_credentials(home.options("nobody"))));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "profile nobody is not in the shared config or credentials files");
}

TEST(Credentials, AssumeRoleSignsWithTheSourceProfile) {
  Home home("assume");
  // `base` has its region here and its keys in the credentials file, so it works as a source only
  // if both files are consulted. `envrole` takes its signing keys from the environment instead,
  // and the two loop profiles name each other.
  home.config(
      "[profile base]\nregion = eu-west-1\n"
      "[profile admin]\nrole_arn = arn:aws:iam::123456789012:role/Admin\nsource_profile = base\nexternal_id = ext-1\n"
      "[profile envrole]\nrole_arn = arn:aws:iam::123456789012:role/Env\ncredential_source = Environment\n"
      "[profile loop1]\nrole_arn = arn:aws:iam::1:role/x\nsource_profile = loop2\n"
      "[profile loop2]\nrole_arn = arn:aws:iam::1:role/y\nsource_profile = loop1\n");
  home.credentials("[base]\naws_access_key_id = AKIDSTATIC\naws_secret_access_key = static-secret\n");
  home.extra_env = {{"AWS_ACCESS_KEY_ID", "AKIDSTATIC"}, {"AWS_SECRET_ACCESS_KEY", "static-secret"}};
  // The session token is escaped as `a&amp;b` to prove that XML entities are decoded; left as it
  // stands, it would be wrong in later requests.
  home.aws.on("sts:AssumeRole", [](const Recorded&) {
    return Reply{200,
                 "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>ASIAROLE</AccessKeyId>"
                 "<SecretAccessKey>role-secret</SecretAccessKey><SessionToken>a&amp;b</SessionToken>"
                 "<Expiration>2023-11-14T23:13:20Z</Expiration></Credentials></AssumeRoleResult></AssumeRoleResponse>",
                 {}, "text/xml"};
  });

  for (const char* profile : {"admin", "envrole"}) {
    SCOPED_TRACE(profile);
    auto out = run(provide(profile_credentials(home.options(profile))));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->access_key_id, "ASIAROLE");
    EXPECT_EQ(out->session_token, "a&b");
    EXPECT_EQ(out->expiration->secs(), 1700003600);
  }
  auto reqs = home.aws.requests();
  // One request per profile. The size is checked first because the lines below index into the
  // list, and `reqs[0]` belongs to `admin`, the first profile run.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].signed_ok);
  EXPECT_EQ(reqs[0].access_key, "AKIDSTATIC");
  EXPECT_EQ(reqs[0].signing_service, "sts");
  // The body is form-encoded, so the colons of the ARN appear as `%3A` and the slash as `%2F`.
  EXPECT_NE(reqs[0].body.find("RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2FAdmin"), std::string::npos);
  EXPECT_NE(reqs[0].body.find("ExternalId=ext-1"), std::string::npos);

  // `loop1` needs `loop2`, which needs `loop1` again. The chain must end in an error instead of
  // recursing without limit.
  auto loop = run(provide(profile_credentials(home.options("loop1"))));
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().message.find("too long or loops"), std::string::npos);
}

// The service's code and message are carried into the error, so the user learns why the role was
// refused. The full stop that ends the service's message is dropped.
TEST(Credentials, AssumeRoleFailureKeepsTheServiceMessage) {
  Home home("assume_fail");
  home.config("[profile admin]\nrole_arn = arn:aws:iam::1:role/A\nsource_profile = base\n");
  home.credentials("[base]\naws_access_key_id = AKIDSTATIC\naws_secret_access_key = static-secret\n");
  home.aws.on("sts:AssumeRole", [](const Recorded&) {
    return Reply{403,
                 "<ErrorResponse><Error><Type>Sender</Type><Code>ExpiredToken</Code>"
                 "<Message>The security token included in the request is expired.</Message></Error></ErrorResponse>",
                 {}, "text/xml"};
  });
  auto out = run(provide(profile_credentials(home.options("admin"))));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message,
            "failed to assume role arn:aws:iam::1:role/A for profile admin: ExpiredToken: The security token included in "
            "the request is expired");
}

TEST(Credentials, CredentialProcessRunsArgvAndNeverQuotesItsOutput) {
  Home home("process");
  // The first command mixes double quotes, single quotes and an escaped space, and must still
  // split into exactly four arguments.
  home.config(
      "[profile ok]\ncredential_process = \"/opt/my tools/get-creds\" --profile 'a b' x\\ y\n"
      "[profile bad]\ncredential_process = /bin/false\n"
      "[profile junk]\ncredential_process = /bin/junk\n"
      "[profile quote]\ncredential_process = /bin/x \"unterminated\n");
  // Filled by the runner through a reference, so it and the mutex must outlive every provider that
  // uses the runner.
  std::vector<std::vector<std::string>> ran;
  std::mutex m;
  ProcessRunner runner = [&](std::vector<std::string> argv) -> asio::awaitable<std::expected<ProcessOutcome, std::string>> {
    {
      std::lock_guard lk(m);
      ran.push_back(argv);
    }
    // Both failing programs print a marker as if it were a secret. The exact message comparison
    // below fails if any of that output is quoted in the error.
    if (argv[0] == "/bin/false") co_return ProcessOutcome{3, false, "SECRET-OUTPUT"};
    if (argv[0] == "/bin/junk") co_return ProcessOutcome{0, false, "not json SECRET-OUTPUT"};
    co_return ProcessOutcome{0, false,
                             R"({"Version":1,"AccessKeyId":"AKIDPROC","SecretAccessKey":"s","SessionToken":"t","Expiration":"2030-01-01T00:00:00Z"})"};
  };
  auto ok = run(provide(profile_credentials(home.options("ok", runner))));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->access_key_id, "AKIDPROC");
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0], (std::vector<std::string>{"/opt/my tools/get-creds", "--profile", "a b", "x y"}));

  struct Bad {
    const char* profile;
    const char* message;
  };
  // Three separate failures: a non-zero exit, a clean exit with output that is not JSON, and a
  // command line whose quote is never closed.
  for (auto [profile, message] : {Bad{"bad", "the credential_process of profile bad failed with exit status 3"},
                                  Bad{"junk", "the credential_process of profile junk printed no usable credentials"},
                                  Bad{"quote", "the credential_process of profile quote is not a valid command line"}}) {
    auto out = run(provide(profile_credentials(home.options(profile, runner))));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, message);
  }
}

TEST(Credentials, CommandLineSplitting) {
  struct Case {
    const char* line;
    std::optional<std::vector<std::string>> argv;
  };
  // Pieces that touch join into one argument, so `'x y'"z"` is `x yz`. Inside double quotes a
  // backslash escapes a quote but stays in front of `n`. Nothing is expanded as a shell would:
  // `$HOME` and `;` come through as plain text. An empty pair of quotes is one empty argument,
  // while an empty line has none.
  const Case cases[] = {
      {"a b  c", std::vector<std::string>{"a", "b", "c"}},
      {"  'x y'\"z\"  ", std::vector<std::string>{"x yz"}},
      {R"("a \"q\" \n" b\ c)", std::vector<std::string>{R"(a "q" \n)", "b c"}},
      {"'$HOME' ; rm", std::vector<std::string>{"$HOME", ";", "rm"}},
      {"''", std::vector<std::string>{""}},
      {"", std::vector<std::string>{}},
      {"'open", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = split_command_line(c.line);
    // Converted to an optional so that a failed split can be compared with `nullopt`, whatever
    // error it carries.
    EXPECT_EQ(got ? std::optional<std::vector<std::string>>(*got) : std::nullopt, c.argv);
  }
}

TEST(Credentials, CachedUntilCloseToExpiryThenRefreshed) {
  Home home("refresh");
  home.config(kSsoConfig);
  home.sso_cache("corp", "2030-01-01T00:00:00Z");
  // The server repeats this fixed expiry on each call, so a refresh does not gain any time. That
  // is what later leaves the credentials still close to expiry.
  home.serve_sso_role((1700000000LL + 600) * 1000);  // ten minutes
  auto creds = profile_credentials(home.options("dev"));
  ASSERT_TRUE(run(provide(creds)));
  ASSERT_TRUE(run(provide(creds)));
  EXPECT_EQ(home.aws.count("GET /federation/credentials"), 1u);
  // Six of the ten minutes are gone, which leaves four. The credentials are still valid, but
  // inside the refresh window, so the next call fetches again.
  home.clock.advance(std::chrono::minutes(6));  // within five minutes of expiry now
  ASSERT_TRUE(run(provide(creds)));
  EXPECT_EQ(home.aws.count("GET /federation/credentials"), 2u);

  // A failed early refresh keeps the old credentials until they really expire.
  home.aws.on("GET /federation/credentials",
              [](const Recorded&) { return FakeAws::error(400, "InvalidRequestException", "try later"); });
  // Three minutes are left. The count of three below proves that a refresh was tried and failed,
  // and that the old credentials were still handed out.
  home.clock.advance(std::chrono::minutes(1));
  auto kept = run(provide(creds));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->access_key_id, "ASIASSO");
  EXPECT_EQ(home.aws.count("GET /federation/credentials"), 3u);
  // Eleven minutes have now passed against a ten minute lifetime, so there is nothing valid to
  // fall back on and the failure reaches the caller.
  home.clock.advance(std::chrono::minutes(4));  // past the expiry
  EXPECT_FALSE(run(provide(creds)));
}

// The profile name given in the options plays no part in this chain: without `AWS_PROFILE` it
// reads `default`. Each step calls `options` again so that the new variables are picked up.
TEST(Credentials, DefaultChainTakesTheEnvironmentFirst) {
  Home home("chain");
  home.credentials("[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = f\n[other]\naws_access_key_id = OTHER\naws_secret_access_key = o\n");
  auto from_files = run(provide(default_credentials_chain(home.options("ignored"))));
  ASSERT_TRUE(from_files);
  EXPECT_EQ(from_files->access_key_id, "FILEKEY");
  home.extra_env = {{"AWS_PROFILE", "other"}};
  EXPECT_EQ(run(provide(default_credentials_chain(home.options("ignored"))))->access_key_id, "OTHER");
  home.extra_env = {{"AWS_ACCESS_KEY_ID", "ENVKEY"}, {"AWS_SECRET_ACCESS_KEY", "e"}, {"AWS_SESSION_TOKEN", "tok"}};
  auto env = run(provide(default_credentials_chain(home.options("ignored"))));
  ASSERT_TRUE(env);
  EXPECT_EQ(env->access_key_id, "ENVKEY");
  EXPECT_EQ(env->session_token, "tok");
  // Half a key pair is an error. It must not fall through to the `default` profile, which is still
  // in the file and would quietly supply other credentials.
  home.extra_env = {{"AWS_ACCESS_KEY_ID", "ENVKEY"}};
  EXPECT_FALSE(run(provide(default_credentials_chain(home.options("ignored")))));
}

// Credentials are loaded before a request is sent, so their failure surfaces as a construction
// error with the provider's message inside it, and the service sees no call.
TEST(Credentials, LoaderCredentialFailureIsAConstructionFailure) {
  Home home("loader");
  home.config(kSsoConfig);
  auto shared = load_shared_config({"dev", "eu-west-1", home.http, {}, {}, profile_credentials(home.options("dev")),
                                    home.env(), home.clock.timing(), {}});
  auto out = run(SecretsManagerClient(shared.for_region("ap-south-1")).list_secrets({}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, SdkError::Kind::Construction);
  EXPECT_EQ(out.error().full_text(),
            "failed to load credentials: the SSO session of profile dev has no cached token; sign in again "
            "(ConstructionFailure)");
  EXPECT_EQ(home.aws.count("secretsmanager.ListSecrets"), 0u);
}

// The real child-process runner: a tiny script prints credentials as credential_process does.
TEST(Credentials, CredentialProcessWithTheRealRunner) {
  Home home("process_real");
  // The space in the file name means the command works only if the quoted path stays a single
  // argument.
  auto script = home.dir / "print creds.sh";
  // The script returns its first argument as the secret, which lets the test see exactly what the
  // child process received. The temporary stream is closed before the script is run; Linux refuses
  // to execute a file that is still open for writing.
  std::ofstream(script) << "#!/bin/sh\n"
                           "echo '{\"Version\": 1, \"AccessKeyId\": \"AKIDREAL\", \"SecretAccessKey\": \"'\"$1\"'\"}'\n";
  // A newly written file has no execute permission, and without it the program could not be
  // started.
  fs::permissions(script, fs::perms::owner_all);
  home.config("[profile real]\ncredential_process = \"" + script.string() + "\" 'arg with spaces'\n"
              "[profile gone]\ncredential_process = /nonexistent/program\n");
  auto out = run(provide(profile_credentials(home.options("real"))));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->access_key_id, "AKIDREAL");
  EXPECT_EQ(out->secret_access_key, "arg with spaces");
  // A program that does not exist has to give a start error of its own, distinct from one that ran
  // and failed.
  auto gone = run(provide(profile_credentials(home.options("gone"))));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "the credential_process of profile gone could not be started: the program was not found");
}

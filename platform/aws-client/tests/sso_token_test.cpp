// SSO tokens of an sso-session: refreshed with their refresh token through the OIDC endpoint of
// the loopback fake, written back to the token cache as the command-line tool writes them.

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "halvion/awsc/credentials.hpp"
#include "halvion/awsc/services.hpp"
#include "halvion/awsc/sso_token.hpp"
#include "support/fake_aws.hpp"
#include "support/list_secrets_burst.hpp"

using namespace halvion::awsc;
using namespace halvion::awsc::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kNow = 1700000000;  // the fake clock's start: 2023-11-14T22:13:20Z

// dev and ops share the session corp and so one token file, named after the session. legacy has no
// session; its token is stored under the start URL, and the cases below expect it not to be
// refreshed.
const char* kConfig =
    "[profile dev]\nsso_session = corp\nsso_account_id = 111122223333\nsso_role_name = Dev\n"
    "[profile ops]\nsso_session = corp\nsso_account_id = 111122223333\nsso_role_name = Ops\n"
    "[profile legacy]\nsso_start_url = https://corp.awsapps.com/start\nsso_region = eu-central-1\n"
    "sso_account_id = 111122223333\nsso_role_name = Dev\n"
    "[sso-session corp]\nsso_start_url = https://corp.awsapps.com/start\nsso_region = eu-central-1\n";

// A home directory, a fake AWS and a fake clock for one test. The POST /token handler captures
// this object, so it has to stay alive as long as the fake can receive requests.
struct SsoHome {
  fs::path dir;
  FakeAws aws;
  FakeTiming clock;
  std::shared_ptr<HttpClient> http = loopback_http();
  // Makes POST /token refuse even a correct refresh request. Atomic, since the handler may read it
  // on another thread than the test that sets it.
  std::atomic<bool> oidc_fails{false};

  // The name selects the directory, which is emptied first so that no token from an earlier run is
  // found. Creating the cache directory also creates .aws, where the config is written next.
  explicit SsoHome(const std::string& name) {
    dir = fs::path(HALVION_BINARY_DIR) / ("awsc_sso_" + name);
    fs::remove_all(dir);
    fs::create_directories(cache_dir());
    std::ofstream(dir / ".aws" / "config") << kConfig;
    // The same key pair that the role credentials handler below hands out, so that ListSecrets
    // requests signed with it are known to the fake.
    aws.add_key("ASIASSO", "sso-secret");
    aws.on("secretsmanager.ListSecrets", [](const Recorded&) { return Reply{200, R"({"SecretList":[]})"}; });
    aws.on("GET /federation/credentials", [](const Recorded& r) {
      // The bearer token is returned as the session token of the role credentials, and a missing
      // header counts as an empty one.
      auto bearer = r.headers.count("x-amz-sso_bearer_token") ? r.headers.at("x-amz-sso_bearer_token") : "";
      // The expiration is in milliseconds, one hour after the clock's start, unlike the seconds
      // used for the tokens.
      return Reply{200,
                   json{{"roleCredentials",
                         {{"accessKeyId", "ASIASSO"}, {"secretAccessKey", "sso-secret"}, {"sessionToken", bearer},
                          {"expiration", (kNow + 3600) * 1000}}}}
                       .dump(),
                   {}, "application/json"};
    });
    aws.on("POST /token", [this](const Recorded& r) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the other callers pile up
      // Parsing without exceptions turns a malformed body into a value that is not an object, and
      // the checks below stop there and lead to a refusal.
      auto in = json::parse(r.body, nullptr, false);
      // A refresh is accepted just with the values sign_in writes and without an authorization
      // header, so a signed request is refused. The renewed refresh-2 would be refused as well,
      // which would expose a second refresh.
      bool good = in.is_object() && in.value("grantType", "") == "refresh_token" &&
                  in.value("refreshToken", "") == "refresh-1" && in.value("clientId", "") == "client-id" &&
                  in.value("clientSecret", "") == "client-secret" && !r.headers.count("authorization");
      // The error type carries a suffix after a colon, as the expected messages must not: they
      // show InvalidGrantException alone.
      if (!good || oidc_fails)
        return Reply{400, R"({"error":"invalid_grant","error_description":"Refresh token has expired."})",
                     {{"x-amzn-ErrorType", "InvalidGrantException:http://internal.amazon.com/coral/"}},
                     "application/json"};
      // Both tokens are replaced, and the new access token is good for 28800 seconds, or eight
      // hours.
      return Reply{200, R"({"accessToken":"new-token","expiresIn":28800,"refreshToken":"refresh-2","tokenType":"Bearer"})",
                   {}, "application/json"};
    });
  }
  fs::path cache_dir() const { return dir / ".aws" / "sso" / "cache"; }
  fs::path token_file(const std::string& key) const { return sso_token_file(cache_dir(), key); }
  // The token file as a sign-in of the command-line tool leaves it.
  void sign_in(const std::string& key, std::int64_t expires_at, bool refreshable = true,
               const std::string& registration_expires = "2030-01-01T00:00:00Z") {
    // nlohmann's json sorts its keys, so this file is in alphabetical order. The order expected of
    // the rewritten file therefore comes from the code that writes it.
    json t = {{"startUrl", "https://corp.awsapps.com/start"},
              {"region", "eu-central-1"},
              {"accessToken", "old-token"},
              {"expiresAt", *DateTime::from_secs(expires_at).to_rfc3339()}};
    // Without these four values there is nothing to refresh the token with, as after an older kind
    // of sign-in.
    if (refreshable) {
      t["clientId"] = "client-id";
      t["clientSecret"] = "client-secret";
      t["registrationExpiresAt"] = registration_expires;
      t["refreshToken"] = "refresh-1";
    }
    std::ofstream(token_file(key)) << t.dump();
    // Set to 0644 on purpose, so that finding 0600 after a refresh proves the mode was tightened
    // and not just kept.
    fs::permissions(token_file(key), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                         fs::perms::others_read);
  }
  // Each call makes a separate handle whose environment finds its files under this home and its
  // endpoints at the fake.
  CredentialsHandle credentials(const std::string& profile) {
    auto env = Environment::fixed({{"HOME", dir.string()}, {"AWS_ENDPOINT_URL", aws.url()}});
    return profile_credentials({profile, "eu-west-1", http, env, clock.timing(), {}, {}, {}});
  }
  // The client's environment has no home directory; its credentials come from the handle alone.
  ClientConfig client(CredentialsHandle creds) {
    ClientConfig c;
    c.region = "eu-west-1";
    c.credentials = std::move(creds);
    c.http = http;
    c.env = Environment::fixed({{"AWS_ENDPOINT_URL", aws.url()}});
    c.timing = clock.timing();
    return c;
  }
  // Returns the token of the first request for role credentials, or an empty string if none was
  // sent.
  std::string bearer_sent() const {
    for (auto& r : aws.requests())
      if (r.route == "GET /federation/credentials") return r.headers.at("x-amz-sso_bearer_token");
    return {};
  }
};

// Takes the handle by value, so the coroutine's frame holds it until provide() has finished, even
// when the caller passed a temporary.
asio::awaitable<std::expected<Credentials, CredentialsError>> provide(CredentialsHandle h) { co_return co_await h->provide(); }

// A file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(SsoToken, ExpiredTokenIsRefreshedOnceForConcurrentRequestsAndWrittenBackForTheCli) {
  SsoHome home("refresh_concurrent");
  // Expired a minute ago on the fake clock, so no call can go ahead with the old token.
  home.sign_in("corp", kNow - 60);
  // Two profiles of one sso-session, each with its own client: one refresh serves both.
  SecretsManagerClient dev(home.client(home.credentials("dev")));
  SecretsManagerClient ops(home.client(home.credentials("ops")));

  // Eight threads run the thirty calls, alternating between the two clients, so that many need the
  // token at the same moment.
  asio::thread_pool pool(8);
  std::vector<std::future<Outcome<secretsmanager::ListSecretsOutput>>> calls;
  for (int i = 0; i < 30; ++i)
    calls.push_back(asio::co_spawn(pool, (i % 2 ? ops : dev).list_secrets({}), asio::use_future));
  for (auto& c : calls) {
    auto out = c.get();
    // gtest evaluates the streamed text just on failure, so error() is not called on a successful
    // outcome.
    EXPECT_TRUE(out) << out.error().full_text();
  }
  pool.join();

  // One refresh serves both profiles, each profile then fetches role credentials once, and all
  // thirty calls reach the service.
  EXPECT_EQ(home.aws.count("POST /token"), 1u);
  EXPECT_EQ(home.aws.count("GET /federation/credentials"), 2u);
  EXPECT_EQ(home.aws.count("secretsmanager.ListSecrets"), 30u);
  for (auto& r : home.aws.requests()) {
    if (r.route == "GET /federation/credentials") {
      EXPECT_EQ(r.headers.at("x-amz-sso_bearer_token"), "new-token");
    }
  }

  // The rewritten file: mode 0600, nothing left beside it, and the form the command-line tool writes.
  auto file = home.token_file("corp");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A single directory entry means that no temporary or lock file was left in the cache.
  EXPECT_EQ(std::distance(fs::directory_iterator(home.cache_dir()), fs::directory_iterator()), 1);
  // Compared byte by byte, including key order and the space after each colon and comma. The
  // expiry is the clock's start plus eight hours: 22:13:20 on the 14th becomes 06:13:20 on the
  // 15th. The registration's date is carried over unchanged.
  EXPECT_EQ(slurp(file),
            R"({"startUrl": "https://corp.awsapps.com/start", "region": "eu-central-1", "accessToken": "new-token", )"
            R"("expiresAt": "2023-11-15T06:13:20Z", "clientId": "client-id", "clientSecret": "client-secret", )"
            R"("registrationExpiresAt": "2030-01-01T00:00:00Z", "refreshToken": "refresh-2"})");

  // Placed after our own checks, so those run even where botocore is missing.
  if (std::system("/usr/bin/python3 -c 'import botocore.tokens' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3-botocore is not installed";
  // botocore's own loader reads the file back, and would write exactly these bytes for it.
  std::string cmd = "env -u PYTHONPATH /usr/bin/python3 -c '"
                    "import json, sys\n"
                    "from botocore.tokens import _sso_json_dumps\n"
                    "from botocore.utils import JSONFileCache, SSOTokenLoader\n"
                    "loader = SSOTokenLoader(cache=JSONFileCache(sys.argv[1], dumps_func=_sso_json_dumps))\n"
                    "token = loader(\"https://corp.awsapps.com/start\", session_name=\"corp\")\n"
                    "same = open(sys.argv[2]).read() == _sso_json_dumps(token)\n"
                    "print(json.dumps({\"token\": token, \"same_form\": same}))\n"
                    "' " +
                    home.cache_dir().string() + " " + file.string();
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  // Reads until fread returns zero, so output longer than the buffer arrives whole.
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << out;
  // Output that is not JSON becomes a value that is not an object, and the next check prints it.
  auto read = json::parse(out, nullptr, false);
  ASSERT_TRUE(read.is_object()) << out;
  // The script compares the file with botocore's own dump of the token it loaded, which catches a
  // difference in form that parsing would hide.
  EXPECT_TRUE(read["same_form"].get<bool>());
  EXPECT_EQ(read["token"]["accessToken"], "new-token");
  EXPECT_EQ(read["token"]["expiresAt"], "2023-11-15T06:13:20Z");
  EXPECT_EQ(read["token"]["refreshToken"], "refresh-2");
}

TEST(SsoToken, FailedRefreshOfAnExpiredTokenSaysSoAndLeavesTheFile) {
  SsoHome home("refresh_fails");
  home.sign_in("corp", kNow - 60);
  home.oidc_fails = true;
  // Kept to show below that a refused refresh does not touch the file, not even to rewrite it in
  // another form.
  const auto before = slurp(home.token_file("corp"));
  auto out = run(provide(home.credentials("dev")));
  ASSERT_FALSE(out);
  // The message joins the profile, the error type without its suffix, and the service's
  // description without its final full stop.
  EXPECT_EQ(out.error().message,
            "the SSO session of profile dev has expired and could not be refreshed: InvalidGrantException: Refresh "
            "token has expired");
  // None of the secrets from the token file may turn up in a message that can end in a log.
  for (const char* secret : {"refresh-1", "client-secret", "old-token"})
    EXPECT_EQ(out.error().message.find(secret), std::string::npos);
  EXPECT_EQ(slurp(home.token_file("corp")), before);
  // With no usable token, the role credentials must not even be requested.
  EXPECT_EQ(home.aws.count("GET /federation/credentials"), 0u);
}

// Pins down when a refresh happens. Ten minutes before expiry none is tried, four minutes before
// it is, so the limit lies between the two. If that early refresh fails, the old token is still
// good and is used without an error; after expiry a missing token means a failed sign-in.
TEST(SsoToken, WhenARefreshIsTriedAndWhatItsFailureMeans) {
  struct Case {
    const char* name;
    const char* profile;
    std::int64_t expires_in;  // seconds from now
    bool refreshable;
    bool oidc_fails;
    const char* registration_expires;
    std::size_t refreshes;
    const char* bearer;  // the token sent for role credentials; none when the sign-in failed
    const char* message;
  };
  // The registration of 2023-11-01 is already over on the fake clock, which starts on 2023-11-14,
  // so that case expects no refresh request although a refresh token is there.
  const Case cases[] = {
      {"good for ten more minutes", "dev", 600, true, false, "2030-01-01T00:00:00Z", 0, "old-token", nullptr},
      {"four minutes left", "dev", 240, true, false, "2030-01-01T00:00:00Z", 1, "new-token", nullptr},
      {"four minutes left, refresh fails", "dev", 240, true, true, "2030-01-01T00:00:00Z", 1, "old-token", nullptr},
      {"expired, no refresh token", "dev", -60, false, false, "", 0, nullptr,
       "the SSO session of profile dev has expired"},
      {"expired, registration expired too", "dev", -60, true, false, "2023-11-01T00:00:00Z", 0, nullptr,
       "the SSO session of profile dev has expired"},
      {"legacy profile, expired", "legacy", -60, true, false, "2030-01-01T00:00:00Z", 0, nullptr,
       "the SSO session of profile legacy has expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases use the same directory, which works because each new SsoHome clears it and the one
    // before is gone by then.
    SsoHome home("when");
    // The key must be the one the profile looks up, or the token file would simply not be found.
    std::string key = std::string(c.profile) == "legacy" ? "https://corp.awsapps.com/start" : "corp";
    home.sign_in(key, kNow + c.expires_in, c.refreshable, c.registration_expires);
    home.oidc_fails = c.oidc_fails;
    auto out = run(provide(home.credentials(c.profile)));
    EXPECT_EQ(home.aws.count("POST /token"), c.refreshes);
    // A case with a bearer expects success and has no message; the others expect the exact
    // message.
    if (c.bearer) {
      ASSERT_TRUE(out) << out.error().message;
      EXPECT_EQ(home.bearer_sent(), c.bearer);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message, c.message);
    }
  }
}

TEST(SsoToken, ARefusedRefreshIsTriedOnceForEveryoneWaitingOnIt) {
  SsoHome home("refresh_refused");
  home.sign_in("corp", kNow - 60);
  home.oidc_fails = true;
  // Two profiles of one sso-session, several clients each: all share one token file.
  std::vector<std::unique_ptr<SecretsManagerClient>> clients;
  for (const char* profile : {"dev", "ops", "dev", "ops", "dev", "ops"})
    clients.push_back(std::make_unique<SecretsManagerClient>(home.client(home.credentials(profile))));
  // The part of the message after the profile name, so the same text fits dev and ops.
  const std::string reason = "could not be refreshed: InvalidGrantException: Refresh token has expired";
  // Captures the vector by reference, so the second burst uses the clients put into it after the
  // new sign-in.
  auto burst = [&] { return failed_list_secrets(clients, 36, reason); };
  EXPECT_EQ(burst(), 36u);
  // All 36 calls share the one refusal, across six clients and two profiles.
  EXPECT_EQ(home.aws.count("POST /token"), 1u);
  EXPECT_EQ(home.aws.count("GET /federation/credentials"), 0u);

  // A new sign-in writes the file anew: that one is tried again.
  home.sign_in("corp", kNow - 30);
  clients.clear();
  for (const char* profile : {"dev", "ops"})
    clients.push_back(std::make_unique<SecretsManagerClient>(home.client(home.credentials(profile))));
  EXPECT_EQ(burst(), 36u);
  // The fake's count keeps running over the whole test, so 2 means one more attempt for the new
  // file.
  EXPECT_EQ(home.aws.count("POST /token"), 2u);
}

TEST(SsoToken, ATokenFileNestedTooDeepIsRefusedBeforeAnythingIsWritten) {
  SsoHome home("deep");
  home.sign_in("corp", kNow - 60);
  auto text = slurp(home.token_file("corp"));
  // Puts an extra member before the closing brace, with 20000 arrays inside each other. The text
  // is still well-formed JSON, so it is the depth that has to be refused.
  text.replace(text.rfind('}'), 1, ",\"extra\":" + std::string(20000, '[') + std::string(20000, ']') + "}");
  std::ofstream(home.token_file("corp"), std::ios::trunc) << text;
  auto out = run(provide(home.credentials("dev")));
  ASSERT_FALSE(out);
  // The message names the file and the limit of 64 levels, so a user can tell which file to look
  // at.
  EXPECT_EQ(out.error().message, "the cached SSO token of profile dev cannot be read: " +
                                     home.token_file("corp").string() + " nests deeper than 64 levels");
  // The file is refused before the refresh, so the refresh token is not spent on a result that
  // could not be written back.
  EXPECT_EQ(home.aws.count("POST /token"), 0u);
  // The unreadable file is left exactly as it was found.
  EXPECT_EQ(slurp(home.token_file("corp")), text);
}

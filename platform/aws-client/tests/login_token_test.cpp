// Console sign-ins cached by `aws login`: their credentials are read from the login cache and,
// near their expiry, refreshed through the sign-in endpoint of the loopback fake with a proof of
// possession of the cached key, then written back in the form the command-line tool reads.

#include <sys/stat.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "halvion/awsc/credentials.hpp"
#include "halvion/awsc/crypto.hpp"
#include "halvion/awsc/dpop.hpp"
#include "halvion/awsc/login_token.hpp"
#include "halvion/awsc/services.hpp"
#include "support/fake_aws.hpp"
#include "support/list_secrets_burst.hpp"
#include "support/sign_in_key.hpp"

using namespace halvion::awsc;
using namespace halvion::awsc::testing;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kNow = 1700000000;  // the fake clock's start: 2023-11-14T22:13:20Z
const std::string kSession = "arn:aws:iam::123456789012:user/admin";

std::string base64url_decode(std::string text) {
  for (auto& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4) text += '=';
  std::string out;
  return base64_decode(text, out) ? out : std::string();
}

// Checks a DPoP proof as the sign-in service would: its header, its claims and its ES256
// signature under the public key the header carries. Empty when it holds.
std::string check_proof(const std::string& proof, const std::string& url, std::set<std::string>& seen_ids) {
  auto dot1 = proof.find('.'), dot2 = proof.rfind('.');
  if (dot1 == std::string::npos || dot1 == dot2) return "not three parts";
  auto header = json::parse(base64url_decode(proof.substr(0, dot1)), nullptr, false);
  auto claims = json::parse(base64url_decode(proof.substr(dot1 + 1, dot2 - dot1 - 1)), nullptr, false);
  auto signature = base64url_decode(proof.substr(dot2 + 1));
  if (!header.is_object() || header.value("typ", "") != "dpop+jwt" || header.value("alg", "") != "ES256")
    return "bad header";
  auto jwk = header.value("jwk", json::object());
  if (jwk.value("kty", "") != "EC" || jwk.value("crv", "") != "P-256") return "bad jwk";
  if (!claims.is_object() || claims.value("htm", "") != "POST" || claims.value("htu", "") != url ||
      claims.value("iat", 0LL) != kNow)
    return "bad claims: " + claims.dump();
  auto jti = claims.value("jti", "");
  if (jti.size() != 36 || jti[14] != '4' || !seen_ids.insert(jti).second) return "bad or repeated jti";
  if (signature.size() != 64) return "signature is not r || s";

  auto x = base64url_decode(jwk["x"]), y = base64url_decode(jwk["y"]);
  std::string point = "\x04" + x + y;
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1, 0);
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                   EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata_init(pctx.get()) != 1 ||
      EVP_PKEY_fromdata(pctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return "the jwk is no P-256 point";
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);

  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(signature.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(signature.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int der_len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  auto message = proof.substr(0, dot2);
  bool ok = EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(der_len),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  OPENSSL_free(der);
  return ok ? "" : "the signature does not verify";
}

struct LoginHome {
  fs::path dir;
  FakeAws aws;
  FakeTiming clock;
  std::shared_ptr<HttpClient> http = loopback_http();
  std::atomic<bool> refresh_fails{false};
  std::string expires_in = "900";  // as the answer gives it
  std::mutex m;
  std::set<std::string> proof_ids;
  std::vector<std::string> proof_problems;

  explicit LoginHome(const std::string& name) {
    dir = fs::path(HALVION_BINARY_DIR) / ("awsc_login_" + name);
    fs::remove_all(dir);
    fs::create_directories(cache_dir());
    std::ofstream(dir / ".aws" / "config") << "[profile console]\nlogin_session = " + kSession +
                                                  "\nregion = eu-north-1\n"
                                                  "[profile console2]\nlogin_session = " + kSession + "\n"
                                                  "[profile admin]\nrole_arn = arn:aws:iam::123456789012:role/Admin\n"
                                                  "source_profile = console\n";
    aws.add_key("ASIAOLD", "old-secret");
    aws.add_key("ASIANEW", "new-secret");
    aws.on("secretsmanager.ListSecrets", [](const Recorded&) { return Reply{200, R"({"SecretList":[]})"}; });
    aws.on("POST /v1/token", [this](const Recorded& r) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the other callers pile up
      {
        std::lock_guard lk(m);
        auto proof = r.headers.count("dpop") ? r.headers.at("dpop") : "";
        if (auto problem = check_proof(proof, aws.url() + "/v1/token", proof_ids); !problem.empty())
          proof_problems.push_back(problem);
      }
      auto in = json::parse(r.body, nullptr, false);
      bool good = in.is_object() && in.value("grantType", "") == "refresh_token" &&
                  in.value("refreshToken", "") == "refresh-1" &&
                  in.value("clientId", "") == "arn:aws:signin:::devtools/same-device" &&
                  !r.headers.count("authorization");
      if (!good || refresh_fails)
        return Reply{403, R"({"error":"TOKEN_EXPIRED","message":"The refresh token has expired"})",
                     {{"x-amzn-ErrorType", "AccessDeniedException"}}, "application/json"};
      return Reply{200,
                   R"({"accessToken":{"accessKeyId":"ASIANEW","secretAccessKey":"new-secret","sessionToken":"token-2"},)"
                   R"("tokenType":"aws_sigv4","expiresIn":)" + expires_in + R"(,"refreshToken":"refresh-2"})",
                   {}, "application/json"};
    });
  }
  fs::path cache_dir() const { return dir / ".aws" / "login" / "cache"; }
  fs::path token_file() const { return login_token_file(cache_dir(), kSession); }
  // The cache file as `aws login` leaves it.
  void sign_in(std::int64_t expires_at) {
    ordered_json t = {{"accessToken",
                       {{"accessKeyId", "ASIAOLD"},
                        {"secretAccessKey", "old-secret"},
                        {"sessionToken", "token-1"},
                        {"accountId", "123456789012"},
                        {"expiresAt", *DateTime::from_secs(expires_at).to_rfc3339()}}},
                      {"tokenType", "aws_sigv4"},
                      {"refreshToken", "refresh-1"},
                      {"idToken", "id-token"},
                      {"clientId", "arn:aws:signin:::devtools/same-device"},
                      {"dpopKey", kKey}};
    std::ofstream(token_file()) << t.dump(2);
  }
  CredentialsHandle credentials(const std::string& profile) {
    auto env = Environment::fixed({{"HOME", dir.string()}, {"AWS_ENDPOINT_URL", aws.url()}});
    return profile_credentials({profile, "eu-west-1", http, env, clock.timing(), {}, {}, {}});
  }
  ClientConfig client(CredentialsHandle creds) {
    ClientConfig c;
    c.region = "eu-west-1";
    c.credentials = std::move(creds);
    c.http = http;
    c.env = Environment::fixed({{"AWS_ENDPOINT_URL", aws.url()}});
    c.timing = clock.timing();
    return c;
  }
  std::set<std::string> keys_used() const {
    std::set<std::string> out;
    for (auto& r : aws.requests())
      if (r.route == "secretsmanager.ListSecrets") out.insert(r.access_key);
    return out;
  }
};

asio::awaitable<std::expected<Credentials, CredentialsError>> provide(CredentialsHandle h) { co_return co_await h->provide(); }

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(LoginToken, CacheFileIsNamedByTheSha256OfTheSession) {
  EXPECT_EQ(login_token_file("/c", "arn:aws:iam::0123456789012:user/Admin"),
            "/c/36db1d138ff460920374e4c3d8e01f53f9f73537e89c88d639f68393df0e2726.json");
  EXPECT_EQ(login_cache_dir(Environment::fixed({{"HOME", "/home/u"}})), fs::path("/home/u/.aws/login/cache"));
  EXPECT_EQ(login_cache_dir(Environment::fixed({{"HOME", "/home/u"}, {"AWS_LOGIN_CACHE_DIRECTORY", "/elsewhere"}})),
            fs::path("/elsewhere"));
}

TEST(LoginToken, FreshCredentialsComeStraightFromTheCache) {
  LoginHome home("fresh");
  home.sign_in(kNow + 3600);
  SecretsManagerClient sm(home.client(home.credentials("console")));
  auto out = run(sm.list_secrets({}));
  ASSERT_TRUE(out) << out.error().full_text();
  EXPECT_EQ(home.keys_used(), std::set<std::string>{"ASIAOLD"});
  EXPECT_EQ(home.aws.count("POST /v1/token"), 0u);
}

TEST(LoginToken, ExpiredCredentialsAreRefreshedOnceForConcurrentRequestsAndWrittenBack) {
  LoginHome home("refresh_concurrent");
  home.sign_in(kNow - 60);
  // Two profiles of one sign-in and a role on top of it, each with its own client.
  SecretsManagerClient one(home.client(home.credentials("console")));
  SecretsManagerClient two(home.client(home.credentials("console2")));
  asio::thread_pool pool(8);
  std::vector<std::future<Outcome<secretsmanager::ListSecretsOutput>>> calls;
  for (int i = 0; i < 30; ++i) calls.push_back(asio::co_spawn(pool, (i % 2 ? two : one).list_secrets({}), asio::use_future));
  for (auto& c : calls) {
    auto out = c.get();
    EXPECT_TRUE(out) << out.error().full_text();
  }
  pool.join();

  EXPECT_EQ(home.aws.count("POST /v1/token"), 1u);
  EXPECT_EQ(home.keys_used(), std::set<std::string>{"ASIANEW"});
  EXPECT_TRUE(home.proof_problems.empty()) << home.proof_problems.front();
  for (auto& r : home.aws.requests()) {
    if (r.route == "POST /v1/token") {
      EXPECT_FALSE(r.headers.count("authorization"));  // the proof stands in for a signature
    }
  }

  // The rewritten file: mode 0600, nothing left beside it, the same members in the same order.
  auto file = home.token_file();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(home.cache_dir()), fs::directory_iterator()), 1);
  auto written = ordered_json::parse(slurp(file), nullptr, false);
  ordered_json expected = {{"accessToken",
                            {{"accessKeyId", "ASIANEW"},
                             {"secretAccessKey", "new-secret"},
                             {"sessionToken", "token-2"},
                             {"accountId", "123456789012"},
                             {"expiresAt", "2023-11-14T22:28:20Z"}}},
                           {"tokenType", "aws_sigv4"},
                           {"refreshToken", "refresh-2"},
                           {"idToken", "id-token"},
                           {"clientId", "arn:aws:signin:::devtools/same-device"},
                           {"dpopKey", kKey}};
  EXPECT_EQ(written.dump(), expected.dump());

  // A later request within the new credentials' life reads the file and sends no refresh.
  home.clock.advance(std::chrono::minutes(5));
  auto later = run(provide(home.credentials("console")));
  ASSERT_TRUE(later) << later.error().message;
  EXPECT_EQ(later->access_key_id, "ASIANEW");
  EXPECT_EQ(home.aws.count("POST /v1/token"), 1u);
}

TEST(LoginToken, WhenARefreshIsTriedAndWhatItsFailureMeans) {
  struct Case {
    const char* name;
    std::int64_t expires_in;  // seconds from now
    bool refresh_fails;
    std::size_t refreshes;
    const char* key;  // the access key handed out; none when the sign-in failed
  };
  const Case cases[] = {
      {"good for ten more minutes", 600, false, 0, "ASIAOLD"},
      {"four minutes left", 240, false, 1, "ASIANEW"},
      {"four minutes left, refresh fails", 240, true, 1, "ASIAOLD"},
      {"expired, refresh fails", -60, true, 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoginHome home("when");
    home.sign_in(kNow + c.expires_in);
    home.refresh_fails = c.refresh_fails;
    const auto before = slurp(home.token_file());
    auto out = run(provide(home.credentials("console")));
    EXPECT_EQ(home.aws.count("POST /v1/token"), c.refreshes);
    if (c.key) {
      ASSERT_TRUE(out) << out.error().message;
      EXPECT_EQ(out->access_key_id, c.key);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message,
                "the console sign-in credentials of profile console have expired and could not be refreshed: "
                "AccessDeniedException: the sign-in has expired");
      for (const char* secret : {"refresh-1", "old-secret", "token-1", "BEGIN EC"})
        EXPECT_EQ(out.error().message.find(secret), std::string::npos);
      EXPECT_EQ(slurp(home.token_file()), before);
    }
  }
}

TEST(LoginToken, MissingOrBrokenCacheSaysWhat) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
    const char* message;
  };
  const Case cases[] = {
      {"no file", nullptr, "the console sign-in of profile console has no cached credentials"},
      {"not JSON", "{", "the cached console sign-in of profile console cannot be read: it is not a JSON object"},
      {"no session token", R"({"accessToken":{"accessKeyId":"A","secretAccessKey":"S","accountId":"1","expiresAt":"2030-01-01T00:00:00Z"}})",
       "the cached console sign-in of profile console cannot be read: it lacks sessionToken"},
      {"expired, no refresh token",
       R"({"accessToken":{"accessKeyId":"A","secretAccessKey":"S","sessionToken":"T","accountId":"1","expiresAt":"2020-01-01T00:00:00Z"}})",
       "the console sign-in credentials of profile console have expired and could not be refreshed: its cache holds "
       "no refresh token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoginHome home("broken");
    if (c.file) std::ofstream(home.token_file()) << c.file;
    auto out = run(provide(home.credentials("console")));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, c.message);
  }
}

TEST(LoginToken, RoleOnTopOfAConsoleSignInUsesItsCredentials) {
  LoginHome home("role");
  home.sign_in(kNow + 3600);
  home.aws.on("sts:AssumeRole", [](const Recorded& r) {
    if (r.access_key != "ASIAOLD") return Reply{403, "<ErrorResponse><Error><Code>AccessDenied</Code></Error></ErrorResponse>", {}, "text/xml"};
    return Reply{200,
                 "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>ASIANEW</AccessKeyId>"
                 "<SecretAccessKey>new-secret</SecretAccessKey><SessionToken>t</SessionToken>"
                 "<Expiration>2030-01-01T00:00:00Z</Expiration></Credentials></AssumeRoleResult></AssumeRoleResponse>",
                 {}, "text/xml"};
  });
  auto out = run(provide(home.credentials("admin")));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->access_key_id, "ASIANEW");
}

TEST(Dpop, ProofIsAnEs256JwtOverTheRequest) {
  auto key = DpopKey::from_pem(kKey);
  ASSERT_TRUE(key) << key.error();
  std::set<std::string> ids;
  auto proof = key->proof("POST", "https://eu-north-1.signin.aws.amazon.com/v1/token", kNow);
  ASSERT_TRUE(proof) << proof.error();
  EXPECT_EQ(check_proof(*proof, "https://eu-north-1.signin.aws.amazon.com/v1/token", ids), "");
  // The cache may write the key's line breaks as "\n".
  std::string escaped = kKey;
  for (std::size_t at; (at = escaped.find('\n')) != std::string::npos;) escaped.replace(at, 1, "\\n");
  EXPECT_TRUE(DpopKey::from_pem(escaped));
  EXPECT_FALSE(DpopKey::from_pem("-----BEGIN EC PRIVATE KEY-----\nnot a key\n-----END EC PRIVATE KEY-----\n"));
}

TEST(SigninEndpoint, RegionFirstHostsByPartition) {
  auto env = Environment::fixed({});
  EXPECT_EQ(resolve_signin_endpoint(env, "eu-north-1"), "https://eu-north-1.signin.aws.amazon.com");
  EXPECT_EQ(resolve_signin_endpoint(env, "cn-north-1"), "https://cn-north-1.signin.amazonaws.cn");
  EXPECT_EQ(resolve_signin_endpoint(env, "us-gov-west-1"), "https://us-gov-west-1.signin.amazonaws-us-gov.com");
  EXPECT_EQ(resolve_signin_endpoint(Environment::fixed({{"AWS_ENDPOINT_URL_SIGNIN", "http://127.0.0.1:9/"}}), "eu-north-1"),
            "http://127.0.0.1:9");
  EXPECT_FALSE(resolve_signin_endpoint(env, "not a region"));
}

TEST(LoginToken, ACacheNestedTooDeepIsRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::size_t levels;  // of the whole file, the outermost object being the first
    bool refused;
  };
  const Case cases[] = {
      {"64 levels", 64, false},
      {"65 levels", 65, true},
      {"20 000 levels, which overflowed the stack when written back", 20000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoginHome home("deep");
    home.sign_in(kNow - 60);
    auto text = slurp(home.token_file());
    const auto arrays = c.levels - 1;
    text.replace(text.rfind('}'), 1, ", \"extra\": " + std::string(arrays, '[') + std::string(arrays, ']') + "}");
    std::ofstream(home.token_file(), std::ios::trunc) << text;

    auto out = run(provide(home.credentials("console")));
    if (c.refused) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message, "the cached console sign-in of profile console cannot be read: " +
                                         home.token_file().string() + " nests deeper than 64 levels");
      EXPECT_EQ(home.aws.count("POST /v1/token"), 0u);
      EXPECT_EQ(slurp(home.token_file()), text);
    } else {
      ASSERT_TRUE(out) << out.error().message;
      EXPECT_EQ(out->access_key_id, "ASIANEW");
      auto written = ordered_json::parse(slurp(home.token_file()), nullptr, false);
      ASSERT_TRUE(written.is_object());
      EXPECT_EQ(written["extra"].dump(), std::string(arrays, '[') + std::string(arrays, ']'));
    }
  }
}

TEST(LoginToken, AnAnswerWithAnExpiryBeyondAnHourIsABadAnswer) {
  struct Case {
    const char* expires_in;
    const char* expires_at;  // written back; none when the answer is refused
  };
  const Case cases[] = {
      {"1", "2023-11-14T22:13:21Z"},
      {"3600", "2023-11-14T23:13:20Z"},
      {"0", nullptr},
      {"-900", nullptr},
      {"3601", nullptr},
      {"9223372036854775807", nullptr},  // overflowed the expiry sum
      {"18446744073709551615", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_in);
    LoginHome home("expires_in");
    home.sign_in(kNow - 60);
    home.expires_in = c.expires_in;
    const auto before = slurp(home.token_file());
    auto out = run(provide(home.credentials("console")));
    EXPECT_EQ(home.aws.count("POST /v1/token"), 1u);
    if (c.expires_at) {
      ASSERT_TRUE(out) << out.error().message;
      EXPECT_EQ(ordered_json::parse(slurp(home.token_file()))["accessToken"]["expiresAt"], c.expires_at);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message,
                "the console sign-in credentials of profile console have expired and could not be refreshed: "
                "the answer's expiresIn is not between 1 and 3600 seconds");
      EXPECT_EQ(slurp(home.token_file()), before);
    }
  }
}

TEST(LoginToken, ARefusedRefreshIsTriedOnceForEveryoneWaitingOnIt) {
  LoginHome home("refresh_refused");
  home.sign_in(kNow - 60);
  home.refresh_fails = true;
  // Profiles of one sign-in and a role on top of it, several clients each: all share one file.
  std::vector<std::unique_ptr<SecretsManagerClient>> clients;
  for (const char* profile : {"console", "console2", "admin", "console", "console2", "admin"})
    clients.push_back(std::make_unique<SecretsManagerClient>(home.client(home.credentials(profile))));
  const std::string reason = "could not be refreshed: AccessDeniedException: the sign-in has expired";
  auto burst = [&] { return failed_list_secrets(clients, 36, reason); };
  EXPECT_EQ(burst(), 36u);
  EXPECT_EQ(home.aws.count("POST /v1/token"), 1u);
  EXPECT_EQ(home.aws.count("secretsmanager.ListSecrets"), 0u);

  // A new sign-in writes the file anew: that one is tried again.
  home.sign_in(kNow - 30);
  clients.clear();
  for (const char* profile : {"console", "console2", "admin"})
    clients.push_back(std::make_unique<SecretsManagerClient>(home.client(home.credentials(profile))));
  EXPECT_EQ(burst(), 36u);
  EXPECT_EQ(home.aws.count("POST /v1/token"), 2u);
}

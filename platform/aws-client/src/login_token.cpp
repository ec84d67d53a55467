/*
 * Supplies credentials from a cached console sign-in and renews them as they near expiry.
 * login_credentials takes the lock belonging to the cache file, reads the file, and either returns
 * the cached credentials or hands the parsed document to refresh, which trades the refresh token
 * for new ones at the sign-in endpoint. The edited document is then written back, so that later
 * callers find the new refresh token. A failed refresh is noted in the state shared by callers of
 * the same file, and the cached credentials are still handed out until they expire.
 */
#include "halvion/awsc/login_token.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "halvion/awsc/crypto.hpp"
#include "halvion/awsc/dpop.hpp"
#include "halvion/awsc/json_depth.hpp"
#include "halvion/awsc/shared_config.hpp"
#include "halvion/awsc/token_file.hpp"

namespace halvion::awsc {

namespace {

using Json = nlohmann::ordered_json;  // the file is written back with its members in their order

// Upper bound for the lifetime accepted from the service, checked in refresh before the value is
// added to the clock.
constexpr std::int64_t kMaxExpiresIn = 3600;  // seconds

// A member that is absent and one that is not a string look the same to callers. A document that
// failed to parse is not an object either, so it also gives none.
std::optional<std::string> text_member(const Json& doc, const char* name) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(name);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The cached sign-in, as far as this program needs it.
struct CachedLogin {
  Credentials credentials;
  std::optional<std::string> refresh_token, client_id, dpop_key;
};

// Collects the names of all missing members before failing, so one message can read "it lacks
// secretAccessKey, expiresAt". An accessToken that is absent or not an object makes all five names
// missing. On success the expiration is set, which login_credentials relies on when it
// dereferences it.
std::expected<CachedLogin, std::string> read_cached(const Json& doc) {
  if (!doc.is_object()) return std::unexpected(std::string("it is not a JSON object"));
  const Json* access = doc.contains("accessToken") ? &doc["accessToken"] : nullptr;
  std::string missing;
  // An empty string counts as missing, and the empty return value is harmless because the check on
  // missing ends the function first.
  auto need = [&](const Json* in, const char* name) {
    auto v = in ? text_member(*in, name) : std::nullopt;
    if (!v || v->empty()) missing += missing.empty() ? std::string(name) : fmt::format(", {}", name);
    return v.value_or("");
  };
  CachedLogin c;
  c.credentials.access_key_id = need(access, "accessKeyId");
  c.credentials.secret_access_key = need(access, "secretAccessKey");
  c.credentials.session_token = need(access, "sessionToken");
  auto expires = need(access, "expiresAt");
  // Called only for its effect on missing; the account id itself is not kept.
  need(access, "accountId");
  if (!missing.empty()) return std::unexpected(fmt::format("it lacks {}", missing));
  c.credentials.expiration = DateTime::parse_rfc3339(expires);
  if (!c.credentials.expiration) return std::unexpected(std::string("its expiresAt is not a date and time"));
  // These three may be absent without failing the read: the credentials still serve until they
  // expire, and refresh checks for the three itself.
  c.refresh_token = text_member(doc, "refreshToken");
  c.client_id = text_member(doc, "clientId");
  c.dpop_key = text_member(doc, "dpopKey");
  return c;
}

// The sign-in service's error answer: {"error": "TOKEN_EXPIRED", "message": "..."}.
ErrorInfo parse_signin_error(const HttpResponse& r) {
  // The general parser fills in the whole result first. Only the message is replaced, and only for
  // the reasons listed here; another reason, or a body that is not JSON, keeps what the general
  // parser found.
  auto info = parse_json_error(r);
  auto body = Json::parse(r.body, nullptr, false);
  if (auto reason = text_member(body, "error")) {
    if (*reason == "TOKEN_EXPIRED") info.message = "the sign-in has expired";
    else if (*reason == "USER_CREDENTIALS_CHANGED") info.message = "the password changed since the sign-in";
    else if (*reason == "INSUFFICIENT_PERMISSIONS") info.message = "the sign-in may not call CreateOAuth2Token";
  }
  return info;
}

// login_credentials returns the first member to its caller and writes the second to disk.
struct Refreshed {
  Credentials credentials;
  Json file;  // the cache file to write back
};

// Takes its arguments by value, so they live in the coroutine's frame across the network call. doc
// must have passed read_cached, since the edits at the end count on its accessToken being an
// object.
asio::awaitable<std::expected<Refreshed, std::string>> refresh(LoginOptions o, Json doc, CachedLogin cached) {
  if (!cached.refresh_token || !cached.client_id || !cached.dpop_key)
    co_return std::unexpected(std::string("its cache holds no refresh token"));
  auto key = DpopKey::from_pem(*cached.dpop_key);
  if (!key) co_return std::unexpected(key.error());
  auto endpoint = resolve_signin_endpoint(o.transport.env, o.region);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  auto timing = o.transport.timing ? o.transport.timing : Timing::real();

  Json body = {{"clientId", *cached.client_id}, {"grantType", "refresh_token"}, {"refreshToken", *cached.refresh_token}};
  OperationRequest req{"POST", "/v1/token", {{"Content-Type", "application/json"}}, body.dump()};
  // The proof covers the method, the URL and the current time, so it is built inside the hook from
  // the request as it then stands. The key and clock are captured by value and do not depend on
  // this frame.
  req.before_each_attempt = [key = *key, timing](HttpRequest& http) -> std::expected<void, std::string> {
    // The proof is made over the URL without its query and fragment. With neither present,
    // find_first_of gives npos and substr keeps the whole URL.
    auto url = http.url.substr(0, http.url.find_first_of("?#"));
    auto proof = key.proof(http.method, url, timing->wall_now().secs());
    if (!proof) return std::unexpected(proof.error());
    http.headers.emplace_back("DPoP", std::move(*proof));
    return {};
  };
  ServiceInfo service{"signin", "signin", "SIGNIN"};
  service.endpoint = *endpoint;
  ClientConfig config = o.transport;
  config.region = o.region;
  config.credentials = nullptr;  // the proof of possession stands in for a signature
  ErrorParser parser = parse_signin_error;
  auto resp = co_await send_operation(std::move(service), std::move(config), std::move(req), std::move(parser));
  if (!resp) co_return std::unexpected(resp.error().summary());

  // With exceptions turned off, a malformed body gives a discarded value, in which none of the
  // lookups below finds anything, so it ends as an answer without credentials.
  auto out = Json::parse(resp->body, nullptr, false);
  const Json* access = out.is_object() && out.contains("accessToken") ? &out["accessToken"] : nullptr;
  auto id = access ? text_member(*access, "accessKeyId") : std::nullopt;
  auto secret = access ? text_member(*access, "secretAccessKey") : std::nullopt;
  auto token = access ? text_member(*access, "sessionToken") : std::nullopt;
  auto next_refresh = text_member(out, "refreshToken");
  if (!id || !secret || !token || !next_refresh) co_return std::unexpected(std::string("the answer held no credentials"));
  std::int64_t expires_in = 900;  // what the service grants when it does not say
  // An expiresIn that is absent or not an integer leaves the 900 seconds in place.
  if (out.contains("expiresIn") && out["expiresIn"].is_number_integer()) {
    // The service hands out credentials for 15 minutes; an hour is ample room. Anything else is a
    // broken answer, and past the clock's range were it added as given.
    expires_in = out["expiresIn"].get<std::int64_t>();
    // 1 and 3600 pass, 0 and 3601 are refused. An unsigned number too large for int64 turns
    // negative in the conversion and is refused too.
    if (expires_in < 1 || expires_in > kMaxExpiresIn)
      co_return std::unexpected(fmt::format("the answer's expiresIn is not between 1 and {} seconds", kMaxExpiresIn));
  }
  auto expires_at = DateTime::from_secs(timing->wall_now().secs() + expires_in);
  auto expires_text = expires_at.to_rfc3339();
  if (!expires_text) co_return std::unexpected(std::string("the answer held no usable expiry"));

  Refreshed r;
  r.credentials = Credentials{*id, *secret, *token, expires_at};
  // Only these members change. The others, accountId among them, keep their values, and the
  // ordered document keeps their places.
  auto& cached_access = doc["accessToken"];
  cached_access["accessKeyId"] = *id;
  cached_access["secretAccessKey"] = *secret;
  cached_access["sessionToken"] = *token;
  cached_access["expiresAt"] = *expires_text;
  doc["refreshToken"] = *next_refresh;
  r.file = std::move(doc);
  co_return r;
}

}  // namespace

// The environment variable names the cache folder itself, so nothing is appended to it. None is
// returned when it is unset or empty and the home folder is unknown.
std::optional<std::filesystem::path> login_cache_dir(const Environment& env) {
  if (auto dir = env.get_nonempty("AWS_LOGIN_CACHE_DIRECTORY")) return std::filesystem::path(*dir);
  auto home = env.user_profile();
  if (!home) return std::nullopt;
  return *home / ".aws" / "login" / "cache";
}

// The name is the hex SHA-256 of the trimmed session text, so the session itself never shows in
// the file name.
std::filesystem::path login_token_file(const std::filesystem::path& cache_dir, const std::string& login_session) {
  return cache_dir / (hex(sha256(trim(login_session))) + ".json");
}

asio::awaitable<std::expected<Credentials, std::string>> login_credentials(LoginOptions o) {
  auto dir = login_cache_dir(o.transport.env);
  if (!dir) co_return std::unexpected(fmt::format("the console sign-in of profile {} has no cache folder", o.profile));
  auto file = login_token_file(*dir, o.login_session);
  auto state = token_file_state(file);
  // Read before waiting for the lock. It lets failure_since tell a failure that happened while
  // this caller queued from an older one, which should not stop a new attempt.
  const auto failures_seen = state->failures_seen();
  auto guard = co_await state->mutex.lock();

  // Read only once the lock is held, so a caller that waited behind a refresh sees the file that
  // refresh wrote and need not spend the refresh token again.
  auto text = read_text_file(file);
  if (text.empty())
    co_return std::unexpected(fmt::format("the console sign-in of profile {} has no cached credentials", o.profile));
  // Checked on the raw text, before the parser builds the document.
  if (json_nests_deeper_than(text, kMaxCacheJsonDepth))
    co_return std::unexpected(fmt::format("the cached console sign-in of profile {} cannot be read: {} nests deeper than {} levels",
                                          o.profile, file.string(), kMaxCacheJsonDepth));
  auto doc = Json::parse(text, nullptr, false);
  auto cached = read_cached(doc);
  if (!cached)
    co_return std::unexpected(
        fmt::format("the cached console sign-in of profile {} cannot be read: {}", o.profile, cached.error()));

  auto timing = o.transport.timing ? o.transport.timing : Timing::real();
  const auto now = timing->wall_now();
  const auto& expires = *cached->credentials.expiration;
  // With refresh_before at 300 seconds, 301 seconds left returns the cached credentials and 300
  // goes on to a refresh.
  if (expires.secs() - now.secs() > o.refresh_before.count()) co_return cached->credentials;

  // A refresh of this very file failed while this caller queued: the same refresh token would
  // fail the same way.
  std::string failure;
  if (auto earlier = state->failure_since(failures_seen, text)) {
    failure = std::move(*earlier);
  } else {
    // cached is passed as a copy, so the reference expires remains valid for the check after the
    // refresh. doc is moved and must not be used again here.
    auto fresh = co_await refresh(o, std::move(doc), *cached);
    if (fresh) {
      // Credentials that could not be stored still serve this process.
      (void)replace_token_file(file, cache_json_text(fresh->file));
      co_return std::move(fresh->credentials);
    }
    failure = std::move(fresh.error());
    // Stored together with the text that was read, so the failure is tied to this content of the
    // file.
    state->note_failure(text, failure);
  }
  if (expires > now) co_return cached->credentials;  // still good for a few minutes
  co_return std::unexpected(fmt::format(
      "the console sign-in credentials of profile {} have expired and could not be refreshed: {}", o.profile,
      failure));
}

}  // namespace halvion::awsc

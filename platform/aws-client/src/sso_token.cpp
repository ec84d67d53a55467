/*
 * Hands out the access token of a cached SSO sign-in and renews it when it is close to its end.
 * sso_access_token locks the state that belongs to the cache file, reads the file and either
 * returns its token or lets refresh ask the OIDC service for a new one, which is then written
 * back. Callers of the same file queue on that lock, so a later one reads what an earlier one
 * stored. A refresh that failed is noted in the same state for those already waiting.
 */
#include "halvion/awsc/sso_token.hpp"

#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "halvion/awsc/crypto.hpp"
#include "halvion/awsc/json_depth.hpp"
#include "halvion/awsc/shared_config.hpp"
#include "halvion/awsc/token_file.hpp"

namespace halvion::awsc {

namespace {

using nlohmann::json;

// A member of another type counts as missing, so an odd document leads to nullopt and not to an
// exception.
std::optional<std::string> text_member(const json& doc, const char* name) {
  auto it = doc.find(name);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// RFC 3339, or the "2024-01-01T00:00:00UTC" that the command-line tool has also written.
std::optional<DateTime> parse_expiry(const std::string& t) {
  if (auto d = DateTime::parse_rfc3339(t)) return d;
  // Swaps the three letters for "Z", which turns "2024-01-01T00:00:00UTC" into
  // "2024-01-01T00:00:00Z".
  if (t.ends_with("UTC")) return DateTime::parse_rfc3339(t.substr(0, t.size() - 3) + "Z");
  return std::nullopt;
}

// The OIDC service's error answer: {"error": "invalid_grant", "error_description": "..."}.
ErrorInfo parse_oidc_error(const HttpResponse& r) {
  // The general parser goes first; the OIDC members only fill what it left unset.
  auto info = parse_json_error(r);
  // With false as the last argument a bad body gives a discarded value instead of an exception,
  // and that value fails the is_object test.
  auto body = json::parse(r.body, nullptr, false);
  if (body.is_object()) {
    if (!info.code) info.code = text_member(body, "error");
    if (!info.message) info.message = text_member(body, "error_description");
  }
  return info;
}

struct Refreshed {
  std::string access_token;
  std::vector<std::pair<std::string, std::string>> file;  // the new token file's members
};

// Why no refresh was tried, or why it failed.
struct NoRefresh {
  // True once a request was made. False means that the cached members alone ruled a refresh out,
  // so no request was spent on it.
  bool tried = false;
  std::string reason;
};

// Options and token are taken by value because the coroutine frame must own them while the request
// is under way.
asio::awaitable<std::expected<Refreshed, NoRefresh>> refresh(SsoTokenOptions o, json token) {
  auto refresh_token = text_member(token, "refreshToken");
  auto client_id = text_member(token, "clientId");
  auto client_secret = text_member(token, "clientSecret");
  auto registration_expires = text_member(token, "registrationExpiresAt");
  // All four members are needed; a sign-in without them ends here, before any request.
  if (!refresh_token || !client_id || !client_secret || !registration_expires)
    co_return std::unexpected(NoRefresh{false, "its cached token holds no refresh token"});
  auto timing = o.transport.timing ? o.transport.timing : Timing::real();
  auto registration = parse_expiry(*registration_expires);
  if (!registration || *registration <= timing->wall_now())
    co_return std::unexpected(NoRefresh{false, "its client registration has expired"});

  json body = {{"clientId", *client_id},
               {"clientSecret", *client_secret},
               {"grantType", "refresh_token"},
               {"refreshToken", *refresh_token}};
  OperationRequest req{"POST", "/token", {{"Content-Type", "application/json"}}, body.dump()};
  ServiceInfo service{"sso-oauth", "oidc", "SSO_OIDC"};
  // The caller's transport settings are kept, but the region is that of the SSO session.
  ClientConfig config = o.transport;
  config.region = o.region;
  config.credentials = nullptr;  // CreateToken is not signed
  ErrorParser parser = parse_oidc_error;
  auto resp = co_await send_operation(std::move(service), std::move(config), std::move(req), std::move(parser));
  if (!resp) co_return std::unexpected(NoRefresh{true, resp.error().summary()});

  auto out = json::parse(resp->body, nullptr, false);
  auto access = out.is_object() ? text_member(out, "accessToken") : std::nullopt;
  auto expires_in = out.is_object() && out.contains("expiresIn") && out["expiresIn"].is_number_integer()
                        ? std::optional<std::int64_t>(out["expiresIn"].get<std::int64_t>())
                        : std::nullopt;
  // An expiresIn that is a string or a fraction counts as missing, since a token without a known
  // end could not be cached.
  if (!access || !expires_in) co_return std::unexpected(NoRefresh{true, "the answer held no token"});
  std::int64_t expires_secs = 0;
  // The lifetime comes from the answer, so the sum is checked: the builtin returns true on
  // overflow. A clock at 1700000000 and a lifetime of 28800 give 1700028800. A time that cannot be
  // written as text ends in the same error.
  auto expires_at = __builtin_add_overflow(timing->wall_now().secs(), *expires_in, &expires_secs)
                        ? std::nullopt
                        : DateTime::from_secs(expires_secs).to_rfc3339();
  if (!expires_at) co_return std::unexpected(NoRefresh{true, "the answer held no usable expiry"});

  Refreshed r;
  r.access_token = *access;
  // The file is replaced as a whole, so a member left out here is lost. The client registration is
  // carried over unchanged because the next refresh needs it.
  r.file = {{"startUrl", o.start_url},
            {"region", o.region},
            {"accessToken", *access},
            {"expiresAt", *expires_at},
            {"clientId", *client_id},
            {"clientSecret", *client_secret},
            {"registrationExpiresAt", *registration_expires}};
  // The command-line tool keeps only a refresh token that the answer handed out.
  if (auto next = text_member(out, "refreshToken")) r.file.emplace_back("refreshToken", *next);
  co_return r;
}

}  // namespace

// Hashing turns a key such as a URL, with its slashes and colons, into a plain file name.
std::filesystem::path sso_token_file(const std::filesystem::path& cache_dir, const std::string& key) {
  return cache_dir / (sha1_hex(key) + ".json");
}

// Returns the token or a message that names the profile. A token that is still valid is returned
// even when its refresh fails.
asio::awaitable<std::expected<std::string, std::string>> sso_access_token(SsoTokenOptions o) {
  const bool refreshable = !o.session_name.empty();
  auto file = sso_token_file(o.cache_dir, refreshable ? o.session_name : o.start_url);
  auto state = token_file_state(file);
  // Read before queueing for the lock: a failure noted during the wait then shows as a changed
  // count. Read after it, that failure would look like an old one.
  const auto failures_seen = state->failures_seen();
  // Held until the coroutine ends, across the request and the write, so one caller at a time
  // refreshes this file.
  auto guard = co_await state->mutex.lock();

  auto text = read_text_file(file);
  if (text.empty())
    co_return std::unexpected(fmt::format("the SSO session of profile {} has no cached token; sign in again", o.profile));
  auto unreadable = [&] { return fmt::format("the cached SSO token of profile {} cannot be read", o.profile); };
  // The depth is checked on the raw text, before the parser builds anything from it.
  if (json_nests_deeper_than(text, kMaxCacheJsonDepth))
    co_return std::unexpected(
        fmt::format("{}: {} nests deeper than {} levels", unreadable(), file.string(), kMaxCacheJsonDepth));
  auto doc = json::parse(text, nullptr, false);
  if (!doc.is_object()) co_return std::unexpected(unreadable());
  auto access = text_member(doc, "accessToken");
  auto expires_text = text_member(doc, "expiresAt");
  if (!access || !expires_text) co_return std::unexpected(unreadable());
  auto expires = parse_expiry(*expires_text);
  if (!expires) co_return std::unexpected(unreadable());

  auto timing = o.transport.timing ? o.transport.timing : Timing::real();
  const auto now = timing->wall_now();
  const bool expired = *expires <= now;
  // With a margin of 300 s, a token with 301 s left is returned as it is and one with 300 s left
  // goes on to a refresh.
  if (expires->secs() - now.secs() > o.refresh_before.count()) co_return *access;
  // A sign-in of a start URL alone has no refresh token: it lasts until it expires.
  if (!refreshable) {
    if (!expired) co_return *access;
    co_return std::unexpected(fmt::format("the SSO session of profile {} has expired", o.profile));
  }

  // A refresh of this very file failed while this caller queued: the same refresh token would
  // fail the same way.
  NoRefresh failure;
  // Applies only if the file still has the text that failed; a new sign-in changes the text and
  // earns a new attempt.
  if (auto earlier = state->failure_since(failures_seen, text)) {
    failure = NoRefresh{true, std::move(*earlier)};
  } else {
    // doc is moved away here; access is a copy and stays usable below.
    auto fresh = co_await refresh(o, std::move(doc));
    if (fresh) {
      // A token that could not be stored still serves this process.
      (void)write_sso_token_file(file, fresh->file);
      co_return std::move(fresh->access_token);
    }
    failure = std::move(fresh.error());
    // Only a failed request is noted. The other reasons follow from the file, and the next caller
    // finds them again at no cost.
    if (failure.tried) state->note_failure(text, failure.reason);
  }
  if (!expired) co_return *access;  // still good for a few minutes
  if (!failure.tried)
    co_return std::unexpected(fmt::format("the SSO session of profile {} has expired", o.profile));
  co_return std::unexpected(fmt::format("the SSO session of profile {} has expired and could not be refreshed: {}",
                                        o.profile, failure.reason));
}

// The ordered document keeps the members in the order given; a repeated key keeps its first place
// and takes the last value.
std::expected<void, std::string> write_sso_token_file(const std::filesystem::path& file,
                                                      const std::vector<std::pair<std::string, std::string>>& members) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [key, value] : members) doc[key] = value;
  return replace_token_file(file, cache_json_text(doc));
}

}  // namespace halvion::awsc

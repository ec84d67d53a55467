#include "halvion/awsc/credentials.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "halvion/awsc/client.hpp"
#include "halvion/awsc/crypto.hpp"
#include "halvion/awsc/shared_config.hpp"
#include "halvion/platform/async/mutex.hpp"

namespace halvion::awsc {

namespace {

using CredsResult = std::expected<Credentials, CredentialsError>;

CredsResult fail(std::string message) { return std::unexpected(CredentialsError{std::move(message)}); }

class StaticProvider final : public CredentialsProvider {
 public:
  explicit StaticProvider(Credentials c) : creds_(std::move(c)) {}
  asio::awaitable<CredsResult> provide() override { co_return creds_; }

 private:
  Credentials creds_;
};

CredsResult from_environment(const Environment& env) {
  auto id = env.get_nonempty("AWS_ACCESS_KEY_ID");
  auto secret = env.get_nonempty("AWS_SECRET_ACCESS_KEY");
  if (!secret) secret = env.get_nonempty("AWS_SECRET_KEY");
  if (!id) return fail("no AWS_ACCESS_KEY_ID in the environment to take credentials from");
  if (!secret) return fail("AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not, so the environment has no complete credentials");
  Credentials c{*id, *secret, env.get_nonempty("AWS_SESSION_TOKEN"), std::nullopt};
  return c;
}

class EnvironmentProvider final : public CredentialsProvider {
 public:
  explicit EnvironmentProvider(Environment env) : env_(std::move(env)) {}
  asio::awaitable<CredsResult> provide() override { co_return from_environment(env_); }

 private:
  Environment env_;
};

class CachingProvider final : public CredentialsProvider {
 public:
  CachingProvider(CredentialsHandle inner, std::shared_ptr<const Timing> timing, std::chrono::seconds before)
      : inner_(std::move(inner)), timing_(timing ? std::move(timing) : Timing::real()), before_(before) {}

  asio::awaitable<CredsResult> provide() override {
    std::uint64_t seen;
    {
      std::lock_guard lk(state_m_);
      if (cached_ && fresh(*cached_)) co_return *cached_;
      seen = generation_;
    }
    auto guard = co_await resolving_.lock();
    {
      std::lock_guard lk(state_m_);
      if (cached_ && fresh(*cached_)) co_return *cached_;
      // Someone resolved while this caller queued, and failed: share that answer.
      if (generation_ != seen && last_error_) co_return std::unexpected(*last_error_);
    }
    auto result = co_await inner_->provide();
    {
      std::lock_guard lk(state_m_);
      ++generation_;
      if (result) {
        cached_ = *result;
        last_error_.reset();
      } else if (cached_ && unexpired(*cached_)) {
        // An early refresh failed; the old credentials still work until they expire.
        co_return *cached_;
      } else {
        cached_.reset();
        last_error_ = result.error();
      }
    }
    co_return result;
  }

 private:
  bool unexpired(const Credentials& c) const {
    return !c.expiration || c.expiration->secs() > timing_->wall_now().secs();
  }
  bool fresh(const Credentials& c) const {
    if (!c.expiration) return true;
    return c.expiration->secs() - timing_->wall_now().secs() > before_.count();
  }

  CredentialsHandle inner_;
  std::shared_ptr<const Timing> timing_;
  std::chrono::seconds before_;
  platform::AsyncMutex resolving_;
  std::mutex state_m_;
  std::optional<Credentials> cached_;
  std::optional<CredentialsError> last_error_;
  std::uint64_t generation_ = 0;
};

// ---- the shared-profile chain ----

// The profile's settings: its config section, overridden by its credentials section.
struct ProfileView {
  IniSection values;
  bool exists = false;
  const IniSection* creds = nullptr;
  const IniSection* config = nullptr;

  std::optional<std::string> get(const std::string& key) const {
    auto it = values.find(key);
    if (it == values.end() || it->second.empty()) return std::nullopt;
    return it->second;
  }
};

ProfileView view_of(const SharedFiles& files, const std::string& profile) {
  ProfileView v;
  v.config = files.config_section(profile);
  v.creds = files.credentials_section(profile);
  if (v.config) v.values = *v.config;
  if (v.creds)
    for (auto& [k, val] : *v.creds) v.values[k] = val;
  v.exists = v.config || v.creds;
  return v;
}

std::optional<Credentials> static_keys(const IniSection* s) {
  if (!s) return std::nullopt;
  auto id = s->find("aws_access_key_id");
  auto secret = s->find("aws_secret_access_key");
  if (id == s->end() || secret == s->end() || id->second.empty() || secret->second.empty()) return std::nullopt;
  Credentials c{id->second, secret->second, std::nullopt, std::nullopt};
  if (auto t = s->find("aws_session_token"); t != s->end() && !t->second.empty()) c.session_token = t->second;
  return c;
}

std::string xml_unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '&') {
      static constexpr std::pair<std::string_view, char> ents[] = {
          {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
      bool done = false;
      for (auto [e, c] : ents) {
        if (s.substr(i, e.size()) == e) {
          out += c;
          i += e.size() - 1;
          done = true;
          break;
        }
      }
      if (done) continue;
    }
    out += s[i];
  }
  return out;
}

std::optional<std::string> xml_text(std::string_view doc, std::string_view tag) {
  auto open = fmt::format("<{}>", tag);
  auto close = fmt::format("</{}>", tag);
  auto b = doc.find(open);
  if (b == std::string_view::npos) return std::nullopt;
  b += open.size();
  auto e = doc.find(close, b);
  if (e == std::string_view::npos) return std::nullopt;
  return xml_unescape(doc.substr(b, e - b));
}

ErrorInfo parse_query_error(const HttpResponse& r) {
  return ErrorInfo{xml_text(r.body, "Code"), xml_text(r.body, "Message")};
}

// What a failed request for credentials says, without bodies or headers.
std::string request_failure(const SdkError& e) {
  if (e.kind == SdkError::Kind::Service) return e.display();
  std::string out = e.message;
  for (auto& c : e.causes) out += ": " + c;
  return out;
}

std::string trim_dots(std::string s) {
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

class ProfileProvider final : public CredentialsProvider {
 public:
  explicit ProfileProvider(ProfileCredentialsOptions o) : o_(std::move(o)) {
    if (!o_.timing) o_.timing = Timing::real();
  }

  asio::awaitable<CredsResult> provide() override {
    auto files = std::make_shared<SharedFiles>(load_shared_files(o_.env));
    co_return co_await resolve(files, o_.profile, 0);
  }

 private:
  asio::awaitable<CredsResult> resolve(std::shared_ptr<SharedFiles> files, std::string profile, int depth) {
    if (depth > 8) co_return fail(fmt::format("the source_profile chain of profile {} is too long or loops", o_.profile));
    auto p = view_of(*files, profile);
    if (!p.exists)
      co_return fail(fmt::format("profile {} is not in the shared config or credentials files", profile));

    if (auto role = p.get("role_arn")) {
      CredsResult source;
      if (auto src = p.get("source_profile")) {
        if (*src == profile) {
          auto keys = static_keys(p.creds);
          if (!keys) keys = static_keys(p.config);
          if (!keys) co_return fail(fmt::format("profile {} is its own source_profile but has no access keys", profile));
          source = *keys;
        } else {
          source = co_await resolve(files, *src, depth + 1);
        }
      } else if (auto cs = p.get("credential_source")) {
        if (*cs != "Environment")
          co_return fail(fmt::format("profile {} names credential_source {}, which is not supported here", profile, *cs));
        source = from_environment(o_.env);
      } else {
        co_return fail(fmt::format("profile {} has role_arn but neither source_profile nor credential_source", profile));
      }
      if (!source) co_return source;
      co_return co_await assume_role(profile, p, *role, *source);
    }
    if (p.get("sso_session") || p.get("sso_start_url")) co_return co_await sso(profile, p, *files);
    if (auto keys = static_keys(p.creds)) co_return *keys;
    if (auto keys = static_keys(p.config)) co_return *keys;
    if (auto cmd = p.get("credential_process")) co_return co_await process(profile, *cmd);
    if (p.get("login_session"))
      co_return fail(fmt::format("profile {} uses a login session, whose cached credentials cannot be read here", profile));
    co_return fail(fmt::format("profile {} has no credentials", profile));
  }

  ClientConfig client_config(std::string region, CredentialsHandle creds) const {
    ClientConfig c;
    c.region = std::move(region);
    c.credentials = std::move(creds);
    c.http = o_.http;
    c.retry = o_.retry;
    c.timeouts = o_.timeouts;
    c.env = o_.env;
    c.timing = o_.timing;
    return c;
  }

  asio::awaitable<CredsResult> assume_role(std::string profile, ProfileView p, std::string role_arn, Credentials source) {
    auto session_name = p.get("role_session_name").value_or(fmt::format("halvion-desk-{}", o_.timing->wall_now().millis()));
    std::string body = "Action=AssumeRole&Version=2011-06-15&RoleArn=" + uri_encode(role_arn) +
                       "&RoleSessionName=" + uri_encode(session_name);
    if (auto ext = p.get("external_id")) body += "&ExternalId=" + uri_encode(*ext);
    if (auto dur = p.get("duration_seconds")) body += "&DurationSeconds=" + uri_encode(*dur);
    if (p.get("mfa_serial"))
      co_return fail(fmt::format("profile {} needs an MFA code to assume its role, which this program cannot ask for", profile));

    OperationRequest req{"POST", "/", {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}}, body};
    auto region = p.get("region").value_or(o_.region.empty() ? "us-east-1" : o_.region);
    // Named first: g++ 12 mishandles prvalue aggregates passed straight into a coroutine.
    ServiceInfo service{"sts", "sts", "STS"};
    ClientConfig config = client_config(region, static_credentials(std::move(source)));
    ErrorParser parser = parse_query_error;
    auto resp = co_await send_operation(std::move(service), std::move(config), std::move(req), std::move(parser));
    if (!resp)
      co_return fail(fmt::format("failed to assume role {} for profile {}: {}", role_arn, profile,
                                 trim_dots(request_failure(resp.error()))));
    auto creds_xml = xml_text(resp->body, "Credentials");
    auto id = creds_xml ? xml_text(*creds_xml, "AccessKeyId") : std::nullopt;
    auto secret = creds_xml ? xml_text(*creds_xml, "SecretAccessKey") : std::nullopt;
    if (!id || !secret)
      co_return fail(fmt::format("the answer to assuming role {} for profile {} held no credentials", role_arn, profile));
    Credentials c{*id, *secret, xml_text(*creds_xml, "SessionToken"), std::nullopt};
    if (auto exp = xml_text(*creds_xml, "Expiration")) c.expiration = DateTime::parse_rfc3339(*exp);
    co_return c;
  }

  asio::awaitable<CredsResult> sso(std::string profile, ProfileView p, const SharedFiles& files) {
    std::string cache_key, region;
    if (auto session = p.get("sso_session")) {
      auto* s = files.sso_session_section(*session);
      if (!s) co_return fail(fmt::format("profile {} names sso_session {}, which the config file does not define", profile, *session));
      auto r = s->find("sso_region");
      if (r == s->end() || r->second.empty())
        co_return fail(fmt::format("sso-session {} of profile {} has no sso_region", *session, profile));
      region = r->second;
      cache_key = *session;
    } else {
      cache_key = *p.get("sso_start_url");
      auto r = p.get("sso_region");
      if (!r) co_return fail(fmt::format("profile {} has sso_start_url but no sso_region", profile));
      region = *r;
    }
    auto account = p.get("sso_account_id");
    auto role = p.get("sso_role_name");
    if (!account || !role)
      co_return fail(fmt::format("profile {} needs sso_account_id and sso_role_name for SSO sign-in", profile));

    auto home = o_.env.user_profile();
    if (!home) co_return fail(fmt::format("the SSO session of profile {} has no token cache folder", profile));
    auto file = *home / ".aws" / "sso" / "cache" / (sha1_hex(cache_key) + ".json");
    auto text = read_text_file(file);
    if (text.empty())
      co_return fail(fmt::format("the SSO session of profile {} has no cached token; sign in again", profile));
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_object() || !doc.contains("accessToken") || !doc["accessToken"].is_string() ||
        !doc.contains("expiresAt") || !doc["expiresAt"].is_string())
      co_return fail(fmt::format("the cached SSO token of profile {} cannot be read", profile));
    auto expires = DateTime::parse_rfc3339(doc["expiresAt"].get<std::string>());
    if (!expires) {
      // The command-line tool has also written "2024-01-01T00:00:00UTC".
      auto t = doc["expiresAt"].get<std::string>();
      if (t.ends_with("UTC")) expires = DateTime::parse_rfc3339(t.substr(0, t.size() - 3) + "Z");
    }
    if (!expires) co_return fail(fmt::format("the cached SSO token of profile {} cannot be read", profile));
    if (*expires <= o_.timing->wall_now())
      co_return fail(fmt::format("the SSO session of profile {} has expired", profile));

    OperationRequest req;
    req.method = "GET";
    req.path_and_query = "/federation/credentials?account_id=" + uri_encode(*account) + "&role_name=" + uri_encode(*role);
    req.headers = {{"x-amz-sso_bearer_token", doc["accessToken"].get<std::string>()}};
    ServiceInfo service{"awsssoportal", "portal.sso", "SSO"};
    ClientConfig config = client_config(region, nullptr);
    ErrorParser parser = parse_json_error;
    auto resp = co_await send_operation(std::move(service), std::move(config), std::move(req), std::move(parser));
    if (!resp) {
      const auto& e = resp.error();
      if (e.kind == SdkError::Kind::Service && (e.status == 401 || e.status == 403))
        co_return fail(fmt::format("the SSO token of profile {} was refused: {}", profile, trim_dots(request_failure(e))));
      co_return fail(fmt::format("failed to get SSO role credentials for profile {}: {}", profile,
                                 trim_dots(request_failure(e))));
    }
    auto out = nlohmann::json::parse(resp->body, nullptr, false);
    const nlohmann::json* rc = out.is_object() && out.contains("roleCredentials") ? &out["roleCredentials"] : nullptr;
    auto str = [&](const char* k) -> std::optional<std::string> {
      if (!rc || !rc->is_object() || !rc->contains(k) || !(*rc)[k].is_string()) return std::nullopt;
      return (*rc)[k].get<std::string>();
    };
    auto id = str("accessKeyId"), secret = str("secretAccessKey");
    if (!id || !secret) co_return fail(fmt::format("the SSO answer for profile {} held no credentials", profile));
    Credentials c{*id, *secret, str("sessionToken"), std::nullopt};
    if (rc->contains("expiration") && (*rc)["expiration"].is_number()) {
      auto ms = (*rc)["expiration"].get<double>();
      c.expiration = DateTime::from_fractional_secs(ms / 1000.0);
    }
    co_return c;
  }

  asio::awaitable<CredsResult> process(std::string profile, std::string command) {
    auto argv = split_command_line(command);
    if (!argv || argv->empty())
      co_return fail(fmt::format("the credential_process of profile {} is not a valid command line", profile));
    auto runner = o_.run_process ? o_.run_process : default_process_runner();
    auto ran = co_await runner(std::move(*argv));
    if (!ran) co_return fail(fmt::format("the credential_process of profile {} could not be started: {}", profile, ran.error()));
    if (ran->signaled || ran->exit_code != 0)
      co_return fail(fmt::format("the credential_process of profile {} failed with exit status {}", profile, ran->exit_code));
    auto doc = nlohmann::json::parse(ran->out, nullptr, false);
    auto str = [&](const char* k) -> std::optional<std::string> {
      if (!doc.is_object() || !doc.contains(k) || !doc[k].is_string()) return std::nullopt;
      return doc[k].get<std::string>();
    };
    auto id = str("AccessKeyId"), secret = str("SecretAccessKey");
    bool version_ok = doc.is_object() && doc.contains("Version") && doc["Version"] == 1;
    if (!version_ok || !id || !secret || id->empty() || secret->empty())
      co_return fail(fmt::format("the credential_process of profile {} printed no usable credentials", profile));
    Credentials c{*id, *secret, str("SessionToken"), std::nullopt};
    if (auto exp = str("Expiration")) {
      c.expiration = DateTime::parse_rfc3339(*exp);
      if (!c.expiration)
        co_return fail(fmt::format("the credential_process of profile {} printed an unreadable expiration", profile));
    }
    co_return c;
  }

  ProfileCredentialsOptions o_;
};

class DefaultChain final : public CredentialsProvider {
 public:
  explicit DefaultChain(ProfileCredentialsOptions o) : o_(std::move(o)) {}
  asio::awaitable<CredsResult> provide() override {
    if (o_.env.get("AWS_ACCESS_KEY_ID")) co_return from_environment(o_.env);
    auto opts = o_;
    opts.profile = o_.env.get_nonempty("AWS_PROFILE").value_or("default");
    ProfileProvider profile(std::move(opts));
    co_return co_await profile.provide();
  }

 private:
  ProfileCredentialsOptions o_;
};

}  // namespace

CredentialsHandle static_credentials(Credentials creds) { return std::make_shared<StaticProvider>(std::move(creds)); }

CredentialsHandle environment_credentials(Environment env) {
  return std::make_shared<EnvironmentProvider>(std::move(env));
}

CredentialsHandle caching_credentials(CredentialsHandle inner, std::shared_ptr<const Timing> timing,
                                      std::chrono::seconds refresh_before) {
  return std::make_shared<CachingProvider>(std::move(inner), std::move(timing), refresh_before);
}

CredentialsHandle profile_credentials(ProfileCredentialsOptions options) {
  auto timing = options.timing;
  return caching_credentials(std::make_shared<ProfileProvider>(std::move(options)), std::move(timing));
}

CredentialsHandle default_credentials_chain(ProfileCredentialsOptions options) {
  auto timing = options.timing;
  return caching_credentials(std::make_shared<DefaultChain>(std::move(options)), std::move(timing));
}

std::expected<std::vector<std::string>, std::string> split_command_line(std::string_view line) {
  std::vector<std::string> out;
  std::string word;
  bool in_word = false;
  enum { None, Single, Double } quote = None;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quote == Single) {
      if (c == '\'') quote = None;
      else word += c;
      continue;
    }
    if (quote == Double) {
      if (c == '"') {
        quote = None;
      } else if (c == '\\' && i + 1 < line.size() &&
                 (line[i + 1] == '"' || line[i + 1] == '\\' || line[i + 1] == '$' || line[i + 1] == '`')) {
        word += line[++i];
      } else {
        word += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) out.push_back(std::exchange(word, {}));
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\'') quote = Single;
    else if (c == '"') quote = Double;
    else if (c == '\\') {
      if (i + 1 < line.size()) word += line[++i];
    } else word += c;
  }
  if (quote != None) return std::unexpected(std::string("unterminated quote"));
  if (in_word) out.push_back(std::move(word));
  return out;
}

}  // namespace halvion::awsc

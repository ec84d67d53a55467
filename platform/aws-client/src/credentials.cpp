/*
 * Finds AWS credentials in fixed values, the environment or the shared profile files, and caches
 * what it finds. For a profile, Planner works out without any network request where the first keys
 * come from and which roles to assume with them. ProfileProvider then carries out that plan: it
 * gets the source keys from a file, a command, SSO or a login session, and passes them through the
 * role steps in order. The factory functions for profiles and for the default chain wrap their
 * provider in CachingProvider, which refreshes keys before they expire and lets concurrent callers
 * share one lookup.
 */
#include "halvion/awsc/credentials.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "halvion/awsc/client.hpp"
#include "halvion/awsc/crypto.hpp"
#include "halvion/awsc/login_token.hpp"
#include "halvion/awsc/shared_config.hpp"
#include "halvion/awsc/sso_token.hpp"
#include "halvion/platform/async/mutex.hpp"

namespace halvion::awsc {

namespace {

using CredsResult = std::expected<Credentials, CredentialsError>;

CredsResult fail(std::string message) { return std::unexpected(CredentialsError{std::move(message)}); }

// Hands out the same keys on each call; assume_role uses it to sign one STS request with the keys
// of the previous step.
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
  // AWS_SECRET_KEY is a fallback, read just when the usual name gave nothing.
  if (!secret) secret = env.get_nonempty("AWS_SECRET_KEY");
  if (!id) return fail("no AWS_ACCESS_KEY_ID in the environment to take credentials from");
  if (!secret) return fail("AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not, so the environment has no complete credentials");
  // No expiration is set, which CachingProvider takes as keys that stay fresh.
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

// Keeps the last good credentials and resolves new ones through the inner provider, one caller at
// a time. Two locks share the work: state_m_ guards the fields for short stretches without
// suspension, and resolving_ is held across the co_await on the inner provider. At most one of
// cached_ and last_error_ is set, since storing either clears the other.
class CachingProvider final : public CredentialsProvider {
 public:
  // A null timing is replaced by the real clock.
  CachingProvider(CredentialsHandle inner, std::shared_ptr<const Timing> timing, std::chrono::seconds before)
      : inner_(std::move(inner)), timing_(timing ? std::move(timing) : Timing::real()), before_(before) {}

  asio::awaitable<CredsResult> provide() override {
    std::uint64_t seen;
    {
      std::lock_guard lk(state_m_);
      if (cached_ && fresh(*cached_)) co_return *cached_;
      // Remembered before queueing, so that after the wait this caller can tell whether another
      // attempt finished in the meantime.
      seen = generation_;
    }
    // Must be taken with state_m_ released: a std::mutex held across a suspension could block the
    // thread that has to resume its holder.
    auto guard = co_await resolving_.lock();
    {
      std::lock_guard lk(state_m_);
      // Checked again because the caller ahead in the queue may have just stored new credentials.
      // If A and B both saw generation 0 and A failed, B finds generation 1 and returns A's error;
      // a caller that arrives later sees 1 from the start and makes its own attempt.
      if (cached_ && fresh(*cached_)) co_return *cached_;
      // Someone resolved while this caller queued, and failed: share that answer.
      if (generation_ != seen && last_error_) co_return std::unexpected(*last_error_);
    }
    auto result = co_await inner_->provide();
    {
      std::lock_guard lk(state_m_);
      // Counts finished attempts, whether they succeeded or not.
      ++generation_;
      if (result) {
        cached_ = *result;
        last_error_.reset();
      } else if (cached_ && unexpired(*cached_)) {
        // An early refresh failed; the old credentials still work until they expire.
        co_return *cached_;
      } else {
        // Nothing usable is left, so the old keys go and the error is kept for callers already in
        // the queue.
        cached_.reset();
        last_error_ = result.error();
      }
    }
    co_return result;
  }

 private:
  // Compares whole seconds; keys count as expired from the very second of their expiration.
  bool unexpired(const Credentials& c) const {
    return !c.expiration || c.expiration->secs() > timing_->wall_now().secs();
  }
  // Stricter than unexpired(): keys must outlast the refresh window. With before_ at 300, keys
  // with 301 seconds left are fresh and those with 300 are not. In between, a refresh is tried
  // while the old keys can still serve if it fails.
  bool fresh(const Credentials& c) const {
    if (!c.expiration) return true;
    return c.expiration->secs() - timing_->wall_now().secs() > before_.count();
  }

  CredentialsHandle inner_;
  std::shared_ptr<const Timing> timing_;
  std::chrono::seconds before_;
  // Lets one resolution run at a time.
  platform::AsyncMutex resolving_;
  // Guards cached_, last_error_ and generation_.
  std::mutex state_m_;
  std::optional<Credentials> cached_;
  std::optional<CredentialsError> last_error_;
  std::uint64_t generation_ = 0;
};

// Decodes the five named entities in one pass, so "&amp;lt;" becomes "&lt;" and not "<". Other
// references, numeric ones included, are copied as they stand.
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
          // The loop's own ++i steps over the last character of the entity.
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

// Plain text search instead of an XML parser: it takes the first element written exactly as <tag>,
// without attributes, up to the first closing tag after it. Gives nothing when either tag is
// absent.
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

// Either field stays empty when the body has no such element, for instance when the answer is not
// XML.
ErrorInfo parse_query_error(const HttpResponse& r) {
  return ErrorInfo{xml_text(r.body, "Code"), xml_text(r.body, "Message")};
}

// ---- the shared-profile chain ----

class Planner {
 public:
  // Keeps a reference to the files, which must outlive the planner. An instance serves a single
  // plan() call, as visited_ is not reset.
  Planner(const SharedFiles& files, std::string top) : files_(files), top_(std::move(top)) {}

  std::expected<CredentialPlan, std::string> plan() {
    if (files_.problem) return std::unexpected(*files_.problem);
    auto p = files_.profile(top_);
    if (!p) return std::unexpected(fmt::format("profile {} is not in the shared config or credentials files", top_));
    // The starting profile counts as visited, so a chain that leads back to it is noticed.
    visited_.push_back(top_);
    if (assumes_role(*p)) return role_chain(top_, *p);
    return profile_chain(top_, *p);
  }

 private:
  using Plan = std::expected<CredentialPlan, std::string>;

  // A role with a web identity token is not treated as a chain; it goes to profile_chain, which
  // turns it down with a message of its own.
  static bool assumes_role(const ConfigSection& p) { return p.has("role_arn") && !p.has("web_identity_token_file"); }
  // One half of the pair is enough to count as having keys.
  static bool has_static_keys(const ConfigSection& p) {
    return p.has("aws_access_key_id") || p.has("aws_secret_access_key");
  }

  std::string loop_error() const {
    return fmt::format("the source_profile chain of profile {} is too long or loops", top_);
  }

  static std::expected<Credentials, std::string> keys_of(const ConfigSection& s, const std::string& profile,
                                                        const char* file) {
    // The caller has already checked for aws_access_key_id, so a missing secret means half a pair.
    // It is reported instead of moving on to another source.
    if (!s.has("aws_secret_access_key"))
      return std::unexpected(fmt::format(
          "profile {} in the {} file has aws_access_key_id but no aws_secret_access_key", profile, file));
    auto id = s.text("aws_access_key_id");
    auto secret = s.text("aws_secret_access_key");
    if (!id || !secret)
      return std::unexpected(fmt::format("the access keys of profile {} in the {} file are not plain values", profile, file));
    Credentials c{*id, *secret, std::nullopt, std::nullopt};
    // The first name present wins, so aws_security_token takes precedence when both are set.
    for (const char* t : {"aws_security_token", "aws_session_token"}) {
      if (s.has(t)) {
        c.session_token = s.text(t);
        break;
      }
    }
    return c;
  }

  // What a profile yields on its own, without assuming its role.
  Plan profile_chain(const std::string& name, const ConfigSection& p) {
    CredentialPlan plan;
    plan.source_profile = name;
    if (p.has("role_arn") && p.has("web_identity_token_file"))
      return std::unexpected(
          fmt::format("profile {} assumes its role with a web identity token, which is not supported here", name));
    // One of the two settings is enough to choose SSO; sso_settings then names whatever is
    // lacking.
    if (p.has("sso_role_name") || p.has("sso_account_id")) {
      auto sso = sso_settings(name, p);
      if (!sso) return std::unexpected(sso.error());
      plan.source = CredentialSource::Sso;
      plan.sso = std::move(*sso);
      return plan;
    }
    if (p.has("login_session")) {
      auto session = p.text("login_session");
      if (!session || trim(*session).empty())
        return std::unexpected(fmt::format("the login_session of profile {} is empty", name));
      plan.source = CredentialSource::Login;
      plan.login_session = *session;
      // Left unset when absent or empty, so that login() can pick a fallback region.
      if (auto region = p.text("region"); region && !region->empty()) plan.region = *region;
      return plan;
    }
    // Looks in the credentials file alone, because its keys rank above credential_process while
    // those of the config file rank below it.
    if (auto* cred = files_.credentials_profile(name); cred && cred->has("aws_access_key_id")) {
      auto keys = keys_of(*cred, name, "credentials");
      if (!keys) return std::unexpected(keys.error());
      plan.source = CredentialSource::SharedCredentialsFile;
      plan.keys = std::move(*keys);
      return plan;
    }
    if (p.has("credential_process")) {
      auto cmd = p.text("credential_process");
      // Split here just to reject a bad command while planning; the plan carries the unsplit
      // string, and process() splits it again.
      auto argv = cmd ? split_command_line(*cmd) : std::unexpected(std::string());
      if (!argv || argv->empty())
        return std::unexpected(fmt::format("the credential_process of profile {} is not a valid command line", name));
      plan.source = CredentialSource::CredentialProcess;
      plan.command = *cmd;
      return plan;
    }
    if (auto* cfg = files_.config_profile(name); cfg && cfg->has("aws_access_key_id")) {
      auto keys = keys_of(*cfg, name, "config");
      if (!keys) return std::unexpected(keys.error());
      plan.source = CredentialSource::ConfigFile;
      plan.keys = std::move(*keys);
      return plan;
    }
    return std::unexpected(fmt::format("profile {} has no credentials", name));
  }

  // Joins the profile with the sso-session section it names, if it names one, and requires four
  // settings from the result.
  std::expected<SsoSettings, std::string> sso_settings(const std::string& name, const ConfigSection& p) {
    ConfigSection merged = p;
    SsoSettings s;
    if (p.has("sso_session")) {
      auto session = p.text("sso_session").value_or("");
      auto* section = files_.sso_session(session);
      if (!section)
        return std::unexpected(
            fmt::format("profile {} names sso_session {}, which the config file does not define", name, session));
      for (const auto& [key, value] : section->values()) {
        // A key set in both places must have the same plain text. Two equal sso_region values
        // pass; us-east-1 against eu-west-1 is an error, and so is a nested value in the session.
        if (merged.has(key) && (value.nested || merged.text(key) != value.text))
          return std::unexpected(
              fmt::format("profile {} and its sso-session {} give different values of {}", name, session, key));
        merged.set(key, value);
      }
      s.session_name = session;
    }
    // Collects the absent keys so that one message can list them together, such as "sso_start_url,
    // sso_region".
    std::string missing;
    for (const char* key : {"sso_role_name", "sso_account_id", "sso_start_url", "sso_region"}) {
      if (!merged.text(key)) missing += missing.empty() ? std::string(key) : fmt::format(", {}", key);
    }
    if (!missing.empty()) return std::unexpected(fmt::format("profile {} is set up for SSO but lacks {}", name, missing));
    s.role_name = *merged.text("sso_role_name");
    s.account_id = *merged.text("sso_account_id");
    s.start_url = *merged.text("sso_start_url");
    s.region = *merged.text("sso_region");
    return s;
  }

  // Follows source_profile recursively down to the first keys and adds its own step on the way
  // back. If A assumes a role from B, and B one from C, which has keys, the plan holds C's keys
  // and the roles B, then A.
  Plan role_chain(const std::string& name, const ConfigSection& p) {
    RoleStep step;
    step.profile = name;
    step.role_arn = p.text("role_arn").value_or("");
    step.external_id = p.text("external_id");
    step.session_name = p.text("role_session_name");
    step.mfa_serial = p.text("mfa_serial");
    if (auto d = p.text("duration_seconds")) {
      auto t = trim(*d);
      int v = 0;
      // The number must fill the whole trimmed text and fit an int. "3600" is used; "3600s" leaves
      // duration_seconds unset, and the request then omits it.
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      if (!t.empty() && ec == std::errc() && end == t.data() + t.size()) step.duration_seconds = v;
    }
    if (p.has("source_profile") && p.has("credential_source"))
      return std::unexpected(fmt::format("profile {} has both source_profile and credential_source", name));

    Plan plan;
    if (p.has("credential_source")) {
      auto cs = p.text("credential_source").value_or("");
      if (cs == "Ec2InstanceMetadata" || cs == "EcsContainer")
        return std::unexpected(
            fmt::format("profile {} names credential_source {}, which is not supported here", name, cs));
      // Environment is the one credential_source accepted; it gives a plan whose first keys are
      // the environment's.
      if (cs != "Environment")
        return std::unexpected(fmt::format("profile {} names credential_source {}, which is not a known source", name, cs));
      CredentialPlan env;
      env.source = CredentialSource::Environment;
      env.source_profile = name;
      plan = std::move(env);
    } else if (p.has("source_profile")) {
      auto src_name = p.text("source_profile").value_or("");
      auto src = files_.profile(src_name);
      if (!src)
        return std::unexpected(fmt::format(
            "the source_profile {} of profile {} is not in the shared config or credentials files", src_name, name));
      // A profile may name itself as its source if it has keys: it then assumes its role with
      // them. Other repeats are loops: for A to B to A, visited_ holds A and B when B names A, and
      // A is not B. Each deeper call thus adds a new name, which bounds the recursion by the
      // number of profiles.
      bool seen = std::find(visited_.begin(), visited_.end(), src_name) != visited_.end();
      if (seen && (src_name != name || !has_static_keys(*src))) return std::unexpected(loop_error());
      visited_.push_back(src_name);
      // A source profile with keys of its own ends the chain with them.
      if (has_static_keys(*src) || !assumes_role(*src))
        plan = profile_chain(src_name, *src);
      else
        plan = role_chain(src_name, *src);
    } else {
      return std::unexpected(
          fmt::format("profile {} has role_arn but neither source_profile nor credential_source", name));
    }
    if (!plan) return plan;
    // Added after the source's own steps, since those must run first.
    plan->roles.push_back(std::move(step));
    return plan;
  }

  const SharedFiles& files_;
  std::string top_;
  std::vector<std::string> visited_;
};

// Reads the shared files and plans anew on each call, so edits to them take effect at the next
// refresh by the surrounding cache.
class ProfileProvider final : public CredentialsProvider {
 public:
  explicit ProfileProvider(ProfileCredentialsOptions o) : o_(std::move(o)) {
    if (!o_.timing) o_.timing = Timing::real();
  }

  asio::awaitable<CredsResult> provide() override {
    auto files = load_shared_files(o_.env);
    auto plan = plan_credentials(files, o_.profile);
    if (!plan) co_return fail(plan.error());
    // Holds empty credentials until the switch assigns it.
    CredsResult creds;
    switch (plan->source) {
      case CredentialSource::Environment: creds = from_environment(o_.env); break;
      case CredentialSource::SharedCredentialsFile:
      case CredentialSource::ConfigFile:
        // The planner checks that the keys are present, not that they have text; empty ones are
        // refused here, before a request is signed with them.
        if (plan->keys->access_key_id.empty() || plan->keys->secret_access_key.empty())
          co_return fail(fmt::format("the access keys of profile {} are empty", plan->source_profile));
        creds = *plan->keys;
        break;
      case CredentialSource::CredentialProcess: creds = co_await process(plan->source_profile, plan->command); break;
      case CredentialSource::Sso: creds = co_await sso(plan->source_profile, *plan->sso); break;
      case CredentialSource::Login: creds = co_await login(plan->source_profile, plan->login_session, plan->region); break;
    }
    // Each role is assumed with the keys the step before returned. The first failure stops the
    // loop, and its error is the result.
    for (auto& role : plan->roles) {
      if (!creds) break;
      creds = co_await assume_role(role, std::move(*creds));
    }
    co_return creds;
  }

 private:
  // Requests to STS, SSO and login share the caller's transport settings and this provider's
  // quota_. SSO and login pass null for creds; the SSO request carries its token in a header
  // instead.
  ClientConfig client_config(std::string region, CredentialsHandle creds) const {
    ClientConfig c;
    c.region = std::move(region);
    c.credentials = std::move(creds);
    c.http = o_.http;
    c.retry = o_.retry;
    c.timeouts = o_.timeouts;
    c.env = o_.env;
    c.timing = o_.timing;
    c.retry_quota = quota_;
    return c;
  }

  // Takes its arguments by value because a coroutine outlives the call expression; its parameters
  // are kept in the coroutine frame across suspensions.
  asio::awaitable<CredsResult> assume_role(RoleStep role, Credentials source) {
    const auto& profile = role.profile;
    // Refused before anything is sent, as there is no way to obtain the code.
    if (role.mfa_serial)
      co_return fail(
          fmt::format("profile {} needs an MFA code to assume its role, which this program cannot ask for", profile));
    // Without a configured name, the clock's milliseconds tell sessions started at different times
    // apart.
    auto session_name = role.session_name.value_or(fmt::format("halvion-desk-{}", o_.timing->wall_now().millis()));
    // The values go into a form body, where a raw "&" would end the field early: an external id
    // "a&b" would arrive as "a".
    std::string body = "Action=AssumeRole&Version=2011-06-15&RoleArn=" + uri_encode(role.role_arn) +
                       "&RoleSessionName=" + uri_encode(session_name);
    if (role.external_id) body += "&ExternalId=" + uri_encode(*role.external_id);
    if (role.duration_seconds) body += fmt::format("&DurationSeconds={}", *role.duration_seconds);

    OperationRequest req{"POST", "/", {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}}, body};
    // Named first: g++ 12 mishandles prvalue aggregates passed straight into a coroutine.
    ServiceInfo service{"sts", "sts", "STS"};
    ClientConfig config =
        client_config(o_.region.empty() ? "us-east-1" : o_.region, static_credentials(std::move(source)));
    ErrorParser parser = parse_query_error;
    auto resp = co_await send_operation(std::move(service), std::move(config), std::move(req), std::move(parser));
    if (!resp)
      co_return fail(
          fmt::format("failed to assume role {} for profile {}: {}", role.role_arn, profile, resp.error().summary()));
    // Narrowed to the Credentials element first, so the fields below are not picked up from
    // elsewhere in the answer.
    auto creds_xml = xml_text(resp->body, "Credentials");
    auto id = creds_xml ? xml_text(*creds_xml, "AccessKeyId") : std::nullopt;
    auto secret = creds_xml ? xml_text(*creds_xml, "SecretAccessKey") : std::nullopt;
    if (!id || !secret)
      co_return fail(
          fmt::format("the answer to assuming role {} for profile {} held no credentials", role.role_arn, profile));
    Credentials c{*id, *secret, xml_text(*creds_xml, "SessionToken"), std::nullopt};
    if (auto exp = xml_text(*creds_xml, "Expiration")) c.expiration = DateTime::parse_rfc3339(*exp);
    co_return c;
  }

  // Works in two steps: sso_access_token supplies a bearer token, which is then exchanged for the
  // role's keys with a GET request.
  asio::awaitable<CredsResult> sso(std::string profile, SsoSettings s) {
    auto home = o_.env.user_profile();
    if (!home) co_return fail(fmt::format("the SSO session of profile {} has no token cache folder", profile));
    SsoTokenOptions t;
    t.profile = profile;
    t.session_name = s.session_name;
    t.start_url = s.start_url;
    t.region = s.region;
    t.cache_dir = *home / ".aws" / "sso" / "cache";
    t.transport = client_config(s.region, nullptr);
    auto token = co_await sso_access_token(std::move(t));
    if (!token) co_return fail(token.error());

    OperationRequest req;
    req.method = "GET";
    req.path_and_query =
        "/federation/credentials?account_id=" + uri_encode(s.account_id) + "&role_name=" + uri_encode(s.role_name);
    req.headers = {{"x-amz-sso_bearer_token", std::move(*token)}};
    ServiceInfo service{"awsssoportal", "portal.sso", "SSO"};
    ClientConfig config = client_config(s.region, nullptr);
    ErrorParser parser = parse_json_error;
    auto resp = co_await send_operation(std::move(service), std::move(config), std::move(req), std::move(parser));
    if (!resp) {
      const auto& e = resp.error();
      // A 401 or 403 answer is worded as a refused token, to set it apart from network trouble and
      // other service errors.
      if (e.kind == SdkError::Kind::Service && (e.status == 401 || e.status == 403))
        co_return fail(fmt::format("the SSO token of profile {} was refused: {}", profile, e.summary()));
      co_return fail(fmt::format("failed to get SSO role credentials for profile {}: {}", profile, e.summary()));
    }
    // With exceptions off, malformed JSON gives a discarded value that is not an object, so it
    // ends in the "held no credentials" error below.
    auto out = nlohmann::json::parse(resp->body, nullptr, false);
    // Points into out, which must stay alive and unchanged while rc and str are in use.
    const nlohmann::json* rc = out.is_object() && out.contains("roleCredentials") ? &out["roleCredentials"] : nullptr;
    auto str = [&](const char* k) -> std::optional<std::string> {
      if (!rc || !rc->is_object() || !rc->contains(k) || !(*rc)[k].is_string()) return std::nullopt;
      return (*rc)[k].get<std::string>();
    };
    auto id = str("accessKeyId"), secret = str("secretAccessKey");
    if (!id || !secret) co_return fail(fmt::format("the SSO answer for profile {} held no credentials", profile));
    Credentials c{*id, *secret, str("sessionToken"), std::nullopt};
    // rc cannot be null here, since id and secret were read through it. The time comes in
    // milliseconds: 1700000000500 becomes 1700000000.5 seconds.
    if (rc->contains("expiration") && (*rc)["expiration"].is_number()) {
      auto ms = (*rc)["expiration"].get<double>();
      c.expiration = DateTime::from_fractional_secs(ms / 1000.0);
    }
    co_return c;
  }

  asio::awaitable<CredsResult> login(std::string profile, std::string session, std::optional<std::string> region) {
    LoginOptions l;
    l.profile = profile;
    l.login_session = std::move(session);
    // The profile's region comes first, then the one from the options, then us-east-1.
    l.region = region ? *region : (o_.region.empty() ? std::string("us-east-1") : o_.region);
    l.transport = client_config(l.region, nullptr);
    auto creds = co_await login_credentials(std::move(l));
    if (!creds) co_return fail(creds.error());
    co_return std::move(*creds);
  }

  // Runs the configured command and reads a JSON object from its standard output; a nonzero exit
  // status or death by signal fails before the output is looked at.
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
    // Version must be the number 1; the string "1" is refused.
    bool version_ok = doc.is_object() && doc.contains("Version") && doc["Version"] == 1;
    if (!version_ok || !id || !secret || id->empty() || secret->empty())
      co_return fail(fmt::format("the credential_process of profile {} printed no usable credentials", profile));
    Credentials c{*id, *secret, str("SessionToken"), std::nullopt};
    if (auto exp = str("Expiration")) {
      c.expiration = DateTime::parse_rfc3339(*exp);
      // A missing Expiration means keys that do not expire, but an unreadable one is an error:
      // left empty, it would make CachingProvider keep the keys for good.
      if (!c.expiration)
        co_return fail(fmt::format("the credential_process of profile {} printed an unreadable expiration", profile));
    }
    co_return c;
  }

  ProfileCredentialsOptions o_;
  // The credential requests' own retry quota, as a client of their own would have.
  std::shared_ptr<RetryQuota> quota_ = std::make_shared<RetryQuota>();
};

// Tries the environment first and otherwise uses the profile named by AWS_PROFILE, or "default".
// Whatever profile the options name is overwritten.
class DefaultChain final : public CredentialsProvider {
 public:
  explicit DefaultChain(ProfileCredentialsOptions o) : o_(std::move(o)) {}
  asio::awaitable<CredsResult> provide() override {
    // Once the variable is found, the environment decides: a missing secret is an error, and no
    // profile is tried.
    if (o_.env.get("AWS_ACCESS_KEY_ID")) co_return from_environment(o_.env);
    auto opts = o_;
    opts.profile = o_.env.get_nonempty("AWS_PROFILE").value_or("default");
    ProfileProvider profile(std::move(opts));
    // Awaited here instead of handing back the awaitable, because profile is a local that must
    // live until its provide() finishes.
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

std::expected<CredentialPlan, std::string> plan_credentials(const SharedFiles& files, const std::string& profile) {
  return Planner(files, profile).plan();
}

CredentialsHandle profile_credentials(ProfileCredentialsOptions options) {
  // Copied before options is moved from; the order in which the arguments of one call are
  // evaluated is not fixed.
  auto timing = options.timing;
  return caching_credentials(std::make_shared<ProfileProvider>(std::move(options)), std::move(timing));
}

CredentialsHandle default_credentials_chain(ProfileCredentialsOptions options) {
  auto timing = options.timing;
  return caching_credentials(std::make_shared<DefaultChain>(std::move(options)), std::move(timing));
}

// Splits words much as a POSIX shell does, without expanding variables or patterns. Adjacent parts
// join into one word: a "b c"d gives a and b cd. A blank line gives an empty list and no error, so
// callers that need a command check for that themselves. build_profile_map uses it for section
// names too.
std::expected<std::vector<std::string>, std::string> split_command_line(std::string_view line) {
  std::vector<std::string> out;
  std::string word;
  bool in_word = false;
  enum { None, Single, Double } quote = None;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    // Within single quotes a backslash is an ordinary character.
    if (quote == Single) {
      if (c == '\'') quote = None;
      else word += c;
      continue;
    }
    if (quote == Double) {
      if (c == '"') {
        quote = None;
      } else if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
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
    // Tracked apart from the word's text, so that a pair of quotes with nothing between them still
    // yields an empty word.
    in_word = true;
    if (c == '\'') quote = Single;
    else if (c == '"') quote = Double;
    else if (c == '\\') {
      if (i + 1 >= line.size()) return std::unexpected(std::string("a backslash ends the line"));
      word += line[++i];
    } else word += c;
  }
  if (quote != None) return std::unexpected(std::string("unterminated quote"));
  if (in_word) out.push_back(std::move(word));
  return out;
}

}  // namespace halvion::awsc

#pragma once
// Credentials: where they come from and how they are shared between requests.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "halvion/awsc/environment.hpp"
#include "halvion/awsc/http.hpp"
#include "halvion/awsc/retry.hpp"
#include "halvion/awsc/shared_config.hpp"
#include "halvion/awsc/sigv4.hpp"
#include "halvion/awsc/timing.hpp"

namespace halvion::awsc {

// Says what went wrong in words fit for the user; never carries a key, a token, a file's or a
// process's output.
struct CredentialsError {
  std::string message;
};

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  virtual asio::awaitable<std::expected<Credentials, CredentialsError>> provide() = 0;
};
using CredentialsHandle = std::shared_ptr<CredentialsProvider>;

[[nodiscard]] CredentialsHandle static_credentials(Credentials creds);
// AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN.
[[nodiscard]] CredentialsHandle environment_credentials(Environment env);

// Resolves lazily on the first call, once however many callers wait, and again only when the
// credentials are within `refresh_before` of their expiry. Callers that queued behind a failed
// resolution get its error instead of starting another one.
[[nodiscard]] CredentialsHandle caching_credentials(CredentialsHandle inner, std::shared_ptr<const Timing> timing,
                                                    std::chrono::seconds refresh_before = std::chrono::minutes(5));

struct ProcessOutcome {
  int exit_code = 0;
  bool signaled = false;
  std::string out;
};
// Runs argv (no shell) and gives its exit and standard output, or a message when it could not start.
using ProcessRunner =
    std::function<asio::awaitable<std::expected<ProcessOutcome, std::string>>(std::vector<std::string> argv)>;
// The tree's child-process runner.
[[nodiscard]] ProcessRunner default_process_runner();

// Splits a command line into words as a POSIX shell would: blanks separate, single quotes keep
// everything, double quotes keep all but \" and \\, a backslash outside quotes escapes the next
// character. Nothing is expanded. An unterminated quote or a final lone backslash is an error.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> split_command_line(std::string_view line);

struct ProfileCredentialsOptions {
  std::string profile;
  std::string region;  // for STS and as the fallback SSO region
  std::shared_ptr<HttpClient> http;
  Environment env = Environment::process();
  std::shared_ptr<const Timing> timing = Timing::real();
  ProcessRunner run_process;  // empty: default_process_runner()
  RetryConfig retry;
  TimeoutConfig timeouts;
};

// Where a profile's first credentials come from.
enum class CredentialSource { Environment, Sso, Login, SharedCredentialsFile, CredentialProcess, ConfigFile };

struct SsoSettings {
  std::string start_url, region, account_id, role_name;
  std::string session_name;  // empty for a profile that names its start URL itself
};

struct RoleStep {
  std::string profile;  // whose role_arn this is
  std::string role_arn;
  std::optional<std::string> external_id, session_name, mfa_serial;
  std::optional<int> duration_seconds;
};

// How a profile's credentials are obtained: a source, then roles assumed one after another,
// each with the credentials of the step before.
struct CredentialPlan {
  CredentialSource source = CredentialSource::SharedCredentialsFile;
  std::string source_profile;           // the profile whose settings give the source
  std::optional<Credentials> keys;      // SharedCredentialsFile, ConfigFile
  std::string command;                  // CredentialProcess
  std::optional<SsoSettings> sso;       // Sso
  std::string login_session;            // Login: the console sign-in's cache key
  std::optional<std::string> region;    // Login: the source profile's own region
  std::vector<RoleStep> roles;          // innermost first
};

// The plan for a profile, in the order the AWS command-line tool tries: role assumption
// (role_arn with source_profile or credential_source), SSO (sso_account_id or sso_role_name),
// a console sign-in (login_session), the credentials file's keys, credential_process, the
// config file's keys. A source profile with
// keys of its own ends the chain with them, even if it names a role too. The error says why
// there is no plan.
[[nodiscard]] std::expected<CredentialPlan, std::string> plan_credentials(const SharedFiles& files,
                                                                          const std::string& profile);

// Exactly the named profile of the shared files, as plan_credentials lays it out; SSO tokens of
// an sso-session and console sign-ins are refreshed when they expire. The files are read whenever credentials are
// needed. Cached as caching_credentials does.
[[nodiscard]] CredentialsHandle profile_credentials(ProfileCredentialsOptions options);

// The environment's keys when AWS_ACCESS_KEY_ID is set, else the profile named by AWS_PROFILE
// (or "default"); `options.profile` is ignored. Cached.
[[nodiscard]] CredentialsHandle default_credentials_chain(ProfileCredentialsOptions options);

}  // namespace halvion::awsc

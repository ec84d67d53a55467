#pragma once
// Credentials: where they come from and how they are shared between requests.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "halvion/awsc/environment.hpp"
#include "halvion/awsc/http.hpp"
#include "halvion/awsc/retry.hpp"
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

// Splits a command line into argv as a POSIX shell would split words: blanks separate, single
// quotes keep everything, double quotes keep all but \" \\ \$ \`, a backslash escapes the next
// character. Nothing is expanded. An unterminated quote is an error.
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

// Exactly the named profile of the shared files: role assumption (role_arn with source_profile
// or credential_source = Environment), SSO (sso_session or sso_start_url, through the SSO token
// cache), static keys (credentials file, then config file) and credential_process. The files
// are read when credentials are first needed. Cached as caching_credentials does.
[[nodiscard]] CredentialsHandle profile_credentials(ProfileCredentialsOptions options);

// The environment's keys when AWS_ACCESS_KEY_ID is set, else the profile named by AWS_PROFILE
// (or "default"); `options.profile` is ignored. Cached.
[[nodiscard]] CredentialsHandle default_credentials_chain(ProfileCredentialsOptions options);

}  // namespace halvion::awsc

#pragma once
// The console sign-ins that `aws login` caches in ~/.aws/login/cache (or the folder named by
// AWS_LOGIN_CACHE_DIRECTORY): reading a sign-in's credentials and, when they have expired or
// are about to, refreshing them with the sign-in's refresh token and a proof of possession of
// its key, then writing the file back in the same form so that the command-line tool and this
// program keep sharing one sign-in.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "halvion/awsc/client.hpp"
#include "halvion/awsc/environment.hpp"
#include "halvion/awsc/sigv4.hpp"

namespace halvion::awsc {

struct LoginOptions {
  std::string profile;        // named in messages
  std::string login_session;  // the profile's login_session: names the cache file
  std::string region;         // where the sign-in service refreshes it
  // Transport, environment, timing, retries and timeouts of the refresh request; its region and
  // credentials are not used.
  ClientConfig transport;
  // Credentials this close to their expiry are refreshed first.
  std::chrono::seconds refresh_before = std::chrono::minutes(5);
};

// AWS_LOGIN_CACHE_DIRECTORY, else <user profile>/.aws/login/cache; none without either.
[[nodiscard]] std::optional<std::filesystem::path> login_cache_dir(const Environment& env);

// The sign-in's file in the cache: the SHA-256 of the login_session value, in hex.
[[nodiscard]] std::filesystem::path login_token_file(const std::filesystem::path& cache_dir,
                                                     const std::string& login_session);

// The sign-in's credentials, with their expiry, or a message that says why there are none (never
// carrying a key or a token). Refreshes of one file are serialised in this process: a caller
// that waited for another's refresh reads what that refresh wrote.
[[nodiscard]] asio::awaitable<std::expected<Credentials, std::string>> login_credentials(LoginOptions options);

}  // namespace halvion::awsc

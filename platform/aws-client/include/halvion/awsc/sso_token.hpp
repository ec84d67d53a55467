#pragma once
// The SSO token cache that the AWS command-line tool keeps in ~/.aws/sso/cache: reading a
// sign-in's token and, for an sso-session, refreshing it with its refresh token when it has
// expired or is about to, then writing it back as the command-line tool does so that both
// keep sharing one sign-in.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "halvion/awsc/client.hpp"

namespace halvion::awsc {

struct SsoTokenOptions {
  std::string profile;       // named in messages
  std::string session_name;  // empty for a profile that names its start URL itself
  std::string start_url;
  std::string region;        // of the sso-session: where its token is refreshed
  std::filesystem::path cache_dir;
  // Transport, environment, timing, retries and timeouts of the refresh request; its region
  // and credentials are not used.
  ClientConfig transport;
  // A token this close to its expiry is refreshed first.
  std::chrono::seconds refresh_before = std::chrono::minutes(5);
};

// The token's file in the cache: the SHA-1 of the session name (or of the start URL), in hex.
[[nodiscard]] std::filesystem::path sso_token_file(const std::filesystem::path& cache_dir, const std::string& key);

// The access token to sign in with, or a message that says why there is none (never carrying a
// token). Refreshes of one token file are serialised in this process; a caller that waited for
// another's refresh reads the token that refresh wrote.
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> sso_access_token(SsoTokenOptions options);

// Writes a flat JSON object of texts in the command-line tool's form ({"a": "x", "b": "y"},
// members in the given order, non-ASCII escaped) to a temporary file beside `file`, with mode
// 0600, and renames it over `file`.
[[nodiscard]] std::expected<void, std::string> write_sso_token_file(
    const std::filesystem::path& file, const std::vector<std::pair<std::string, std::string>>& members);

}  // namespace halvion::awsc

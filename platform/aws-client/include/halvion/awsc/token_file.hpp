#pragma once
// The sign-in caches that the AWS command-line tool keeps beside the shared files (SSO tokens,
// console sign-ins): one lock per cache file for this process, and replacing a file whole.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "halvion/platform/async/mutex.hpp"

namespace halvion::awsc {

// The same lock for the same path for the life of the process: two sessions that share a sign-in
// must not both spend its refresh token.
[[nodiscard]] std::shared_ptr<platform::AsyncMutex> token_file_lock(const std::filesystem::path& file);

// JSON as the command-line tool writes its caches (Python's json.dumps): ", " and ": " between
// members, members in the order given, everything outside ASCII escaped.
[[nodiscard]] std::string cache_json_text(const nlohmann::ordered_json& value);

// Writes `text` to a temporary file beside `file` with mode 0600, flushes it and renames it over
// `file`, so a reader sees the old file or the new one, never a part.
[[nodiscard]] std::expected<void, std::string> replace_token_file(const std::filesystem::path& file,
                                                                  std::string_view text);

}  // namespace halvion::awsc

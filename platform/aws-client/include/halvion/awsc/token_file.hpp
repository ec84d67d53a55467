#pragma once
// The sign-in caches that the AWS command-line tool keeps beside the shared files (SSO tokens,
// console sign-ins): one lock per cache file for this process, and replacing a file whole.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "halvion/platform/async/mutex.hpp"

namespace halvion::awsc {

// What this process knows of one cache file: its lock, and the last refresh of it that failed.
// Callers that queued behind a refresh which failed take that failure instead of sending the same
// refresh token again, as long as the file still holds what the failed refresh read.
class TokenFileState {
 public:
  // Taken before queuing for the lock; failure_since compares against it.
  [[nodiscard]] std::uint64_t failures_seen() const { return failures_.load(); }

  // With the lock held: why a refresh that failed after `seen` failed, if the file's text is
  // still the one it read.
  [[nodiscard]] std::optional<std::string> failure_since(std::uint64_t seen, std::string_view text) const;
  // With the lock held: a refresh from `text` failed for `reason` (which names no secret).
  void note_failure(std::string_view text, std::string reason);

  platform::AsyncMutex mutex;

 private:
  std::atomic<std::uint64_t> failures_{0};
  std::string failed_digest_;  // SHA-256 of the text the last failed refresh read
  std::string failure_;
};

// The same state for the same path for the life of the process: two sessions that share a
// sign-in must not both spend its refresh token.
[[nodiscard]] std::shared_ptr<TokenFileState> token_file_state(const std::filesystem::path& file);

// Cache files nest two levels; a deeper one is refused as unreadable before anything walks it.
inline constexpr std::size_t kMaxCacheJsonDepth = 64;

// JSON as the command-line tool writes its caches (Python's json.dumps): ", " and ": " between
// members, members in the order given, everything outside ASCII escaped.
[[nodiscard]] std::string cache_json_text(const nlohmann::ordered_json& value);

// Writes `text` to a temporary file beside `file` with mode 0600, flushes it and renames it over
// `file`, so a reader sees the old file or the new one, never a part.
[[nodiscard]] std::expected<void, std::string> replace_token_file(const std::filesystem::path& file,
                                                                  std::string_view text);

}  // namespace halvion::awsc

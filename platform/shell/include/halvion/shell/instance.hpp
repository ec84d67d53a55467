#pragma once
// Single-instance guard without a session bus: the first process holds an flock on a lock file
// and listens on a Unix socket (0600, in a 0700 folder the user owns); a later start finds the
// lock taken and hands its working directory and arguments over the socket. The kernel drops a
// killed process's lock, and the next first process replaces the stale socket it left.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvion::shell {

struct InstanceMessage {
  std::string cwd;
  std::vector<std::string> args;
  bool operator==(const InstanceMessage&) const = default;
};

std::string encode_message(const InstanceMessage& message);
std::optional<InstanceMessage> decode_message(std::string_view text);

// A hand-over larger than this is dropped: arguments are a path and a link, not payloads.
inline constexpr std::size_t kMaxMessageBytes = 1 << 20;

class InstanceGuard {
 public:
  enum class Role { Primary, Secondary };

  // Takes the lock in `dir` (created 0700 when missing; refused when another user owns it).
  // Primary: the lock is held and the socket listens. Secondary: another process holds the lock.
  static std::expected<InstanceGuard, std::string> acquire(const std::filesystem::path& dir);

  InstanceGuard(InstanceGuard&&) noexcept;
  InstanceGuard& operator=(InstanceGuard&&) noexcept;
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;
  ~InstanceGuard();

  Role role() const { return role_; }
  const std::filesystem::path& socket_path() const { return socket_path_; }

  // Secondary: deliver the message, retrying the connection while the primary is still binding
  // its socket, for at most `budget`. False when the primary could not be reached.
  bool send(const InstanceMessage& message, std::chrono::milliseconds budget) const;

  // Primary: the listening socket (non-blocking), for the event loop to watch.
  int listen_fd() const { return listen_fd_; }
  // Primary: accept one waiting connection from a process of this user; -1 when there is none or
  // the peer is someone else (that connection is closed). The returned fd is non-blocking.
  int accept_peer() const;

 private:
  InstanceGuard() = default;
  Role role_ = Role::Secondary;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::filesystem::path socket_path_;
};

// Reads what a peer sent, chunk by chunk, from a non-blocking fd.
class MessageReader {
 public:
  enum class Status { More, Done, Failed };
  Status read_from(int fd);
  const std::string& text() const { return buffer_; }

 private:
  std::string buffer_;
};

}  // namespace halvion::shell

/*
 * Makes one process per folder the primary and lets later starts hand it their working directory
 * and arguments. acquire first makes the folder private, then tries a lock: the winner listens on
 * a Unix socket, a loser keeps just the path and calls send. The primary takes connections with
 * accept_peer, collects bytes with MessageReader until the sender closes its side, and then
 * decodes the JSON. The lock decides the role, not the socket file, which may outlive its process.
 */
#include "halvion/shell/instance.hpp"

#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace halvion::shell {

namespace {

// Reads errno, so it has to run before another system call can change it.
std::string errno_text(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// The folder must be ours and private: others must not plant a socket or read the hand-over.
std::expected<void, std::string> prepare_private_dir(const std::filesystem::path& dir) {
  // Missing parents are made private too: the fallback folder sits inside the data folder.
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  // Climbs to the nearest existing ancestor and collects the gaps deepest first. For
  // /d/app.id/instance with just / present, missing holds /d/app.id and then /d.
  for (auto p = dir.parent_path(); !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  // Reverse order creates /d before /d/app.id. Results are ignored because a failure here makes
  // the mkdir of dir itself fail, and that one is reported.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) ::mkdir(it->c_str(), 0700);
  // An existing entry is accepted for now; the checks below decide whether it can be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(errno_text(fmt::format("cannot create {}", dir.string())));
  struct stat st {};
  // lstat does not follow links, so a symlink to a folder fails the S_ISDIR test.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(errno_text(fmt::format("cannot read {}", dir.string())));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} is not a folder", dir.string()));
  if (st.st_uid != ::geteuid()) return std::unexpected(fmt::format("{} belongs to another user", dir.string()));
  // Any group or other bit triggers the chmod: 0750 & 0077 is 0050, while 0700 & 0077 is 0.
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(errno_text(fmt::format("cannot make {} private", dir.string())));
  return {};
}

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  // The terminating NUL must fit too. With Linux's 108-byte sun_path, a path of 107 bytes passes
  // and one of 108 is refused rather than cut short.
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the
    // process. send may take part of the data, so the loop continues with the rest.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string encode_message(const InstanceMessage& message) {
  nlohmann::json j = {{"cwd", message.cwd}, {"args", message.args}};
  // Arguments and paths may hold bytes that are not UTF-8. The replace handler writes U+FFFD for
  // them, where the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<InstanceMessage> decode_message(std::string_view text) {
  // With exceptions off, bad or empty text gives a discarded value. Unknown keys are ignored, but
  // one argument that is not a string rejects the whole message.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto cwd = j.find("cwd");
  auto args = j.find("args");
  if (cwd == j.end() || !cwd->is_string() || args == j.end() || !args->is_array()) return std::nullopt;
  InstanceMessage m;
  m.cwd = cwd->get<std::string>();
  for (const auto& a : *args) {
    if (!a.is_string()) return std::nullopt;
    m.args.push_back(a.get<std::string>());
  }
  return m;
}

std::expected<InstanceGuard, std::string> InstanceGuard::acquire(const std::filesystem::path& dir) {
  if (auto ok = prepare_private_dir(dir); !ok) return std::unexpected(ok.error());
  InstanceGuard g;
  g.socket_path_ = dir / "instance.sock";
  const auto lock_path = dir / "instance.lock";
  // O_CLOEXEC keeps the descriptor, and with it the lock, out of programs started later.
  // O_NOFOLLOW refuses a symlink in place of the lock file.
  g.lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (g.lock_fd_ < 0) return std::unexpected(errno_text(fmt::format("cannot open {}", lock_path.string())));
  // Non-blocking, so a later start learns at once that the lock is taken. The kernel drops the
  // lock when its holder dies, so no cleanup is needed after a crash. On the error returns g's
  // destructor closes what was opened.
  if (::flock(g.lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return std::unexpected(errno_text("cannot lock the instance file"));
    g.role_ = Role::Secondary;
    return g;
  }
  g.role_ = Role::Primary;
  sockaddr_un addr{};
  if (!fill_address(g.socket_path_, addr)) return std::unexpected(std::string("instance socket path is too long"));
  // We hold the lock, so a socket file left here belongs to a process that is gone.
  ::unlink(g.socket_path_.c_str());
  g.listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (g.listen_fd_ < 0) return std::unexpected(errno_text("cannot create the instance socket"));
  // Created 0600 from the start: no window in which another user could connect.
  mode_t old = ::umask(0177);
  // bind creates the socket file with 0777 & ~0177 = 0600. The umask belongs to the whole process,
  // so it is restored before the result is looked at.
  int rc = ::bind(g.listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0) return std::unexpected(errno_text("cannot bind the instance socket"));
  if (::listen(g.listen_fd_, 8) != 0) return std::unexpected(errno_text("cannot listen on the instance socket"));
  return g;
}

InstanceGuard::InstanceGuard(InstanceGuard&& o) noexcept
    : role_(o.role_), lock_fd_(o.lock_fd_), listen_fd_(o.listen_fd_), socket_path_(std::move(o.socket_path_)) {
  // The source gives up both descriptors, so its destructor neither closes them nor removes the
  // socket file.
  o.lock_fd_ = o.listen_fd_ = -1;
}

InstanceGuard& InstanceGuard::operator=(InstanceGuard&& o) noexcept {
  if (this != &o) {
    // old takes over o's state and the swaps exchange it with ours. When old leaves scope, its
    // destructor releases what this guard held before.
    InstanceGuard old(std::move(o));
    std::swap(role_, old.role_);
    std::swap(lock_fd_, old.lock_fd_);
    std::swap(listen_fd_, old.listen_fd_);
    std::swap(socket_path_, old.socket_path_);
  }
  return *this;
}

InstanceGuard::~InstanceGuard() {
  // A secondary has no listening socket and so leaves the primary's file alone. The file is
  // removed while the lock is still held; after unlocking, it could already be a successor's new
  // socket.
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

bool InstanceGuard::send(const InstanceMessage& message, std::chrono::milliseconds budget) const {
  sockaddr_un addr{};
  if (!fill_address(socket_path_, addr)) return false;
  const std::string text = encode_message(message);
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // The connection is tried before the deadline is checked, so even a zero budget gets one
    // attempt. After writing, the shutdown gives the reader its end of message.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      bool ok = write_all(fd, text);
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
      return ok;
    }
    ::close(fd);
    // The primary may hold the lock but not have bound its socket yet.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Returns -1 without waiting, both when no connection is pending and when the peer is refused. The
// caller owns the returned descriptor and must close it.
int InstanceGuard::accept_peer() const {
  if (listen_fd_ < 0) return -1;
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return -1;
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel supplies the peer's user id, so the sender cannot choose it.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Drains what has arrived. More means call again with the same reader once fd is readable; Done
// means the sender closed its side and the text is complete.
MessageReader::Status MessageReader::read_from(int fd) {
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      // The limit is tested after appending, so the buffer can pass it by at most one chunk before
      // reading stops.
      if (buffer_.size() > kMaxMessageBytes) return Status::Failed;
      continue;
    }
    if (n == 0) return Status::Done;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Status::More;
    return Status::Failed;
  }
}

}  // namespace halvion::shell

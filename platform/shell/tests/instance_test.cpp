/*
 * Runs real guards against a temporary folder, checking who becomes primary, the hand-over, the
 * file modes and the takeover after a kill. Two guards in one process can compete because flock
 * belongs to the opened file, not to the process. The receive helper plays the primary's event
 * loop: wait, accept, read to the end, decode. The last tests check the codec and the size limit
 * without a guard.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "halvion/shell/instance.hpp"

namespace halvion::shell {
namespace {

namespace fs = std::filesystem;

class InstanceGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it must be a writable copy and is read
    // afterwards. dir_ is not created here; making it is part of what acquire is tested for.
    char tmpl[] = "/tmp/halvion-instance-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ / "app.id";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Reads one whole message on the primary's side, as the event loop would.
  static std::optional<InstanceMessage> receive(const InstanceGuard& primary) {
    // Waits up to five seconds for a connection, so a lost hand-over fails the test instead of
    // hanging it.
    pollfd p{primary.listen_fd(), POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return std::nullopt;
    int fd = primary.accept_peer();
    if (fd < 0) return std::nullopt;
    MessageReader reader;
    MessageReader::Status status;
    // The accepted descriptor does not block, so More means wait for further bytes and call again
    // with the same reader.
    while ((status = reader.read_from(fd)) == MessageReader::Status::More) {
      pollfd q{fd, POLLIN, 0};
      ::poll(&q, 1, 5000);
    }
    ::close(fd);
    if (status != MessageReader::Status::Done) return std::nullopt;
    return decode_message(reader.text());
  }

  fs::path root_, dir_;
};

TEST_F(InstanceGuardTest, FirstIsPrimaryLaterStartsHandOver) {
  auto primary = InstanceGuard::acquire(dir_);
  ASSERT_TRUE(primary.has_value()) << primary.error();
  EXPECT_EQ(primary->role(), InstanceGuard::Role::Primary);

  auto second = InstanceGuard::acquire(dir_);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->role(), InstanceGuard::Role::Secondary);

  // The space, the quotes and the non-ASCII letters check that JSON escaping brings the text back
  // unchanged.
  InstanceMessage sent{"/work dir", {"/usr/bin/halvion-desk", "halviondesk://trace/abc", "ünïcode \"quoted\""}};
  std::thread sender([&] { EXPECT_TRUE(second->send(sent, std::chrono::seconds(2))); });
  auto got = receive(*primary);
  // Joined before the assertions, since a failed ASSERT returns at once and destroying a running
  // thread ends the process.
  sender.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, sent);
}

TEST_F(InstanceGuardTest, FolderAndSocketArePrivate) {
  auto primary = InstanceGuard::acquire(dir_);
  ASSERT_TRUE(primary.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(primary->socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(InstanceGuardTest, TooOpenFolderIsTightened) {
  // The mode is set by chmod afterwards, because the umask would trim it at creation.
  fs::create_directories(dir_);
  ::chmod(dir_.c_str(), 0777);
  auto primary = InstanceGuard::acquire(dir_);
  ASSERT_TRUE(primary.has_value());
  struct stat st {};
  ::stat(dir_.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(InstanceGuardTest, FolderOfAnotherUserIsRefused) {
  // Only root can give a folder away, so other users skip this test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
  fs::create_directories(dir_);
  ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
  auto guard = InstanceGuard::acquire(dir_);
  ASSERT_FALSE(guard.has_value());
  EXPECT_NE(guard.error().find("another user"), std::string::npos) << guard.error();
}

TEST_F(InstanceGuardTest, SymlinkInPlaceOfFolderIsRefused) {
  // The target is a real folder of the same user, so the link itself is the one reason left to
  // refuse.
  fs::create_directories(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", dir_);
  EXPECT_FALSE(InstanceGuard::acquire(dir_).has_value());
}

TEST_F(InstanceGuardTest, KilledPrimaryIsTakenOver) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child holds the lock until it is killed. On failure it leaves through _exit, so it does
  // not run on into the test framework's own shutdown.
  if (child == 0) {
    auto g = InstanceGuard::acquire(dir_);
    if (!g || g->role() != InstanceGuard::Role::Primary) ::_exit(3);
    for (;;) ::pause();
  }
  const auto sock = dir_ / "instance.sock";
  // Waits up to 500 times 10 ms, five seconds in all. The socket file appears after the lock is
  // taken, so once it exists the child is surely the primary.
  for (int i = 0; i < 500 && !fs::exists(sock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(sock));
  {
    // The inner scope closes this guard before the kill. As a secondary it leaves the socket file
    // in place.
    auto second = InstanceGuard::acquire(dir_);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->role(), InstanceGuard::Role::Secondary);
  }
  ::kill(child, SIGKILL);
  // Waiting for the child matters: its lock is gone for certain once it has ended, and acquire
  // does not wait for a lock.
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(fs::exists(sock)) << "a killed process leaves its socket behind";

  // The leftover file has to be removed by acquire, as bind fails on an existing path. The
  // hand-over below shows that the new socket really works.
  auto next = InstanceGuard::acquire(dir_);
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(next->role(), InstanceGuard::Role::Primary);
  auto later = InstanceGuard::acquire(dir_);
  ASSERT_TRUE(later.has_value());
  std::thread sender([&] { EXPECT_TRUE(later->send({"/", {"app"}}, std::chrono::seconds(2))); });
  auto got = receive(*next);
  sender.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->args, std::vector<std::string>{"app"});
}

TEST_F(InstanceGuardTest, UnreachablePrimaryGivesUpWithinBudget) {
  auto primary = InstanceGuard::acquire(dir_);
  ASSERT_TRUE(primary.has_value());
  auto second = InstanceGuard::acquire(dir_);
  ASSERT_TRUE(second.has_value());
  // The primary's socket is gone (as while it is still starting): the hand-over gives up.
  ::unlink(primary->socket_path().c_str());
  auto start = std::chrono::steady_clock::now();
  // With 20 ms between attempts, 100 ms allows about five retries. The two-second bound is loose
  // so that a busy machine does not fail the test.
  EXPECT_FALSE(second->send({"/", {"app"}}, std::chrono::milliseconds(100)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(InstanceMessageCodec, RejectsMalformed) {
  // Covers text that is not JSON, a value that is not an object, missing keys, and wrong types for
  // cwd, args and a single argument.
  for (const char* bad : {"", "[]", "{}", R"({"cwd":1,"args":[]})", R"({"cwd":"/","args":[1]})",
                          R"({"cwd":"/","args":"x"})", "{not json"})
    EXPECT_FALSE(decode_message(bad).has_value()) << bad;
  // Unknown keys are accepted, so a sender may add fields.
  EXPECT_EQ(decode_message(R"({"cwd":"/","args":[],"extra":true})")->cwd, "/");
}

TEST(MessageReaderTest, OversizedMessageFails) {
  int fds[2];
  // Both ends are non-blocking, so read_from returns More on an empty socket instead of waiting.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  std::thread writer([&] {
    std::string chunk(65536, 'x');
    std::size_t total = 0;
    // Aims one chunk past the limit, so the reader is sure to cross it. EAGAIN means the socket is
    // full and is retried; another error ends the loop.
    while (total <= kMaxMessageBytes + chunk.size()) {
      ssize_t n = ::send(fds[1], chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n > 0) total += static_cast<std::size_t>(n);
      else if (errno != EAGAIN) break;
      else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(fds[1]);
  });
  MessageReader reader;
  MessageReader::Status status;
  while ((status = reader.read_from(fds[0])) == MessageReader::Status::More) {
    pollfd q{fds[0], POLLIN, 0};
    ::poll(&q, 1, 1000);
  }
  ::close(fds[0]);
  // The read end is already closed, so a writer still retrying gets an error and stops. Joining
  // before that close could wait forever.
  writer.join();
  EXPECT_EQ(status, MessageReader::Status::Failed);
}

}  // namespace
}  // namespace halvion::shell

/*
 * Runs real programs, mostly small /bin/sh scripts, and checks what run_process reports about
 * their output, exit and failure to start. run and sh block on a single run with a runtime of its
 * own; the last two tests build their runtime themselves, one to overlap many runs and one to stop
 * it halfway. zombie_children reads /proc and counts for the whole test process, not just for the
 * test that calls it.
 */
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "halvion/platform/async/join_set.hpp"
#include "halvion/platform/async/runtime.hpp"
#include "halvion/platform/process/process.hpp"

using namespace halvion::platform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::expected<ProcessOutput, ProcessError> run(std::vector<std::string> argv, ProcessOptions o = {}) {
  Runtime rt(2);
  return block_on(rt.executor(), run_process(std::move(argv), std::move(o)));
}

std::expected<ProcessOutput, ProcessError> sh(const std::string& script, std::vector<std::string> args = {}) {
  std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(std::move(argv));
}

// Our children that have exited but were never waited for.
int zombie_children() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream f(e.path() / "stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    // The program name sits in parentheses and may itself hold spaces or ')', so parsing starts
    // after the last one: "42 (a) b) Z 7" gives state Z and parent 7.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid() && state == 'Z') ++n;
  }
  return n;
}

fs::path temp_dir(const std::string& name) {
  auto d = fs::temp_directory_path() / ("halvion-process-" + name + "-" + std::to_string(getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

}  // namespace

TEST(RunProcess, CapturesBothStreamsAndTheExitStatus) {
  struct Case {
    std::string script;
    int code;
    bool signaled;
    std::string out, err;
  };
  // The NUL case needs the explicit length 3, or the expected string would stop after "a". The
  // last case is killed after writing, so its output must survive and exit_code holds the signal's
  // number.
  const std::vector<Case> cases = {
      {"echo hello; echo oops >&2", 0, false, "hello\n", "oops\n"},
      {"printf 'no newline'; exit 3", 3, false, "no newline", ""},
      {"echo bye >&2; exit 255", 255, false, "", "bye\n"},
      {"exit 1", 1, false, "", ""},
      {"printf 'a\\000b'", 0, false, std::string("a\0b", 3), ""},
      {"echo partial; kill -TERM $$", SIGTERM, true, "partial\n", ""},
  };
  for (const auto& c : cases) {
    auto r = sh(c.script);
    ASSERT_TRUE(r.has_value()) << c.script << ": " << r.error().message;
    EXPECT_EQ(r->exit_code, c.code) << c.script;
    EXPECT_EQ(r->signaled, c.signaled) << c.script;
    EXPECT_EQ(r->out, c.out) << c.script;
    EXPECT_EQ(r->err, c.err) << c.script;
  }
}

// Megabytes on both pipes, in both orders: a reader that finished one pipe before starting
// the other would deadlock on one of these.
TEST(RunProcess, DrainsMegabyteOutputsOnBothStreams) {
  // The third script alternates 500 bytes on one stream with 700 on the other for 2000 rounds,
  // giving 1,000,000 and 1,400,000 bytes, so both pipes fill side by side.
  for (std::string script : {
           "head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 2000000 /dev/zero | tr '\\0' o",
           "head -c 2000000 /dev/zero | tr '\\0' o; head -c 3000000 /dev/zero | tr '\\0' e >&2",
           "i=0; while [ $i -lt 2000 ]; do printf '%0500d' 0; printf '%0700d' 1 >&2; i=$((i+1)); done",
       }) {
    auto r = sh(script);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->exit_code, 0);
    if (script.starts_with("i=")) {
      EXPECT_EQ(r->out.size(), 2000u * 500);
      EXPECT_EQ(r->err.size(), 2000u * 700);
    } else {
      EXPECT_EQ(r->out, std::string(2000000, 'o'));
      EXPECT_EQ(r->err, std::string(3000000, 'e'));
    }
  }
}

TEST(RunProcess, PassesArgumentsLiterallyWithoutAShell) {
  const std::vector<std::string> args = {"a b", "x&y", "p|q", "$HOME", "; rm -rf /", "'\"", "`id`", "", "*"};
  auto r = run([&] {
    // printf repeats its format until the arguments run out, so each one comes back in brackets on
    // its own line and the empty one as "[]". A shell in between would have expanded $HOME and run
    // `id`.
    std::vector<std::string> v = {"printf", "[%s]\\n"};
    v.insert(v.end(), args.begin(), args.end());
    return v;
  }());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  std::string want;
  for (const auto& a : args) want += "[" + a + "]\n";
  EXPECT_EQ(r->out, want);
}

TEST(RunProcess, MissingProgramIsNotFound) {
  // The first two fail in posix_spawnp, one after a PATH search and one as a direct path. The
  // empty name, like the empty argv below, is turned away by start before anything is spawned.
  for (std::string prog : {"halvion-no-such-program", "/nonexistent/dir/prog", ""}) {
    auto r = run({prog, "x"});
    ASSERT_FALSE(r.has_value()) << prog;
    EXPECT_EQ(r.error().kind, ProcessError::Kind::NotFound) << prog << ": " << r.error().message;
  }
  auto none = run({});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, ProcessError::Kind::NotFound);
}

TEST(RunProcess, UnrunnableFileIsAnotherError) {
  auto dir = temp_dir("noexec");
  auto file = dir / "script";
  std::ofstream(file) << "#!/bin/sh\necho hi\n";
  // Without an execute bit the exec fails with EACCES, which spawn_error does not count as a
  // missing program.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  auto r = run({file.string()});
  fs::remove_all(dir);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ProcessError::Kind::Other) << r.error().message;
}

TEST(RunProcess, UsesTheGivenEnvironmentAndFolder) {
  auto dir = temp_dir("cwd");
  ProcessOptions o;
  o.env = std::vector<std::string>{"ONLY=this", "SECOND=two words"};
  o.cwd = dir;
  auto r = run({"/bin/sh", "-c", "env | sort; pwd"}, o);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // sh itself adds PWD (and may add more); ours are there and nothing of our own environment.
  EXPECT_NE(r->out.find("ONLY=this\n"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("SECOND=two words\n"), std::string::npos);
  EXPECT_EQ(r->out.find("HOME="), std::string::npos) << r->out;
  // canonical is needed because the temporary folder may be reached through a symlink, while sh,
  // given no PWD, asks the system and prints the resolved path.
  EXPECT_TRUE(r->out.ends_with(fs::canonical(dir).string() + "\n")) << r->out;
  fs::remove_all(dir);
}

TEST(RunProcess, ChildGetsNoInputAndNoneOfOurDescriptors) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  // 0 to 2 are open in the child in any case, so only a higher number can show a leak.
  ASSERT_GE(leaked, 3);
  auto r = sh("cat; ls /proc/self/fd");
  ::close(leaked);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  std::set<std::string> fds;
  std::string line;
  for (char ch : r->out) {
    if (ch == '\n') {
      fds.insert(line);
      line.clear();
    } else {
      line += ch;
    }
  }
  EXPECT_EQ(fds.count(std::to_string(leaked)), 0u) << r->out;
  EXPECT_TRUE(fds.count("0") && fds.count("1") && fds.count("2"));
}

TEST(RunProcess, ManyRunsAtOnce) {
  Runtime rt(2);
  auto total = block_on(rt.executor(), []() -> asio::awaitable<std::size_t> {
    JoinSet<std::size_t> set(co_await asio::this_coro::executor);
    for (int i = 0; i < 16; ++i)
      set.spawn([i]() -> asio::awaitable<std::size_t> {
        std::vector<std::string> argv = {"/bin/sh", "-c", "head -c $1 /dev/zero; head -c $1 /dev/zero >&2", "sh",
                                         std::to_string(100000 * (i + 1))};
        auto r = co_await run_process(std::move(argv));
        co_return r && r->exit_code == 0 ? r->out.size() + r->err.size() : 0;
      });
    std::size_t sum = 0;
    while (auto n = co_await set.next()) sum += *n;
    co_return sum;
  });
  // Run i writes 100000 * (i + 1) bytes to each stream; 1 to 16 add up to 136, so the total is
  // 27,200,000. A failed run counts as 0 and makes the sum fall short.
  EXPECT_EQ(total, 2u * 100000 * (16 * 17 / 2));
  EXPECT_EQ(zombie_children(), 0);
}

// The runtime goes away mid-run, taking the waiting caller with it: the child still runs to
// its end, and is handed to a reaper instead of left a zombie.
TEST(RunProcess, AbandonedRunStillFinishesAndIsReaped) {
  auto dir = temp_dir("abandon");
  auto marker = dir / "done";
  {
    Runtime rt(1);
    std::vector<std::string> argv = {"/bin/sh", "-c", "sleep 0.3; echo finished > \"$1\"", "sh", marker.string()};
    asio::co_spawn(rt.executor(), run_process(std::move(argv)), asio::detached);
    std::this_thread::sleep_for(50ms);
    rt.stop();
  }
  // The script sleeps 300 ms and the runtime is stopped after about 50, so a missing marker shows
  // that the child was still running when its run was torn down.
  EXPECT_FALSE(fs::exists(marker));
  // Polls for about 2 seconds at most, and for both conditions: the marker appears before the
  // shell exits, and the reaper thread collects the shell a little later.
  for (int i = 0; i < 100 && !(fs::exists(marker) && zombie_children() == 0); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(zombie_children(), 0);
  fs::remove_all(dir);
}

/*
 * Spawns a child with its output on two pipes and turns its end into one result. run_process calls
 * start, which hands back a Run owning the child and our pipe ends, then gives that Run to a
 * detached drive task. drive empties both pipes, waits for the exit and stores the Outcome in a
 * Shared, where run_process picks it up. Either side may get there first, so result and waiter are
 * exchanged under one mutex. Our write ends must close before draining, and draining comes before
 * the wait.
 */
#include "halvion/platform/process/process.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "halvion/platform/async/waiter.hpp"

extern char** environ;

namespace halvion::platform {

namespace {

using Outcome = std::expected<ProcessOutput, ProcessError>;

// Sole owner of a descriptor, with -1 for none. Moving and releasing leave -1 behind, and reset
// clears the field before closing, so one owner never closes a number twice. The early returns in
// start rely on the destructor to close the pipes.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(std::exchange(fd, -1));
  }
  int release() { return std::exchange(fd, -1); }
};

// One child from spawn to reap. If it is destroyed before the child was reaped (its
// executor went away), a detached thread waits for the child so it never lingers as a zombie.
struct Child {
  pid_t pid = -1;
  bool reaped = false;
  ~Child() {
    if (pid > 0 && !reaped) {
      pid_t p = pid;
      std::thread([p] {
        int st = 0;
        while (::waitpid(p, &st, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    }
  }
};

struct Run {
  Child child;
  asio::posix::stream_descriptor out, err;
  std::string out_text, err_text;
  std::optional<asio::posix::stream_descriptor> pidfd;

  Run(asio::any_io_executor ex) : out(ex), err(ex) {}
};

// What the caller waits on; filled by the run task.
struct Shared {
  std::mutex m;
  std::optional<Outcome> result;
  detail::Waiter waiter;

  void finish(Outcome o) {
    detail::Waiter w;
    {
      std::lock_guard lk(m);
      result = std::move(o);
      w = std::move(waiter);
    }
    // Called after the unlock, so nothing the wake sets off runs while m is held. With no waiter
    // the caller has not parked yet and will find the result itself.
    if (w) w();
  }
};

asio::awaitable<void> drain(asio::posix::stream_descriptor* d, std::string* sink) {
  char buf[65536];
  for (;;) {
    // Errors land in ec instead of being thrown: drive joins the two drains with &&, and an
    // exception from one would cancel the other and lose its remaining output.
    std::error_code ec;
    std::size_t n = co_await d->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    sink->append(buf, n);
    if (ec) break;  // end of file, or the pipe failed: either way nothing more comes
  }
}

int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// Waits for the child's end without blocking: on its pidfd where the kernel has them, else
// by polling.
asio::awaitable<int> wait_exit(Run* run) {
  int status = 0;
  // The pidfd turns readable when the child ends but does not reap it, so waitpid below is still
  // needed. If this wait fails, the loop below falls back to polling.
  if (run->pidfd) {
    std::error_code ec;
    co_await run->pidfd->async_wait(asio::posix::descriptor_base::wait_read,
                                    asio::redirect_error(asio::use_awaitable, ec));
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::chrono::milliseconds pause{1};
  for (;;) {
    pid_t r = ::waitpid(run->child.pid, &status, WNOHANG);
    if (r == run->child.pid) break;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {  // not ours to wait for (SIGCHLD ignored somewhere): nothing to reap
      status = -1;
      break;
    }
    timer.expires_after(pause);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Doubles from 1 ms through 2, 4, 8 and 16 to 32 ms and stays there, since 32 is no longer
    // under 20.
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
  run->child.reaped = true;
  co_return status;
}

// Should the run task be torn down unfinished, the caller parked in `shared` goes with it:
// the caller's frame holds `shared`, so leaving its waiter there would keep both alive forever.
struct DropWaiterOnTeardown {
  Shared* shared;
  ~DropWaiterOnTeardown() {
    // Declared outside the block so that it is destroyed after the unlock: dropping the waiter may
    // take the caller's frame with it.
    detail::Waiter w;
    {
      std::lock_guard lk(shared->m);
      w = std::move(shared->waiter);
    }
  }
};

asio::awaitable<void> drive(std::shared_ptr<Run> run, std::shared_ptr<Shared> shared) {
  using namespace asio::experimental::awaitable_operators;
  DropWaiterOnTeardown guard{shared.get()};
  Run* r = run.get();
  try {
    co_await (drain(&r->out, &r->out_text) && drain(&r->err, &r->err_text));
    int status = co_await wait_exit(r);
    ProcessOutput o;
    // wait_exit gives -1 for a status that could not be had. It must be tested first, as the
    // macros would read it as an ordinary exit with 255.
    if (status == -1) {
      o.exit_code = -1;
    } else if (WIFSIGNALED(status)) {
      o.signaled = true;
      o.exit_code = WTERMSIG(status);
    } else {
      o.exit_code = WEXITSTATUS(status);
    }
    o.out = std::move(r->out_text);
    o.err = std::move(r->err_text);
    shared->finish(std::move(o));
  } catch (const std::exception& e) {
    shared->finish(std::unexpected(ProcessError{ProcessError::Kind::Other, e.what()}));
  }
}

Outcome spawn_error(int err, const std::string& program) {
  if (err == ENOENT || err == ENOTDIR)
    return std::unexpected(ProcessError{ProcessError::Kind::NotFound, program + ": program not found"});
  return std::unexpected(ProcessError{ProcessError::Kind::Other, program + ": " + std::strerror(err)});
}

// Starts the child with its output on two fresh pipes.
std::expected<std::shared_ptr<Run>, ProcessError> start(const std::vector<std::string>& argv,
                                                        const ProcessOptions& options,
                                                        asio::any_io_executor ex) {
  if (argv.empty() || argv[0].empty())
    return std::unexpected(ProcessError{ProcessError::Kind::NotFound, "no program given"});
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0)
    return std::unexpected(ProcessError{ProcessError::Kind::Other, std::strerror(errno)});
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0)
    return std::unexpected(ProcessError{ProcessError::Kind::Other, std::strerror(errno)});
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
  // Whatever else we have open, even without close-on-exec, stays ours.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::string cwd;
  if (options.cwd) {
    cwd = options.cwd->string();
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // A signal we ignore would stay ignored across exec, so both go back to their default action,
  // and the empty mask keeps signals we block from staying blocked in the child.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envs;
  char** envp = environ;
  if (options.env) {
    // The pointers borrow the strings of options, which must stay unchanged until posix_spawnp
    // returns. An empty list yields just the null entry, so the child gets an empty environment
    // rather than ours.
    for (const auto& e : *options.env) envs.push_back(const_cast<char*>(e.c_str()));
    envs.push_back(nullptr);
    envp = envs.data();
  }

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(spawn_error(rc, argv[0]).error());

  auto run = std::make_shared<Run>(ex);
  run->child.pid = pid;
  // End of file arrives only once every write end is closed, so keeping our copies open would
  // leave drain waiting after the child is gone.
  out_w.reset();
  err_w.reset();
  run->out.assign(out_r.release());
  run->err.assign(err_r.release());
  int pfd = pidfd_open(pid);
  if (pfd >= 0) {
    ::fcntl(pfd, F_SETFD, FD_CLOEXEC);
    run->pidfd.emplace(ex, pfd);
  }
  return run;
}

}  // namespace

asio::awaitable<std::expected<ProcessOutput, ProcessError>> run_process(std::vector<std::string> argv,
                                                                        ProcessOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto started = start(argv, options, ex);
  if (!started) co_return std::unexpected(std::move(started).error());
  auto shared = std::make_shared<Shared>();
  asio::co_spawn(ex, drive(std::move(*started), shared), asio::detached);
  Shared* s = shared.get();  // a plain pointer in the lambda; `shared` keeps it alive
  co_await detail::park_until_woken(
      [s](detail::Waiter w) {
        // Checks and parks under the lock that finish takes: a run that ended earlier is seen in
        // result and wakes w at once, a later one finds the waiter stored. Without the lock a
        // finish in between could be missed.
        std::unique_lock lk(s->m);
        if (s->result) {
          lk.unlock();
          w();
          return;
        }
        s->waiter = std::move(w);
      },
      asio::use_awaitable);
  co_return std::move(*shared->result);
}

}  // namespace halvion::platform

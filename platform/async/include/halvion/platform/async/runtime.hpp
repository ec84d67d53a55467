#pragma once
// The program's one pool of worker threads, one per processor, and a way for plain code
// (main, tests) to run a coroutine on it and wait for its result.

#include <cstddef>
#include <exception>
#include <future>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

namespace halvion::platform {

class Runtime {
 public:
  // Zero threads means one per processor (at least one).
  explicit Runtime(std::size_t threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] asio::any_io_executor executor() { return pool_.get_executor(); }
  [[nodiscard]] std::size_t threads() const { return threads_; }

  // Lets the queued work finish, then joins the workers.
  void join();
  // Drops the queued work (destroying suspended coroutines) and joins the workers. The
  // destructor does this, so leaving never hangs on a task that waits forever.
  void stop();

 private:
  std::size_t threads_;
  asio::thread_pool pool_;
};

// Runs `task` on `ex` and blocks the calling thread until it is done. Never call it from a
// worker of the same pool.
template <class T>
T block_on(asio::any_io_executor ex, asio::awaitable<T> task) {
  return asio::co_spawn(std::move(ex), std::move(task), asio::use_future).get();
}

// The same for a callable returning the task; the callable (and a lambda's captures) lives
// as long as the task.
template <class F>
  requires std::is_invocable_v<F>
auto block_on(asio::any_io_executor ex, F make_task) {
  return asio::co_spawn(std::move(ex), std::move(make_task), asio::use_future).get();
}

}  // namespace halvion::platform

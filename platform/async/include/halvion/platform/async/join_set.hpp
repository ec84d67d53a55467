#pragma once
// A set of tasks run concurrently on one executor; next() gives their results in the order
// they finish, and nullopt once every task has been collected.
//
// Dropping the set does not stop its tasks: they run to their end and their results are
// discarded. A task that throws rethrows from the next() that would have returned it.

#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <type_traits>
#include <optional>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "halvion/platform/async/waiter.hpp"

namespace halvion::platform {

template <class T>
class JoinSet {
 public:
  explicit JoinSet(asio::any_io_executor ex) : ex_(std::move(ex)), state_(std::make_shared<State>()) {}
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;
  JoinSet(JoinSet&&) noexcept = default;
  JoinSet& operator=(JoinSet&&) noexcept = default;

  void spawn(asio::awaitable<T> task) { start(std::move(task)); }

  // Takes a callable returning the task and keeps it alive while the task runs, so a
  // capturing lambda is safe here (its captures would dangle if it were called in place).
  template <class F>
    requires std::is_invocable_r_v<asio::awaitable<T>, F>
  void spawn(F make_task) {
    start(std::move(make_task));
  }

  // Tasks spawned and not yet returned by next().
  [[nodiscard]] std::size_t size() const {
    std::lock_guard lk(state_->m);
    return state_->running + state_->ready.size();
  }
  [[nodiscard]] bool empty() const { return size() == 0; }

  asio::awaitable<std::optional<T>> next() {
    auto state = state_;
    for (;;) {
      {
        std::lock_guard lk(state->m);
        if (!state->ready.empty()) {
          Outcome out = std::move(state->ready.front());
          state->ready.pop_front();
          if (auto* e = std::get_if<std::exception_ptr>(&out)) std::rethrow_exception(*e);
          co_return std::optional<T>(std::move(std::get<T>(out)));
        }
        if (state->running == 0) co_return std::nullopt;
      }
      // Captures a plain pointer: `state` keeps it alive, and g++ 12 mishandles temporaries
      // with destructors inside a co_await expression.
      co_await detail::park_until_woken(
          [s = state.get()](detail::Waiter w) {
            std::unique_lock lk(s->m);
            if (!s->ready.empty() || s->running == 0) {
              lk.unlock();
              w();
              return;
            }
            s->waiters.push_back(std::move(w));
          },
          asio::use_awaitable);
    }
  }

 private:
  template <class Task>
  void start(Task task) {
    {
      std::lock_guard lk(state_->m);
      ++state_->running;
    }
    asio::co_spawn(ex_, std::move(task), [state = state_](std::exception_ptr e, auto... value) {
      Outcome out;
      if (e)
        out = e;
      else
        out = T(std::move(value)...);
      state->finish(std::move(out));
    });
  }

  using Outcome = std::variant<std::exception_ptr, T>;

  struct State {
    mutable std::mutex m;
    std::size_t running = 0;
    std::deque<Outcome> ready;
    std::deque<detail::Waiter> waiters;

    void finish(Outcome out) {
      std::deque<detail::Waiter> wake;
      {
        std::lock_guard lk(m);
        --running;
        ready.push_back(std::move(out));
        wake.swap(waiters);
      }
      for (auto& w : wake) w();
    }
  };

  asio::any_io_executor ex_;
  std::shared_ptr<State> state_;
};

}  // namespace halvion::platform

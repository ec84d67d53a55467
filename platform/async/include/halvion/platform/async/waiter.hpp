#pragma once
// The one way our primitives suspend a coroutine: the completion handler is parked as a
// Waiter and resumed later by posting it to the executor it belongs to. Asio 1.22 has no
// type-erased completion handler, so this is that, for `void()` completions only.

#include <memory>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

namespace halvion::platform::detail {

// Resumes a parked coroutine exactly once when called. Keeps its executor's work count up
// meanwhile, so a thread pool never thinks it is idle while someone is waiting on us.
// (A small box of our own: g++ 12's std::move_only_function double-frees when moved.)
class Waiter {
 public:
  Waiter() = default;
  template <class F>
  explicit Waiter(F f) : box_(std::make_unique<Box<F>>(std::move(f))) {}
  explicit operator bool() const { return box_ != nullptr; }
  void operator()() {
    if (auto b = std::move(box_)) b->call();
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct Box final : Base {
    explicit Box(F f) : f(std::move(f)) {}
    void call() override { f(); }
    F f;
  };
  std::unique_ptr<Base> box_;
};

template <class Handler>
Waiter make_waiter(Handler handler) {
  auto ex = asio::get_associated_executor(handler);
  auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
  return Waiter([h = std::move(handler), work = std::move(work)]() mutable {
    asio::post(work, std::move(h));
  });
}

// Suspends until the Waiter handed to `park` is called. `park` runs with the caller
// suspended; it either keeps the Waiter for later or calls it at once.
template <class Park, class Token>
auto park_until_woken(Park park, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [park = std::move(park)](auto handler) mutable { park(make_waiter(std::move(handler))); },
      token);
}

}  // namespace halvion::platform::detail

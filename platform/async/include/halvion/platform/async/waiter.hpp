#pragma once
// The one way our primitives suspend a coroutine: the completion handler is parked as a
// Waiter and resumed later by posting it to the executor it belongs to. Asio 1.22 has no
// type-erased completion handler, so this is that, for `void()` completions only.

#include <memory>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>

namespace halvion::platform::detail {

// Resumes a parked coroutine exactly once when called. It keeps no work count of its own: a
// spawned coroutine already counts as work for its executor while it lives, and a count
// dropped after the post could touch a pool that has since been destroyed.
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
  return Waiter([h = std::move(handler), ex = std::move(ex)]() mutable { asio::post(ex, std::move(h)); });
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

#pragma once
// A mutex for coroutines: lock() suspends instead of blocking a worker, and waiters get the
// lock in the order they asked for it. Unlocking hands the lock straight to the next waiter,
// so nobody can barge in between.

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "halvion/platform/async/waiter.hpp"

namespace halvion::platform {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    // Gives the lock up early; the guard then owns nothing.
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    [[nodiscard]] bool owns_lock() const { return m_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock() {
    if (try_take()) co_return Guard(this);
    co_await detail::park_until_woken(
        [this](detail::Waiter w) {
          std::unique_lock lk(m_);
          if (!locked_) {
            locked_ = true;
            lk.unlock();
            w();
            return;
          }
          waiters_.push_back(std::move(w));
        },
        asio::use_awaitable);
    // The unlocker left `locked_` set and handed it to us.
    co_return Guard(this);
  }

  // Takes the lock only if it is free and nobody is queued.
  std::optional<Guard> try_lock() {
    if (try_take()) return Guard(this);
    return std::nullopt;
  }

 private:
  bool try_take() {
    std::lock_guard lk(m_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  void unlock() {
    detail::Waiter next;
    {
      std::lock_guard lk(m_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next();
  }

  std::mutex m_;
  bool locked_ = false;
  std::deque<detail::Waiter> waiters_;
};

}  // namespace halvion::platform

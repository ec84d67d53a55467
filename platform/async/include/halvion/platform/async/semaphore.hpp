/*
 * Holds a count of free permits and a queue of parked coroutines behind one plain mutex. A
 * returned permit goes straight to the oldest waiter, or back to the count when nobody waits, so
 * free_ stays 0 while anyone is queued. A Permit gives its unit back through a raw pointer on
 * release() or destruction, so the semaphore must outlive its permits.
 */
#pragma once
// A counting semaphore for coroutines: acquire() suspends while no permit is free; permits
// go to waiters in the order they asked.

#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "halvion/platform/async/waiter.hpp"

namespace halvion::platform {

class AsyncSemaphore {
 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::exchange(o.s_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      // Clears s_ first, so a later release() or the destructor does not give the permit back
      // twice.
      if (s_) std::exchange(s_, nullptr)->give_back();
    }
    [[nodiscard]] bool held() const { return s_ != nullptr; }

   private:
    friend class AsyncSemaphore;
    explicit Permit(AsyncSemaphore* s) : s_(s) {}
    AsyncSemaphore* s_ = nullptr;
  };

  explicit AsyncSemaphore(std::size_t permits) : free_(permits) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  asio::awaitable<Permit> acquire() {
    if (try_take()) co_return Permit(this);
    co_await detail::park_until_woken(
        [this](detail::Waiter w) {
          std::unique_lock lk(m_);
          // A permit may have come back since try_take() failed; queueing without this check could
          // leave it unused while the coroutine sleeps.
          if (free_ > 0 && waiters_.empty()) {
            --free_;
            lk.unlock();
            w();
            return;
          }
          waiters_.push_back(std::move(w));
        },
        asio::use_awaitable);
    // give_back() handed its permit to us without counting it free.
    co_return Permit(this);
  }

  // A snapshot: other threads may change the count as soon as m_ is released.
  [[nodiscard]] std::size_t available() {
    std::lock_guard lk(m_);
    return free_;
  }

 private:
  bool try_take() {
    std::lock_guard lk(m_);
    if (free_ == 0 || !waiters_.empty()) return false;
    --free_;
    return true;
  }

  void give_back() {
    detail::Waiter next;
    {
      std::lock_guard lk(m_);
      if (waiters_.empty()) {
        ++free_;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next();
  }

  std::mutex m_;
  std::size_t free_;
  std::deque<detail::Waiter> waiters_;
};

}  // namespace halvion::platform

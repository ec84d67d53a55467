/*
 * Keeps a writer flag, a reader count and a queue of waiting requests, all changed under one plain
 * mutex that is held only briefly. A request is granted at once when nothing is queued and the
 * state allows it; otherwise its coroutine is parked. Whoever releases updates the state on behalf
 * of the waiters it admits and then wakes them, so a resumed coroutine already owns its share.
 * Guards hold a raw pointer back to the lock, so the lock must outlive them.
 */
#pragma once
// A read-write lock for coroutines. Many readers or one writer; requests are served in
// arrival order, so a queued writer holds back later readers and cannot starve.

#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "halvion/platform/async/waiter.hpp"

namespace halvion::platform {

class AsyncRwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard() = default;
    ReadGuard(ReadGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& o) noexcept {
      // Without this test a self-move would release the lock it is meant to keep.
      if (this != &o) {
        unlock();
        l_ = std::exchange(o.l_, nullptr);
      }
      return *this;
    }
    ~ReadGuard() { unlock(); }
    void unlock() {
      if (l_) std::exchange(l_, nullptr)->release(false);
    }
    [[nodiscard]] bool owns_lock() const { return l_ != nullptr; }

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(AsyncRwLock* l) : l_(l) {}
    AsyncRwLock* l_ = nullptr;
  };

  class WriteGuard {
   public:
    WriteGuard() = default;
    WriteGuard(WriteGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& o) noexcept {
      if (this != &o) {
        unlock();
        l_ = std::exchange(o.l_, nullptr);
      }
      return *this;
    }
    ~WriteGuard() { unlock(); }
    void unlock() {
      if (l_) std::exchange(l_, nullptr)->release(true);
    }
    [[nodiscard]] bool owns_lock() const { return l_ != nullptr; }

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(AsyncRwLock* l) : l_(l) {}
    AsyncRwLock* l_ = nullptr;
  };

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  asio::awaitable<ReadGuard> read() {
    co_await acquire(false);
    co_return ReadGuard(this);
  }

  asio::awaitable<WriteGuard> write() {
    co_await acquire(true);
    co_return WriteGuard(this);
  }

 private:
  struct Queued {
    bool write;
    detail::Waiter waiter;
  };

  // Judges only the current holders; callers look at the queue themselves and must hold m_.
  bool can_grant(bool write) const {
    return write ? (!writer_ && readers_ == 0) : !writer_;
  }

  asio::awaitable<void> acquire(bool write) {
    {
      std::lock_guard lk(m_);
      if (queue_.empty() && can_grant(write)) {
        grant(write);
        co_return;
      }
    }
    co_await detail::park_until_woken(
        [this, write](detail::Waiter w) {
          std::unique_lock lk(m_);
          // Checked again under m_: the last holder may have released since the first check, and a
          // request queued then would have nobody left to wake it.
          if (queue_.empty() && can_grant(write)) {
            grant(write);
            lk.unlock();
            w();
            return;
          }
          queue_.push_back({write, std::move(w)});
        },
        asio::use_awaitable);
  }

  void grant(bool write) {
    if (write)
      writer_ = true;
    else
      ++readers_;
  }

  void release(bool write) {
    std::vector<detail::Waiter> wake;
    {
      std::lock_guard lk(m_);
      if (write)
        writer_ = false;
      else
        --readers_;
      // Grant from the front: one writer, or every reader up to the next writer.
      while (!queue_.empty() && can_grant(queue_.front().write)) {
        // Counts this grant before the next pass tests can_grant(). With R R W R queued when a
        // writer leaves, two readers go in, readers_ is 2 and W stops the loop.
        grant(queue_.front().write);
        bool was_write = queue_.front().write;
        wake.push_back(std::move(queue_.front().waiter));
        queue_.pop_front();
        if (was_write) break;
      }
    }
    for (auto& w : wake) w();
  }

  std::mutex m_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Queued> queue_;
};

}  // namespace halvion::platform

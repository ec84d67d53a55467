/*
 * Exercises the coroutine locks, the join set and the runtime. Tests of queueing order run on a
 * single-threaded io_context, where yields make the interleaving predictable, while tests of
 * exclusion and limits use a multi-threaded Runtime and count how many bodies are inside at once.
 * In the latter, block_on() waits for an outer coroutine that drains a JoinSet, so the locals its
 * tasks capture by reference outlive them.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "halvion/platform/async/join_set.hpp"
#include "halvion/platform/async/mutex.hpp"
#include "halvion/platform/async/runtime.hpp"
#include "halvion/platform/async/rwlock.hpp"
#include "halvion/platform/async/semaphore.hpp"

using namespace halvion::platform;
using namespace std::chrono_literals;

namespace {

// Goes to the back of the executor's queue, so on one thread everything already queued runs first.
asio::awaitable<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

template <class F>
void spawn(asio::io_context& io, F make) {
  // Rethrowing from the completion handler carries a task's exception out of io.run(), so the test
  // fails instead of losing it.
  asio::co_spawn(io, std::move(make), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

// Tracks how many bodies run at once.
struct Peak {
  std::atomic<int> now{0}, peak{0};
  void enter() {
    int n = ++now;
    int p = peak.load();
    // A failed exchange reloads p. With n = 3 and peak 2 this stores 3; if another thread has just
    // stored 4, p becomes 4 and the loop ends.
    while (n > p && !peak.compare_exchange_weak(p, n)) {
    }
  }
  void leave() { --now; }
};

}  // namespace

// One thread, so spawn order is arrival order: waiters must be served first come, first served,
// and a later try_lock must not jump the queue.
TEST(AsyncMutex, ServesWaitersInArrivalOrder) {
  asio::io_context io;
  AsyncMutex m;
  std::vector<int> order;
  bool barged = false;
  spawn(io, [&]() -> asio::awaitable<void> {
    auto g = co_await m.lock();
    for (int i = 0; i < 5; ++i) co_await yield_now();  // let everyone queue
    barged = m.try_lock().has_value();
    order.push_back(-1);
  });
  for (int i = 0; i < 6; ++i)
    spawn(io, [&, i]() -> asio::awaitable<void> {
      auto g = co_await m.lock();
      co_await yield_now();
      order.push_back(i);
    });
  io.run();
  EXPECT_FALSE(barged);
  EXPECT_EQ(order, (std::vector<int>{-1, 0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(m.try_lock().has_value());
}

TEST(AsyncMutex, ExcludesAcrossWorkerThreads) {
  Runtime rt(8);
  AsyncMutex m;
  Peak peak;
  long counter = 0;  // deliberately not atomic: the mutex is what protects it
  block_on(rt.executor(), [&]() -> asio::awaitable<void> {
    JoinSet<int> set(co_await asio::this_coro::executor);
    for (int t = 0; t < 64; ++t)
      set.spawn([&]() -> asio::awaitable<int> {
        for (int i = 0; i < 50; ++i) {
          auto g = co_await m.lock();
          peak.enter();
          // Splits the increment into a read and a write around a suspension, so two holders at
          // once could lose updates and miss 64 * 50 = 3200.
          long v = counter;
          co_await yield_now();  // suspended while holding: others must still wait
          counter = v + 1;
          peak.leave();
        }
        co_return 0;
      });
    // next() yields an optional, so a result of 0 still tests as true and the loop ends only when
    // the set is drained.
    while (co_await set.next()) {
    }
  });
  EXPECT_EQ(counter, 64 * 50);
  EXPECT_EQ(peak.peak.load(), 1);
}

TEST(AsyncMutex, GuardMovesAndUnlocksEarly) {
  asio::io_context io;
  AsyncMutex m;
  spawn(io, [&]() -> asio::awaitable<void> {
    auto g = co_await m.lock();
    AsyncMutex::Guard moved = std::move(g);
    EXPECT_FALSE(g.owns_lock());
    EXPECT_TRUE(moved.owns_lock());
    EXPECT_FALSE(m.try_lock().has_value());
    moved.unlock();
    EXPECT_TRUE(m.try_lock().has_value());  // taken and released at once
    auto again = co_await m.lock();
    EXPECT_TRUE(again.owns_lock());
  });
  io.run();
}

TEST(AsyncSemaphore, NeverExceedsItsPermits) {
  for (std::size_t permits : {1u, 3u, 16u}) {
    Runtime rt(8);
    AsyncSemaphore sem(permits);
    Peak peak;
    block_on(rt.executor(), [&]() -> asio::awaitable<void> {
      JoinSet<int> set(co_await asio::this_coro::executor);
      for (int t = 0; t < 40; ++t)
        set.spawn([&]() -> asio::awaitable<int> {
          auto p = co_await sem.acquire();
          peak.enter();
          co_await sleep_for(2ms);
          // Runs before p is destroyed, so the count does not include a task whose permit has
          // already gone to another.
          peak.leave();
          co_return 0;
        });
      while (co_await set.next()) {
      }
    });
    // Equality also checks that permits are used in parallel: 40 sleeping tasks should fill even
    // 16.
    EXPECT_EQ(peak.peak.load(), static_cast<int>(permits)) << permits;
    // Each permit dies with its task's locals, before next() reports the task, so all are back by
    // now.
    EXPECT_EQ(sem.available(), permits);
  }
}

TEST(AsyncSemaphore, ServesWaitersInArrivalOrder) {
  asio::io_context io;
  AsyncSemaphore sem(2);
  std::vector<int> order;
  for (int i = 0; i < 6; ++i)
    spawn(io, [&, i]() -> asio::awaitable<void> {
      // Tasks 0 and 1 take the two permits and 2 to 5 queue; each release then admits the next in
      // line.
      auto p = co_await sem.acquire();
      co_await yield_now();
      co_await yield_now();
      order.push_back(i);
    });
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(AsyncRwLock, ReadersShareWritersExclude) {
  Runtime rt(8);
  AsyncRwLock lock;
  Peak readers, writers;
  std::atomic<bool> overlap{false};
  block_on(rt.executor(), [&]() -> asio::awaitable<void> {
    JoinSet<int> set(co_await asio::this_coro::executor);
    for (int t = 0; t < 60; ++t)
      set.spawn([&, t]() -> asio::awaitable<int> {
        if (t % 6 == 0) {
          auto g = co_await lock.write();
          writers.enter();
          // Each side enters its own counter before looking at the other's, so if a reader and a
          // writer overlapped, at least one would notice.
          if (readers.now.load() != 0) overlap = true;
          co_await sleep_for(1ms);
          writers.leave();
        } else {
          auto g = co_await lock.read();
          readers.enter();
          if (writers.now.load() != 0) overlap = true;
          co_await sleep_for(3ms);
          readers.leave();
        }
        co_return t;
      });
    while (co_await set.next()) {
    }
  });
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(writers.peak.load(), 1);
  EXPECT_GT(readers.peak.load(), 1);
}

// A queued writer holds back readers that come after it, and readers queued together go in
// together.
TEST(AsyncRwLock, QueuedWriterIsNotStarvedByLaterReaders) {
  asio::io_context io;
  AsyncRwLock lock;
  std::vector<std::string> log;
  // The coroutines reach their captures through the lambda object, so reader and writer are named
  // locals that last until io.run() returns; name is a by-value parameter and lives in the
  // coroutine.
  auto reader = [&](std::string name, int hold) -> asio::awaitable<void> {
    auto g = co_await lock.read();
    log.push_back(name + "+");
    for (int i = 0; i < hold; ++i) co_await yield_now();
    log.push_back(name + "-");
  };
  auto writer = [&](std::string name) -> asio::awaitable<void> {
    auto g = co_await lock.write();
    log.push_back(name + "+");
    co_await yield_now();
    log.push_back(name + "-");
  };
  // Four yields keep r1 inside while the others queue: r2 and r3 find w ahead of them and wait,
  // although only a reader holds the lock.
  spawn(io, reader("r1", 4));
  spawn(io, writer("w"));
  spawn(io, reader("r2", 2));
  spawn(io, reader("r3", 2));
  io.run();
  // r1's release admits w alone; w's release admits r2 and r3 together, so both log + before
  // either logs -.
  EXPECT_EQ(log, (std::vector<std::string>{"r1+", "r1-", "w+", "w-", "r2+", "r3+", "r2-", "r3-"}));
}

TEST(JoinSet, YieldsResultsInFinishingOrder) {
  asio::io_context io;
  std::vector<int> got;
  bool empty_after = false;
  spawn(io, [&]() -> asio::awaitable<void> {
    JoinSet<int> set(co_await asio::this_coro::executor);
    // 50 ms apart: a loaded machine may start the five timers some milliseconds apart.
    for (int ms : {200, 50, 150, 0, 100})
      set.spawn([ms]() -> asio::awaitable<int> {
        co_await sleep_for(std::chrono::milliseconds(ms));
        co_return ms;
      });
    EXPECT_EQ(set.size(), 5u);
    while (auto r = co_await set.next()) got.push_back(*r);
    // Asking a drained set again must give nullopt at once, not suspend.
    empty_after = set.empty() && !(co_await set.next()).has_value();
  });
  io.run();
  EXPECT_EQ(got, (std::vector<int>{0, 50, 100, 150, 200}));
  EXPECT_TRUE(empty_after);
}

TEST(JoinSet, EmptySetEndsAtOnceAndResultsMayWait) {
  Runtime rt(4);
  auto out = block_on(rt.executor(), [&]() -> asio::awaitable<std::vector<std::string>> {
    JoinSet<std::string> set(co_await asio::this_coro::executor);
    std::vector<std::string> seen;
    if (!(co_await set.next())) seen.push_back("none");
    // The first task has finished before anyone asks for it (waited for, not guessed: the
    // runtime's workers may be slow to start it on a loaded machine).
    auto quick_done = std::make_shared<std::atomic<bool>>(false);
    set.spawn([quick_done]() -> asio::awaitable<std::string> {
      quick_done->store(true);
      co_return "quick";
    });
    while (!quick_done->load()) co_await sleep_for(1ms);
    // The flag is set inside the task, before its result is stored, so this leaves time for the
    // result to reach the ready queue.
    co_await sleep_for(5ms);
    set.spawn([]() -> asio::awaitable<std::string> {
      co_await sleep_for(50ms);
      co_return "slow";
    });
    while (auto r = co_await set.next()) seen.push_back(*r);
    co_return seen;
  });
  EXPECT_EQ(out, (std::vector<std::string>{"none", "quick", "slow"}));
}

TEST(JoinSet, ThrowingTaskRethrowsFromNextAndOthersStillArrive) {
  asio::io_context io;
  int values = 0, errors = 0;
  spawn(io, [&]() -> asio::awaitable<void> {
    JoinSet<int> set(co_await asio::this_coro::executor);
    set.spawn([]() -> asio::awaitable<int> { co_return 1; });
    set.spawn([]() -> asio::awaitable<int> {
      // The co_return below is never reached but makes this lambda a coroutine, so the throw
      // happens inside the task and not in the call.
      throw std::runtime_error("boom");
      co_return 0;
    });
    set.spawn([]() -> asio::awaitable<int> { co_return 2; });
    for (;;) {
      try {
        // next() removes the failed result before rethrowing, so the loop can go on to the
        // remaining ones.
        auto r = co_await set.next();
        if (!r) break;
        ++values;
      } catch (const std::runtime_error&) {
        ++errors;
      }
    }
  });
  io.run();
  EXPECT_EQ(values, 2);
  EXPECT_EQ(errors, 1);
}

TEST(JoinSet, DroppedSetLetsItsTasksFinish) {
  std::atomic<int> finished{0};
  {
    Runtime rt(2);
    block_on(rt.executor(), [&]() -> asio::awaitable<void> {
      JoinSet<int> set(co_await asio::this_coro::executor);
      for (int i = 0; i < 4; ++i)
        set.spawn([&]() -> asio::awaitable<int> {
          co_await sleep_for(5ms);
          ++finished;
          co_return 0;
        });
    });
    // block_on() does not wait for the four tasks, and leaving the scope without join() would call
    // stop(), which drops queued work.
    rt.join();
  }
  EXPECT_EQ(finished.load(), 4);
}

TEST(Runtime, OneWorkerPerProcessorByDefault) {
  Runtime rt;
  EXPECT_GE(rt.threads(), 1u);
  EXPECT_EQ(rt.threads(), std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_EQ(block_on(rt.executor(), []() -> asio::awaitable<int> { co_return 42; }()), 42);
}

TEST(Runtime, StopDoesNotHangOnAForeverWaiter) {
  AsyncMutex m;
  auto held = std::make_shared<std::optional<AsyncMutex::Guard>>();
  Runtime rt(2);
  block_on(rt.executor(), [&]() -> asio::awaitable<void> {
    // Stored outside the coroutine, so the lock stays taken after it returns and the second lock()
    // cannot succeed.
    held->emplace(co_await m.lock());
    asio::co_spawn(co_await asio::this_coro::executor,
                   [&]() -> asio::awaitable<void> { auto g = co_await m.lock(); }, asio::detached);
    co_return;
  });
  rt.stop();  // the parked second lock() is dropped, not waited for
  // Unlocks while rt still exists: if the second lock() has parked, this hands it the lock by
  // posting to the pool's executor. Left to scope exit, the guard would be destroyed after rt.
  held->reset();
  SUCCEED();
}

/*
 * Supplies the wall clock, the steady clock, the sleep and the random source as functions in one
 * shared object, so that a caller can be given other ones.
 */
#include "halvion/awsc/timing.hpp"

#include <mutex>
#include <random>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace halvion::awsc {

std::shared_ptr<const Timing> Timing::real() {
  // Built once, on the first call, even if several threads arrive together.
  static const std::shared_ptr<const Timing> instance = [] {
    auto t = std::make_shared<Timing>();
    t->wall_now = [] {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
      // Rounds down before 1970 too, so the nanoseconds stay positive: -1 ns gives second -1 and
      // 999999999 ns.
      auto secs = ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
      return DateTime::from_secs(secs, static_cast<std::uint32_t>(ns - secs * 1000000000));
    };
    t->mono_now = [] { return std::chrono::steady_clock::now(); };
    t->sleep = [](std::chrono::milliseconds d) -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, d);
      co_await timer.async_wait(asio::use_awaitable);
    };
    // Copies of the function share one engine, and each draw changes it, hence the mutex.
    auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
    auto m = std::make_shared<std::mutex>();
    t->random = [engine, m] {
      std::lock_guard lk(*m);
      return std::uniform_real_distribution<double>(0.0, 1.0)(*engine);
    };
    return std::shared_ptr<const Timing>(std::move(t));
  }();
  return instance;
}

}  // namespace halvion::awsc

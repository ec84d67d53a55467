#pragma once
// Time, sleeping and randomness as the client layer sees them, so that tests can run the
// retry and expiry logic on a fake clock without waiting.

#include <chrono>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "halvion/awsc/datetime.hpp"

namespace halvion::awsc {

struct Timing {
  std::function<DateTime()> wall_now;                                   // signing times, expiry checks
  std::function<std::chrono::steady_clock::time_point()> mono_now;      // deadlines
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> sleep;  // back-off waits
  std::function<double()> random;                                       // uniform in [0, 1)

  // The system clock, an Asio timer on the caller's executor and a seeded random engine.
  static std::shared_ptr<const Timing> real();
};

}  // namespace halvion::awsc

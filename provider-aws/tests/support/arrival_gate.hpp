#pragma once
// Holds the first `n` callers until n have arrived (or `patience` has passed), so that a test
// can see how many requests a sweep keeps in flight at once.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace halvion::aws::testing {

class ArrivalGate {
 public:
  ArrivalGate(std::size_t n, std::chrono::milliseconds patience) : n_(n), patience_(patience) {}
  void pass() {
    std::unique_lock lk(m_);
    if (++arrived_ > n_) return;
    cv_.notify_all();
    if (!cv_.wait_for(lk, patience_, [this] { return arrived_ >= n_; })) timed_out_ = true;
  }
  bool timed_out() {
    std::lock_guard lk(m_);
    return timed_out_;
  }

 private:
  std::size_t n_, arrived_ = 0;
  std::chrono::milliseconds patience_;
  bool timed_out_ = false;
  std::mutex m_;
  std::condition_variable cv_;
};

}  // namespace halvion::aws::testing

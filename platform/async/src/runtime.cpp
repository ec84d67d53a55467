/*
 * Sizes the worker pool once, at construction, and shuts it down by draining or dropping its work.
 */
#include "halvion/platform/async/runtime.hpp"

#include <algorithm>
#include <thread>

namespace halvion::platform {

namespace {
std::size_t worker_count(std::size_t asked) {
  if (asked > 0) return asked;
  // hardware_concurrency() may return 0 when the count is unknown.
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}
}  // namespace

// threads_ is declared before pool_, so it is set before the pool reads it.
Runtime::Runtime(std::size_t threads) : threads_(worker_count(threads)), pool_(threads_) {}

Runtime::~Runtime() { stop(); }

void Runtime::join() { pool_.join(); }

void Runtime::stop() {
  pool_.stop();
  pool_.join();
}

}  // namespace halvion::platform

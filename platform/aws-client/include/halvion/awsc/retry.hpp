#pragma once
// The standard retry mode: which failures are retried and how long to wait before the next try.

#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>

#include "halvion/awsc/http.hpp"

namespace halvion::awsc {

struct RetryConfig {
  int max_attempts = 5;  // the first try included
  std::chrono::milliseconds initial_backoff{1000};
  std::chrono::milliseconds max_backoff{20000};
};

struct TimeoutConfig {
  std::chrono::milliseconds connect{5000};
  // The whole operation, retries and waits included; none means no limit.
  std::optional<std::chrono::milliseconds> operation{std::chrono::milliseconds(60000)};
};

enum class RetryClass { No, Transient, Throttling };

// The standard retry mode's retry quota: a bucket of tokens that every retry draws from, so that
// a service or region that keeps failing cannot multiply the requests sent to it. Shared by the
// clients of one session; safe to use from many tasks at once.
class RetryQuota {
 public:
  static constexpr int kCapacity = 500;
  static constexpr int kRetryCost = 5;
  static constexpr int kTimeoutRetryCost = 10;
  static constexpr int kNoRetryIncrement = 1;

  explicit RetryQuota(int capacity = kCapacity) : capacity_(capacity), available_(capacity) {}
  // Takes `amount` tokens if that many are left.
  [[nodiscard]] bool acquire(int amount);
  // Gives tokens back, never past the capacity.
  void release(int amount);
  [[nodiscard]] int available() const;

 private:
  int capacity_;
  int available_;
  mutable std::mutex m_;
};

[[nodiscard]] bool is_throttling_code(std::string_view code);
[[nodiscard]] bool is_transient_code(std::string_view code);
// A transport failure: connection failures, timeouts and broken transfers are retried; TLS
// failures are not.
[[nodiscard]] RetryClass classify_transport(const TransportError& e);
// An error answer, by its HTTP status and its AWS error code (empty when none).
[[nodiscard]] RetryClass classify_answer(long status, std::string_view code);

// Full jitter: random * initial * 2^(failed_attempts - 1), at most max_backoff.
[[nodiscard]] std::chrono::milliseconds backoff_delay(const RetryConfig& cfg, int failed_attempts, double random);

}  // namespace halvion::awsc

#pragma once
// The standard retry mode: which failures are retried and how long to wait before the next try.

#include <chrono>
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

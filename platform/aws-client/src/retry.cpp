/*
 * Decides whether a failed call is worth another attempt, how long to wait first, and whether the
 * quota allows it. The classify functions sort transport errors and service answers into retry
 * classes, backoff_delay computes the wait, and RetryQuota is a mutex-guarded budget that callers
 * can share.
 */
#include "halvion/awsc/retry.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace halvion::awsc {

// All or nothing: with 5 available, a request for 10 fails and leaves the 5 in place.
bool RetryQuota::acquire(int amount) {
  std::lock_guard lk(m_);
  if (amount > available_) return false;
  available_ -= amount;
  return true;
}

// Never fills past capacity: 8 available of 10 plus 5 released gives 10.
void RetryQuota::release(int amount) {
  std::lock_guard lk(m_);
  available_ = std::min(capacity_, available_ + amount);
}

int RetryQuota::available() const {
  std::lock_guard lk(m_);
  return available_;
}

bool is_throttling_code(std::string_view code) {
  static constexpr std::array<std::string_view, 14> codes = {
      "Throttling",           "ThrottlingException",      "ThrottledException",
      "RequestThrottledException", "TooManyRequestsException", "ProvisionedThroughputExceededException",
      "TransactionInProgressException", "RequestLimitExceeded", "BandwidthLimitExceeded",
      "LimitExceededException", "RequestThrottled", "SlowDown", "PriorRequestNotComplete",
      "EC2ThrottledException"};
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

bool is_transient_code(std::string_view code) {
  return code == "RequestTimeout" || code == "RequestTimeoutException" || code == "InternalError" ||
         code == "InternalFailure" || code == "ServiceUnavailable";
}

RetryClass classify_transport(const TransportError& e) {
  switch (e.kind) {
    case TransportError::Kind::Connect:
    case TransportError::Kind::Timeout:
    case TransportError::Kind::Protocol: return RetryClass::Transient;
    case TransportError::Kind::Tls:
    case TransportError::Kind::Other: return RetryClass::No;
  }
  return RetryClass::No;
}

// The code is tested before the status, so a 503 with SlowDown is throttling, while a 503 without
// a code is transient.
RetryClass classify_answer(long status, std::string_view code) {
  if (!code.empty() && is_throttling_code(code)) return RetryClass::Throttling;
  if (status == 429) return RetryClass::Throttling;
  if (!code.empty() && is_transient_code(code)) return RetryClass::Transient;
  if (status == 500 || status == 502 || status == 503 || status == 504) return RetryClass::Transient;
  return RetryClass::No;
}

// With an initial backoff of 100 ms, 3 failed attempts and random 0.5, the wait is 0.5 * 100 * 4 =
// 200 ms. The cap comes after the random factor, so a maximum of 150 would give 150.
std::chrono::milliseconds backoff_delay(const RetryConfig& cfg, int failed_attempts, double random) {
  random = std::clamp(random, 0.0, 1.0);
  double exp = std::ldexp(1.0, std::clamp(failed_attempts - 1, 0, 62));
  double ms = random * static_cast<double>(cfg.initial_backoff.count()) * exp;
  ms = std::min(ms, static_cast<double>(cfg.max_backoff.count()));
  return std::chrono::milliseconds(static_cast<long long>(ms));
}

}  // namespace halvion::awsc

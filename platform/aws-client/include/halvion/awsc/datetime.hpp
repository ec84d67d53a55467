#pragma once
// A point in time as the AWS services send it: RFC 3339 texts and epoch-second numbers.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace halvion::awsc {

class DateTime {
 public:
  DateTime() = default;
  static DateTime from_secs(std::int64_t secs, std::uint32_t nanos = 0) { return DateTime(secs, nanos); }
  // Fractional epoch seconds (as awsJson writes them); none when not finite or out of range.
  static std::optional<DateTime> from_fractional_secs(double secs);
  // "2024-05-01T12:00:00Z", "2024-05-01t12:00:00.5+02:00": date and time joined by "T" or "t",
  // an optional fraction, then "Z"/"z" or a numeric offset. With utc_only an offset is refused.
  static std::optional<DateTime> parse_rfc3339(std::string_view text, bool utc_only = false);
  // A JSON number (epoch seconds) or a string (RFC 3339); anything else gives none.
  static std::optional<DateTime> from_json(const nlohmann::json& v);

  [[nodiscard]] std::int64_t secs() const { return secs_; }
  [[nodiscard]] std::uint32_t subsec_nanos() const { return nanos_; }
  [[nodiscard]] std::int64_t millis() const { return secs_ * 1000 + nanos_ / 1000000; }
  // UTC, "YYYY-MM-DDTHH:MM:SS" then a fraction without trailing zeros if there is one, then "Z";
  // none for years outside 0..9999.
  [[nodiscard]] std::optional<std::string> to_rfc3339() const;
  // The same text appended to `out`; false (and nothing appended) for years outside 0..9999.
  bool append_rfc3339(std::string& out) const;
  // "YYYYMMDDTHHMMSSZ", the form request signing uses.
  [[nodiscard]] std::string to_amz_date() const;

  auto operator<=>(const DateTime&) const = default;

 private:
  DateTime(std::int64_t s, std::uint32_t n) : secs_(s), nanos_(n) {}
  std::int64_t secs_ = 0;
  std::uint32_t nanos_ = 0;
};

}  // namespace halvion::awsc

/*
 * Converts between a count of seconds and nanoseconds since 1970 in UTC and its text and JSON
 * forms. Reading turns calendar fields into a day number and adds the time of day; writing splits
 * the seconds into a day number and a remainder and turns the day back into a calendar date. Both
 * directions use a calendar whose year starts in March. Input that can't be represented comes back
 * as an empty optional rather than an exception.
 */
#include "halvion/awsc/datetime.hpp"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace halvion::awsc {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last in
  // the year.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted to round down: -1 lands in era
  // -1 with yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // For m above 2 the -3 wraps in unsigned arithmetic and still yields m - 3. 1970-01-01 becomes y
  // = 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t y;
  unsigned m, d;
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out the leap days so that the division yields 0 to 399. The last day of
  // an era, 146096, becomes 145999 / 365 = 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are counted from March as 0, so 10 and 11 are January and February and the year goes up
  // by one below. Day 306 gives mp = 10, d = 1, m = 1.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

// Reads exactly n digits and leaves out unchanged on failure. The length test comes first, so
// callers may pass a position near or past the end.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

unsigned days_in_month(int y, int m) {
  static constexpr unsigned dm[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // m must be 1 to 12, as it indexes the table; parse_rfc3339 checks the month before it calls
  // this.
  return m == 2 && leap ? 29 : dm[m - 1];
}


}  // namespace

std::optional<DateTime> DateTime::from_fractional_secs(double secs) {
  // Rejecting NaN, infinities and huge values first keeps the cast to a 64-bit integer defined.
  if (!std::isfinite(secs) || secs > 9.0e15 || secs < -9.0e15) return std::nullopt;
  // Rounding down keeps the fraction non-negative before 1970: -1.25 becomes -2 seconds plus
  // 750000000 nanoseconds.
  double whole = std::floor(secs);
  // Doubles near 1.7e9 hold about microsecond precision; finer digits are noise.
  auto nanos = static_cast<std::int64_t>(std::llround((secs - whole) * 1e6)) * 1000;
  auto s = static_cast<std::int64_t>(whole);
  // Rounding to microseconds can reach a full second, as 0.9999996 does, and the carry keeps nanos
  // below one billion.
  if (nanos >= 1000000000) {
    s += 1;
    nanos -= 1000000000;
  }
  return DateTime(s, static_cast<std::uint32_t>(nanos));
}

std::optional<DateTime> DateTime::parse_rfc3339(std::string_view t, bool utc_only) {
  int y, mo, d, h, mi, s;
  // The size test precedes the first direct index, so the fixed positions up to 18 can be read
  // without further checks.
  if (!digits(t, 0, 4, y) || t.size() < 19 || t[4] != '-' || !digits(t, 5, 2, mo) || t[7] != '-' ||
      !digits(t, 8, 2, d) || (t[10] != 'T' && t[10] != 't') || !digits(t, 11, 2, h) || t[13] != ':' ||
      !digits(t, 14, 2, mi) || t[16] != ':' || !digits(t, 17, 2, s))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || static_cast<unsigned>(d) > days_in_month(y, mo) || h > 23 || mi > 59 || s > 60)
    return std::nullopt;
  if (s == 60) s = 59;  // a leap second reads as the second before it
  std::size_t i = 19;
  std::uint32_t nanos = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    std::size_t start = i;
    std::uint32_t scale = 100000000;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      // scale falls to 0 after nine digits, so further digits are accepted but add nothing. ".5"
      // gives 500000000.
      nanos += static_cast<std::uint32_t>(t[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  if (i >= t.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (t[i] == 'Z' || t[i] == 'z') {
    ++i;
  } else if (t[i] == '+' || t[i] == '-') {
    if (utc_only) return std::nullopt;
    int oh, om;
    if (!digits(t, i + 1, 2, oh) || i + 3 >= t.size() || t[i + 3] != ':' || !digits(t, i + 4, 2, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    // The offset is how far local time runs ahead of UTC and is subtracted below: 12:00+02:00
    // gives 7200 and reads as 10:00 UTC.
    offset = (oh * 3600 + om * 60) * (t[i] == '+' ? 1 : -1);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Text left over after the zone makes the whole value invalid.
  if (i != t.size()) return std::nullopt;
  std::int64_t secs = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                      h * 3600 + mi * 60 + s - offset;
  return DateTime(secs, nanos);
}

std::optional<DateTime> DateTime::from_json(const nlohmann::json& v) {
  // Integers are taken first because is_number also accepts them, and going through a double could
  // lose precision.
  if (v.is_number_integer()) return DateTime(v.get<std::int64_t>(), 0);
  if (v.is_number()) return from_fractional_secs(v.get<double>());
  if (v.is_string()) return parse_rfc3339(v.get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<std::string> DateTime::to_rfc3339() const {
  std::string out;
  if (!append_rfc3339(out)) return std::nullopt;
  return out;
}

bool DateTime::append_rfc3339(std::string& out) const {
  // Rounds down for times before 1970 so that rem stays within 0 to 86399: -1 gives day -1 and rem
  // 86399, which is 23:59:59.
  std::int64_t days = secs_ >= 0 ? secs_ / 86400 : -((-secs_ + 86399) / 86400);
  std::int64_t rem = secs_ - days * 86400;
  auto c = civil_from_days(days);
  // The format has room for a four-digit year only. Returning here leaves out untouched.
  if (c.y < 0 || c.y > 9999) return false;
  // Written digit by digit: records by the hundred thousand carry one each.
  char buf[32];
  auto two = [](char* p, unsigned v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  const auto year = static_cast<unsigned>(c.y);
  two(buf, year / 100);
  two(buf + 2, year % 100);
  buf[4] = '-';
  two(buf + 5, c.m);
  buf[7] = '-';
  two(buf + 8, c.d);
  buf[10] = 'T';
  two(buf + 11, static_cast<unsigned>(rem / 3600));
  buf[13] = ':';
  two(buf + 14, static_cast<unsigned>((rem % 3600) / 60));
  buf[16] = ':';
  two(buf + 17, static_cast<unsigned>(rem % 60));
  std::size_t n = 19;
  if (nanos_ != 0) {
    buf[n++] = '.';
    std::uint32_t v = nanos_, scale = 100000000;
    // Nine digits, then the trailing zeros taken off.
    std::size_t last = n;
    for (int i = 0; i < 9; ++i, scale /= 10) {
      const auto digit = v / scale;
      v %= scale;
      buf[n++] = static_cast<char>('0' + digit);
      // last marks the position after the latest non-zero digit, so 120000000 is written as ".12".
      if (digit != 0) last = n;
    }
    n = last;
  }
  buf[n++] = 'Z';
  out.append(buf, n);
  return true;
}

// Gives the compact form without separators, such as 19700101T000000Z for zero, and drops the
// fraction of a second.
std::string DateTime::to_amz_date() const {
  std::int64_t days = secs_ >= 0 ? secs_ / 86400 : -((-secs_ + 86399) / 86400);
  std::int64_t rem = secs_ - days * 86400;
  auto c = civil_from_days(days);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", c.y, c.m, c.d, rem / 3600, (rem % 3600) / 60, rem % 60);
}

}  // namespace halvion::awsc

// The cost report: one provider call over the span of both periods; every sum, series and spike
// is computed here from the rows it answers.

#include "halvion/app/cost_report.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "halvion/app/commands.hpp"
#include "halvion/core/json_writer.hpp"
#include "halvion/utf8/utf8.hpp"

namespace halvion::app {

namespace {

using core::CostPoint;
using core::CostRow;
using core::CostSpike;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
int two_digits(std::string_view text, std::size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); }

// Whether every character is Unicode White_Space (a malformed byte is not).
bool only_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const utf8::Decoded d = utf8::decode(text, pos);
    if (!d.valid || !u_isUWhiteSpace(static_cast<UChar32>(d.code))) return false;
    pos += d.size;
  }
  return true;
}

// A key under which signed comparison is IEEE 754 totalOrder: negative values have their
// magnitude bits flipped, so -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
std::int64_t total_order_key(double value) {
  const auto bits = std::bit_cast<std::int64_t>(value);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

bool within(std::string_view date, const core::CostPeriod& period) {
  return std::string_view(period.from) <= date && date <= std::string_view(period.to);
}

// Dated sums; keys point into the rows, which outlive the computation.
using DatedSums = std::map<std::string_view, double>;

struct KeySums {
  double current = 0.0;
  double previous = 0.0;
  DatedSums series;  // both periods
};

double value_on(const DatedSums& series, std::string_view date) {
  auto it = series.find(date);
  return it == series.end() ? 0.0 : it->second;
}

std::vector<CostPoint> points_of(const DatedSums& sums) {
  std::vector<CostPoint> out;
  out.reserve(sums.size());
  for (const auto& [date, cost] : sums) out.push_back({std::string(date), cost});
  return out;
}

// Where a series jumped on one of the last three current dates, against the mean of up to seven
// dates with costs before it.
class SpikeFinder {
 public:
  SpikeFinder(std::vector<std::string_view> dates, const core::CostPeriod& current, double total) {
    dates_ = std::move(dates);
    for (std::size_t i = 0; i < dates_.size(); ++i)
      if (within(dates_[i], current)) current_.push_back(i);
    if (!current_.empty()) {
      const double q = (total / static_cast<double>(current_.size())) * 0.02;
      threshold_ = q > 1.0 ? q : 1.0;  // a NaN q gives 1.0
    }
  }

  [[nodiscard]] const std::vector<std::string_view>& dates() const { return dates_; }

  // The series' spike, if any; `value(i)` is the series' value on dates()[i] (0 when none).
  template <class Value>
  std::optional<CostSpike> find(std::string_view key, Value&& value) const {
    std::optional<CostSpike> kept;
    double kept_increase = 0.0;
    const std::size_t candidates = std::min<std::size_t>(3, current_.size());
    for (std::size_t c = 0; c < candidates; ++c) {
      const std::size_t i = current_[current_.size() - 1 - c];
      const std::size_t first = i >= 7 ? i - 7 : 0;
      if (i - first < 3) continue;
      double sum = 0.0;
      for (std::size_t k = first; k < i; ++k) sum += value(k);
      const double baseline = sum / static_cast<double>(i - first);
      const double cost = value(i);
      const double increase = cost - baseline;
      if (cost > baseline * 1.5 && increase >= threshold_ && (!kept || increase > kept_increase)) {
        kept = CostSpike{std::string(key), std::string(dates_[i]), cost, baseline};
        kept_increase = increase;
      }
    }
    return kept;
  }

 private:
  std::vector<std::string_view> dates_;  // every date with costs, ascending
  std::vector<std::size_t> current_;     // positions in dates_ of the current period's dates
  double threshold_ = 1.0;
};

}  // namespace

core::Result<void> check_iso_date(std::string_view text) {
  const bool shaped = text.size() == 10 && text[4] == '-' && text[7] == '-' &&
                      std::all_of(text.begin(), text.begin() + 4, is_digit) && is_digit(text[5]) &&
                      is_digit(text[6]) && is_digit(text[8]) && is_digit(text[9]);
  if (shaped) {
    const int month = two_digits(text, 5);
    const int day = two_digits(text, 8);
    if (month >= 1 && month <= 12 && day >= 1 && day <= 31) return {};
  }
  return std::unexpected(core::CoreError::other(fmt::format("invalid date: {}", text)));
}

core::Result<void> check_cost_query(const core::CostQuery& query) {
  for (const std::string* date : {&query.current.from, &query.current.to, &query.previous.from, &query.previous.to})
    if (auto ok = check_iso_date(*date); !ok) return ok;
  if (query.current.from > query.current.to || query.previous.from > query.previous.to)
    return std::unexpected(core::CoreError::other("a period ends before it starts"));
  if (query.group_by.kind == core::CostGroupBy::Kind::Tag && only_white_space(query.group_by.key))
    return std::unexpected(core::CoreError::other("pick a tag key"));
  return {};
}

std::pair<std::string, std::string> cost_query_span(const core::CostQuery& query) {
  return {std::min(query.current.from, query.previous.from), std::max(query.current.to, query.previous.to)};
}

void sort_cost_groups(std::vector<CostGroup>& groups) {
  std::stable_sort(groups.begin(), groups.end(), [](const CostGroup& a, const CostGroup& b) {
    const auto ka = total_order_key(a.cost), kb = total_order_key(b.cost);
    if (ka != kb) return ka > kb;
    return a.key < b.key;
  });
}

void sort_cost_spikes(std::vector<CostSpike>& spikes) {
  std::stable_sort(spikes.begin(), spikes.end(), [](const CostSpike& a, const CostSpike& b) {
    const auto ka = total_order_key(a.cost - a.baseline), kb = total_order_key(b.cost - b.baseline);
    if (ka != kb) return ka > kb;
    return a.key < b.key;
  });
}

CostReport compute_cost_report(const core::CostQuery& query, const std::vector<CostRow>& rows) {
  CostReport report;

  // Currencies of every row, dropped ones included. Rows mostly repeat the one before.
  std::set<std::string_view> currencies;
  const std::string_view* last_currency = nullptr;
  for (const CostRow& row : rows) {
    const std::string_view currency = row.currency;
    if (last_currency != nullptr && *last_currency == currency) continue;
    last_currency = &*currencies.insert(currency).first;
  }
  if (!currencies.empty()) report.currency = std::string(*currencies.begin());
  if (currencies.size() > 1)
    report.warning =
        fmt::format("Costs come in more than one currency ({}); totals add them as they are", fmt::join(currencies, ", "));

  // The one pass: a date inside both periods counts for the current one only.
  std::unordered_map<std::string_view, KeySums> by_key;
  DatedSums current_daily, previous_daily;
  for (const CostRow& row : rows) {
    const std::string_view date = row.date;
    const bool current = within(date, query.current);
    if (!current && !within(date, query.previous)) continue;
    KeySums& sums = by_key[row.key];
    if (current) {
      sums.current += row.cost;
      report.total += row.cost;
      current_daily[date] += row.cost;
    } else {
      sums.previous += row.cost;
      report.previous_total += row.cost;
      previous_daily[date] += row.cost;
    }
    sums.series[date] += row.cost;
  }

  report.groups.reserve(by_key.size());
  for (const auto& [key, sums] : by_key) report.groups.push_back({std::string(key), sums.current, sums.previous});
  sort_cost_groups(report.groups);
  report.daily = points_of(current_daily);
  report.previous_daily = points_of(previous_daily);

  // Every date of every key series: the dated rows of both periods, which never share a date.
  std::vector<std::string_view> dates;
  dates.reserve(current_daily.size() + previous_daily.size());
  for (const auto& [date, _] : current_daily) dates.push_back(date);
  for (const auto& [date, _] : previous_daily) dates.push_back(date);
  std::inplace_merge(dates.begin(), dates.begin() + static_cast<std::ptrdiff_t>(current_daily.size()), dates.end());

  const SpikeFinder finder(std::move(dates), query.current, report.total);
  const auto& all_dates = finder.dates();
  std::vector<double> all_costs(all_dates.size(), 0.0);
  for (const auto& [key, sums] : by_key) {
    // Both lists are ascending, so one walk lines the series up with the dates.
    std::size_t i = 0;
    for (const auto& [date, cost] : sums.series) {
      while (all_dates[i] != date) ++i;
      all_costs[i] += cost;
    }
    auto spike = finder.find(key, [&](std::size_t k) { return value_on(sums.series, all_dates[k]); });
    if (spike) report.spikes.push_back(std::move(*spike));
  }
  // Last, so that a group whose key is itself empty stays before it on an equal increase.
  if (auto spike = finder.find("", [&](std::size_t k) { return all_costs[k]; })) report.spikes.push_back(std::move(*spike));
  sort_cost_spikes(report.spikes);
  return report;
}

void write_json(core::JsonWriter& w, const CostGroup& group) {
  w.begin_object();
  w.key("key").string(std::string_view(group.key));
  w.key("cost").number(group.cost);
  w.key("previous").number(group.previous);
  w.end_object();
}

void write_json(core::JsonWriter& w, const CostReport& report) {
  w.begin_object();
  w.key("currency").string(std::string_view(report.currency));
  w.key("total").number(report.total);
  w.key("previousTotal").number(report.previous_total);
  w.key("groups").begin_array();
  for (const CostGroup& group : report.groups) write_json(w, group);
  w.end_array();
  core::write_cost_points(w, "daily", report.daily);
  core::write_cost_points(w, "previousDaily", report.previous_daily);
  core::write_cost_spikes(w, report.spikes);
  w.key("warning").string(report.warning);
  w.end_object();
}

namespace commands {

asio::awaitable<Json> cost_report(StateRef state, core::ProviderKind kind, std::vector<std::string> account_ids,
                                  core::CostQuery query) {
  if (auto ok = check_cost_query(query); !ok) co_return std::unexpected(std::move(ok).error());
  auto provider = provider_for(*state, kind);
  if (!provider) co_return std::unexpected(std::move(provider).error());
  auto* costs = (*provider)->as_cost();
  if (costs == nullptr) co_return std::unexpected(core::unsupported_error(kind, core::Capability::Cost));

  auto [from, to] = cost_query_span(query);
  auto rows = co_await costs->query_costs(std::move(account_ids), query.group_by, std::move(from), std::move(to));
  if (!rows) co_return std::unexpected(std::move(rows).error());
  const CostReport report = compute_cost_report(query, *rows);
  core::JsonWriter w;
  write_json(w, report);
  co_return w.take();
}

}  // namespace commands

}  // namespace halvion::app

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

#include <asio/defer.hpp>
#include <asio/this_coro.hpp>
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

// The distinct dates of the rows inside a period, numbered as they are first seen, so that sums can
// live in plain arrays; a date outside both periods gets no number. Rows mostly come date by date,
// so the last date is tried first. Texts point into the rows, which outlive the computation.
class DateIndex {
 public:
  static constexpr std::size_t kDropped = static_cast<std::size_t>(-1);

  DateIndex(const core::CostPeriod& current, const core::CostPeriod& previous) : current_(current), previous_(previous) {}

  // The date's number, or kDropped.
  std::size_t of(std::string_view date) {
    if (has_last_ && last_text_ == date) return last_;
    auto [it, added] = numbers_.try_emplace(date, kDropped);
    if (added) {
      // A date inside both periods counts for the current one only.
      const bool current = within(date, current_);
      if (current || within(date, previous_)) {
        it->second = texts_.size();
        texts_.push_back(date);
        current_flags_.push_back(current);
      }
    }
    has_last_ = true;
    last_text_ = date;
    return last_ = it->second;
  }

  [[nodiscard]] std::size_t size() const { return texts_.size(); }
  [[nodiscard]] bool is_current(std::size_t n) const { return current_flags_[n]; }
  [[nodiscard]] std::string_view text(std::size_t n) const { return texts_[n]; }
  // The numbers of all dates, in ascending date order.
  [[nodiscard]] std::vector<std::size_t> ascending() const {
    std::vector<std::size_t> out;
    out.reserve(texts_.size());
    for (const auto& [date, n] : numbers_)
      if (n != kDropped) out.push_back(n);
    return out;
  }

 private:
  const core::CostPeriod& current_;
  const core::CostPeriod& previous_;
  std::map<std::string_view, std::size_t> numbers_;  // ordered, so ascending needs no sort
  std::vector<std::string_view> texts_;
  std::vector<bool> current_flags_;
  bool has_last_ = false;
  std::string_view last_text_;
  std::size_t last_ = kDropped;
};

struct KeySums {
  double current = 0.0;
  double previous = 0.0;
  // The key's sum on each date, by date number; a date it has no row on holds 0 and counts as 0.
  std::vector<double> series;

  void add(std::size_t date, double cost) {
    if (series.size() <= date) series.resize(date + 1, 0.0);
    series[date] += cost;
  }
  [[nodiscard]] double on(std::size_t date) const { return date < series.size() ? series[date] : 0.0; }
};

// Where a series jumped on one of the last three current dates, against the mean of up to seven
// dates with costs before it.
class SpikeFinder {
 public:
  // `dates` are the date numbers of both periods, ascending; `current` the positions in it of the
  // current period's.
  SpikeFinder(std::vector<std::size_t> dates, std::vector<std::size_t> current, double total)
      : dates_(std::move(dates)), current_(std::move(current)) {
    if (!current_.empty()) {
      const double q = (total / static_cast<double>(current_.size())) * 0.02;
      threshold_ = q > 1.0 ? q : 1.0;  // a NaN q gives 1.0
    }
  }

  // The series' spike, if any; `value(d)` is the series' value on date number d (0 when none).
  template <class Value>
  std::optional<CostSpike> find(std::string_view key, const DateIndex& index, Value&& value) const {
    std::optional<CostSpike> kept;
    double kept_increase = 0.0;
    const std::size_t candidates = std::min<std::size_t>(3, current_.size());
    for (std::size_t c = 0; c < candidates; ++c) {
      const std::size_t i = current_[current_.size() - 1 - c];
      const std::size_t first = i >= 7 ? i - 7 : 0;
      if (i - first < 3) continue;
      double sum = 0.0;
      for (std::size_t k = first; k < i; ++k) sum += value(dates_[k]);
      const double baseline = sum / static_cast<double>(i - first);
      const double cost = value(dates_[i]);
      const double increase = cost - baseline;
      if (cost > baseline * 1.5 && increase >= threshold_ && (!kept || increase > kept_increase)) {
        kept = CostSpike{std::string(key), std::string(index.text(dates_[i])), cost, baseline};
        kept_increase = increase;
      }
    }
    return kept;
  }

 private:
  std::vector<std::size_t> dates_;    // every date with costs (as date numbers), ascending
  std::vector<std::size_t> current_;  // positions in dates_ of the current period's dates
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

  // The one pass over the rows: the currencies of every row (dropped ones included), group sums,
  // daily sums of each period, each key's series. One pass, because a long answer's rows are
  // seldom still in the cache of the worker that reads them.
  std::set<std::string_view> currencies;
  const std::string_view* last_currency = nullptr;
  DateIndex index(query.current, query.previous);
  std::unordered_map<std::string_view, KeySums> by_key;
  std::vector<double> daily;  // by date number, either period
  constexpr std::size_t kAhead = 8;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const CostRow& row = rows[i];
    // The keys live apart from the rows; fetched a few rows ahead, the lookups do not wait on each.
    if (i + kAhead < rows.size()) __builtin_prefetch(rows[i + kAhead].key.data());
    const std::string_view currency = row.currency;
    // Rows mostly repeat the currency of the one before.
    if (last_currency == nullptr || *last_currency != currency) last_currency = &*currencies.insert(currency).first;
    const std::size_t date = index.of(row.date);
    if (date == DateIndex::kDropped) continue;
    KeySums& sums = by_key[row.key];
    if (index.is_current(date)) {
      sums.current += row.cost;
      report.total += row.cost;
    } else {
      sums.previous += row.cost;
      report.previous_total += row.cost;
    }
    if (daily.size() <= date) daily.resize(date + 1, 0.0);
    daily[date] += row.cost;
    sums.add(date, row.cost);
  }
  if (!currencies.empty()) report.currency = std::string(*currencies.begin());
  if (currencies.size() > 1)
    report.warning =
        fmt::format("Costs come in more than one currency ({}); totals add them as they are", fmt::join(currencies, ", "));

  report.groups.reserve(by_key.size());
  for (const auto& [key, sums] : by_key) report.groups.push_back({std::string(key), sums.current, sums.previous});
  sort_cost_groups(report.groups);

  // Every date that has a row in either period, ascending; the current ones among them.
  std::vector<std::size_t> dates = index.ascending();
  std::vector<std::size_t> current;
  for (std::size_t i = 0; i < dates.size(); ++i) {
    const bool is_current = index.is_current(dates[i]);
    if (is_current) current.push_back(i);
    auto& points = is_current ? report.daily : report.previous_daily;
    points.push_back({std::string(index.text(dates[i])), daily[dates[i]]});
  }

  // All costs together: on each date the sum of every key's value there.
  std::vector<double> all_costs(daily.size(), 0.0);
  for (const auto& [key, sums] : by_key)
    for (std::size_t d = 0; d < sums.series.size(); ++d) all_costs[d] += sums.series[d];

  const SpikeFinder finder(std::move(dates), std::move(current), report.total);
  for (const auto& [key, sums] : by_key) {
    auto spike = finder.find(key, index, [&sums](std::size_t d) { return sums.on(d); });
    if (spike) report.spikes.push_back(std::move(*spike));
  }
  // Last, so that a group whose key is itself empty stays before it on an equal increase.
  if (auto spike = finder.find("", index, [&all_costs](std::size_t d) { return all_costs[d]; }))
    report.spikes.push_back(std::move(*spike));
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
  // A long answer's rows are freed after the report is on its way, so that the page does not
  // wait for them: deferred, the freeing runs on this same worker once the answer has left,
  // rather than waking another worker that would compete with the answer for a processor.
  const auto executor = co_await asio::this_coro::executor;
  asio::defer(executor, [done = std::move(*rows)]() mutable { done = {}; });
  co_return w.take();
}

}  // namespace commands

}  // namespace halvion::app

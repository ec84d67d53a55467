#pragma once
// The cost report: what a query asks of the provider, and everything computed in memory from the
// rows it answers — totals, groups, daily series and spikes.
//
//   if (auto ok = check_cost_query(q); !ok) ...;          // before any provider is asked
//   auto [from, to] = cost_query_span(q);                  // the one span both periods lie in
//   CostReport report = compute_cost_report(q, rows);      // never fails
//
// Dates are YYYY-MM-DD texts and compare as texts, byte by byte.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvion/core/error.hpp"
#include "halvion/core/queries.hpp"
#include "halvion/core/records.hpp"

namespace halvion::core {
class JsonWriter;
}

namespace halvion::app {

struct CostGroup {
  std::string key;
  double cost = 0.0;      // the key's current-period rows
  double previous = 0.0;  // its previous-period rows
};

struct CostReport {
  std::string currency;  // the smallest distinct currency text of all rows; empty without rows
  double total = 0.0;
  double previous_total = 0.0;
  std::vector<CostGroup> groups;
  std::vector<core::CostPoint> daily;
  std::vector<core::CostPoint> previous_daily;
  std::vector<core::CostSpike> spikes;  // key "" stands for all costs together
  std::optional<std::string> warning;   // set when the rows come in more than one currency
};

// `Other` "invalid date: {text}" unless the text is 10 bytes DDDD-DD-DD with a month of 1..12 and
// a day of 1..31 (the day is not held against the month's length).
core::Result<void> check_iso_date(std::string_view text);

// The four dates, then that no period ends before it starts, then that a tag grouping names a tag
// (not only white space). The first failure is the answer; all are `Other`.
core::Result<void> check_cost_query(const core::CostQuery& query);

// The first and last day of the span that covers both periods.
std::pair<std::string, std::string> cost_query_span(const core::CostQuery& query);

// The report of the rows `query_costs` answered, in the order it answered them. Rows outside both
// periods count only for the currencies.
CostReport compute_cost_report(const core::CostQuery& query, const std::vector<core::CostRow>& rows);

// Stable sorts: largest cost (groups) or increase (spikes) first in IEEE 754 totalOrder, ties of
// identical bits by key bytes.
void sort_cost_groups(std::vector<CostGroup>& groups);
void sort_cost_spikes(std::vector<core::CostSpike>& spikes);

void write_json(core::JsonWriter& w, const CostGroup& group);
void write_json(core::JsonWriter& w, const CostReport& report);

}  // namespace halvion::app

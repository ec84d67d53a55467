#pragma once
// Cost Management: the daily actual cost of each subscription over a range of days, grouped by
// one dimension or tag, as flat rows. The query, its pages and the reading of each row.
//
//   POST {resource manager}/subscriptions/{id}/providers/Microsoft.CostManagement/query?api-version=2023-11-01

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "halvion/core/error.hpp"
#include "halvion/core/queries.hpp"
#include "halvion/core/records.hpp"

namespace halvion::azure {

inline constexpr std::string_view kCostApi = "api-version=2023-11-01";
// Requests per subscription; the pages after them are dropped.
inline constexpr int kCostPageLimit = 20;

// Other "not a subscription id: {}" unless ASCII letters, digits and '-' only: it enters the URL
// path as it is.
[[nodiscard]] core::Result<void> check_subscription_id(std::string_view id);

// The query body: actual cost, custom time frame from 00:00:00 of `from` to 23:59:59 of `to`,
// daily sums of "Cost", one grouping.
[[nodiscard]] nlohmann::json cost_query_body(const core::CostGroupBy& group_by, std::string_view from,
                                             std::string_view to);
// "(untagged)" for a tag grouping, "(none)" otherwise.
[[nodiscard]] std::string_view default_cost_key(const core::CostGroupBy& group_by);

struct CostColumn {
  std::string name;
  std::string type;
};

// One page of an answer.
struct CostPage {
  std::vector<CostColumn> columns;
  std::vector<nlohmann::json> rows;  // each an array
  std::optional<std::string> next_link;
};
// `properties` and its `columns` are required; absent `rows` is none.
[[nodiscard]] std::expected<CostPage, std::string> read_cost_page(nlohmann::json doc);

// Where the four values sit on a page, each found by its name without regard to ASCII case.
struct CostColumns {
  std::optional<std::size_t> date, currency, cost, key;
};
[[nodiscard]] CostColumns resolve_cost_columns(const std::vector<CostColumn>& columns);

// One result row as a CostRow; none when its date or cost cannot be read.
[[nodiscard]] std::optional<core::CostRow> cost_row_from(const nlohmann::json& row, const CostColumns& columns,
                                                         std::string_view default_key);

}  // namespace halvion::azure

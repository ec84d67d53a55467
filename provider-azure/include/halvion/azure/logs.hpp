#pragma once
// Log sources, the template catalogue and the rules of log queries: the checks of what enters a
// query's URL or KQL, the tail's query text, and the reading of the query service's answer.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "halvion/core/error.hpp"
#include "halvion/core/records.hpp"

namespace halvion::azure {

inline constexpr std::string_view kLogSourceQuery =
    "Resources | where type =~ 'microsoft.operationalinsights/workspaces' or type =~ 'microsoft.insights/components' "
    "| project id, name, type, location, resourceGroup, subscriptionId";

// Rows a tail asks for, and the window it looks back over.
inline constexpr int kTailRows = 500;
inline constexpr std::string_view kTailTimespan = "P1D";

// The thirteen built-in templates, in catalogue order.
[[nodiscard]] std::vector<core::LogTemplate> log_templates();

// A Resource Graph row of a workspace or component as a source; none for any other row.
[[nodiscard]] std::optional<core::LogSource> log_source_from_row(const nlohmann::json& row);
// Stable, by the full Unicode lower-case form of the name compared as UTF-8 bytes.
void sort_by_lower_name(std::vector<core::LogSource>& sources);
// The full Unicode lower-case mapping (final sigma included), as UTF-8.
[[nodiscard]] std::string unicode_lower(std::string_view text);

// Other "invalid time range: {}" unless 3 to 16 bytes: "P", then digits and D, H, M, S, T.
[[nodiscard]] core::Result<void> check_timespan(std::string_view timespan);
// Other "not an Azure resource id: {}" unless it starts with "/subscriptions/" and holds no
// space, '#', '?' or "..".
[[nodiscard]] core::Result<void> check_log_source_id(std::string_view id);
// Other "invalid time: {}" unless a UTC time stamp of 20 to 30 bytes (2024-05-01T10:00:00.000Z).
[[nodiscard]] core::Result<void> check_tail_instant(std::string_view since);
// Other "invalid time column: {}" unless a plain identifier: a letter or '_', then letters,
// digits and '_'.
[[nodiscard]] core::Result<void> check_time_column(std::string_view column);

// Unicode White_Space removed at both ends.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

// The query for the rows after `since`, oldest first: the query without its trailing
// semicolons, then "| where {col} > datetime({since})", "| order by {col} asc", "| take 500".
// The caller has checked `since` and the column.
[[nodiscard]] std::string tail_query(std::string_view query, std::string_view time_column, std::string_view since);

// The message of the query service's "error" member: the text at /innererror/message when that
// path holds a value, else the text of "message"; none when the deciding value is no text.
[[nodiscard]] std::optional<std::string> query_error_message(const nlohmann::json& error);
// "{code}: {message}", the code "Error" when the error has no text "code".
[[nodiscard]] std::string query_warning(const nlohmann::json& error);

// The first table of an answer, with the answer's error (if any) as the warning.
[[nodiscard]] std::expected<core::LogResult, std::string> read_log_result(nlohmann::json doc);

}  // namespace halvion::azure

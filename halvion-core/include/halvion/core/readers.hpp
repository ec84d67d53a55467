#pragma once
// JSON readers of the request records and of the two enumerations that arrive as text.
//
// Shared rules: members are matched by exact name; unknown members are ignored; a required member
// must be present and not null; an optional one may be absent or null (no value); one with a
// default may be absent (the default) but not null. Integers must be written as integers: 2.0 and
// 1e3 are refused wherever an integer is expected, whatever their value.
//
// The values they read come from parse_strict_json (json_reader.hpp), which refuses a member given
// twice at any depth and limits nesting.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "halvion/core/json_reader.hpp"
#include "halvion/core/queries.hpp"
#include "halvion/core/records.hpp"

namespace halvion::core {

// Records. Each takes the value found under the command's argument key.
[[nodiscard]] ReadResult<ResourceQuery> read_resource_query(const nlohmann::json& value);
[[nodiscard]] ReadResult<SecretQuery> read_secret_query(const nlohmann::json& value);
[[nodiscard]] ReadResult<CostQuery> read_cost_query(const nlohmann::json& value);
// An object {from, to}, or an array of the two texts in that order.
[[nodiscard]] ReadResult<CostPeriod> read_cost_period(const nlohmann::json& value);
// An object with a string `kind`; "tag" also needs a string `key`. Other members are ignored.
[[nodiscard]] ReadResult<CostGroupBy> read_cost_group_by(const nlohmann::json& value);
[[nodiscard]] ReadResult<ActionRequest> read_action_request(const nlohmann::json& value);
[[nodiscard]] ReadResult<LogSource> read_log_source(const nlohmann::json& value);

// Enumerations: a string equal to one of the texts (case-sensitive), or an object with exactly
// one member named by one of the texts whose value is null.
[[nodiscard]] ReadResult<ProviderKind> read_provider_kind(const nlohmann::json& value);
[[nodiscard]] ReadResult<SecretStatus> read_secret_status(const nlohmann::json& value);

// The plain value readers the records are built from, for command arguments read the same way.
// Their messages name no member; the record readers add " at `member`".
[[nodiscard]] ReadResult<std::string> read_string(const nlohmann::json& value);
[[nodiscard]] ReadResult<std::vector<std::string>> read_string_list(const nlohmann::json& value);
[[nodiscard]] ReadResult<std::uint32_t> read_u32(const nlohmann::json& value);
[[nodiscard]] ReadResult<std::int64_t> read_i64(const nlohmann::json& value);
[[nodiscard]] ReadResult<bool> read_bool(const nlohmann::json& value);

}  // namespace halvion::core

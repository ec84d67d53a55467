#pragma once
// The resources of one profile from AWS Config, for when Resource Explorer yields nothing usable:
// through the first configuration aggregator in one query, else region by region.

#include <cstddef>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "halvion/aws/inventory/merging.hpp"
#include "halvion/aws/session.hpp"
#include "halvion/core/records.hpp"

namespace halvion::aws {

inline constexpr std::string_view kConfigExpression =
    "SELECT resourceId, resourceName, resourceType, awsRegion, accountId, arn, availabilityZone, "
    "resourceCreationTime, tags";
inline constexpr int kConfigRowsPerPage = 100;
inline constexpr std::size_t kConfigRegionsAtOnce = 6;

// One row of a query answer (a JSON text); none unless it is an object with a non-empty
// "resourceType" and "resourceId".
[[nodiscard]] std::optional<core::Resource> resource_from_config_row(std::string_view profile, std::string_view row);

// Found with at least one record, else Nothing (a NotFound failure included) or Failed.
[[nodiscard]] asio::awaitable<SweepOutcome> query_config_inventory(SessionHandle session);

}  // namespace halvion::aws

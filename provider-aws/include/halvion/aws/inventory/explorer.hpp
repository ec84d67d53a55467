#pragma once
// The resources of one profile from AWS Resource Explorer: its indexes say which regions to list
// (the aggregator index's region alone, else every index region), and when Resource Explorer
// yields nothing usable, AWS Config is asked instead.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "halvion/aws/inventory/resource_list.hpp"
#include "halvion/aws/session.hpp"
#include "halvion/awsc/services.hpp"
#include "halvion/core/error.hpp"
#include "halvion/core/records.hpp"

namespace halvion::aws {

inline constexpr std::size_t kRegionsAtOnce = 6;
// ListResources asked for its maximum of 1000 items a page answers without a NextToken, so a
// region holding more would be cut at 1000 without notice; smaller pages carry the token on.
inline constexpr int kResourcesPerPage = 500;

// The part after the last '/' or ':' of an ARN's resource part (of the whole text when it is no
// six-piece ARN); the resource part itself when it holds nothing else.
[[nodiscard]] std::string name_from_arn(std::string_view arn);
// The same, as a view into `arn`.
[[nodiscard]] std::string_view name_view_from_arn(std::string_view arn);

// None for an item without an ARN.
[[nodiscard]] std::optional<core::Resource> resource_from_explorer_item(awsc::resource_explorer::Resource item,
                                                                        std::string_view profile);

// Every page of the region's default view, one after another, each read while the next one is
// being fetched; a failed page fails the region.
[[nodiscard]] asio::awaitable<core::Result<ResourceList>> list_region_resources(SessionHandle session,
                                                                               std::string region);

// Resource Explorer first, AWS Config when it found no index or failed for another reason than
// the sign-in; an error of Resource Explorer wins over one of AWS Config.
[[nodiscard]] asio::awaitable<core::Result<ResourceList>> sweep_resource_explorer(SessionHandle session);

}  // namespace halvion::aws

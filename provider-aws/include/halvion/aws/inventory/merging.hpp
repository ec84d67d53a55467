#pragma once
// What the two AWS inventory sources share: the outcome of one sweep, the tag lists in the
// shapes both services send, and the merging of a sweep's per-request results.

#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "halvion/aws/inventory/resource_list.hpp"
#include "halvion/core/error.hpp"
#include "halvion/core/records.hpp"

namespace halvion::aws {

struct SweepOutcome {
  // At least one request succeeded; the list may be empty.
  struct Found {
    ResourceList resources;
  };
  // Nothing was swept, or every request failed and the first failure was NotFound.
  struct Nothing {};
  // Every request failed; the first failure that was not NotFound.
  struct Failed {
    core::CoreError error;
  };
  std::variant<Found, Nothing, Failed> value;
};

// An object of names to values, or a list of {"Key"/"key", "Value"/"value"} objects. Values that
// are not strings read as empty; a later key replaces an earlier one; anything else is no tags.
[[nodiscard]] core::Tags tags_to_map(const nlohmann::json& tags);

// One result per request, in the order the requests finished. Records are keyed by id, a later
// one replacing an earlier one; errors count only when no request succeeded.
[[nodiscard]] SweepOutcome dedupe_resources(std::vector<core::Result<ResourceList>> results);

}  // namespace halvion::aws

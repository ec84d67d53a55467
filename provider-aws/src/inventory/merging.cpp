/*
 * Brings tags of differing JSON shapes into one map, and joins the lists of several regions into a
 * single outcome that holds each resource id once.
 */
#include "halvion/aws/inventory/merging.hpp"

#include <optional>
#include <string_view>

namespace halvion::aws {

namespace {

using nlohmann::json;

// The member `upper`, or only when there is none, the member `lower`.
const json* either(const json& tag, const char* upper, const char* lower) {
  if (auto it = tag.find(upper); it != tag.end()) return &*it;
  if (auto it = tag.find(lower); it != tag.end()) return &*it;
  return nullptr;
}

}  // namespace

// {"Env":"prod"} and [{"Key":"Env","Value":"prod"}] both give Env=prod. A value that is not text
// becomes empty, a repeated key keeps its last value, and other JSON gives no tags.
core::Tags tags_to_map(const json& tags) {
  core::Tags out;
  if (tags.is_structured()) out.reserve(tags.size());
  if (tags.is_object()) {
    for (auto& [key, value] : tags.items()) out[key] = value.is_string() ? value.get<std::string>() : std::string();
  } else if (tags.is_array()) {
    for (const auto& tag : tags) {
      if (!tag.is_object()) continue;
      const json* key = either(tag, "Key", "key");
      if (!key || !key->is_string()) continue;
      const json* value = either(tag, "Value", "value");
      out[key->get<std::string>()] = value && value->is_string() ? value->get<std::string>() : std::string();
    }
  }
  return out;
}

SweepOutcome dedupe_resources(std::vector<core::Result<ResourceList>> results) {
  ResourceList kept;
  bool any_list = false;
  std::optional<core::CoreError> first_error;
  for (auto& result : results) {
    if (!result) {
      if (!first_error) first_error = std::move(result.error());
      continue;
    }
    any_list = true;
    kept.append(std::move(*result));
  }
  // Records stay where they are; the earlier ones of a repeated id are dropped.
  kept.keep_last_of_each_id();
  // One list is enough for Found; errors of other regions are then dropped.
  if (any_list) return {SweepOutcome::Found{std::move(kept)}};
  // Without a list the first error decides: NotFound, as from a region without a default view,
  // means nothing to list. No results at all end here too.
  if (!first_error || first_error->variant == core::CoreError::Variant::NotFound) return {SweepOutcome::Nothing{}};
  return {SweepOutcome::Failed{std::move(*first_error)}};
}

}  // namespace halvion::aws

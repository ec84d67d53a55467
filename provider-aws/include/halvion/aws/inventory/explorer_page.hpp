#pragma once
// One Resource Explorer ListResources answer, read into the records of the sweep.
//
// simdjson reads it once, straight into packed records whose raw text is written as it goes: no
// tree of the answer, no typed copy. The typed reading (read_list_resources, then
// resource_from_explorer_item) stays the reference: it reads every answer that simdjson refuses
// or that holds a form the two could read apart, and both give the same records byte for byte.

#include <string_view>

#include "halvion/aws/inventory/resource_list.hpp"
#include "halvion/awsc/client.hpp"
#include "halvion/awsc/paginator.hpp"
#include "halvion/awsc/services.hpp"

namespace halvion::aws {

// Reads the answer's records into `out`, items without an ARN left out. `ask_next` is called with
// the answer's NextToken (or none) before the items are read. Fails as the typed reading does
// when the answer is no JSON object. The answer's text may be given room at its end.
[[nodiscard]] awsc::Outcome<void> read_explorer_page(awsc::JsonAnswer& answer, std::string_view profile,
                                                     ResourceList& out, const awsc::AskNextPage& ask_next);

// The same through the typed reading alone.
[[nodiscard]] awsc::Outcome<void> read_explorer_page_reference(const awsc::JsonAnswer& answer, std::string_view profile,
                                                               ResourceList& out, const awsc::AskNextPage& ask_next);

}  // namespace halvion::aws

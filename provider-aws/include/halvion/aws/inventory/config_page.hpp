#pragma once
// One answer of an AWS Config selection, read into the records of the sweep.
//
// simdjson reads the answer and each of its rows (a JSON text inside it) once, straight into
// packed records whose raw text is written as it goes. The typed reading (read_select_output, then
// resource_from_config_row) stays the reference: it reads every answer and every row that
// simdjson refuses or that holds a form the two could read apart, with the same records byte for
// byte.

#include <string_view>

#include "halvion/aws/inventory/resource_list.hpp"
#include "halvion/awsc/client.hpp"
#include "halvion/awsc/paginator.hpp"
#include "halvion/awsc/services.hpp"

namespace halvion::aws {

// Reads the answer's rows into `out`, rows that give no record left out. `ask_next` is called
// with the answer's NextToken (or none) before the rows are read. Fails as the typed reading does
// when the answer is no JSON object. The answer's text may be given room at its end.
[[nodiscard]] awsc::Outcome<void> read_config_page(awsc::JsonAnswer& answer, std::string_view profile,
                                                   ResourceList& out, const awsc::AskNextPage& ask_next);

// The same through the typed reading alone.
[[nodiscard]] awsc::Outcome<void> read_config_page_reference(const awsc::JsonAnswer& answer, std::string_view profile,
                                                             ResourceList& out, const awsc::AskNextPage& ask_next);

}  // namespace halvion::aws

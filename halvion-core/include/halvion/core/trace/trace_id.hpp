#pragma once
// Reading the id of a distributed operation out of whatever the user pasted.

#include <string>
#include <string_view>

#include "halvion/core/error.hpp"

namespace halvion::core {

// The message of the Other error when nothing in the text qualifies.
inline constexpr std::string_view kNoTraceIdMessage =
    "no trace id found. Paste an operation id, a traceparent header or an x-request-id";

// Finds the trace id in the pasted text: a traceparent value anywhere in it (its trace part,
// lower-cased), else a 32-digit hex id (lower-cased) or a GUID (as written), else a single
// request id token ("|id.1." gives "id"). The result only ever holds ASCII letters, digits, '-'
// and '_', so it can be quoted into a query without escaping.
[[nodiscard]] Result<std::string> parse_trace_id(std::string_view text);

}  // namespace halvion::core

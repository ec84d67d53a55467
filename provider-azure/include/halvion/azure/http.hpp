#pragma once
// The pure rules of the REST client: retry delays, error texts, status phrases, URL hosts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "halvion/platform/http/client.hpp"

namespace halvion::azure {

// Seconds to wait before retry number `attempt` + 1: the largest plain unsigned integer in any
// header whose name ends with "retry-after", else 2^attempt; at most 30.
[[nodiscard]] std::uint64_t retry_delay_seconds(const platform::Headers& headers, unsigned attempt);

// "code: message" from an {"error": {...}} body, followed by ": " and the deepest message of its
// innererror chain when there is one; else the body itself.
[[nodiscard]] std::string error_text(std::string_view body);

// "409 Conflict", "599 <unknown status code>".
[[nodiscard]] std::string status_line(long status);

// The host of an http or https URL; none when the URL has no usable form.
[[nodiscard]] std::optional<std::string> url_host(std::string_view url);

}  // namespace halvion::azure

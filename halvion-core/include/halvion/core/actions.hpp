#pragma once
// The two rules of resource actions that do not need a provider: which count reaches the
// provider, and what of a failed run's error text may be stored in the audit table.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "halvion/core/error.hpp"
#include "halvion/core/records.hpp"

namespace halvion::core {

// Lower-case texts that introduce a credential in an error message, in search order.
inline constexpr std::array<std::string_view, 5> kCredentialMarkers = {
    "accountkey=", "sharedaccesskey=", "password=", "secret=", "key="};

// The most characters (scalar values) of an error text the audit table keeps.
inline constexpr std::size_t kAuditErrorMaxChars = 500;

// The count to pass to the provider: none for an action without a CountSpec (whatever was asked);
// else the asked count, which must be present and within [min, max]. Failures are `Other`:
// "{title} needs a count" or "{label} must be between {min} and {max}".
Result<std::optional<std::uint32_t>> check_action_count(const ActionSpec& spec, std::optional<std::uint32_t> count);

// The audit copy of an error text: cut before the earliest credential marker (found without regard
// to ASCII case) with "…" put in its place, then kept to its first 500 characters.
std::string redact_error_text(std::string_view text);

}  // namespace halvion::core

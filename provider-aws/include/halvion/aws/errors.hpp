#pragma once
// Every failed AWS request becomes one CoreError whose text names the profile and says what to do.

#include <optional>
#include <string>
#include <string_view>

#include "halvion/awsc/error.hpp"
#include "halvion/core/error.hpp"

namespace halvion::aws {

// True when the text (ASCII capitals lowered) speaks of missing or expired credentials.
[[nodiscard]] bool is_auth_expiry_text(std::string_view text);
// The innermost cause of a library error text: before the first " (", after the last ": ".
[[nodiscard]] std::string short_error_text(std::string_view text);
[[nodiscard]] core::CoreError classify_aws_error(std::string_view profile, std::optional<std::string> code,
                                                 std::string_view message, std::string_view hint);
[[nodiscard]] core::CoreError aws_request_error(std::string_view profile, std::string_view hint,
                                                const awsc::SdkError& error);

}  // namespace halvion::aws

#pragma once
// Reading what Azure and `az` answer: lossy UTF-8 decoding and a strict JSON parse whose
// error texts name the position and the kind of fault, never the bytes that were read.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halvion::azure {

// Every invalid byte sequence becomes U+FFFD (one per maximal invalid subpart).
[[nodiscard]] std::string decode_utf8_lossy(std::string_view bytes);

// One JSON document with nothing but white space after it; a member given twice in one object
// is refused. The error text is safe to show: "syntax error ... at line 1, column 7",
// "duplicate member in an object at depth 2".
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_strict_json(std::string_view text);

// Member readers for wire records: the error names the member, never its value.
using FieldResult = std::expected<void, std::string>;
[[nodiscard]] FieldResult read_required_string(const nlohmann::json& obj, std::string_view name, std::string& out);
[[nodiscard]] FieldResult read_optional_string(const nlohmann::json& obj, std::string_view name,
                                               std::optional<std::string>& out);
[[nodiscard]] FieldResult read_bool_or(const nlohmann::json& obj, std::string_view name, bool fallback, bool& out);
[[nodiscard]] FieldResult read_optional_i64(const nlohmann::json& obj, std::string_view name,
                                            std::optional<std::int64_t>& out);

}  // namespace halvion::azure

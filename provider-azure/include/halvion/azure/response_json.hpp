#pragma once
// Reading what Azure and `az` answer. Their bytes become text with utf8::replace_invalid; the
// text is read by parse_response_json; records are read out of it with the member readers.
// No error text made here quotes the answer: faults are named by position and kind, members by
// the name our code asked for.
//
//   auto doc = parse_response_json(utf8::replace_invalid(out));
//   if (!doc) return fail("unexpected az output: " + doc.error());
//   if (auto ok = read_required_string(*doc, "accessToken", token.access_token); !ok) ...

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "halvion/utf8/utf8.hpp"

namespace halvion::azure {

// One JSON document with nothing but white space after it; a member given twice in one object
// is refused, and so is nesting past 2048 levels. The error text is safe to show: "parse error at
// line 1, column 7: ...", "duplicate member in an object at depth 2", "recursion limit exceeded".
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_response_json(std::string_view text);

// Member readers for wire records: the error names the member, never its value.
using FieldResult = std::expected<void, std::string>;
// Absent and null are both missing.
[[nodiscard]] FieldResult read_required_string(const nlohmann::json& obj, std::string_view name, std::string& out);
[[nodiscard]] FieldResult read_optional_string(const nlohmann::json& obj, std::string_view name,
                                               std::optional<std::string>& out);
// Absent: the fallback; null is refused.
[[nodiscard]] FieldResult read_bool_or(const nlohmann::json& obj, std::string_view name, bool fallback, bool& out);
[[nodiscard]] FieldResult read_optional_i64(const nlohmann::json& obj, std::string_view name,
                                            std::optional<std::int64_t>& out);

}  // namespace halvion::azure

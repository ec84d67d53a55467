#pragma once
// JSON read by simdjson straight into the compact form that JsonText holds, for the texts read
// in bulk: stored raw records, the clouds' answers. nlohmann's reading stays the reference: a
// text that simdjson refuses, or one holding a form the two might read apart, goes to nlohmann.
//
//   if (auto raw = read_json_text(text)) record.raw = std::move(*raw);

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "halvion/core/records.hpp"

namespace halvion::core {

// The calling thread's parser, for a document that is read to its end before the thread is
// given up (no co_await while its elements are in use).
[[nodiscard]] simdjson::dom::parser& thread_json_parser();

// A \u escape or a "-0" where a number could start: such texts are read by nlohmann, whose
// reading of them is the one the program keeps.
[[nodiscard]] bool needs_reference_json_reader(std::string_view text);

// Whether some object, at any depth, gives one member name twice: the strict reader refuses such
// a text, so a reading by simdjson must not go on with it.
[[nodiscard]] bool has_repeated_member(simdjson::dom::element value);

// The value as nlohmann holds it after reading the same text (members by name, numbers of the
// same kind and value), for the few values that are written out the reference way.
[[nodiscard]] nlohmann::json as_nlohmann_json(simdjson::dom::element value);

// Appends `value` in JsonText's form: members of each object in byte order of their names, the
// last of a repeated name kept (as nlohmann keeps it); strings and numbers by JsonWriter's rules.
void append_json_text(std::string& out, simdjson::dom::element value);

// `text` in JsonText's form, exactly as JsonText(nlohmann::json::parse(text)) has it; none when
// it is not one JSON value.
[[nodiscard]] std::optional<JsonText> read_json_text(std::string_view text);

}  // namespace halvion::core

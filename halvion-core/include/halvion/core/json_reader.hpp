#pragma once
// The tree's one strict JSON reader, for every text that comes from outside: the page's
// requests, the providers' responses.
//
// Strict: one document with nothing but white space after it, valid UTF-8, no member given twice
// in one object (nlohmann's own parser keeps the last of two equal keys without a word), and a
// nesting limit. Error messages say where and what kind of fault, never the text that was read;
// only a repeated member's name is named, and an option leaves that out too.
//
//   auto doc = parse_strict_json(body, {.name_members = false, .max_depth = 0});
//   if (!doc) return fail(doc.error().message);

#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halvion::core {

struct ReadError {
  // What is wrong: "duplicate field `text`", "recursion limit exceeded", "parse error at line 1,
  // column 7: syntax error while parsing value - invalid literal"; the record readers name the
  // member or the value: "missing field `now`", "invalid type: floating point `2.5`, expected u32".
  std::string message;
  // parse_strict_json only: the top-level member inside which the fault was found (the
  // duplicated name itself for a top-level duplicate); empty when the fault is outside any member.
  std::string key = {};
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

// Arrays and objects may nest this deep by default (the outermost value is level 1).
inline constexpr std::size_t kMaxJsonDepth = 64;

struct StrictJsonOptions {
  // On: "duplicate field `id`". Off: "duplicate member in an object at depth 2" (objects counted
  // from the outermost), for documents none of whose text may be shown, such as a cloud's answers.
  bool name_members = true;
  // Deeper nesting is refused; 0 sets no limit.
  std::size_t max_depth = kMaxJsonDepth;
};

// The document, or its first fault.
[[nodiscard]] ReadResult<nlohmann::json> parse_strict_json(std::string_view text, StrictJsonOptions options = {});

// A document whose top-level members are read one by one, such as a command's arguments: a
// repeated member or too deep a nesting inside one member is noted against that member and the
// read goes on, so that the other members stay readable. Only a syntax fault fails the whole.
struct MemberFaultedJson {
  nlohmann::json value;
  // The first fault at or below each top-level member, by the member's name.
  std::map<std::string, std::string, std::less<>> faults;
};
[[nodiscard]] ReadResult<MemberFaultedJson> parse_json_noting_member_faults(std::string_view text,
                                                                            StrictJsonOptions options = {});

}  // namespace halvion::core

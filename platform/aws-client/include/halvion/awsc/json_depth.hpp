#pragma once
// nlohmann's parser keeps its own stack, but copying, comparing and writing a value recurse once
// per level: a text from outside that nests thousands of levels deep would run a thread out of
// stack there. Readers that go on to do any of that look at the nesting first.

#include <cstddef>
#include <string_view>

namespace halvion::awsc {

// How deep the services' answers may nest: as deep as simdjson reads them (its default), so that
// a reader and its nlohmann reference take the same answers, and shallow enough for any
// recursion over them to fit a thread's stack many times over.
inline constexpr std::size_t kMaxAnswerJsonDepth = 1024;

// Whether the JSON text nests arrays and objects deeper than `limit` (the outermost is level 1).
// Counts brackets outside strings only, so it answers for any text, valid JSON or not.
[[nodiscard]] bool json_nests_deeper_than(std::string_view text, std::size_t limit);

}  // namespace halvion::awsc

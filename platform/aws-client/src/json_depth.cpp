/*
 * Scans JSON text once, without parsing it, to tell whether its arrays and objects nest deeper
 * than a limit.
 */
#include "halvion/awsc/json_depth.hpp"

namespace halvion::awsc {

bool json_nests_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    // Brackets inside strings don't count, and an escaped quote doesn't end the string.
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 1, "[[1]]" returns true at the second bracket.
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace halvion::awsc

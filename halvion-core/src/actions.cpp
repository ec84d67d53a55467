/*
 * Checks the number given with an action against the action's own limits, and cuts error text
 * short before the first credential marker in it.
 */
#include "halvion/core/actions.hpp"

#include <fmt/format.h>

#include "halvion/utf8/utf8.hpp"

namespace halvion::core {

Result<std::optional<std::uint32_t>> check_action_count(const ActionSpec& spec, std::optional<std::uint32_t> count) {
  // A count given for an action that takes none is dropped without an error.
  if (!spec.count) return std::optional<std::uint32_t>();
  if (!count) return std::unexpected(CoreError::other(fmt::format("{} needs a count", spec.title)));
  const CountSpec& c = *spec.count;
  if (*count < c.min || *count > c.max) {
    return std::unexpected(CoreError::other(fmt::format("{} must be between {} and {}", c.label, c.min, c.max)));
  }
  return count;
}

std::string redact_error_text(std::string_view text) {
  // Folding only A-Z keeps every byte where it was, so a position in the copy is one in the text.
  std::string folded(text);
  for (char& ch : folded) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  std::size_t cut = std::string::npos;
  for (std::string_view marker : kCredentialMarkers) {
    // An absent marker gives npos, the largest position, so it can't lower the cut. Markers must
    // be lower case to match the folded copy.
    const std::size_t at = folded.find(marker);
    if (at < cut) cut = at;
  }
  std::string result;
  if (cut == std::string::npos) {
    result.assign(text);
  } else {
    result.assign(text.substr(0, cut));
    result += "\u2026";
  }
  // The limit is applied last, so the added ellipsis counts towards it.
  result.resize(utf8::prefix_bytes(result, kAuditErrorMaxChars));
  return result;
}

}  // namespace halvion::core

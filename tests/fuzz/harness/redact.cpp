// redact_error_text over any text: the audit copy is at most 500 characters, a prefix of the
// text (followed by the ellipsis where it was cut), and holds no credential marker in any case.

#include <string>

#include "driver.hpp"
#include "halvion/core/actions.hpp"
#include "halvion/utf8/utf8.hpp"

void halvion_fuzz_setup() {}

void halvion_fuzz_one(const std::uint8_t* data, std::size_t size) {
  using namespace halvion;
  // The audit is handed text, never raw bytes.
  const std::string text = utf8::replace_invalid(fuzz::as_text(data, size));
  const std::string out = core::redact_error_text(text);
  if (!utf8::is_valid(out)) fuzz::violated("a redacted text that is not valid UTF-8");
  if (utf8::length(out) > core::kAuditErrorMaxChars) fuzz::violated("a redacted text longer than the limit");
  std::string folded = out;
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view marker : core::kCredentialMarkers)
    if (folded.find(marker) != std::string::npos) fuzz::violated("a credential marker kept in the audit copy");
  std::string_view kept = out;
  if (kept.ends_with("\xE2\x80\xA6") && !std::string_view(text).starts_with(kept)) kept.remove_suffix(3);
  if (!std::string_view(text).starts_with(kept)) fuzz::violated("a redacted text that is not a prefix of the text");
}

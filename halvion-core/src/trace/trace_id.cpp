/*
 * Pulls a trace id out of free text. The text is first cut at Unicode white space into views that
 * share its memory, and the tokens are then tried against id shapes from the strictest to the
 * loosest. A four-part hyphenated token anywhere wins over a bare 32-digit or GUID-like token, and
 * a loose request id is considered last, when the text is a single token. The winner is copied
 * into an owned string, and text without a match gives an error.
 */
#include "halvion/core/trace/trace_id.hpp"

#include <cstddef>
#include <optional>
#include <vector>

#include "halvion/utf8/utf8.hpp"

namespace halvion::core {
namespace {

// Length of the Unicode White_Space character starting at text[pos] in UTF-8, or 0.
std::size_t white_space_at(std::string_view text, std::size_t pos) {
  const utf8::Decoded d = utf8::decode(text, pos);
  // Malformed bytes count as non-space, so the splitter keeps them inside a token and moves on by
  // one byte.
  if (!d.valid) return 0;
  const char32_t c = d.code;
  const bool space = (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
                     (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
                     c == 0x3000;
  return space ? d.size : 0;
}

// Start is npos between tokens, which is why runs of spaces, or spaces at either end, produce no
// empty tokens.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t pos = 0, start = std::string_view::npos;
  while (pos < text.size()) {
    const std::size_t ws = white_space_at(text, pos);
    if (ws > 0) {
      if (start != std::string_view::npos) tokens.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
      pos += ws;
    } else {
      if (start == std::string_view::npos) start = pos;
      ++pos;
    }
  }
  if (start != std::string_view::npos) tokens.push_back(text.substr(start));
  return tokens;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool all_hex(std::string_view s) {
  for (char c : s)
    if (!is_hex(c)) return false;
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The trace part of "vv-<32 hex>-<16 hex>-ff", if the token is exactly that shape.
std::optional<std::string_view> traceparent_trace(std::string_view token) {
  std::string_view parts[4];
  std::size_t count = 0, start = 0;
  // Runs one step past the end so that the last part, which no hyphen follows, is closed too.
  for (std::size_t i = 0; i <= token.size(); ++i) {
    if (i == token.size() || token[i] == '-') {
      // A fifth part must be refused before the store below, which would otherwise write past the
      // array.
      if (count == 4) return std::nullopt;
      parts[count++] = token.substr(start, i - start);
      start = i + 1;
    }
  }
  if (count != 4) return std::nullopt;
  static constexpr std::size_t kSizes[4] = {2, 32, 16, 2};
  for (std::size_t i = 0; i < 4; ++i)
    if (parts[i].size() != kSizes[i] || !all_hex(parts[i])) return std::nullopt;
  return parts[1];
}

bool is_guid_form(std::string_view token) {
  if (token.size() != 36) return false;
  std::size_t digits = 0;
  for (char c : token) {
    if (c == '-') continue;
    if (!is_hex(c)) return false;
    ++digits;
  }
  // With 36 characters in total, 32 hex digits leave exactly four hyphens; they are counted, not
  // matched by position.
  return digits == 32;
}

bool is_request_id_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
         c == '_';
}

}  // namespace

Result<std::string> parse_trace_id(std::string_view text) {
  const std::vector<std::string_view> tokens = split_white_space(text);

  for (std::string_view token : tokens)
    if (auto trace = traceparent_trace(token)) return ascii_lower(*trace);

  for (std::string_view token : tokens) {
    if (token.size() == 32 && all_hex(token)) return ascii_lower(token);
    // Returned with its case and hyphens as given, unlike the two forms that are lowered.
    if (is_guid_form(token)) return std::string(token);
  }

  if (tokens.size() == 1) {
    std::string_view id = tokens.front();
    while (!id.empty() && id.front() == '|') id.remove_prefix(1);
    // Drops the suffix from the first dot on: "|ab12.7.3" becomes "ab12", which just meets the
    // minimum of 4 checked next, while "|ab1.7" leaves 3 characters and fails.
    if (auto dot = id.find('.'); dot != std::string_view::npos) id = id.substr(0, dot);
    bool valid = id.size() >= 4 && id.size() <= 128;
    for (char c : id) valid = valid && is_request_id_char(c);
    if (valid) return std::string(id);
  }

  return std::unexpected(CoreError::other(std::string(kNoTraceIdMessage)));
}

}  // namespace halvion::core

#pragma once
// Decoding UTF-8 one character at a time, and the checks and repairs built on it.
//
// A well-formed character is one to four bytes; overlong forms, surrogates (U+D800..U+DFFF),
// values above U+10FFFF, stray continuation bytes and sequences cut short are malformed. A
// malformed sequence is its maximal subpart: the longest start of a well-formed sequence (at
// least one byte), which is what one U+FFFD stands for.

#include <cstddef>
#include <string>
#include <string_view>

namespace halvion::utf8 {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

struct Decoded {
  char32_t code;     // the scalar value, or U+FFFD for a malformed sequence
  std::size_t size;  // bytes taken: 1 to 4 for a character, 1 to 3 for a malformed sequence
  bool valid;
};

// The character that starts at `pos`, which must be < text.size().
constexpr Decoded decode(std::string_view text, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len = 0;
  char32_t code = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, code = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, code = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, code = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {U'\uFFFD', 1, false};
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (pos + k >= text.size()) return {U'\uFFFD', k, false};
    const auto b = static_cast<unsigned char>(text[pos + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {U'\uFFFD', k, false};
    code = (code << 6) | (b & 0x3F);
  }
  return {code, len, true};
}

[[nodiscard]] bool is_valid(std::string_view text);

// Characters counted as scalar values; each byte of a malformed sequence counts as one.
[[nodiscard]] std::size_t length(std::string_view text);

// The byte length of the first `count` characters, counted as `length` does (all of the text
// when it is shorter). Never cuts a well-formed character.
[[nodiscard]] std::size_t prefix_bytes(std::string_view text, std::size_t count);

// The text with every malformed sequence replaced by U+FFFD.
[[nodiscard]] std::string replace_invalid(std::string_view bytes);

}  // namespace halvion::utf8

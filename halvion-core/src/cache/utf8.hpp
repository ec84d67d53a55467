#pragma once
// Minimal UTF-8 decoding shared by the cache searches and the actions helpers.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace halvion::core::utf8 {

struct Decoded {
  char32_t code;     // the scalar value, or U+FFFD for a malformed sequence
  std::size_t size;  // bytes consumed: 1 to 4; a malformed sequence consumes one byte
  bool valid;
};

// Decodes the scalar value that starts at `pos` (which must be < text.size()). Overlong forms,
// surrogates and values above U+10FFFF are malformed.
inline Decoded decode(std::string_view text, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {U'\uFFFD', 1, false};
  }
  if (pos + len > text.size()) return {U'\uFFFD', 1, false};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xC0) != 0x80) return {U'\uFFFD', 1, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {U'\uFFFD', 1, false};
  return {cp, len, true};
}

inline bool is_valid(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = decode(text, pos);
    if (!d.valid) return false;
    pos += d.size;
  }
  return true;
}

// Characters counted as scalar values; each byte of a malformed sequence counts as one.
inline std::size_t length(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) pos += decode(text, pos).size;
  return n;
}

// The byte length of the first `count` characters of `text` (all of it when shorter).
inline std::size_t prefix_bytes(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) pos += decode(text, pos).size;
  return pos;
}

}  // namespace halvion::core::utf8

/*
 * Walks UTF-8 text one decoded sequence at a time to validate, count, cut or repair it. Counting
 * takes malformed sequences byte by byte, repair replaces them whole: E2 82 78 has length 3 but
 * becomes one replacement plus "x".
 */
#include "halvion/utf8/utf8.hpp"

namespace halvion::utf8 {
namespace {

// How far one counted character reaches: a malformed sequence counts byte by byte.
std::size_t step(std::string_view text, std::size_t pos) {
  const Decoded d = decode(text, pos);
  return d.valid ? d.size : 1;
}

}  // namespace

bool is_valid(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode(text, pos);
    if (!d.valid) return false;
    pos += d.size;
  }
  return true;
}

std::size_t length(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) pos += step(text, pos);
  return n;
}

std::size_t prefix_bytes(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  // Whole steps never split a well-formed character; a count past the end gives the text's size.
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) pos += step(text, pos);
  return pos;
}

std::string replace_invalid(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // Well-formed runs are copied whole.
    std::size_t run = pos;
    Decoded d{};
    while (run < bytes.size() && (d = decode(bytes, run)).valid) run += d.size;
    out.append(bytes.substr(pos, run - pos));
    // Here no decode failed, so no replacement is due.
    if (run >= bytes.size()) break;
    out += kReplacement;
    // d still holds the failed decode at run.
    pos = run + d.size;
  }
  return out;
}

}  // namespace halvion::utf8

#pragma once
// What each harness defines: a set-up run once per process, and one round on one input.

#include <cstddef>
#include <cstdint>
#include <string_view>

void halvion_fuzz_setup();
void halvion_fuzz_one(const std::uint8_t* data, std::size_t size);

namespace halvion::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// An input of two texts: what comes before the first NUL byte, and what follows it (empty when
// there is no NUL).
struct TwoTexts {
  std::string_view first, second;
};
inline TwoTexts split_at_nul(std::string_view text) {
  auto nul = text.find('\0');
  if (nul == std::string_view::npos) return {text, {}};
  return {text.substr(0, nul), text.substr(nul + 1)};
}

// A broken promise of the code under test: abort, so afl-fuzz records the input as a crash.
[[noreturn]] void violated(const char* what);

}  // namespace halvion::fuzz

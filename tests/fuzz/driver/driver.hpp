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

// A broken promise of the code under test: abort, so afl-fuzz records the input as a crash.
[[noreturn]] void violated(const char* what);

}  // namespace halvion::fuzz

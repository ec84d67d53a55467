// Edge coverage for afl-fuzz from GCC's own hook: -fsanitize-coverage=trace-pc calls this at the
// start of every basic block. The block is named by its return address, and the edge by that
// name mixed with the previous block's, as AFL's classic instrumentation counts them. The map
// pointer and the previous location belong to AFL++'s runtime, which resets both between runs.

#include <cstdint>

extern "C" {
extern unsigned char* __afl_area_ptr;
extern __thread std::uint32_t __afl_prev_loc[];

__attribute__((no_sanitize_coverage, no_sanitize_address, no_sanitize_undefined)) void __sanitizer_cov_trace_pc() {
  constexpr std::uint32_t kMask = (1u << 16) - 1;  // the map size handed to afl-fuzz, AFL_MAP_SIZE
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  std::uint32_t here = static_cast<std::uint32_t>((pc >> 4) ^ (pc << 8) ^ (pc >> 20)) & kMask;
  __afl_area_ptr[(here ^ __afl_prev_loc[0]) & kMask]++;
  __afl_prev_loc[0] = here >> 1;
}
}

#pragma once
// The hash of the embedded asset index, shared by the build's generator and the lookup: the
// generator searches for a seed under which every path has a slot of its own.

#include <cstdint>
#include <string_view>

namespace halvion::desk {

constexpr std::uint64_t asset_hash(std::uint64_t seed, std::string_view path) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL);
  for (unsigned char c : path) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  // Final mix, so that the low bits (the slot) depend on every byte.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

}  // namespace halvion::desk

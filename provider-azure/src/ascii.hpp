#pragma once
// ASCII-only case folding, for texts whose rules say so (Azure types, URL schemes and hosts).

#include <string>
#include <string_view>

namespace halvion::azure {

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace halvion::azure

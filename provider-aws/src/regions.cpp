/*
 * Puts the home region first and then the fixed regions, skipping home there so it appears once.
 */
#include "halvion/aws/regions.hpp"

namespace halvion::aws {

std::vector<std::string> regions_with_home(std::string_view home) {
  std::vector<std::string> out;
  out.reserve(kFixedRegions.size() + 1);
  out.emplace_back(home);
  for (auto r : kFixedRegions)
    if (r != home) out.emplace_back(r);
  return out;
}

}  // namespace halvion::aws

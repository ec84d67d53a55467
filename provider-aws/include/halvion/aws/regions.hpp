#pragma once
// The regions the provider visits when AWS offers no list of where an account keeps things:
// the profile's own region first, then a fixed list of the commonly enabled ones.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace halvion::aws {

inline constexpr std::array<std::string_view, 17> kFixedRegions = {
    "us-east-1",      "us-east-2",      "us-west-1",      "us-west-2",      "ca-central-1",   "eu-central-1",
    "eu-west-1",      "eu-west-2",      "eu-west-3",      "eu-north-1",     "ap-northeast-1", "ap-northeast-2",
    "ap-northeast-3", "ap-southeast-1", "ap-southeast-2", "ap-south-1",     "sa-east-1"};

// The home region, then the fixed list without the entry equal to it byte for byte: 17 regions
// when the home region is in the list, else 18.
[[nodiscard]] std::vector<std::string> regions_with_home(std::string_view home);

}  // namespace halvion::aws

#include "halvion/core/prefault.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

namespace halvion::core {
namespace {

// Mapping pages in must never change what they hold: ranges that start and end inside pages,
// over memory already written, leave every byte as it was, and what is written afterwards stays.
TEST(Prefault, LeavesWhatThePagesHoldAndTheRoomWritable) {
  std::vector<std::uint32_t> data(1 << 20);
  std::iota(data.begin(), data.end(), 7u);
  for (const auto& [from, bytes] : std::vector<std::pair<std::size_t, std::size_t>>{
           {0, data.size() * sizeof(std::uint32_t)}, {3, 200'001}, {4097, 1}, {0, 0}}) {
    prefault_for_writing(reinterpret_cast<char*>(data.data()) + from, bytes);
  }
  prefault_for_writing(nullptr, 1 << 20);
  for (std::size_t i = 0; i < data.size(); ++i) ASSERT_EQ(data[i], 7u + i) << "at " << i;

  std::vector<std::string> grown;
  grown.push_back("kept");
  grown.reserve(100'000);
  prefault_reserved(grown);
  for (int i = 0; i < 100'000 - 1; ++i) grown.push_back(std::to_string(i));
  EXPECT_EQ(grown.front(), "kept");
  EXPECT_EQ(grown.back(), "99998");
}

}  // namespace
}  // namespace halvion::core

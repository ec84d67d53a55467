/*
 * Checks Tags against a std::map of the same texts: both get the same operations and must agree on
 * results, order and size. items_of flattens either one into a vector of pairs, so iteration order
 * is compared along with content.
 */
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "halvion/core/tags.hpp"

namespace halvion::core {
namespace {

using Reference = std::map<std::string, std::string>;

std::vector<std::pair<std::string, std::string>> items_of(const Tags& tags) { return {tags.begin(), tags.end()}; }
std::vector<std::pair<std::string, std::string>> items_of(const Reference& map) { return {map.begin(), map.end()}; }

// Tags stood for a std::map of the same texts: every operation records use does what the map did.
TEST(Tags, BehavesAsTheMapItReplaced) {
  const std::string names[] = {"", "Name", "name", "env", "team", "\xC3\xA9t\xC3\xA9", "a b", "Z", "z"};
  // A fixed seed repeats the same sequence on each run, so a failure can be reproduced.
  std::mt19937 rng(28);
  for (int round = 0; round < 200; ++round) {
    Tags tags;
    Reference map;
    for (int op = 0; op < 30; ++op) {
      const std::string& name = names[rng() % std::size(names)];
      const std::string value = std::to_string(rng() % 5);
      switch (rng() % 4) {
        case 0: EXPECT_EQ(tags.emplace(name, value).second, map.emplace(name, value).second); break;
        case 1: EXPECT_EQ(tags.insert_or_assign(name, value).second, map.insert_or_assign(name, value).second); break;
        case 2: tags[name] = value, map[name] = value; break;
        case 3:
          EXPECT_EQ(tags.contains(name), map.contains(name));
          // at throws on the map when the name is absent, so the values are compared only when it
          // is there.
          if (map.contains(name)) {
            EXPECT_EQ(tags.at(name), map.at(name));
          }
          EXPECT_EQ(tags.find(name) == tags.end(), map.find(name) == map.end());
          break;
      }
    }
    ASSERT_EQ(items_of(tags), items_of(map));
    EXPECT_EQ(tags.size(), map.size());
  }
}

TEST(Tags, ListKeepsTheFirstOfARepeatedNameAndComparesByContent) {
  // b appears twice, and the pair with 2 wins over the later 3, as in std::map.
  const Tags tags{{"b", "2"}, {"a", "1"}, {"b", "3"}};
  const Reference map{{"b", "2"}, {"a", "1"}, {"b", "3"}};
  EXPECT_EQ(items_of(tags), items_of(map));
  EXPECT_EQ(tags, (Tags{{"a", "1"}, {"b", "2"}}));
  EXPECT_NE(tags, (Tags{{"a", "1"}}));
  EXPECT_TRUE(Tags{}.empty());
}

}  // namespace
}  // namespace halvion::core

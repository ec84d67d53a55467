/*
 * Tests the two helpers that bring inventory answers into one form: tags_to_map reads the tag
 * shapes of the services into a map, and dedupe_resources folds a list of results into one
 * outcome. That outcome is Found, Failed or Nothing, and the merging tests build their input from
 * small records whose names mark which copy survived.
 */
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "halvion/aws/inventory/merging.hpp"

using namespace halvion;
using namespace halvion::aws;
using nlohmann::json;

namespace {

// Only the provider, id and name are set. Merging goes by id, which leaves the name free to serve
// as a marker.
core::Resource resource(std::string id, std::string name) {
  core::Resource r;
  r.provider = core::ProviderKind::Aws;
  r.id = std::move(id);
  r.name = std::move(name);
  return r;
}

using Listing = core::Result<ResourceList>;

Listing failure(core::CoreError e) { return std::unexpected(std::move(e)); }
Listing listing(std::vector<core::Resource> records) { return ResourceList(std::move(records)); }

// The records of a Found outcome, built.
std::vector<core::Resource> found_records(SweepOutcome& out) {
  auto* found = std::get_if<SweepOutcome::Found>(&out.value);
  // ASSERT_TRUE cannot be used in a function that returns a value, so a wrong outcome is recorded
  // as a failure and an empty list lets the test go on.
  EXPECT_TRUE(found) << "not Found";
  return found ? found->resources.take_records() : std::vector<core::Resource>{};
}

}  // namespace

TEST(TagsToMap, ShapesOfBothServices) {
  // A tag whose value is missing or not a string keeps its key with an empty value, while an entry
  // without a usable key is dropped. Input that is neither an array nor an object gives no tags
  // and no error.
  const std::pair<const char*, core::Tags> cases[] = {
      {R"([{"Key":"env","Value":"prod"},{"key":"team","value":7}])", {{"env", "prod"}, {"team", ""}}},
      {R"([{"Key":1,"key":"k","Value":"v"}])", {}},  // a Key that is no string does not fall back
      {R"([{"key":"a","Value":"upper wins","value":"lower"}])", {{"a", "upper wins"}}},
      {R"([{"Key":"a"},{"Key":"b","Value":null},"x",3,{"Value":"no key"}])", {{"a", ""}, {"b", ""}}},
      {R"([{"Key":"a","Value":"1"},{"Key":"a","Value":"2"}])", {{"a", "2"}}},  // the later one wins
      {R"({"a":"1","b":true,"":"empty key"})", {{"a", "1"}, {"b", ""}, {"", "empty key"}}},
      {R"("env=prod")", {}},
      {R"(null)", {}},
      {R"(42)", {}},
      {R"([])", {}},
  };
  for (const auto& [text, tags] : cases) EXPECT_EQ(tags_to_map(json::parse(text)), tags) << text;
}

TEST(DedupeResources, OutcomeAndRepeatedIds) {
  auto forbidden = core::CoreError::forbidden("AWS profile dev: no");
  auto missing = core::CoreError::not_found("AWS profile dev: gone");

  EXPECT_TRUE(std::holds_alternative<SweepOutcome::Nothing>(dedupe_resources({}).value));
  {
    std::vector<Listing> results;
    results.push_back(failure(missing));
    results.push_back(failure(forbidden));
    // With no successful list the first error decides. Here not_found comes first and counts as
    // nothing found; the next block swaps the two and gets Failed with the forbidden error.
    EXPECT_TRUE(std::holds_alternative<SweepOutcome::Nothing>(dedupe_resources(std::move(results)).value));
  }
  {
    std::vector<Listing> results;
    results.push_back(failure(forbidden));
    results.push_back(failure(missing));
    auto out = dedupe_resources(std::move(results));
    auto* failed = std::get_if<SweepOutcome::Failed>(&out.value);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error, forbidden);
  }
  {
    SCOPED_TRACE("one empty list and an error: found, nothing");
    std::vector<Listing> results;
    results.push_back(failure(forbidden));
    results.push_back(listing({}));
    auto out = dedupe_resources(std::move(results));
    auto* found = std::get_if<SweepOutcome::Found>(&out.value);
    ASSERT_TRUE(found);
    // One success outweighs the error even when its list is empty.
    EXPECT_TRUE(found->resources.empty());
  }
  {
    SCOPED_TRACE("the same id in two lists: one record, the later one");
    std::vector<Listing> results;
    results.push_back(listing({resource("a", "first a"), resource("b", "b"), resource("a", "again")}));
    results.push_back(failure(forbidden));
    results.push_back(listing({resource("c", "c"), resource("a", "later a")}));
    auto out = dedupe_resources(std::move(results));
    std::map<std::string, std::string> by_id;
    // The emplace fails if an id comes out twice, which the map comparison below could not show.
    for (const auto& r : found_records(out)) EXPECT_TRUE(by_id.emplace(r.id, r.name).second) << r.id;
    EXPECT_EQ(by_id, (std::map<std::string, std::string>{{"a", "later a"}, {"b", "b"}, {"c", "c"}}));
  }
}

TEST(DedupeResources, ManyRepeatsKeepEveryIdOnce) {
  // Ids short enough to live inside the string object and long ones, replaced over and over.
  std::vector<Listing> results;
  for (int round = 0; round < 3; ++round) {
    std::vector<core::Resource> list;
    for (int i = 0; i < 2000; ++i) {
      auto id = i % 2 ? std::to_string(i % 700) : "arn:aws:ec2:eu-west-1:123456789012:instance/i-" + std::to_string(i % 900);
      list.push_back(resource(id, std::to_string(round)));
    }
    results.push_back(listing(std::move(list)));
  }
  auto out = dedupe_resources(std::move(results));
  std::map<std::string, std::string> by_id;
  for (const auto& r : found_records(out)) EXPECT_TRUE(by_id.emplace(r.id, r.name).second) << r.id;
  // Odd i modulo 700 gives the 350 odd numbers below 700, and even i modulo 900 gives the 450 even
  // numbers below 900, so 6000 records shrink to 800.
  EXPECT_EQ(by_id.size(), 350u + 450u);
  // The name holds the round, so "2" everywhere means that the last list won for each id.
  for (const auto& [id, name] : by_id) EXPECT_EQ(name, "2") << id;
}

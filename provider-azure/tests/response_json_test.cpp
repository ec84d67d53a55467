#include <gtest/gtest.h>

#include "halvion/azure/response_json.hpp"

using namespace halvion::azure;

// Azure's answers are read with the tree's strict reader in its nameless form: a repeated member
// is refused without naming it, and no depth limit refuses a large answer.
TEST(ParseResponseJson, RefusesRepeatedMembersWithoutNamingThem) {
  auto dup = parse_response_json(R"({"value": [{"SECRETKEY": 1, "SECRETKEY": 2}]})");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error(), "duplicate member in an object at depth 2");
  auto bad = parse_response_json(R"({"token": "SECRET"} SECRET)");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().find("SECRET"), std::string::npos) << bad.error();

  const std::string deep = std::string(200, '[') + std::string(200, ']');
  EXPECT_TRUE(parse_response_json(deep).has_value());
  EXPECT_TRUE(parse_response_json(R"([{"k":1},{"k":2}])").has_value());
}

TEST(FieldReaders, NameTheMemberAndTheKindNeverTheValue) {
  auto doc = nlohmann::json::parse(R"({"s": "text", "n": 5, "f": 1.5, "big": 18446744073709551615,
                                       "neg": -3, "b": true, "z": null, "str": "SECRET"})");
  std::string s;
  EXPECT_TRUE(read_required_string(doc, "s", s).has_value());
  EXPECT_EQ(s, "text");
  EXPECT_EQ(read_required_string(doc, "missing", s).error(), "missing field `missing`");
  EXPECT_EQ(read_required_string(doc, "z", s).error(), "missing field `z`");
  EXPECT_EQ(read_required_string(doc, "n", s).error(), "invalid type: an integer, expected a string at `n`");

  std::optional<std::int64_t> i;
  EXPECT_TRUE(read_optional_i64(doc, "neg", i).has_value());
  EXPECT_EQ(i, -3);
  EXPECT_TRUE(read_optional_i64(doc, "z", i).has_value());
  EXPECT_FALSE(i.has_value());
  EXPECT_FALSE(read_optional_i64(doc, "f", i).has_value());
  EXPECT_FALSE(read_optional_i64(doc, "big", i).has_value());
  auto as_text = read_optional_i64(doc, "str", i);
  ASSERT_FALSE(as_text.has_value());
  EXPECT_EQ(as_text.error().find("SECRET"), std::string::npos);

  bool b = false;
  EXPECT_TRUE(read_bool_or(doc, "absent", true, b).has_value());
  EXPECT_TRUE(b);
  EXPECT_FALSE(read_bool_or(doc, "z", false, b).has_value());  // a default is not a licence for null
}

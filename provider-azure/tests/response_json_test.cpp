#include <gtest/gtest.h>

#include "halvion/azure/response_json.hpp"

using namespace halvion::azure;

// Azure's answers are read with the tree's strict reader in its nameless form: a repeated member
// is refused without naming it, and only a nesting far past what Azure writes is refused.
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

// Readers copy and write out what this returns, recursively: an answer or `az` output nested
// 100 000 levels deep ran them out of stack, so it is refused here.
TEST(ParseResponseJson, RefusesNestingPastWhatTheReadersCanWalk) {
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  struct Case {
    const char* name;
    std::string text;
    bool read;
  };
  const Case cases[] = {
      {"2048 levels", nested(2048), true},
      {"2049 levels", nested(2049), false},
      {"an answer with a tag value 100 000 levels deep, which the row reader writes out",
       R"({"totalRecords":1,"data":[{"id":"/x","tags":{"a":)" + nested(100000) + "}}]}", false},
      {"az output with a member 100 000 levels deep", R"([{"id":"s","extra":)" + nested(100000) + "}]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = parse_response_json(c.text);
    EXPECT_EQ(doc.has_value(), c.read);
    if (doc) {
      auto copy = *doc;  // what a reader does with a row
      EXPECT_EQ(copy.dump().size(), c.text.size());
    } else {
      EXPECT_EQ(doc.error(), "recursion limit exceeded");
    }
  }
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

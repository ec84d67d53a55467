/*
 * Exercises the JSON helpers that stand between raw response bytes and typed values: a lossy UTF-8
 * decoder, a strict parser for one whole document, and readers that take a named member out of a
 * parsed object. The parser and the readers return either success or an error text, and the
 * readers write their value into a variable the caller passes in. Much of the checking is on those
 * error texts, which must place the fault without repeating what was read.
 */
#include <gtest/gtest.h>

#include "halvion/azure/json.hpp"

using namespace halvion::azure;

TEST(DecodeUtf8Lossy, ReplacesEachInvalidSequence) {
  struct Case {
    std::string in, out;
  };
  const std::string R = "\xEF\xBF\xBD";
  // The literal "a\xFF" "b" is split because a hex escape takes in any hex digits that follow, and
  // b is one. The case with a NUL gives its length, 3, since a plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xC3", R},                           // cut short at the end
      {"\xE2\x82", R},                       // one fault for the maximal subpart
      {"\xE2\x82x", R + "x"},
      {"\xC0\xAF", R + R},                   // overlong form: both bytes bad
      {"\xED\xA0\x80", R + R + R},           // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},   // above U+10FFFF
      {"\x80\x80", R + R},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << c.in;
}

TEST(ParseStrictJson, AcceptsOneDocumentWithTrailingWhiteSpace) {
  auto v = parse_strict_json(" {\"a\": [1, 2.5, \"x\", null, true, {\"b\": {}}]} \n\t");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ((*v)["a"][0], 1);
  EXPECT_TRUE((*v)["a"][1].is_number_float());
  EXPECT_TRUE((*v)["a"][5]["b"].is_object());
  // The same key in sibling objects is no duplicate.
  EXPECT_TRUE(parse_strict_json(R"([{"k":1},{"k":2}])").has_value());
}

// Faults are named by position and kind; none of the text read may appear in the message.
TEST(ParseStrictJson, RefusesFaultsWithoutQuotingTheInput) {
  struct Case {
    std::string text, expect;
  };
  // Depth counts objects and skips arrays: in the second case the outer object is 1 and the object
  // inside the array is 2.
  const std::vector<Case> cases = {
      {R"({"k": 1, "k": 2})", "duplicate member in an object at depth 1"},
      {R"({"outer": [{"SECRETKEY": 1, "SECRETKEY": 2}]})", "duplicate member in an object at depth 2"},
      {R"({"token": trueSECRET})", "line 1"},
      {R"({"token": "SECRET"} SECRET)", "line 1"},
      {R"({"token": "SECRET")", "line 1"},
      {"", "line 1"},
      {"\"SECRET\xFF\"", "line 1"},
  };
  for (const auto& c : cases) {
    auto v = parse_strict_json(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_NE(v.error().find(c.expect), std::string::npos) << c.text << " -> " << v.error();
    EXPECT_EQ(v.error().find("SECRET"), std::string::npos) << v.error();
    // nlohmann's own parse errors carry the offending token after "last read", so that phrase must
    // be gone too.
    EXPECT_EQ(v.error().find("last read"), std::string::npos) << v.error();
  }
}

TEST(FieldReaders, NameTheMemberAndTheKindNeverTheValue) {
  // big is 2^64 - 1, an integer that does not fit in std::int64_t.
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
  // i still holds -3 here, so the next check shows that a null clears the old value.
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

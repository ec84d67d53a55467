/*
 * Checks the strict JSON parser, which refuses duplicate members and excessive nesting that a
 * plain nlohmann parse would let through. The first tests compare accepted values with nlohmann's
 * own result and look at the message and top-level key of refusals. Later ones cover the option
 * that keeps input text out of messages, and the variant that records duplicate and depth faults
 * by top-level member yet still returns the document.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvion/core/json_reader.hpp"

namespace hc = halvion::core;

namespace {

// Builds empty arrays inside each other: nested(3) is "[[[]]]", which is three levels deep.
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

}  // namespace

TEST(ParseStrictJson, DuplicatesAtAnyDepthAndNesting) {
  struct Case {
    std::string text;
    bool ok;
    std::string message_part;  // for refusals
    std::string key;           // the top-level member the fault is in
  };
  // The limit is inclusive: kMaxJsonDepth arrays pass and one more fails. An enclosing object
  // counts as a level too, so the same arrays under "x" are refused, with x as the key. For a
  // syntax fault the key is the member read last, as in {"a":1,}, and it is empty when no member
  // was reached.
  const std::vector<Case> cases = {
      {R"({"query":{"text":"a"}})", true, "", ""},
      {R"({"a":{"x":1},"b":{"x":1}})", true, "", ""},         // same name in sibling objects
      {R"([{"x":1},{"x":2}])", true, "", ""},                 // same name in array elements
      {R"({"a":1,"A":2})", true, "", ""},                     // names are case-sensitive
      {R"({"text":"a","text":"b"})", false, "duplicate field `text`", "text"},
      {R"({"query":{"text":"a","text":"a"}})", false, "duplicate field `text`", "query"},
      {R"({"query":{"groupBy":{"kind":"tag","kind":"service"}}})", false, "duplicate field `kind`", "query"},
      {R"({"q":[1,{"deep":[{"z":0,"z":0}]}]})", false, "duplicate field `z`", "q"},
      {R"({"a":{"b":{"c":{"d":{"e":{"f":1,"f":1}}}}}})", false, "duplicate field `f`", "a"},
      {R"({"a":1,"b":{"c":1},"a":2})", false, "duplicate field `a`", "a"},
      {nested(hc::kMaxJsonDepth), true, "", ""},
      {nested(hc::kMaxJsonDepth + 1), false, "recursion limit exceeded", ""},
      {"{\"x\":" + nested(hc::kMaxJsonDepth) + "}", false, "recursion limit", "x"},
      {nested(100000), false, "recursion limit", ""},
      {"", false, "parse error", ""},
      {"{", false, "parse error", ""},
      {R"({"a":1,})", false, "parse error", "a"},
      {R"({"a":1} x)", false, "parse error", "a"},
      {R"({'a':1})", false, "parse error", ""},
      {"{\"a\":\"\xC3\"}", false, "parse error", "a"},  // invalid UTF-8 in a string
      {R"("just text")", true, "", ""},
      {"42", true, "", ""},
  };
  for (const auto& c : cases) {
    const auto r = hc::parse_strict_json(c.text);
    // Cut to 80 bytes because one row is 200000 characters long and would flood the failure
    // output.
    const std::string label = c.text.substr(0, 80);
    // This has to be fatal: the branches below read either the value or the error, and the wrong
    // one may not be touched.
    ASSERT_EQ(r.has_value(), c.ok) << label << (r ? "" : " -> " + r.error().message);
    if (c.ok) {
      // The value is the one nlohmann would build.
      EXPECT_EQ(*r, nlohmann::json::parse(c.text)) << label;
    } else {
      EXPECT_NE(r.error().message.find(c.message_part), std::string::npos) << label << " -> " << r.error().message;
      EXPECT_EQ(r.error().key, c.key) << label;
      // Refusals must not carry nlohmann's exception prefix or its "last read" quotation of the
      // input.
      EXPECT_EQ(r.error().message.find("[json.exception"), std::string::npos) << r.error().message;
      EXPECT_EQ(r.error().message.find("last read"), std::string::npos) << r.error().message;
    }
  }
}

TEST(ParseStrictJson, KeepsNumberKinds) {
  // The way a number is written decides its kind: 2.0 and 1e3 are floats although their values are
  // whole. The last number is the largest unsigned 64-bit value and must not turn into a float.
  const auto r = hc::parse_strict_json(R"({"a":2,"b":2.0,"c":1e3,"d":-1,"e":18446744073709551615})");
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)["a"].is_number_unsigned());
  EXPECT_TRUE((*r)["b"].is_number_float());
  EXPECT_TRUE((*r)["c"].is_number_float());
  EXPECT_TRUE((*r)["d"].is_number_integer());
  EXPECT_TRUE((*r)["e"].is_number_unsigned());
}

// For documents none of whose text may be shown: faults named by position and kind only.
TEST(ParseStrictJson, WithoutMemberNamesQuotesNothingOfTheInput) {
  struct Case {
    std::string text, expect;
  };
  // Depth counts objects and not arrays: in the second row the outer object is 1 and the one
  // inside the array is 2. The marker word appears in names, strings and stray tokens, so a single
  // search of the message finds any leak.
  const std::vector<Case> cases = {
      {R"({"k": 1, "k": 2})", "duplicate member in an object at depth 1"},
      {R"({"outer": [{"SECRETKEY": 1, "SECRETKEY": 2}]})", "duplicate member in an object at depth 2"},
      {R"({"token": trueSECRET})", "line 1"},
      {R"({"token": "SECRET"} SECRET)", "line 1"},
      {R"({"token": "SECRET")", "line 1"},
      {"", "line 1"},
      {"\"SECRET\xFF\"", "line 1"},
  };
  // A max_depth of 0 switches the limit off, which the 10000-level document at the end of this
  // test depends on.
  const hc::StrictJsonOptions nameless{.name_members = false, .max_depth = 0};
  for (const auto& c : cases) {
    auto v = hc::parse_strict_json(c.text, nameless);
    ASSERT_FALSE(v.has_value()) << c.text;
    const std::string& m = v.error().message;
    EXPECT_NE(m.find(c.expect), std::string::npos) << c.text << " -> " << m;
    EXPECT_EQ(m.find("SECRET"), std::string::npos) << m;
    EXPECT_EQ(m.find("last read"), std::string::npos) << m;
  }
  // Trailing white space is no second document; without a limit any depth is read.
  auto v = hc::parse_strict_json(" {\"a\": [1, 2.5, \"x\", null, true, {\"b\": {}}]} \n\t", nameless);
  ASSERT_TRUE(v.has_value()) << v.error().message;
  EXPECT_TRUE((*v)["a"][5]["b"].is_object());
  EXPECT_TRUE(hc::parse_strict_json(nested(10000), nameless).has_value());
}

TEST(ParseJsonNotingMemberFaults, EachTopLevelMemberKeepsItsFirstFault) {
  // Member a repeats z twice but gets one entry. A fault inside a value is filed under the
  // top-level member that holds it, while the repeated c is filed under its own name.
  auto r = hc::parse_json_noting_member_faults(
      R"({"a":{"x":1,"y":{"z":1,"z":2,"z":3}},"b":[{"k":1,"k":1}],"c":1,"c":2,"d":true})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->faults, (std::map<std::string, std::string, std::less<>>{
                           {"a", "duplicate field `z`"}, {"b", "duplicate field `k`"}, {"c", "duplicate field `c`"}}));
  // The rest of the document is read as usual.
  EXPECT_EQ(r->value["d"], true);
  EXPECT_EQ(r->value["a"]["x"], 1);

  // The 100 arrays exceed the depth limit, yet reading goes on past them, so the later member ok
  // is still delivered and has no fault.
  auto deep = hc::parse_json_noting_member_faults(R"({"q":)" + nested(100) + R"(,"ok":1})");
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->faults.at("q"), "recursion limit exceeded");
  EXPECT_FALSE(deep->faults.contains("ok"));
  EXPECT_EQ(deep->value["ok"], 1);

  // A syntax fault still fails the whole.
  auto broken = hc::parse_json_noting_member_faults(R"({"a":1,)");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message.find("parse error"), std::string::npos);
}

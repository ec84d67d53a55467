#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvion/utf8/utf8.hpp"

namespace halvion::utf8 {
namespace {

TEST(Decode, CharactersAndMaximalSubparts) {
  struct Case {
    std::string text;
    char32_t code;
    std::size_t size;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"A", U'A', 1, true},
      {std::string("\0", 1), U'\0', 1, true},
      {"\xC2\xA0", U'\u00A0', 2, true},
      {"\xDF\xBF", U'\u07FF', 2, true},
      {"\xE0\xA0\x80", U'\u0800', 3, true},
      {"\xE2\x82\xAC", U'\u20AC', 3, true},
      {"\xED\x9F\xBF", U'\uD7FF', 3, true},
      {"\xEE\x80\x80", U'\uE000', 3, true},
      {"\xF0\x90\x80\x80", U'\U00010000', 4, true},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4, true},
      // malformed: the size is what one U+FFFD replaces
      {"\x80", U'\uFFFD', 1, false},           // stray continuation byte
      {"\xC0\xAF", U'\uFFFD', 1, false},       // overlong two-byte lead
      {"\xC1\xBF", U'\uFFFD', 1, false},
      {"\xE0\x9F\xBF", U'\uFFFD', 1, false},   // overlong three bytes
      {"\xF0\x8F\xBF\xBF", U'\uFFFD', 1, false},  // overlong four bytes
      {"\xED\xA0\x80", U'\uFFFD', 1, false},   // surrogate
      {"\xED\xBF\xBF", U'\uFFFD', 1, false},
      {"\xF4\x90\x80\x80", U'\uFFFD', 1, false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", U'\uFFFD', 1, false},
      {"\xFF", U'\uFFFD', 1, false},
      {"\xC3", U'\uFFFD', 1, false},           // cut short at the end
      {"\xE2\x82", U'\uFFFD', 2, false},
      {"\xF0\x9F\x98", U'\uFFFD', 3, false},
      {"\xE2\x82x", U'\uFFFD', 2, false},      // cut short by a plain byte
      {"\xC3(", U'\uFFFD', 1, false},
  };
  for (const auto& c : cases) {
    const Decoded d = decode(c.text, 0);
    EXPECT_EQ(d.code, c.code) << c.text;
    EXPECT_EQ(d.size, c.size) << c.text;
    EXPECT_EQ(d.valid, c.valid) << c.text;
  }
  static_assert(decode("\xE2\x82\xAC", 0).code == U'\u20AC');
}

TEST(Validity, WholeTexts) {
  EXPECT_TRUE(is_valid(""));
  EXPECT_TRUE(is_valid("plain \xC2\xB7 \xE2\x82\xAC \xF0\x9F\x98\x80"));
  EXPECT_TRUE(is_valid(std::string("a\0b", 3)));
  EXPECT_FALSE(is_valid("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid("ok \xE2\x82"));       // truncated
  EXPECT_FALSE(is_valid("\xF4\x90\x80\x80"));  // past U+10FFFF
}

TEST(ReplaceInvalid, OneReplacementPerMalformedSequence) {
  struct Case {
    std::string in, out;
  };
  const std::string R(kReplacement);
  const std::vector<Case> cases = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xC3", R},                          // cut short at the end
      {"\xE2\x82", R},                      // one fault for the maximal subpart
      {"\xE2\x82x", R + "x"},
      {"\xC0\xAF", R + R},                  // overlong form: both bytes bad
      {"\xED\xA0\x80", R + R + R},          // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\x80\x80", R + R},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_invalid(c.in), c.out) << c.in;
}

TEST(Counting, MalformedBytesCountOneEach) {
  struct Case {
    std::string text;
    std::size_t length;
    std::size_t first_two;  // prefix_bytes(text, 2)
  };
  const std::vector<Case> cases = {
      {"", 0, 0},
      {"abc", 3, 2},
      {"\xC3\xA9\xC3\xA9x", 3, 4},
      {"\xF0\x9F\x98\x80\xE2\x82\xAC", 2, 7},
      {"\xE2\x82x", 3, 2},       // a cut sequence: each of its bytes is one
      {"\xED\xA0\x80z", 4, 2},
      {"a\xF0\x9F\x98\x80", 2, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(length(c.text), c.length) << c.text;
    EXPECT_EQ(prefix_bytes(c.text, 2), c.first_two) << c.text;
  }
  EXPECT_EQ(prefix_bytes("ab", 10), 2u);
}

}  // namespace
}  // namespace halvion::utf8

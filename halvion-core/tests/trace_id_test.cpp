/*
 * Checks how parse_trace_id pulls one trace id out of pasted text. The table rows pin an order of
 * preference: a traceparent anywhere in the text wins, then the first token that is 32 hex digits
 * or GUID-like, and last a lone token taken as a request id. A second test runs the same parser
 * over multi-byte Unicode separators. Both tests draw on the constants kHex and kParent, where the
 * first is the trace id inside the second.
 */
#include <gtest/gtest.h>

#include <string>

#include "halvion/core/trace/trace_id.hpp"

namespace halvion::core {
namespace {

// Since an empty expected value marks a refusal, a row cannot ask for a successful parse that
// yields empty text.
struct IdCase {
  const char* label;
  std::string input;
  std::string expected;  // empty: the parse must fail
};

const std::string kHex = "4bf92f3577b34da6a3ce929d0e0e4736";
const std::string kParent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

// Rows ending in " x" add a second token on purpose: it blocks the lone-token fallback, so the row
// shows that the earlier passes refused the text too. Legacy ids lose their leading bars and
// everything from the first dot: "|abcd1234.1." gives "abcd1234", while "|ab.cdef" leaves "ab",
// below the four-byte minimum.
TEST(ParseTraceId, FormsTable) {
  const IdCase cases[] = {
      {"traceparent", kParent, kHex},
      {"traceparent upper case", "00-4BF92F3577B34DA6A3CE929D0E0E4736-00F067AA0BA902B7-01", kHex},
      {"header name pasted with it", "traceparent: " + kParent, kHex},
      {"surrounded by text", "  see\t" + kParent + "\nthanks ", kHex},
      {"version and flags only tested as hex", "ff-" + kHex + "-00f067aa0ba902b7-AB", kHex},
      {"traceparent beats an earlier 32-digit id", "0123456789abcdef0123456789abcdef " + kParent, kHex},
      {"five parts are no traceparent; the fallback takes the token", kParent + "-02", kParent + "-02"},
      {"15-digit span part falls through", "00-" + kHex + "-00f067aa0ba902b-01 x", ""},
      {"five-part token next to a 32-digit id", kParent + "-02 " + kHex, kHex},
      {"32 hex digits", kHex, kHex},
      {"32 upper-case hex digits", "4BF92F3577B34DA6A3CE929D0E0E4736", kHex},
      {"31 hex digits fall back as a request id", kHex.substr(1), kHex.substr(1)},
      {"GUID kept as written", "0AF76519-16CD-43DD-8448-EB211C80319C",
       "0AF76519-16CD-43DD-8448-EB211C80319C"},
      {"GUID hyphen places not tested", "0AF7651916CD-43DD-8448-EB211C-80319C",
       "0AF7651916CD-43DD-8448-EB211C-80319C"},
      {"GUID among words", "operation 0af76519-16cd-43dd-8448-eb211c80319c failed",
       "0af76519-16cd-43dd-8448-eb211c80319c"},
      {"first qualifying token of the second pass wins",
       "0af76519-16cd-43dd-8448-eb211c80319c " + kHex, "0af76519-16cd-43dd-8448-eb211c80319c"},
      {"36 bytes with a non-hex letter", "0AF76519-16CD-43DD-8448-EB211C80319G x", ""},
      {"legacy hierarchical id", "|abcd1234.1.", "abcd1234"},
      {"several leading bars", "|||abcd1234.5", "abcd1234"},
      {"x-request-id kept", "req_42-x", "req_42-x"},
      {"fallback trims white space", "  req_42-x \n", "req_42-x"},
      {"three bytes is too short", "abc", ""},
      {"four bytes is enough", "abcd", "abcd"},
      {"128 bytes pass", std::string(128, 'a'), std::string(128, 'a')},
      {"129 bytes fail", std::string(129, 'a'), ""},
      {"fallback needs exactly one token", "abc-123 def-456", ""},
      {"characters a query could misread", "abcd'1234", ""},
      {"empty", "", ""},
      {"white space only", " \t\r\n ", ""},
      {"cut at the first dot leaves too little", "|ab.cdef", ""},
  };
  for (const IdCase& c : cases) {
    SCOPED_TRACE(c.label);
    const auto got = parse_trace_id(c.input);
    if (c.expected.empty()) {
      // The streamed operand is evaluated only when the assertion fails, which is when got holds a
      // value to print. The ASSERT forms also leave the test at once, so rows after a failing one
      // are not run.
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().variant, CoreError::Variant::Other);
      EXPECT_EQ(got.error().display(),
                "no trace id found. Paste an operation id, a traceparent header or an x-request-id");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(*got, c.expected);
    }
  }
}

TEST(ParseTraceId, SplitsAtUnicodeWhiteSpace) {
  // NBSP, ideographic space, line separator, NEL and an en quad all separate tokens.
  const std::string seps[] = {"\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\xA8", "\xC2\x85", "\xE2\x80\x80"};
  for (const std::string& sep : seps) {
    SCOPED_TRACE(sep);
    // The separator stands on both sides of the header, so it has to end the "id:" token as well
    // as the traceparent itself.
    const auto got = parse_trace_id("id:" + sep + kParent + sep);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, kHex);
    // Two request ids separated by it are two tokens, so the fallback refuses them.
    EXPECT_FALSE(parse_trace_id("abcd" + sep + "efgh").has_value());
    // Trimmed at both ends.
    const auto single = parse_trace_id(sep + "abcd1234" + sep);
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(*single, "abcd1234");
  }
  // Other non-ASCII text is part of a token, not a separator.
  EXPECT_FALSE(parse_trace_id("abcd\xC3\xA9").has_value());
}

}  // namespace
}  // namespace halvion::core

/*
 * Pins the exact texts that CoreError produces for people, for programs and for debugging. One
 * table checks display, kind and JSON together for each factory, so the JSON message is held equal
 * to the display text.
 */
#include <gtest/gtest.h>

#include "halvion/core/error.hpp"

using halvion::core::CoreError;
using halvion::core::DbError;

// Most factories put a prefix before the given text, but network and other show it unchanged.
// Unsupported builds its sentence from two arguments: aws and logs give "aws does not support
// logs".
TEST(CoreError, DisplayKindAndJson) {
  struct Case {
    CoreError err;
    std::string display, kind, json;
  };
  const Case cases[] = {
      {CoreError::auth("x"), "not signed in: x", "auth", R"({"kind":"auth","message":"not signed in: x"})"},
      {CoreError::forbidden("x"), "permission denied: x", "forbidden",
       R"({"kind":"forbidden","message":"permission denied: x"})"},
      {CoreError::not_found("secret store x"), "not found: secret store x", "not_found",
       R"({"kind":"not_found","message":"not found: secret store x"})"},
      {CoreError::unsupported("aws", "logs"), "aws does not support logs", "unsupported",
       R"({"kind":"unsupported","message":"aws does not support logs"})"},
      {CoreError::request("x"), "request failed: x", "request", R"({"kind":"request","message":"request failed: x"})"},
      {CoreError::network("host unreachable"), "host unreachable", "network",
       R"({"kind":"network","message":"host unreachable"})"},
      {CoreError::cache(DbError{1, "no such table: t"}), "cache error: no such table: t", "cache",
       R"({"kind":"cache","message":"cache error: no such table: t"})"},
      {CoreError::other("Plain sentence."), "Plain sentence.", "other", R"({"kind":"other","message":"Plain sentence."})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.display(), c.display);
    EXPECT_EQ(c.err.kind(), c.kind);
    EXPECT_EQ(c.err.to_json(), c.json);
  }
}

// A variant with one text is written in tuple form and one with two parts shows named fields; the
// texts are quoted in both.
TEST(CoreError, DebugNamesTheVariant) {
  EXPECT_EQ(CoreError::auth("x").debug(), R"(Auth("x"))");
  EXPECT_EQ(CoreError::unsupported("aws", "logs").debug(), R"(Unsupported { provider: "aws", capability: "logs" })");
}

TEST(CoreError, InvalidUtf8NeverAbortsJson) {
  // The byte 0xFF can't occur in UTF-8, and nlohmann's default dump throws on such input. The test
  // fixes only that the readable part survives, not what stands in for the bad byte.
  auto j = CoreError::other(std::string("bad \xff byte")).to_json();
  EXPECT_NE(j.find("bad"), std::string::npos);
}

/*
 * Checks the pattern matcher and the grants built on it. The table feeds glob_match pairs of
 * pattern and text, then Grants is asked about exact command names and about URLs against a list
 * of patterns. The last test pins the wording of the two refusals.
 */
#include <gtest/gtest.h>

#include "halvion/shell/acl.hpp"

namespace halvion::shell {
namespace {

TEST(GlobMatch, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // A star may stand for nothing, and the match must cover the whole text. For a*b*c, abcabc
  // matches because the last star can take "ca", while aXXbYY fails for want of a final c.
  const Case cases[] = {
      {"https://*", "https://portal.example.com/#view/x", true},
      {"https://*", "https://", true},
      {"https://*", "http://example.com", false},
      {"https://*", "xhttps://example.com", false},
      {"pellori://*", "pellori://cluster/prod?ns=a", true},
      {"pellori://*", "PELLORI://cluster", false},  // byte for byte
      {"mailto:*", "mailto:someone@example.com", true},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"a*b*c", "abcabc", true},
      {"**", "anything", true},
      {"file://*", "https://x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(Grants, CommandsAndUrlScopes) {
  Grants g{{"plugin:opener|open_url", "plugin:deep-link|get_current"}, {"pellori://*", "https://*", "tel:*"}};
  EXPECT_TRUE(g.allows_command("plugin:opener|open_url"));
  EXPECT_FALSE(g.allows_command("plugin:opener|reveal_item_in_dir"));
  EXPECT_FALSE(g.allows_command("plugin:deep-link|register"));
  // Command names are compared whole, so one trailing space is enough to refuse.
  EXPECT_FALSE(g.allows_command("plugin:opener|open_url "));
  EXPECT_TRUE(g.allows_url("https://console.aws.example/home"));
  EXPECT_TRUE(g.allows_url("pellori://trace/abc"));
  EXPECT_FALSE(g.allows_url("file:///etc/passwd"));
  EXPECT_FALSE(g.allows_url("javascript:alert(1)"));
  // An empty URL matches none of the three patterns, since each begins with fixed text.
  EXPECT_FALSE(g.allows_url(""));
}

TEST(Grants, RefusalTexts) {
  EXPECT_EQ(not_allowed_text("plugin:clipboard-manager|read_text"),
            "Command plugin:clipboard-manager|read_text not allowed by ACL");
  EXPECT_EQ(url_refused_text("file:///tmp/x"), "Not allowed to open url file:///tmp/x");
}

}  // namespace
}  // namespace halvion::shell

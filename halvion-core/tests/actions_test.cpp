#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "halvion/core/actions.hpp"

namespace halvion::core {
namespace {

ActionSpec scale_spec() {
  ActionSpec spec;
  spec.id = "scale";
  spec.title = "Scale instances";
  spec.risk = ActionRisk::Disruptive;
  spec.count = CountSpec{"Instance count", 1, 10, 3};
  return spec;
}

TEST(CheckActionCount, Table) {
  ActionSpec restart;
  restart.id = "restart";
  restart.title = "Restart";
  ActionSpec zero_only = scale_spec();
  zero_only.count = CountSpec{"Workers", 0, 0, std::nullopt};

  struct Case {
    const ActionSpec* spec;
    std::optional<std::uint32_t> count;
    std::optional<std::uint32_t> passed;  // when it succeeds
    std::string error;                    // when it fails
  };
  const ActionSpec scale = scale_spec();
  const Case cases[] = {
      {&restart, std::nullopt, std::nullopt, ""},
      {&restart, 5, std::nullopt, ""},  // a count for an action without one is dropped
      {&scale, 1, 1, ""},
      {&scale, 10, 10, ""},
      {&scale, 4, 4, ""},  // current (3) is never compared
      {&scale, std::nullopt, std::nullopt, "Scale instances needs a count"},
      {&scale, 0, std::nullopt, "Instance count must be between 1 and 10"},
      {&scale, 11, std::nullopt, "Instance count must be between 1 and 10"},
      {&scale, 4294967295u, std::nullopt, "Instance count must be between 1 and 10"},
      {&zero_only, 0, 0, ""},
      {&zero_only, 1, std::nullopt, "Workers must be between 0 and 0"},
  };
  for (const auto& c : cases) {
    auto r = check_action_count(*c.spec, c.count);
    const std::string label = c.spec->id + " " + (c.count ? std::to_string(*c.count) : "none");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << label << ": " << r.error().display();
      EXPECT_EQ(*r, c.passed) << label;
    } else {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error().variant, CoreError::Variant::Other) << label;
      EXPECT_EQ(r.error().display(), c.error) << label;
    }
  }
}

TEST(RedactErrorText, CutsBeforeTheEarliestMarker) {
  struct Case {
    std::string text;
    std::string stored;
  };
  const Case cases[] = {
      {"request failed: timeout", "request failed: timeout"},
      {"", ""},
      {"request failed: DefaultEndpointsProtocol=https;AccountKey=abc/123==;EndpointSuffix=x",
       "request failed: DefaultEndpointsProtocol=https;\u2026"},
      {"request failed: AcCoUnTkEy=secret", "request failed: \u2026"},
      {"PASSWORD=hunter2 and more", "\u2026"},
      {"Endpoint=sb://x/;SharedAccessKeyName=root;SharedAccessKey=zzz", "Endpoint=sb://x/;SharedAccessKeyName=root;\u2026"},
      // "key=" inside the longer marker starts later, so the longer marker decides ...
      {"a sharedAccessKey=1 then key=2", "a \u2026"},
      // ... and a separate "key=" before it wins.
      {"a key=2 then SharedAccessKey=1", "a \u2026"},
      {"client_secret=abc", "client_\u2026"},
      {"primaryKey=abc", "primary\u2026"},
      {"keys are fine, key: no", "keys are fine, key: no"},
      {"password", "password"},
      {"pass\xC3\xA9word=x key=y", "pass\xC3\xA9word=x \u2026"},
      // Only A-Z fold: an accented capital is not the letter of a marker.
      {"K\xC3\x89Y=x", "K\xC3\x89Y=x"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_error_text(c.text), c.stored) << c.text;
}

TEST(RedactErrorText, KeepsFiveHundredCharacters) {
  const std::string a600(600, 'a');
  EXPECT_EQ(redact_error_text(a600), std::string(500, 'a'));
  EXPECT_EQ(redact_error_text(std::string(500, 'a')), std::string(500, 'a'));

  // A marker after the 510th character: the cut prefix is over the limit and loses its ellipsis.
  EXPECT_EQ(redact_error_text(std::string(510, 'b') + "password=x"), std::string(500, 'b'));
  // A cut prefix of 499 characters keeps it: 499 + "…" is 500.
  EXPECT_EQ(redact_error_text(std::string(499, 'c') + "secret=x"), std::string(499, 'c') + "\u2026");
  EXPECT_EQ(redact_error_text(std::string(500, 'c') + "secret=x"), std::string(500, 'c'));

  // Characters, not bytes: 600 two-byte letters keep 500 of them (1000 bytes), never half of one.
  std::string e600;
  for (int i = 0; i < 600; ++i) e600 += "\xC3\xA9";
  const std::string kept = redact_error_text(e600);
  EXPECT_EQ(kept.size(), 1000u);
  EXPECT_EQ(kept, e600.substr(0, 1000));
  std::string mixed = "x";
  for (int i = 0; i < 600; ++i) mixed += "\xF0\x9F\x94\x91";
  EXPECT_EQ(redact_error_text(mixed), mixed.substr(0, 1 + 499 * 4));
}

}  // namespace
}  // namespace halvion::core

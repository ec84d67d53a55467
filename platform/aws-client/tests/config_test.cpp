/*
 * Checks the pure parts of the AWS client against literal inputs: the two INI-style readers,
 * shared file lookup, time parsing and printing, and retry decisions. The lenient reader,
 * `parse_ini`, skips lines it cannot use, while `parse_config_sections` refuses text that breaks
 * its rules, so the two get separate cases. Both can hold back values, and those cases make sure
 * secrets in the input do not survive the reading. Only the shared file test touches the disk, in
 * a folder it wipes first; the rest need no setup and can run in any order.
 */
#include <filesystem>
#include <map>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "halvion/awsc/config_file.hpp"
#include "halvion/awsc/datetime.hpp"
#include "halvion/awsc/ini.hpp"
#include "halvion/awsc/retry.hpp"
#include "halvion/awsc/shared_config.hpp"

using namespace halvion::awsc;

// One text holds every odd line form at once, so a change to how the reader classifies a line
// shows up here. Spaces around the header and inside its brackets are trimmed, which is why `  [
// profile a ]  ` is looked up as `profile a`.
TEST(Ini, LinesCommentsSectionsAndValues) {
  const char* text =
      "orphan = ignored\n"
      "  [ profile a ]  \n"
      "# comment = x\n"
      "; also = comment\n"
      "region = eu-west-1 # stays\n"
      "no equals sign\n"
      "[broken = yes\n"
      "key==v=w\n"
      "[b]\n"
      "x = 1\n"
      "[profile a]\n"
      "extra = 2\n"
      "empty =\n";
  auto ini = parse_ini(text, true);
  // A section is listed once, at its first appearance, although `[profile a]` occurs twice in the
  // text.
  EXPECT_EQ(ini.order, (std::vector<std::string>{"profile a", "b"}));
  const auto& a = ini.sections.at("profile a");
  EXPECT_EQ(a.at("region"), "eu-west-1 # stays");  // only whole lines are comments
  EXPECT_EQ(a.at("[broken"), "yes");              // no closing bracket: an entry line
  // The split is at the first equals sign only: `key==v=w` gives the key `key` and keeps the rest,
  // `=v=w`, as the value.
  EXPECT_EQ(a.at("key"), "=v=w");
  EXPECT_EQ(a.at("extra"), "2");  // the repeated section continues the first
  EXPECT_EQ(a.at("empty"), "");
  // An entry before the first header belongs to no section and is dropped, not carried into the
  // next one.
  EXPECT_FALSE(a.contains("orphan"));
  EXPECT_FALSE(ini.sections.at("b").contains("region"));
}

TEST(Ini, CrlfMatchesLfAndValuesCanBeDropped) {
  auto lf = parse_ini("[default]\nregion = us-east-1\naws_secret_access_key = s\n", true);
  // If the carriage return were not stripped, it would end up at the end of each value and this
  // comparison would fail.
  auto crlf = parse_ini("[default]\r\nregion = us-east-1\r\naws_secret_access_key = s\r\n", true);
  EXPECT_EQ(lf.order, crlf.order);
  EXPECT_EQ(lf.sections, crlf.sections);
  auto keys = parse_ini("[default]\naws_secret_access_key = s\n", false);
  EXPECT_EQ(keys.sections.at("default").at("aws_secret_access_key"), "");
}

// The credentials file is read for its section and key names alone: no key, secret or token, nor
// a value that [DEFAULT] or a sub-section hands down, is left in what the reading gives; a file
// the dialect refuses is refused just the same.
TEST(ConfigSections, NamesOnlyReadingKeepsNoValue) {
  // Each way a value can arrive is present: inherited from `[DEFAULT]`, plain, nested under `s3`,
  // and written with a colon and an upper-case key.
  const std::string text =
      "[DEFAULT]\naws_session_token = inherited-token\n"
      "[dev]\naws_access_key_id = AKIDSECRETKEY\naws_secret_access_key = very-secret\n"
      "s3 =\n  region = eu-west-1\n[prod]\nAWS_SECRET_ACCESS_KEY: other-secret\n";
  auto with = parse_config_sections(text, true);
  auto names = parse_config_sections(text, false);
  ASSERT_TRUE(with && names);
  // The sections are compared by index below, so the counts must match before the loop reads
  // `with`.
  ASSERT_EQ(names->size(), with->size());
  for (std::size_t i = 0; i < names->size(); ++i) {
    const auto& [name, section] = (*names)[i];
    EXPECT_EQ(name, (*with)[i].first);
    std::vector<std::string> keys, kept_keys;
    for (const auto& [key, value] : section.values()) {
      keys.push_back(key);
      EXPECT_EQ(value.text, "") << name << " " << key;
      EXPECT_FALSE(value.nested) << name << " " << key;
    }
    // The full reading supplies the expected keys, so dropping values must change neither which
    // keys exist nor their order.
    for (const auto& [key, value] : (*with)[i].second.values()) kept_keys.push_back(key);
    EXPECT_EQ(keys, kept_keys) << name;
  }
  // `[DEFAULT]` is not listed as a section, so index 0 is `dev`, and it has this key only by
  // inheritance.
  EXPECT_TRUE((*names)[0].second.has("aws_session_token"));
  // Index 1 is `prod`, whose key was written in upper case; lookups use the lower-case form.
  EXPECT_TRUE((*names)[1].second.has("aws_secret_access_key"));

  // A key given twice in one section is refused. The names-only reading must still notice it, or
  // the two modes would disagree about which files are valid.
  const std::string refused = "[dev]\naws_access_key_id = A\naws_access_key_id = B\n";
  EXPECT_FALSE(parse_config_sections(refused, true));
  EXPECT_FALSE(parse_config_sections(refused, false));
}

// The credentials file read for its regions: every other value, keys and tokens and what
// [DEFAULT] hands down among them, is left empty by both readers.
TEST(ConfigSections, RegionOnlyReadingKeepsNoOtherValue) {
  const std::string text =
      "[DEFAULT]\naws_session_token = inherited-token\n"
      "[ci]\nREGION = ca-central-1\naws_access_key_id = AKIDSECRETKEY\naws_secret_access_key = very-secret\n"
      "[nested]\nregion =\n  x = y\n[bare]\naws_secret_access_key: other-secret\n";
  // The list names the keys whose values are kept. Other keys stay, with empty text.
  auto sections = parse_config_sections(text, {"region"});
  ASSERT_TRUE(sections);
  // Collecting into maps lets the checks below compare whole sections, so an unexpected extra key
  // fails as well as a wrong value.
  std::map<std::string, std::map<std::string, std::string>> seen;
  for (const auto& [name, section] : *sections) {
    for (const auto& [key, value] : section.values()) {
      seen[name][key] = value.text;
      if (key != "region") {
        EXPECT_FALSE(value.nested) << name << " " << key;
      }
    }
  }
  EXPECT_EQ(seen["ci"], (std::map<std::string, std::string>{{"region", "ca-central-1"},
                                                            {"aws_access_key_id", ""},
                                                            {"aws_secret_access_key", ""},
                                                            {"aws_session_token", ""}}));
  EXPECT_EQ(seen["bare"], (std::map<std::string, std::string>{{"aws_secret_access_key", ""}, {"aws_session_token", ""}}));
  EXPECT_TRUE((*sections)[1].second.values().at("region").nested);  // a sub-section stays one, never a region

  // The lenient reader takes the same kind of list. `just words` has no equals sign and leaves no
  // entry, which the exact comparison proves.
  auto ini = parse_ini("[ci]\nregion = ca-central-1\naws_secret_access_key = very-secret\njust words\n", {"region"});
  EXPECT_EQ(ini.sections.at("ci"), (IniSection{{"region", "ca-central-1"}, {"aws_secret_access_key", ""}}));
}

// With the mark in front, the first line does not start with a bracket, so it opens no section. It
// has no equals sign either and is skipped, and `region = x` then comes before any header and is
// dropped. Only `profile b` remains.
TEST(Ini, ByteOrderMarkIsKeptByTheParser) {
  auto ini = parse_ini("\xEF\xBB\xBF[default]\nregion = x\n[profile b]\nregion = y\n", true);
  EXPECT_EQ(ini.order, (std::vector<std::string>{"profile b"}));
}

TEST(SharedConfig, PathsAndLoading) {
  namespace fs = std::filesystem;
  auto dir = fs::path(HALVION_BINARY_DIR) / "awsc_shared_config";
  // Files left by an earlier run would otherwise be read as part of this one.
  fs::remove_all(dir);
  fs::create_directories(dir / ".aws");
  // The stream is a temporary, closed at the end of the statement, so the bytes are on disk before
  // anything loads them. Binary mode keeps them exactly as written.
  std::ofstream(dir / ".aws" / "config", std::ios::binary)
      << "\xEF\xBB\xBF[default]\nregion = eu-north-1\n[profile dev]\nregion=\n[sso-session corp]\nsso_region = eu-west-1\n";
  std::ofstream(dir / ".aws" / "credentials", std::ios::binary) << "[dev]\naws_access_key_id = AKID\n";

  auto env = Environment::fixed({{"HOME", dir.string()}});
  EXPECT_EQ(aws_file_path(env, "AWS_CONFIG_FILE", "config"), dir / ".aws" / "config");
  // When both variables are set, `USERPROFILE` wins over `HOME`.
  auto both = Environment::fixed({{"HOME", "/nowhere"}, {"USERPROFILE", dir.string()}});
  EXPECT_EQ(aws_file_path(both, "AWS_CONFIG_FILE", "config"), dir / ".aws" / "config");
  // A variable that is set but empty still counts as the choice and gives an empty path. Only an
  // unset one falls back to the home folder, and without a home folder there is no path at all.
  auto set_empty = Environment::fixed({{"HOME", dir.string()}, {"AWS_CONFIG_FILE", ""}});
  EXPECT_EQ(aws_file_path(set_empty, "AWS_CONFIG_FILE", "config"), fs::path(""));
  EXPECT_FALSE(aws_file_path(Environment::fixed({}), "AWS_CONFIG_FILE", "config"));

  // The command-line tool refuses a config file that starts with a byte-order mark.
  auto files = load_shared_files(env);
  ASSERT_TRUE(files.problem);
  EXPECT_EQ(*files.problem, "the shared config file " + (dir / ".aws" / "config").string() +
                                " cannot be read: line 1: a setting comes before any [section] line");
  std::ofstream(dir / ".aws" / "config", std::ios::binary)
      << "[default]\nregion = eu-north-1\n[profile dev]\nregion=\n[sso-session corp]\nsso_region = eu-west-1\n";
  files = load_shared_files(env);
  EXPECT_FALSE(files.problem);
  EXPECT_EQ(profile_region(files, "default"), "eu-north-1");
  EXPECT_EQ(profile_region(files, "dev"), "");  // present, if empty
  ASSERT_NE(files.sso_session("corp"), nullptr);
  // Sections in the credentials file carry the bare name, `[dev]`, while the config file writes
  // `[profile dev]`; both are looked up as `dev`.
  ASSERT_NE(files.credentials_profile("dev"), nullptr);
  EXPECT_EQ(files.credentials_profile("dev")->text("aws_access_key_id"), "AKID");

  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 cannot continue one. Text that is not valid
  // UTF-8 reads as empty, just like a missing file.
  std::ofstream(dir / "bad", std::ios::binary) << "[default]\nregion = \xC3\x28\n";
  EXPECT_EQ(read_text_file(dir / "bad"), "");
  EXPECT_EQ(read_text_file(dir / "missing"), "");
  EXPECT_EQ(read_text_file(dir), "");  // a folder reads as empty
}

TEST(DateTime, Rfc3339Reading) {
  struct Case {
    const char* text;
    bool utc_only;
    std::optional<std::int64_t> secs;
    std::uint32_t nanos;
  };
  // Offsets are subtracted to reach UTC: 12:00 at +02:00 is 10:00Z, and 12:00 at -01:30 is 13:30Z,
  // 12600 seconds later. Before 1970 the seconds round down and the nanoseconds stay positive, so
  // half a second before the epoch is -1 plus 500000000.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", false, 0, 0},
      {"2024-02-29t23:59:59.25z", false, 1709251199, 250000000},
      {"2024-05-01T12:00:00+02:00", false, 1714557600, 0},
      {"2024-05-01T12:00:00-01:30", false, 1714570200, 0},
      {"2024-05-01T12:00:00+02:00", true, std::nullopt, 0},
      {"1969-12-31T23:59:59.5Z", false, -1, 500000000},
      {"2023-02-29T00:00:00Z", false, std::nullopt, 0},
      {"2024-05-01 12:00:00Z", false, std::nullopt, 0},
      {"2024-05-01T12:00:00", false, std::nullopt, 0},
      {"2024-05-01T12:00:00.Z", false, std::nullopt, 0},
      {"2024-05-01T12:00:00Zjunk", false, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = DateTime::parse_rfc3339(c.text, c.utc_only);
    ASSERT_EQ(t.has_value(), c.secs.has_value());
    if (t) {
      EXPECT_EQ(t->secs(), *c.secs);
      EXPECT_EQ(t->subsec_nanos(), c.nanos);
    }
  }
}

TEST(DateTime, JsonNumbersAndFormatting) {
  // The nearest double to this number lies about 59 nanoseconds above .713, so the reading has to
  // round that error away for the text to end in `.713Z`.
  auto t = DateTime::from_json(nlohmann::json::parse("1.523477145713E9"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->secs(), 1523477145);
  EXPECT_EQ(t->to_rfc3339(), "2018-04-11T20:05:45.713Z");
  EXPECT_EQ(DateTime::from_json(1700000000)->to_rfc3339(), "2023-11-14T22:13:20Z");
  EXPECT_EQ(DateTime::from_json("2023-11-14T22:13:20Z")->secs(), 1700000000);
  EXPECT_FALSE(DateTime::from_json(true));
  EXPECT_FALSE(DateTime::from_json(nullptr));
  EXPECT_EQ(DateTime::from_secs(1440938160).to_amz_date(), "20150830T123600Z");
  EXPECT_EQ(DateTime::from_secs(-1).to_rfc3339(), "1969-12-31T23:59:59Z");
  // This lies beyond the year 9999, which four digits cannot hold, so there is no text.
  EXPECT_FALSE(DateTime::from_secs(400000000000).to_rfc3339());
}

// Compares the writer with a slower, independent calculation over every pairing of the edge
// seconds and fractions below.
TEST(DateTime, WrittenAsTheFormattedReferenceWritesIt) {
  // The text as it was formatted before it was written digit by digit.
  auto reference = [](const DateTime& t) -> std::optional<std::string> {
    // Division in C++ rounds toward zero, so negative seconds need their own branch to round down:
    // -1 gives day -1 with 86399 seconds left, which is 23:59:59.
    std::int64_t secs = t.secs(), days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400), rem = secs - days * 86400;
    // Hinnant's civil_from_days.
    std::int64_t z = days + 719468, era = (z >= 0 ? z : z - 146096) / 146097;
    auto doe = static_cast<unsigned>(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    // Years are counted from 1 March here, which puts the leap day last. For 2000-02-29, `doe` is
    // 146096, `yoe` 399 and `doy` 365, giving `mp` 11, day 29 and month 2.
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153, d = doy - (153 * mp + 2) / 5 + 1,
             m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year, so they belong to the next calendar year:
    // 1999 becomes 2000 in that example.
    y += m <= 2;
    if (y < 0 || y > 9999) return std::nullopt;
    auto out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, rem / 3600, (rem % 3600) / 60, rem % 60);
    if (t.subsec_nanos() != 0) {
      // Padding to nine digits keeps the leading zeros: 120000 becomes `000120000`, then `00012`.
      // The loop ends because the fraction is not zero.
      auto frac = fmt::format("{:09}", t.subsec_nanos());
      while (frac.back() == '0') frac.pop_back();
      out += "." + frac;
    }
    return out + "Z";
  };
  // The limits come in pairs: the first second of year 0 and the one before it, the last second of
  // 9999 and the one after it.
  const std::int64_t seconds[] = {0, -1, 1, 59, 86399, 86400, 951782400 /* 2000-02-29 */, 1700000000, -62167219200 /* year 0 */,
                                  -62167219201, 253402300799 /* 9999-12-31T23:59:59 */, 253402300800, 400000000000, -400000000000};
  const std::uint32_t nanos[] = {0, 1, 10, 500000000, 123456789, 999999999, 100000000, 120000};
  for (auto s : seconds) {
    for (auto n : nanos) {
      auto t = DateTime::from_secs(s, n);
      SCOPED_TRACE(std::to_string(s) + "." + std::to_string(n));
      EXPECT_EQ(t.to_rfc3339(), reference(t));
      // The starting `x` shows that appending keeps what is already there, and that a time which
      // cannot be written leaves the string untouched.
      std::string appended = "x";
      EXPECT_EQ(t.append_rfc3339(appended), reference(t).has_value());
      EXPECT_EQ(appended, "x" + reference(t).value_or(""));
    }
  }
}

TEST(Retry, ClassificationAndBackoff) {
  // The error code decides here, since the same status 400 with an access error is not retried
  // below.
  EXPECT_EQ(classify_answer(400, "ThrottlingException"), RetryClass::Throttling);
  EXPECT_EQ(classify_answer(429, ""), RetryClass::Throttling);
  EXPECT_EQ(classify_answer(503, ""), RetryClass::Transient);
  EXPECT_EQ(classify_answer(500, "InternalFailure"), RetryClass::Transient);
  EXPECT_EQ(classify_answer(400, "AccessDeniedException"), RetryClass::No);
  EXPECT_EQ(classify_answer(501, ""), RetryClass::No);
  EXPECT_EQ(classify_transport({TransportError::Kind::Connect, "refused"}), RetryClass::Transient);
  EXPECT_EQ(classify_transport({TransportError::Kind::Tls, "bad cert"}), RetryClass::No);

  RetryConfig cfg;
  using ms = std::chrono::milliseconds;
  // The wait is the random factor times one second doubled per attempt, and the 20 second cap
  // comes last. Attempt 3 at 0.5 is 4 s halved, 2000 ms. Attempt 40 at 0.99 still gives the full
  // 20000, where capping before the factor would give 19800.
  EXPECT_EQ(backoff_delay(cfg, 1, 0.5), ms(500));
  EXPECT_EQ(backoff_delay(cfg, 3, 0.5), ms(2000));
  EXPECT_EQ(backoff_delay(cfg, 5, 1.0), ms(16000));
  EXPECT_EQ(backoff_delay(cfg, 6, 1.0), ms(20000));   // capped
  EXPECT_EQ(backoff_delay(cfg, 40, 0.99), ms(20000)); // no overflow
  EXPECT_EQ(backoff_delay(cfg, 2, 0.0), ms(0));
}

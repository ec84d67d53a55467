#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "halvion/aws/profiles.hpp"
#include "halvion/awsc/shared_config.hpp"
#include "support/reference.hpp"

using namespace halvion::aws;
namespace fs = std::filesystem;

namespace {

struct Files {
  fs::path dir;
  explicit Files(const std::string& name) {
    dir = fs::path(HALVION_BINARY_DIR) / ("aws_profiles_" + name);
    fs::remove_all(dir);
    fs::create_directories(dir / ".aws");
  }
  void write(const char* file, const std::string& text) { std::ofstream(dir / ".aws" / file, std::ios::binary) << text; }
  std::vector<ProfileEntry> read(std::map<std::string, std::string> env = {}) {
    env.emplace("HOME", dir.string());
    return read_profiles(halvion::awsc::Environment::fixed(env));
  }
};

ProfileEntry entry(std::string name, AuthKind kind, std::optional<std::string> region = std::nullopt,
                   std::optional<std::string> account = std::nullopt, bool from_env = false) {
  return ProfileEntry{std::move(name), std::move(region), std::move(account), from_env, kind};
}

}  // namespace

TEST(Profiles, FilesGiveProfilesInOrderWithTheirSignInKinds) {
  struct Case {
    const char* name;
    const char* config;
    const char* credentials;
    std::vector<ProfileEntry> expected;
  };
  const Case cases[] = {
      {"order", "[profile b]\n[default]\nregion = eu-west-1\n[profile a]\n", "[c]\n[a]\n",
       {entry("default", AuthKind::OtherSource, "eu-west-1"), entry("b", AuthKind::OtherSource),
        entry("a", AuthKind::OtherSource), entry("c", AuthKind::OtherSource)}},
      {"credentials only", "", "[dev]\naws_access_key_id = AKID\naws_secret_access_key = S\n",
       {entry("dev", AuthKind::AccessKeys)}},
      {"sso first", "[profile dev]\nsso_session = corp\nsso_account_id = 1234\n[sso-session corp]\nsso_region = x\n",
       "[dev]\naws_access_key_id = AKID\n", {entry("dev", AuthKind::Sso, std::nullopt, "1234")}},
      {"legacy sso and login", "[profile a]\nsso_start_url = https://x\n[profile b]\nlogin_session = s\naws_access_key_id = k\n", "",
       {entry("a", AuthKind::Sso), entry("b", AuthKind::Login)}},
      {"role", "[profile dev]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = base\n", "",
       {entry("dev", AuthKind::OtherSource)}},
      {"keys in config", "[profile k]\naws_access_key_id =\n", "", {entry("k", AuthKind::AccessKeys)}},
      {"not profiles", "[Profile dev]\n[profile]\n[profile  spaced  ]\n[sso-session corp]\n", "",
       {entry("spaced", AuthKind::OtherSource)}},
      {"crlf", "[profile a]\r\nregion = us-west-2\r\n", "", {entry("a", AuthKind::OtherSource, "us-west-2")}},
      {"later value wins", "[profile a]\nregion = one\n[profile b]\n[profile a]\nregion = two\nregion = three\n", "",
       {entry("a", AuthKind::OtherSource, "three"), entry("b", AuthKind::OtherSource)}},
      {"empty region", "[profile a]\nregion =\n", "", {entry("a", AuthKind::OtherSource)}},
      {"bom", "\xEF\xBB\xBF[default]\nregion = x\n[profile b]\nregion = y\n", "", {entry("b", AuthKind::OtherSource, "y")}},
      {"invalid utf8 credentials", "[profile a]\n", "[b]\naws_access_key_id = \xFF\n", {entry("a", AuthKind::OtherSource)}},
      {"default from credentials moves first", "[profile a]\n", "[default]\n",
       {entry("default", AuthKind::OtherSource), entry("a", AuthKind::OtherSource)}},
      // Two headers that name one profile give one account, never two with the same id; as for
      // the credential chain, the later section is the profile.
      {"one profile, two spellings", "[profile a]\nregion = r\n[profile  a]\n", "", {entry("a", AuthKind::OtherSource)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Files f(c.name);
    f.write("config", c.config);
    f.write("credentials", c.credentials);
    EXPECT_EQ(f.read(), c.expected);
  }
}

TEST(Profiles, EnvironmentOnlyProfile) {
  struct Case {
    const char* name;
    const char* config;
    std::map<std::string, std::string> env;
    std::vector<ProfileEntry> expected;
  };
  const Case cases[] = {
      {"no files, no keys", nullptr, {}, {}},
      {"keys", nullptr, {{"AWS_ACCESS_KEY_ID", ""}}, {entry("default", AuthKind::AccessKeys, std::nullopt, std::nullopt, true)}},
      {"region", nullptr, {{"AWS_ACCESS_KEY_ID", "A"}, {"AWS_REGION", "eu-west-3"}, {"AWS_DEFAULT_REGION", "x"}},
       {entry("default", AuthKind::AccessKeys, "eu-west-3", std::nullopt, true)}},
      {"default region", nullptr, {{"AWS_ACCESS_KEY_ID", "A"}, {"AWS_DEFAULT_REGION", "ap-south-1"}},
       {entry("default", AuthKind::AccessKeys, "ap-south-1", std::nullopt, true)}},
      {"only an sso-session", "[sso-session corp]\nsso_region = x\n", {{"AWS_ACCESS_KEY_ID", "A"}},
       {entry("default", AuthKind::AccessKeys, std::nullopt, std::nullopt, true)}},
      {"files win", "[profile a]\n", {{"AWS_ACCESS_KEY_ID", "A"}}, {entry("a", AuthKind::OtherSource)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Files f(c.name);
    if (c.config) f.write("config", c.config);
    EXPECT_EQ(f.read(c.env), c.expected);
  }
}

TEST(Profiles, ExplicitFileVariablesAndNoHome) {
  Files f("explicit");
  f.write("config", "[profile home]\n");
  std::ofstream(f.dir / "elsewhere") << "[profile there]\n";
  auto env = halvion::awsc::Environment::fixed({{"HOME", f.dir.string()}, {"AWS_CONFIG_FILE", (f.dir / "elsewhere").string()}});
  auto got = read_profiles(env);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "there");
  EXPECT_TRUE(read_profiles(halvion::awsc::Environment::fixed({})).empty());
  EXPECT_TRUE(read_profiles(halvion::awsc::Environment::fixed({{"HOME", f.dir.string()}, {"AWS_CONFIG_FILE", ""}})).empty());
}

namespace {

// The list as the command-line tool and the credential chain read the files. Each row states the
// list's lines; the test checks that read_profiles gives them and that botocore gives them too.
// Where botocore refuses a file, the list comes from the line rules and botocore must refuse.
struct Listing {
  const char* name;
  std::string config;
  std::string credentials;
  std::vector<std::string> expect;  // "NAME: KIND, region R, account A"
  const char* refused = nullptr;    // "config" or "credentials": botocore cannot read it
};

const std::string kKeys = "aws_access_key_id = AKID\naws_secret_access_key = secret\n";
const std::string kCorp = "[sso-session corp]\nsso_start_url = https://corp.awsapps.com/start\nsso_region = eu-central-1\n";

const std::vector<Listing>& listings() {
  static const std::vector<Listing> t = {
      {"header_comment",
       "[default]\nregion = us-east-1\n" + kKeys + "[profile dev]\nregion = eu-west-1\n" +
           "[profile prod] # production account\nsso_session = corp\nsso_account_id = 111122223333\n"
           "sso_role_name = Admin\nregion = eu-central-1\n" + kCorp,
       "",
       {"default: keys, region us-east-1, account none", "dev: other, region eu-west-1, account none",
        "prod: sso, region eu-central-1, account 111122223333"}},
      {"quoted_spaced_and_tabbed_names",
       "[profile \"my profile\"]\nregion = ap-south-1\n[profile   spaced]\nregion = sa-east-1\n"
       "[profile\ttabbed]\nregion = ca-central-1\n[profile three words]\nregion = x\n",
       "",
       {"my profile: other, region ap-south-1, account none", "spaced: other, region sa-east-1, account none",
        "tabbed: other, region ca-central-1, account none"}},
      {"colon_and_capitals",
       "[profile colon]\nregion: eu-north-1\n[profile upper]\nREGION = eu-west-2\nSSO_ACCOUNT_ID = 444455556666\n",
       "[upper]\nAWS_ACCESS_KEY_ID = AKID\nAWS_SECRET_ACCESS_KEY = secret\n",
       {"colon: other, region eu-north-1, account none", "upper: keys, region eu-west-2, account 444455556666"}},
      {"defaults_section", "[DEFAULT]\nregion = ca-central-1\n[profile inherits]\n" + kKeys + "[profile own]\nregion = us-west-1\n",
       "", {"inherits: keys, region ca-central-1, account none", "own: other, region us-west-1, account none"}},
      {"indented_sub_section", "[profile dev]\nregion = eu-west-1\ns3 =\n  region = us-west-2\n  addressing_style = path\n",
       "", {"dev: other, region eu-west-1, account none"}},
      {"default_then_profile_default", "[default]\nregion = us-east-2\n" + kKeys + "[profile default]\nregion = eu-west-1\n",
       "", {"default: other, region eu-west-1, account none"}},
      {"profile_default_then_default", "[profile default]\nregion = eu-west-1\n[default]\nregion = us-east-2\n" + kKeys,
       "", {"default: keys, region us-east-2, account none"}},
      // A region the credentials file keeps is the one the chain reads, over the config file's.
      {"region_credentials_only", "", "[ci]\nregion = ca-central-1\n" + kKeys,
       {"ci: keys, region ca-central-1, account none"}},
      {"region_in_both_files", "[profile ci]\nregion = eu-west-1\n", "[ci]\nregion = ca-central-1\n" + kKeys,
       {"ci: keys, region ca-central-1, account none"}},
      {"region_config_only", "[profile ci]\nregion = eu-west-1\n", "[ci]\n" + kKeys,
       {"ci: keys, region eu-west-1, account none"}},
      {"region_in_neither", "[profile ci]\n", "[ci]\n" + kKeys, {"ci: keys, region none, account none"}},
      {"region_profile_only_in_credentials", "[profile dev]\nregion = eu-west-1\n",
       "[dev]\nregion = us-west-1\n" + kKeys + "[other]\nregion = ap-south-1\n" + kKeys + "[third]\n" + kKeys,
       {"dev: keys, region us-west-1, account none", "other: keys, region ap-south-1, account none",
        "third: keys, region none, account none"}},
      {"region_default_profile", "[default]\nregion = us-east-2\n", "[default]\nregion = ap-southeast-2\n" + kKeys,
       {"default: keys, region ap-southeast-2, account none"}},
      {"region_sso_profile", "[profile prod]\nsso_session = corp\nsso_account_id = 111122223333\nregion = eu-central-1\n" + kCorp,
       "[prod]\nregion = eu-west-3\n", {"prod: sso, region eu-west-3, account 111122223333"}},
      {"region_empty_in_credentials", "[profile ci]\nregion = eu-west-1\n", "[ci]\nregion =\n" + kKeys,
       {"ci: keys, region none, account none"}},
      {"region_capitals_and_defaults_in_credentials", "[profile a]\nregion = eu-west-1\n[profile b]\n",
       "[DEFAULT]\nregion = us-west-2\n[a]\n" + kKeys + "[b]\nREGION = sa-east-1\n",
       {"a: keys, region us-west-2, account none", "b: other, region sa-east-1, account none"}},
      {"region_sub_section_in_credentials", "[profile ci]\nregion = eu-west-1\n", "[ci]\nregion =\n  x = y\n",
       {"ci: other, region none, account none"}},
      {"console_sign_in", "[profile console]\nlogin_session = arn:aws:iam::123456789012:user/me\nregion = us-west-2\n", "",
       {"console: login, region us-west-2, account none"}},
      {"order", "[profile b]\n[default]\n[profile a]\n[sso-session corp]\n", "[c]\n[a]\n",
       {"default: other, region none, account none", "b: other, region none, account none",
        "a: other, region none, account none", "c: other, region none, account none"}},
      // Files the dialect refuses: the line rules give the list.
      {"refused_config_line", "[profile dev]\nregion = eu-west-1\njust words\n", "",
       {"dev: other, region eu-west-1, account none"}, "config"},
      {"refused_config_bom", "\xEF\xBB\xBF[default]\nregion = x\n[profile b]\nregion = y\n", "",
       {"b: other, region y, account none"}, "config"},
      {"refused_credentials", "[profile dev]\nregion = eu-west-1\n", "[dev]\naws_access_key_id = A\naws_access_key_id = B\n",
       {"dev: keys, region eu-west-1, account none"}, "credentials"},
      {"refused_credentials_with_region", "[profile dev]\nregion = eu-west-1\n",
       "[dev]\nregion = us-west-1\naws_access_key_id = A\naws_access_key_id = B\n",
       {"dev: keys, region us-west-1, account none"}, "credentials"},
  };
  return t;
}

std::string kind_word(AuthKind k) {
  switch (k) {
    case AuthKind::Sso: return "sso";
    case AuthKind::Login: return "login";
    case AuthKind::AccessKeys: return "keys";
    case AuthKind::OtherSource: return "other";
  }
  return "?";
}

std::vector<std::string> lines_of(const std::vector<ProfileEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list)
    out.push_back(e.name + ": " + kind_word(e.auth_kind) + ", region " + e.region.value_or("none") + ", account " +
                  e.sso_account_id.value_or("none"));
  return out;
}

}  // namespace

TEST(Profiles, ListedAsTheCredentialChainReadsTheFiles) {
  for (const auto& c : listings()) {
    SCOPED_TRACE(c.name);
    Files f(std::string("listing_") + c.name);
    f.write("config", c.config);
    f.write("credentials", c.credentials);
    auto listed = f.read();
    EXPECT_EQ(lines_of(listed), c.expect);
    if (c.refused) continue;
    auto files = halvion::awsc::load_shared_files(halvion::awsc::Environment::fixed({{"HOME", f.dir.string()}}));
    ASSERT_FALSE(files.problem) << *files.problem;
    // Every profile listed is one the chain can open, under the same name, with the region the
    // chain reads for it (an empty one counting as none).
    for (const auto& e : listed) {
      EXPECT_TRUE(files.profile(e.name)) << e.name;
      auto region = halvion::awsc::profile_region(files, e.name);
      if (region && region->empty()) region.reset();
      EXPECT_EQ(e.region, region) << e.name;
    }
  }
}

TEST(Profiles, BotocoreListsThemTheSameWay) {
  if (!halvion::awsc::testing::botocore_installed()) GTEST_SKIP() << "python3-botocore is not installed";
  nlohmann::json cases = nlohmann::json::array();
  for (const auto& c : listings()) {
    Files f(std::string("listing_botocore_") + c.name);
    f.write("config", c.config);
    f.write("credentials", c.credentials);
    cases.push_back({{"name", c.name},
                     {"config", (f.dir / ".aws" / "config").string()},
                     {"credentials", (f.dir / ".aws" / "credentials").string()}});
  }
  auto read = halvion::awsc::testing::reference_answers("provider-aws/tests/reference/botocore_profile_list.py",
                                                        fs::path(HALVION_BINARY_DIR) / "aws_profiles_listing_botocore" /
                                                            "cases.json",
                                                        cases);
  ASSERT_TRUE(read) << read.error();
  const auto& answers = *read;

  for (const auto& c : listings()) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(answers.contains(c.name));
    if (c.refused) {
      EXPECT_EQ(answers[c.name], std::string("refused: ") + c.refused);
      continue;
    }
    EXPECT_EQ(answers[c.name].get<std::vector<std::string>>(), c.expect) << "botocore";
  }
}

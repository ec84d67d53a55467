#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "halvion/aws/profiles.hpp"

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
      // Two headers that name one profile give one account, never two with the same id.
      {"one profile, two spellings", "[profile a]\nregion = r\n[profile  a]\n", "", {entry("a", AuthKind::OtherSource, "r")}},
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

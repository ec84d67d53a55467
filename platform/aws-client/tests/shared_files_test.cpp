// The shared files as botocore (Debian's python3-botocore) reads them, case by case: the region,
// where the credentials come from and the roles assumed on the way. Each row states what it
// expects; the test checks that our reading gives it and that botocore gives it too.

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "halvion/awsc/credentials.hpp"
#include "halvion/awsc/shared_config.hpp"
#include "support/reference.hpp"

using namespace halvion::awsc;
using halvion::awsc::testing::botocore_installed;
using halvion::awsc::testing::reference_answers;
namespace fs = std::filesystem;

namespace {

// One case: the text of both files, extra environment variables and the expected reading of each
// listed profile. The name also becomes a directory, so it has to be unique in the table and valid
// as a path component.
struct Files {
  const char* name;
  std::string config;
  std::string credentials;
  std::map<std::string, std::string> env;
  // profile -> "region: R; source: S[; roles: innermost > ... > outermost]"
  std::vector<std::pair<std::string, std::string>> expect;
};

// These snippets end in a newline so that another setting or section header can follow directly.
// The single quotes keep the JSON together as one argument of echo.
const std::string kProcess =
    "credential_process = /bin/echo '{\"Version\": 1, \"AccessKeyId\": \"AKIDPROC\", \"SecretAccessKey\": \"s\"}'\n";
const std::string kKeys = "aws_access_key_id = AKID\naws_secret_access_key = secret\n";
// Opens a section of its own, so it has to come after the last setting of the profile before it. A
// setting appended behind it would belong to the sso-session; the next text must start a new
// section.
const std::string kCorp = "[sso-session corp]\nsso_start_url = https://corp.awsapps.com/start\nsso_region = eu-central-1\n";

// Both tests walk this table, so a new row is checked against our reader and against botocore. An
// expected "error" for the region means that the files do not parse or the profile is not there,
// while "none" means a readable profile without a region. One syntax error spoils both files: in
// broken_credentials_file the config is fine, yet a key given twice in the credentials file turns
// the region into an error too.
const std::vector<Files>& table() {
  // The source_order rows together fix one ranking: SSO settings beat keys in the credentials
  // file, those beat credential_process, and that beats keys in the config file. In role_chains,
  // admin stops at base because base has keys in the credentials file, so base's own role is not
  // assumed. For chain, mid has no keys and leads on to root, which gives Mid > Chain. A profile
  // naming itself as source works if it has keys, as self does, and fails without them, as
  // selfnokeys does.
  static const std::vector<Files> t = {
      {"header_comment",
       "[default]\nregion = us-east-1\n" + kKeys + "[profile dev] # the team's account\nregion = eu-west-1\n" + kProcess,
       "",
       {},
       {{"default", "region: us-east-1; source: config-file"}, {"dev", "region: eu-west-1; source: custom-process"}}},
      {"quoted_and_spaced_names",
       "[profile \"my profile\"]\nregion = ap-south-1\nsso_session = corp\nsso_account_id = 111122223333\n"
       "sso_role_name = Dev\n[sso-session \"corp\"]\nsso_start_url = https://corp.awsapps.com/start\n"
       "sso_region = eu-central-1\n[profile   spaced\t]\nregion = sa-east-1\n" + kKeys +
           "[profile\ttabbed]\nregion = ca-central-1\n" + kKeys + "[profile three words]\nregion = x\n" + kKeys +
           "[ profile padded ]\nregion = y\n" + kKeys,
       "",
       {},
       {{"my profile", "region: ap-south-1; source: sso"},
        {"spaced", "region: sa-east-1; source: config-file"},
        {"tabbed", "region: ca-central-1; source: config-file"},
        {"three", "region: error; source: error"},
        {"padded", "region: error; source: error"}}},
      {"keys_fold_to_lower_case",
       "[profile dev]\nREGION = eu-west-2\n",
       "[dev]\nAWS_ACCESS_KEY_ID = AKID\nAws_Secret_Access_Key = secret\n",
       {},
       {{"dev", "region: eu-west-2; source: shared-credentials-file"}}},
      {"indented_sub_section",
       "[profile dev]\nregion = eu-west-1\ns3 =\n  region = us-west-2\n  addressing_style = path\n" + kKeys +
           "[profile cont]\nregion = eu-west-1\n  more\n" + kKeys,
       "",
       {},
       {{"dev", "region: eu-west-1; source: config-file"}, {"cont", "region: eu-west-1\\nmore; source: config-file"}}},
      {"default_then_profile_default",
       "[default]\nregion = us-east-2\n" + kKeys + "[profile default]\nregion = eu-west-1\n",
       "",
       {},
       {{"default", "region: eu-west-1; source: error"}}},
      {"profile_default_then_default",
       "[profile default]\nregion = eu-west-1\n[default]\nregion = us-east-2\n" + kKeys,
       "",
       {},
       {{"default", "region: us-east-2; source: config-file"}}},
      {"source_order",
       "[profile both]\n" + kKeys + kProcess + "[profile filekeys]\n" + kProcess + "[profile ssofirst]\n" + kKeys +
           "sso_session = corp\nsso_account_id = 111122223333\nsso_role_name = Dev\n" + kCorp,
       "[filekeys]\n" + kKeys + "[ssofirst]\n" + kKeys,
       {},
       {{"both", "region: none; source: custom-process"},
        {"filekeys", "region: none; source: shared-credentials-file"},
        {"ssofirst", "region: none; source: sso"}}},
      {"role_chains",
       "[profile admin]\nrole_arn = arn:aws:iam::1:role/Admin\nsource_profile = base\n"
       "[profile base]\nrole_arn = arn:aws:iam::1:role/Base\nsource_profile = root\n"
       "[profile chain]\nrole_arn = arn:aws:iam::1:role/Chain\nsource_profile = mid\n"
       "[profile mid]\nrole_arn = arn:aws:iam::1:role/Mid\nsource_profile = root\n"
       "[profile root]\nregion = us-west-2\n"
       "[profile self]\nrole_arn = arn:aws:iam::1:role/Self\nsource_profile = self\n" + kKeys +
           "[profile envrole]\nrole_arn = arn:aws:iam::1:role/Env\ncredential_source = Environment\n"
           "[profile viasso]\nrole_arn = arn:aws:iam::1:role/ViaSso\nsource_profile = sso\n"
           "[profile sso]\nsso_session = corp\nsso_account_id = 111122223333\nsso_role_name = Dev\n" + kCorp +
           "[profile viaproc]\nrole_arn = arn:aws:iam::1:role/ViaProc\nsource_profile = proc\n[profile proc]\n" + kProcess,
       "[base]\n" + kKeys + "[root]\n" + kKeys,
       {{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", "env-secret"}},
       {{"admin", "region: none; source: shared-credentials-file; roles: arn:aws:iam::1:role/Admin"},
        {"chain",
         "region: none; source: shared-credentials-file; roles: arn:aws:iam::1:role/Mid > arn:aws:iam::1:role/Chain"},
        {"self", "region: none; source: config-file; roles: arn:aws:iam::1:role/Self"},
        {"envrole", "region: none; source: env; roles: arn:aws:iam::1:role/Env"},
        {"viasso", "region: none; source: sso; roles: arn:aws:iam::1:role/ViaSso"},
        {"viaproc", "region: none; source: custom-process; roles: arn:aws:iam::1:role/ViaProc"}}},
      {"broken_role_chains",
       "[profile loop1]\nrole_arn = arn:aws:iam::1:role/x\nsource_profile = loop2\n"
       "[profile loop2]\nrole_arn = arn:aws:iam::1:role/y\nsource_profile = loop1\n"
       "[profile selfnokeys]\nrole_arn = arn:aws:iam::1:role/z\nsource_profile = selfnokeys\n"
       "[profile gone]\nrole_arn = arn:aws:iam::1:role/g\nsource_profile = nowhere\n"
       "[profile both]\nrole_arn = arn:aws:iam::1:role/b\nsource_profile = loop1\ncredential_source = Environment\n"
       "[profile neither]\nrole_arn = arn:aws:iam::1:role/n\nregion = eu-west-1\n",
       "",
       {},
       {{"loop1", "region: none; source: error"},
        {"selfnokeys", "region: none; source: error"},
        {"gone", "region: none; source: error"},
        {"both", "region: none; source: error"},
        {"neither", "region: eu-west-1; source: error"}}},
      {"sso_settings",
       "[profile partial]\nsso_account_id = 111122223333\n"
       "[profile legacy]\nsso_start_url = https://legacy.awsapps.com/start\nsso_region = us-west-2\n"
       "sso_account_id = 444455556666\nsso_role_name = Admin\n"
       "[profile clash]\nsso_session = corp\nsso_region = us-east-1\nsso_account_id = 1\nsso_role_name = Dev\n"
       "[profile nosession]\nsso_session = absent\nsso_account_id = 1\nsso_role_name = Dev\n" + kCorp,
       "",
       {},
       {{"partial", "region: none; source: error"},
        {"legacy", "region: none; source: sso"},
        {"clash", "region: none; source: error"},
        {"nosession", "region: none; source: error"}}},
      {"ini_details",
       "[DEFAULT]\nregion = ca-central-1\n[profile inherits]\n" + kKeys + "[profile colon]\nregion: eu-west-3\n" + kKeys +
           "[profile semicolon]\nregion = us-east-1 ; not a comment\n" + kKeys,
       "",
       {},
       {{"inherits", "region: ca-central-1; source: config-file"},
        {"colon", "region: eu-west-3; source: config-file"},
        {"semicolon", "region: us-east-1 ; not a comment; source: config-file"}}},
      {"credentials_file_wins",
       "[profile dev]\nregion = eu-west-1\n",
       "[dev]\nregion = us-west-1\n" + kKeys + "[profile other]\n" + kKeys,
       {},
       {{"dev", "region: us-west-1; source: shared-credentials-file"}, {"other", "region: error; source: error"}}},
      {"unicode_white_space",
       "[profile wide]\xE3\x80\x80\n\xC2\xA0region = eu-west-1\xE2\x80\x83\n" + kKeys +
           "[profile wider]\nregion = eu-west-1\n\xC2\xA0more\n" + kKeys,
       "",
       {},
       {{"wide", "region: eu-west-1; source: config-file"}, {"wider", "region: eu-west-1\\nmore; source: config-file"}}},
      {"carriage_returns_alone", "[profile dev]\rregion = eu-west-1\raws_access_key_id = AKID\raws_secret_access_key = s\r",
       "", {}, {{"dev", "region: eu-west-1; source: config-file"}}},
      {"byte_order_mark", "\xEF\xBB\xBF[profile dev]\nregion = eu-west-1\n" + kKeys, "", {},
       {{"dev", "region: error; source: error"}}},
      {"line_without_equals", "[profile dev]\nregion = eu-west-1\n" + kKeys + "just words\n", "", {},
       {{"dev", "region: error; source: error"}}},
      {"setting_before_any_section", "region = eu-west-1\n[profile dev]\n" + kKeys, "", {},
       {{"dev", "region: error; source: error"}}},
      {"section_twice", "[profile dev]\nregion = eu-west-1\n[profile dev]\n" + kKeys, "", {},
       {{"dev", "region: error; source: error"}}},
      {"broken_credentials_file", "[profile dev]\nregion = eu-west-1\n" + kKeys, "[dev]\naws_access_key_id = A\naws_access_key_id = B\n",
       {}, {{"dev", "region: error; source: error"}}},
      {"empty_credential_process", "[profile dev]\ncredential_process =\n", "", {}, {{"dev", "region: none; source: error"}}},
  };
  // The two default rows show that a later section for the same profile replaces the earlier one
  // whole instead of merging with it. With [profile default] last, the region is eu-west-1 and the
  // keys of [default] are gone, hence the source error. In the other order the region is us-east-2
  // and the keys remain. The same header written twice, as in section_twice, is an error instead.
  return t;
}

// These words have to equal the ones the reference script prints, since the answers are compared
// as whole strings. The switch has no default, which lets compilers that check enum switches warn
// when a new source is not handled.
std::string source_word(CredentialSource s) {
  switch (s) {
    case CredentialSource::Environment: return "env";
    case CredentialSource::Sso: return "sso";
    case CredentialSource::Login: return "login";
    case CredentialSource::SharedCredentialsFile: return "shared-credentials-file";
    case CredentialSource::CredentialProcess: return "custom-process";
    case CredentialSource::ConfigFile: return "config-file";
  }
  // Reached just for a value that matches none of the cases; it also gives every path a return.
  return "?";
}

// Our reading, in the reference script's form.
std::string describe(const SharedFiles& files, const std::string& profile) {
  // Stays "error" unless the files parsed and hold the profile. The check for a problem comes
  // first, so the profile is not looked up in files that failed to parse.
  std::string region = "error";
  if (!files.problem && files.profile(profile)) {
    auto r = profile_region(files, profile);
    // A profile that sets no region is still a valid one and reads as "none".
    region = r ? *r : "none";
    // A continued value holds a real newline, which is written as a backslash and an n to keep the
    // answer on one line: eu-west-1 continued by "more" becomes eu-west-1\nmore. The replacement
    // contains no newline itself, so the loop ends.
    for (std::size_t p; (p = region.find('\n')) != std::string::npos;) region.replace(p, 1, "\\n");
  }
  // Planned even when the region is already "error", because the expected strings state both
  // halves separately. A profile can have a region and no usable source, as "neither" does with
  // eu-west-1 and a role without a source.
  auto plan = plan_credentials(files, profile);
  std::string line = "region: " + region + "; source: " + (plan ? source_word(plan->source) : "error");
  if (plan && !plan->roles.empty()) {
    line += "; roles: ";
    // The plan lists the roles in the order they are assumed, the one nearest to the source
    // credentials first. The separator is left out before the first, so Mid and Chain give "Mid >
    // Chain" with their full ARNs.
    for (std::size_t i = 0; i < plan->roles.size(); ++i) line += (i ? " > " : "") + plan->roles[i].role_arn;
  }
  return line;
}

// Each test writes its own copy: ctest runs them side by side.
fs::path write_files(const Files& f, const char* root) {
  auto dir = fs::path(HALVION_BINARY_DIR) / root / f.name;
  // Clears what an earlier run left, so that each case starts from exactly the two files written
  // below.
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Binary mode keeps the bytes as the table has them, which matters for the rows with lone
  // carriage returns and a byte order mark. Each temporary stream closes at the end of its
  // statement, so the files are complete when this function returns.
  std::ofstream(dir / "config", std::ios::binary) << f.config;
  // Written even when the text is empty, so both paths that env_for hands out exist.
  std::ofstream(dir / "credentials", std::ios::binary) << f.credentials;
  return dir;
}

// Builds the whole environment of a case from the row and its directory. Nothing comes from the
// process, so a developer's own AWS settings cannot change the result. The three paths are set
// after the copy and would replace entries of the same name in the row.
Environment env_for(const Files& f, const fs::path& dir) {
  auto vars = f.env;
  vars["HOME"] = dir.string();
  vars["AWS_CONFIG_FILE"] = (dir / "config").string();
  vars["AWS_SHARED_CREDENTIALS_FILE"] = (dir / "credentials").string();
  return Environment::fixed(vars);
}

}  // namespace

// Needs no Python, so our reader is tested even on machines where the comparison with botocore is
// skipped.
TEST(SharedFiles, ReadAsTheCommandLineToolReadsThem) {
  for (const auto& f : table()) {
    auto dir = write_files(f, "awsc_shared_files");
    // Loaded once per case; the expected profiles are all read from the same result.
    auto files = load_shared_files(env_for(f, dir));
    for (const auto& [profile, expect] : f.expect) {
      SCOPED_TRACE(std::string(f.name) + " / " + profile);
      EXPECT_EQ(describe(files, profile), expect);
    }
  }
}

// Works in two passes. The first writes the files of every case and collects one entry per
// profile, so that a single run of the script can answer them all. The second reads the same files
// with our code and compares.
TEST(SharedFiles, BotocoreReadsThemTheSameWay) {
  if (!botocore_installed()) GTEST_SKIP() << "python3-botocore is not installed";
  nlohmann::json cases = nlohmann::json::array();
  for (const auto& f : table()) {
    // Uses another root than the test above, since write_files deletes the directory it is about
    // to fill and the other test may be reading its own at that moment.
    auto dir = write_files(f, "awsc_shared_files_botocore");
    for (const auto& [profile, expect] : f.expect)
      cases.push_back({{"name", std::string(f.name) + " / " + profile},
                       {"profile", profile},
                       {"config", (dir / "config").string()},
                       {"credentials", (dir / "credentials").string()},
                       {"env", f.env}});
  }
  // The answers come back keyed by the name sent with each case, such as "role_chains / chain".
  auto answers = reference_answers("platform/aws-client/tests/reference/botocore_profiles.py",
                                   fs::path(HALVION_BINARY_DIR) / "awsc_shared_files_botocore" / "cases.json", cases);
  ASSERT_TRUE(answers) << answers.error();

  for (const auto& f : table()) {
    // Rebuilds the path instead of calling write_files again, so our reader sees the very files
    // the script has read.
    auto dir = fs::path(HALVION_BINARY_DIR) / "awsc_shared_files_botocore" / f.name;
    auto files = load_shared_files(env_for(f, dir));
    for (const auto& [profile, expect] : f.expect) {
      auto name = std::string(f.name) + " / " + profile;
      SCOPED_TRACE(name);
      // Without this stop, operator[] would insert a null for a missing name and
      // get<std::string>() would throw on it.
      ASSERT_TRUE(answers->contains(name));
      // Checks the table itself: a failure here means that the expectation does not describe
      // botocore, whatever our reader does.
      EXPECT_EQ((*answers)[name].get<std::string>(), expect) << "botocore";
      // Compares the two readers directly, so the output tells a wrong row from a difference
      // between the implementations.
      EXPECT_EQ(describe(files, profile), (*answers)[name].get<std::string>()) << "ours against botocore";
    }
  }
}

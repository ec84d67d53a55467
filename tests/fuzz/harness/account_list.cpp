// The AWS account list over a config and credentials file pair: the input is the config file, a
// NUL byte, and the credentials file. The list is checked against the credential chain's own
// reading of the same files: names are unique, each listed profile is one the chain opens and
// has the region the chain reads, and no listed text nor any message of the chain carries a
// secret key or session token of the input.

#include <algorithm>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "driver.hpp"
#include "halvion/aws/profiles.hpp"
#include "halvion/awsc/config_file.hpp"
#include "halvion/awsc/credentials.hpp"
#include "halvion/awsc/ini.hpp"
#include "halvion/awsc/shared_config.hpp"
#include "support/aws_shared_files.hpp"

void halvion_fuzz_setup() {}

namespace {

using namespace halvion;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_secret_key(std::string_view key) {
  auto k = lower(awsc::trim(key));
  return k == "aws_secret_access_key" || k == "aws_session_token" || k == "aws_security_token";
}

// The input as the readers could rebuild text from it: quotes and back-slashes of a profile name
// dropped, letters folded as keys are (the Kelvin sign too).
std::string rebuildable(std::string_view input) {
  std::string out;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else if (input[i] != '"' && input[i] != '\'' && input[i] != '\\') {
      out += input[i];
    }
  }
  return lower(out);
}

std::size_t occurrences(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// The secret values of one file, as the list reads it (the chain's dialect, else the line rules
// when that refuses the file). Only values that look like a key or token and occur once in the
// input count: any other text that holds one was copied there by whoever wrote the file.
void add_secrets(std::string_view file, const std::string& input, std::set<std::string>& out) {
  std::vector<std::string> values;
  if (auto parsed = awsc::parse_config_sections(file)) {
    for (const auto& [_, section] : *parsed)
      for (const auto& [key, value] : section.values())
        if (is_secret_key(key) && !value.nested) values.push_back(value.text);
  } else {
    for (const auto& [_, section] : awsc::parse_ini(file, true).sections)
      for (const auto& [key, value] : section)
        if (is_secret_key(key)) values.push_back(value);
  }
  for (const auto& v : values) {
    if (v.size() < 8) continue;
    bool token_like = std::all_of(v.begin(), v.end(), [](unsigned char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
    });
    if (token_like && occurrences(input, lower(v)) == 1) out.insert(lower(v));
  }
}

}  // namespace

void halvion_fuzz_one(const std::uint8_t* data, std::size_t size) {
  std::string_view all = fuzz::as_text(data, size);
  auto [config, credentials, env] = fuzz::write_shared_files(all);
  const auto& dir = fuzz::scratch_dir();

  const auto listed = aws::read_profiles(env);
  const awsc::SharedFiles files = awsc::load_shared_files(env);

  std::vector<std::string> texts;
  if (files.problem) texts.push_back(*files.problem);
  std::set<std::string> names;
  for (const auto& e : listed) {
    if (!names.insert(e.name).second) fuzz::violated("a profile is listed twice");
    if (e.from_env) fuzz::violated("the environment-only profile is listed, with no AWS_ACCESS_KEY_ID set");
    texts.push_back(e.name);
    if (e.region) texts.push_back(*e.region);
    if (e.sso_account_id) texts.push_back(*e.sso_account_id);
    if (e.region && e.region->empty()) fuzz::violated("a listed region is empty");
    if (auto plan = awsc::plan_credentials(files, e.name); !plan) texts.push_back(plan.error());
    // A file the chain refuses is listed by the line rules; the chain then reads no region at all.
    if (files.problem) continue;
    if (!files.profile(e.name)) fuzz::violated("a listed profile is one the credential chain does not know");
    auto region = awsc::profile_region(files, e.name);
    if (region && region->empty()) region.reset();
    if (e.region != region) fuzz::violated("a listed region is not the one the credential chain reads");
  }

  std::set<std::string> secrets;
  const std::string input = rebuildable(all);
  add_secrets(config, input, secrets);
  add_secrets(credentials, input, secrets);
  for (auto text : texts) {
    // The scratch folder's path is in the chain's messages; it is not the input's.
    for (auto p = text.find(dir.string()); p != std::string::npos; p = text.find(dir.string()))
      text.erase(p, dir.string().size());
    auto folded = lower(text);
    for (const auto& s : secrets)
      if (folded.find(s) != std::string::npos) fuzz::violated("a listed text or a message carries a secret of the input");
  }
}

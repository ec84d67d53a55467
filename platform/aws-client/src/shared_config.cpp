#include "halvion/awsc/shared_config.hpp"

#include <fstream>
#include <sstream>

#include "halvion/utf8/utf8.hpp"

namespace halvion::awsc {

std::optional<std::filesystem::path> aws_file_path(const Environment& env, std::string_view var,
                                                   std::string_view file_name) {
  if (auto v = env.get(var)) return std::filesystem::path(*v);
  auto home = env.user_profile();
  if (!home) return std::nullopt;
  return *home / ".aws" / std::string(file_name);
}

std::string read_text_file(const std::optional<std::filesystem::path>& path) {
  if (!path || path->empty()) return {};
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*path, ec)) return {};
  std::ifstream in(*path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return {};
  std::string text = std::move(ss).str();
  if (!utf8::is_valid(text)) return {};
  return text;
}

namespace {
std::string_view drop_bom(std::string_view s) {
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  return s;
}
}  // namespace

SharedFiles load_shared_files(const Environment& env) {
  SharedFiles f;
  auto config = read_text_file(aws_file_path(env, "AWS_CONFIG_FILE", "config"));
  auto creds = read_text_file(aws_file_path(env, "AWS_SHARED_CREDENTIALS_FILE", "credentials"));
  f.config = parse_ini(drop_bom(config), true);
  f.credentials = parse_ini(drop_bom(creds), true);
  return f;
}

const IniSection* SharedFiles::config_section(const std::string& profile) const {
  if (profile == "default") {
    if (auto* s = config.find("default")) return s;
  }
  return config.find("profile " + profile);
}

const IniSection* SharedFiles::credentials_section(const std::string& profile) const {
  return credentials.find(profile);
}

const IniSection* SharedFiles::sso_session_section(const std::string& name) const {
  return config.find("sso-session " + name);
}

std::optional<std::string> SharedFiles::config_value(const std::string& profile, const std::string& key) const {
  auto* s = config_section(profile);
  if (!s) return std::nullopt;
  auto it = s->find(key);
  if (it == s->end() || it->second.empty()) return std::nullopt;
  return it->second;
}

}  // namespace halvion::awsc

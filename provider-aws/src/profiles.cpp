#include "halvion/aws/profiles.hpp"

#include <algorithm>

#include "halvion/utf8/utf8.hpp"

namespace halvion::aws {

namespace {

std::optional<std::string> value_of(const awsc::IniSection* s, const std::string& key) {
  if (!s) return std::nullopt;
  auto it = s->find(key);
  if (it == s->end() || it->second.empty()) return std::nullopt;
  return it->second;
}

bool has(const awsc::IniSection* s, const std::string& key) { return s && s->contains(key); }

// Set and valid Unicode text (an empty value included).
std::optional<std::string> unicode_var(const awsc::Environment& env, std::string_view name) {
  auto v = env.get(name);
  if (!v || !utf8::is_valid(*v)) return std::nullopt;
  return v;
}

}  // namespace

std::vector<std::string> profile_names(const std::vector<std::string>& config_order) {
  std::vector<std::string> out;
  for (const auto& section : config_order) {
    if (section == "default") {
      out.push_back("default");
    } else if (section.starts_with("profile ")) {
      out.emplace_back(awsc::trim(std::string_view(section).substr(8)));
    }
  }
  return out;
}

std::vector<ProfileEntry> read_profiles(const awsc::Environment& env) {
  auto config = aws::parse_ini(awsc::read_text_file(aws::aws_file_path(env, "AWS_CONFIG_FILE", "config")), true);
  auto creds = aws::parse_ini(awsc::read_text_file(aws::aws_file_path(env, "AWS_SHARED_CREDENTIALS_FILE", "credentials")), false);

  std::vector<std::string> names;
  for (auto& n : profile_names(config.order))
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  for (auto& n : creds.order)
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  if (auto it = std::find(names.begin(), names.end(), "default"); it != names.end())
    std::rotate(names.begin(), it, it + 1);

  std::vector<ProfileEntry> out;
  for (const auto& name : names) {
    const awsc::IniSection* cfg = config.find(name == "default" ? std::string("default") : "profile " + name);
    const awsc::IniSection* cred = creds.find(name);
    ProfileEntry e;
    e.name = name;
    e.region = value_of(cfg, "region");
    e.sso_account_id = value_of(cfg, "sso_account_id");
    if (has(cfg, "sso_session") || has(cfg, "sso_start_url"))
      e.auth_kind = AuthKind::Sso;
    else if (has(cfg, "login_session"))
      e.auth_kind = AuthKind::Login;
    else if (has(cred, "aws_access_key_id") || has(cfg, "aws_access_key_id"))
      e.auth_kind = AuthKind::AccessKeys;
    else
      e.auth_kind = AuthKind::OtherSource;
    out.push_back(std::move(e));
  }
  if (!out.empty() || !env.get("AWS_ACCESS_KEY_ID")) return out;

  ProfileEntry e;
  e.name = "default";
  e.region = unicode_var(env, "AWS_REGION");
  if (!e.region) e.region = unicode_var(env, "AWS_DEFAULT_REGION");
  e.from_env = true;
  e.auth_kind = AuthKind::AccessKeys;
  out.push_back(std::move(e));
  return out;
}

}  // namespace halvion::aws

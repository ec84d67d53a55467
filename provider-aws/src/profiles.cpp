#include "halvion/aws/profiles.hpp"

#include <algorithm>
#include <unordered_map>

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

namespace {

// One file's profiles as the listing needs them: names in file order, and each profile's keys
// (with their values for the config file; the credentials file keeps none).
struct ProfileSections {
  std::vector<std::string> order;
  std::unordered_map<std::string, awsc::IniSection> by_name;

  const awsc::IniSection* find(const std::string& name) const {
    auto it = by_name.find(name);
    return it == by_name.end() ? nullptr : &it->second;
  }
};

// A sub-section ("s3 =" followed by indented lines) lists with an empty value, so that it counts
// as present but never as a region.
awsc::IniSection flatten(const awsc::ConfigSection& section) {
  awsc::IniSection out;
  for (const auto& [key, value] : section.values()) out.emplace(key, value.nested ? std::string() : value.text);
  return out;
}

// The config file as the credential chain reads it; none when that dialect refuses the text, so
// that the line rules below give the list instead.
std::optional<ProfileSections> config_as_the_chain_reads_it(std::string_view text) {
  auto parsed = awsc::parse_config_sections(text);
  if (!parsed) return std::nullopt;
  auto map = awsc::build_profile_map(*parsed);
  ProfileSections out;
  out.order = std::move(map.profile_order);
  for (auto& [name, section] : map.profiles) out.by_name.emplace(name, flatten(section));
  return out;
}

ProfileSections config_by_line_rules(std::string_view text) {
  auto config = aws::parse_ini(text, true);
  ProfileSections out;
  for (auto& name : profile_names(config.order)) {
    if (std::find(out.order.begin(), out.order.end(), name) != out.order.end()) continue;
    const awsc::IniSection* section = config.find(name == "default" ? std::string("default") : "profile " + name);
    if (section) out.by_name.emplace(name, *section);
    out.order.push_back(std::move(name));
  }
  return out;
}

// The credentials file keeps its region values alone: the chain lays a region there over the
// config file's, and the access keys beside it must never stay in memory.
ProfileSections credentials_by_name(std::string_view text) {
  ProfileSections out;
  if (auto parsed = awsc::parse_config_sections(text, {"region"})) {
    for (auto& [name, section] : *parsed) {
      out.order.push_back(name);
      out.by_name.emplace(std::move(name), flatten(section));
    }
    return out;
  }
  auto creds = awsc::parse_ini(text, {"region"});
  out.order = std::move(creds.order);
  for (auto& [name, section] : creds.sections) out.by_name.emplace(name, std::move(section));
  return out;
}

}  // namespace

std::vector<ProfileEntry> read_profiles(const awsc::Environment& env) {
  ProfileSections config;
  {
    auto text = awsc::read_text_file(aws::aws_file_path(env, "AWS_CONFIG_FILE", "config"));
    auto read = config_as_the_chain_reads_it(text);
    config = read ? std::move(*read) : config_by_line_rules(text);
  }
  ProfileSections creds;
  {
    auto text = awsc::read_text_file(aws::aws_file_path(env, "AWS_SHARED_CREDENTIALS_FILE", "credentials"));
    creds = credentials_by_name(text);
  }

  std::vector<std::string> names = config.order;
  for (auto& n : creds.order)
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  if (auto it = std::find(names.begin(), names.end(), "default"); it != names.end())
    std::rotate(names.begin(), it, it + 1);

  std::vector<ProfileEntry> out;
  for (const auto& name : names) {
    const awsc::IniSection* cfg = config.find(name);
    const awsc::IniSection* cred = creds.find(name);
    ProfileEntry e;
    e.name = name;
    // As the chain merges the two files: the credentials file's region, even an empty one, wins.
    e.region = has(cred, "region") ? value_of(cred, "region") : value_of(cfg, "region");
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

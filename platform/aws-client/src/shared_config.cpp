/*
 * Finds and reads the shared AWS config and credentials files and looks up profiles in them.
 * load_shared_files parses both into a SharedFiles, recording a problem instead of failing, and
 * the lookup methods then work on that result without touching the disk. A missing file counts as
 * an empty one, while a file that is not UTF-8 or does not parse is reported.
 */
#include "halvion/awsc/shared_config.hpp"

#include <expected>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "halvion/utf8/utf8.hpp"

namespace halvion::awsc {

// The variable names the whole file path, not a folder. An empty path made from it is treated by
// read_shared_file as no file.
std::optional<std::filesystem::path> aws_file_path(const Environment& env, std::string_view var,
                                                   std::string_view file_name) {
  if (auto v = env.get(var)) return std::filesystem::path(*v);
  auto home = env.user_profile();
  if (!home) return std::nullopt;
  return *home / ".aws" / std::string(file_name);
}

namespace {

// The file's text; none for a file that is absent or cannot be opened (both read as empty),
// an error for one that is not UTF-8.
std::expected<std::optional<std::string>, std::string> read_shared_file(const std::optional<std::filesystem::path>& path) {
  if (!path || path->empty()) return std::nullopt;
  std::error_code ec;
  // The error_code overload keeps a path that cannot be examined from throwing; it then counts as
  // absent.
  if (!std::filesystem::is_regular_file(*path, ec)) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = std::move(ss).str();
  if (!utf8::is_valid(text)) return std::unexpected(std::string("it is not valid UTF-8"));
  return text;
}

}  // namespace

// Callers cannot tell an absent file from an empty one or from one that is not UTF-8: all give an
// empty string.
std::string read_text_file(const std::optional<std::filesystem::path>& path) {
  auto text = read_shared_file(path);
  return text && *text ? std::move(**text) : std::string();
}

namespace {

std::expected<ConfigSections, std::string> read_sections(const Environment& env, std::string_view var,
                                                         std::string_view file_name, std::string_view what) {
  auto path = aws_file_path(env, var, file_name);
  auto text = read_shared_file(path);
  auto where = [&] { return fmt::format("the shared {} file {}", what, path ? path->string() : std::string()); };
  if (!text) return std::unexpected(fmt::format("{} cannot be read: {}", where(), text.error()));
  if (!*text) return ConfigSections{};
  auto parsed = parse_config_sections(**text);
  if (!parsed) {
    // A line of 0 means the parser named no line, so it is left out of the message.
    if (parsed.error().line)
      return std::unexpected(fmt::format("{} cannot be read: line {}: {}", where(), parsed.error().line, parsed.error().what));
    return std::unexpected(fmt::format("{} cannot be read: {}", where(), parsed.error().what));
  }
  return std::move(*parsed);
}

}  // namespace

SharedFiles load_shared_files(const Environment& env) {
  SharedFiles f;
  auto config = read_sections(env, "AWS_CONFIG_FILE", "config", "config");
  auto creds = read_sections(env, "AWS_SHARED_CREDENTIALS_FILE", "credentials", "credentials");
  // One problem is kept, and the config file's comes first. The file that did parse is still
  // loaded below.
  if (!config) f.problem = config.error();
  else if (!creds) f.problem = creds.error();
  if (config) f.config = build_profile_map(*config);
  if (creds)
    for (auto& [name, section] : *creds) f.credentials.emplace(name, std::move(section));
  return f;
}

// The lookups return pointers into this object, valid only while it lives and its maps keep the
// entry.
const ConfigSection* SharedFiles::config_profile(const std::string& name) const {
  auto it = config.profiles.find(name);
  return it == config.profiles.end() ? nullptr : &it->second;
}

const ConfigSection* SharedFiles::credentials_profile(const std::string& name) const {
  auto it = credentials.find(name);
  return it == credentials.end() ? nullptr : &it->second;
}

const ConfigSection* SharedFiles::sso_session(const std::string& name) const {
  auto it = config.sso_sessions.find(name);
  return it == config.sso_sessions.end() ? nullptr : &it->second;
}

// Works on a copy, so the loaded sections stay as read. The credentials section is applied second,
// on top of the config one, and either alone is enough.
std::optional<ConfigSection> SharedFiles::profile(const std::string& name) const {
  auto* cfg = config_profile(name);
  auto* cred = credentials_profile(name);
  if (!cfg && !cred) return std::nullopt;
  ConfigSection merged = cfg ? *cfg : ConfigSection{};
  if (cred) merged.update(*cred);
  return merged;
}

// Gives none both for an unknown profile and for one without a region.
std::optional<std::string> profile_region(const SharedFiles& files, const std::string& profile) {
  auto p = files.profile(profile);
  if (!p) return std::nullopt;
  return p->text("region");
}

}  // namespace halvion::awsc

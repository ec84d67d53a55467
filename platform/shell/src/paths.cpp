/*
 * Works out the per-user folders from the environment and picks a deep link out of the command
 * line. Relative values count as unset, so results do not depend on the working directory. The
 * functions build paths but create nothing.
 */
#include "halvion/shell/paths.hpp"

#include <cstdlib>
#include <system_error>

#include <glib.h>

namespace halvion::shell {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::expected<std::filesystem::path, std::string> user_data_dir() {
  std::filesystem::path xdg = env("XDG_DATA_HOME");
  if (!xdg.empty() && xdg.is_absolute()) return xdg;
  std::filesystem::path home = env("HOME");
  if (home.empty() || !home.is_absolute()) return std::unexpected(std::string("unknown path"));
  return home / ".local" / "share";
}

std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view identifier) {
  auto base = user_data_dir();
  if (!base) return base;
  return *base / std::string(identifier);
}

std::expected<std::filesystem::path, std::string> instance_dir(std::string_view identifier) {
  std::filesystem::path runtime = env("XDG_RUNTIME_DIR");
  std::error_code ec;
  // The runtime folder must already exist; otherwise the data folder serves, as in
  // /d/app.id/instance.
  if (!runtime.empty() && runtime.is_absolute() && std::filesystem::is_directory(runtime, ec))
    return runtime / std::string(identifier);
  auto data = app_data_dir(identifier);
  if (!data) return data;
  return *data / "instance";
}

std::optional<std::string> deep_link_from_args(const std::vector<std::string>& args,
                                               const std::vector<std::string>& schemes) {
  // args[0] is the program, so a link can only be args[1].
  if (args.size() < 2) return std::nullopt;
  const std::string& candidate = args[1];
  GUri* uri = g_uri_parse(candidate.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return std::nullopt;
  // The scheme is copied because g_uri_unref may free the string it came from.
  std::string scheme = g_uri_get_scheme(uri);
  g_uri_unref(uri);
  for (const auto& s : schemes)
    if (g_ascii_strcasecmp(s.c_str(), scheme.c_str()) == 0) return candidate;
  return std::nullopt;
}

}  // namespace halvion::shell

#pragma once
// The profiles of the AWS shared config and credentials files, with the few settings the
// program itself needs. Never fails: whatever cannot be read counts as absent.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvion/awsc/environment.hpp"
#include "halvion/awsc/ini.hpp"
#include "halvion/awsc/shared_config.hpp"

namespace halvion::aws {

using awsc::IniFile;

enum class AuthKind { Sso, Login, AccessKeys, OtherSource };

struct ProfileEntry {
  std::string name;
  std::optional<std::string> region;  // as the chain reads it: the credentials file's over the config file's
  std::optional<std::string> sso_account_id;
  bool from_env = false;  // the environment-only profile
  AuthKind auth_kind = AuthKind::OtherSource;

  bool operator==(const ProfileEntry&) const = default;
};

// The variable's path when set (even empty), else <user profile>/.aws/<file_name>.
[[nodiscard]] inline std::optional<std::filesystem::path> aws_file_path(const awsc::Environment& env,
                                                                        std::string_view var,
                                                                        std::string_view file_name) {
  return awsc::aws_file_path(env, var, file_name);
}

// keep_values false records keys only, so no credential value stays in memory.
[[nodiscard]] inline IniFile parse_ini(std::string_view text, bool keep_values) {
  return awsc::parse_ini(text, keep_values);
}

// The profiles the config file defines, in its order: "default", and "profile NAME" (rest trimmed).
[[nodiscard]] std::vector<std::string> profile_names(const std::vector<std::string>& config_order);

// Profiles of both files in profile order (default first), or the environment-only profile when
// the files define none and AWS_ACCESS_KEY_ID is set. Each file is read as the credential chain
// and the AWS command-line tool read it, so that the list shows exactly the profiles a request
// can open, with their own regions; only a file that dialect refuses is read by the plain line
// rules of parse_ini (its profiles then fail on first use, saying which line is at fault).
[[nodiscard]] std::vector<ProfileEntry> read_profiles(const awsc::Environment& env);

}  // namespace halvion::aws

#pragma once
// The AWS shared config and credentials files: where they are, reading them, and finding a
// profile's sections in them.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "halvion/awsc/environment.hpp"
#include "halvion/awsc/config_file.hpp"
#include "halvion/awsc/ini.hpp"

namespace halvion::awsc {

// The path in the variable `var` when it is set (even empty), else <user profile>/.aws/<file_name>;
// none when neither the variable nor a user profile folder is known.
[[nodiscard]] std::optional<std::filesystem::path> aws_file_path(const Environment& env, std::string_view var,
                                                                 std::string_view file_name);

// The whole file as text; the empty text when it is absent, unreadable or not valid UTF-8.
[[nodiscard]] std::string read_text_file(const std::optional<std::filesystem::path>& path);

// Both files as the credential chain reads them: the config file's profiles and sso sessions,
// and the credentials file's sections under their own names.
struct SharedFiles {
  ProfileMap config;
  std::map<std::string, ConfigSection> credentials;
  // Why a file could not be used (not valid UTF-8, or a line this dialect refuses); none when
  // both files were read or are absent.
  std::optional<std::string> problem;

  [[nodiscard]] const ConfigSection* config_profile(const std::string& name) const;
  [[nodiscard]] const ConfigSection* credentials_profile(const std::string& name) const;
  [[nodiscard]] const ConfigSection* sso_session(const std::string& name) const;
  // The config file's profile with the credentials file's section of the same name laid over
  // it; none when neither file has the profile.
  [[nodiscard]] std::optional<ConfigSection> profile(const std::string& name) const;
};

// Reads both files. A file that is absent or cannot be opened counts as empty.
[[nodiscard]] SharedFiles load_shared_files(const Environment& env);

// The profile's `region` as the files give it (the credentials file's value wins).
[[nodiscard]] std::optional<std::string> profile_region(const SharedFiles& files, const std::string& profile);

}  // namespace halvion::awsc

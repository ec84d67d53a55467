#pragma once
// The AWS shared config and credentials files: where they are, reading them, and finding a
// profile's sections in them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "halvion/awsc/environment.hpp"
#include "halvion/awsc/ini.hpp"

namespace halvion::awsc {

// The path in the variable `var` when it is set (even empty), else <user profile>/.aws/<file_name>;
// none when neither the variable nor a user profile folder is known.
[[nodiscard]] std::optional<std::filesystem::path> aws_file_path(const Environment& env, std::string_view var,
                                                                 std::string_view file_name);

// The whole file as text; the empty text when it is absent, unreadable or not valid UTF-8.
[[nodiscard]] std::string read_text_file(const std::optional<std::filesystem::path>& path);

struct SharedFiles {
  IniFile config;
  IniFile credentials;

  // "[default]" or "[profile default]" for default, "[profile NAME]" for any other name.
  [[nodiscard]] const IniSection* config_section(const std::string& profile) const;
  // "[NAME]" of the credentials file.
  [[nodiscard]] const IniSection* credentials_section(const std::string& profile) const;
  // "[sso-session NAME]" of the config file.
  [[nodiscard]] const IniSection* sso_session_section(const std::string& name) const;
  // A value of the profile's config section, empty values counting as absent.
  [[nodiscard]] std::optional<std::string> config_value(const std::string& profile, const std::string& key) const;
};

// Reads both files as the credential chain needs them (values kept). A leading byte-order mark
// is dropped here so that such a file still loads.
[[nodiscard]] SharedFiles load_shared_files(const Environment& env);

}  // namespace halvion::awsc

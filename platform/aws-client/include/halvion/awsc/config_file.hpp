#pragma once
// The shared config and credentials files as the AWS command-line tool and its Python library
// read them: Python's configparser dialect (keys folded to lower case, "=" or ":" between key and
// value, indented lines continuing a value, a "[DEFAULT]" section whose keys every section gets,
// a header followed by anything after its "]"), indented sub-sections ("s3 =" then indented
// "key = value" lines), and profile and sso-session names split into words as a POSIX shell does
// ("[profile "my profile"]"). A file that this dialect refuses is refused whole.

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvion::awsc {

struct ConfigValue {
  std::string text;
  // Set when the value is an indented sub-section; `text` is then empty.
  std::optional<std::map<std::string, std::string>> nested;
};

class ConfigSection {
 public:
  // Present, whatever the value (even empty or a sub-section).
  [[nodiscard]] bool has(const std::string& key) const { return values_.contains(key); }
  // The text of a plain value, empty ones included; none for absent keys and sub-sections.
  [[nodiscard]] std::optional<std::string> text(const std::string& key) const {
    auto it = values_.find(key);
    if (it == values_.end() || it->second.nested) return std::nullopt;
    return it->second.text;
  }
  void set(std::string key, ConfigValue v) { values_[std::move(key)] = std::move(v); }
  // Keys of `other` replace those of this section.
  void update(const ConfigSection& other) {
    for (const auto& [k, v] : other.values_) values_[k] = v;
  }
  [[nodiscard]] const std::map<std::string, ConfigValue>& values() const { return values_; }

 private:
  std::map<std::string, ConfigValue> values_;
};

struct ConfigParseError {
  std::size_t line = 0;  // 1-based
  std::string what;      // never quotes the file's text
};

// The sections in the order they first appear, "[DEFAULT]" left out but its keys given to each.
// With keep_values false every value is checked as usual and then left empty (a sub-section too),
// so that a file of secrets can be read for its section and key names alone.
using ConfigSections = std::vector<std::pair<std::string, ConfigSection>>;
[[nodiscard]] std::expected<ConfigSections, ConfigParseError> parse_config_sections(std::string_view text,
                                                                                   bool keep_values = true);
// The same, keeping the values of the (folded) keys in `kept_keys` alone.
[[nodiscard]] std::expected<ConfigSections, ConfigParseError> parse_config_sections(
    std::string_view text, std::initializer_list<std::string_view> kept_keys);

// The config file's sections by what they define: "[default]" and "[profile NAME]" are profiles
// (the later of "[default]" and "[profile default]" wins), "[sso-session NAME]" sso sessions;
// a name that does not split into exactly two words defines nothing.
struct ProfileMap {
  std::map<std::string, ConfigSection> profiles;
  std::map<std::string, ConfigSection> sso_sessions;
  std::vector<std::string> profile_order;  // each profile's name where it first appears
};
[[nodiscard]] ProfileMap build_profile_map(const ConfigSections& sections);

}  // namespace halvion::awsc

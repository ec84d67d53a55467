#pragma once
// The INI dialect of the AWS shared config and credentials files.

#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace halvion::awsc {

using IniSection = std::unordered_map<std::string, std::string>;

struct IniFile {
  std::vector<std::string> order;                          // section names, first occurrence order
  std::unordered_map<std::string, IniSection> sections;    // repeated sections are merged

  [[nodiscard]] const IniSection* find(const std::string& name) const {
    auto it = sections.find(name);
    return it == sections.end() ? nullptr : &it->second;
  }
};

// Line by line: "\n" ends a line (a "\r" before it belongs to the ending), lines are trimmed,
// whole-line "#"/";" comments, "[name]" headers (name trimmed; a repeated one continues the
// earlier section), "key = value" split at the first "=". Entries before the first header and
// lines without "=" are ignored. With keep_values false only the keys are recorded and every
// value is left empty, so secrets never stay in memory. The text is taken as it is: a
// byte-order mark is not removed.
[[nodiscard]] IniFile parse_ini(std::string_view text, bool keep_values);
// The same, keeping the values of the keys in `kept_keys` alone.
[[nodiscard]] IniFile parse_ini(std::string_view text, std::initializer_list<std::string_view> kept_keys);

// Trims ASCII white space (space, tab, CR, LF, VT, FF) at both ends.
[[nodiscard]] std::string_view trim(std::string_view s);

}  // namespace halvion::awsc

/*
 * Parses INI text into named sections and records the order in which they first appear. Both
 * public overloads run the same line parser and differ only in the rule that decides which values
 * are stored. Lines that don't fit the format are skipped without an error.
 */
#include "halvion/awsc/ini.hpp"

#include <algorithm>

namespace halvion::awsc {

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

namespace {

template <class Keep>
IniFile parse_lines(std::string_view text, const Keep& keep) {
  IniFile out;
  IniSection* current = nullptr;
  std::size_t pos = 0;
  // An end position one past the size stops the loop, so the last line is read even without a
  // newline.
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view raw = nl == std::string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;

    auto line = trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      std::string name(trim(line.substr(1, line.size() - 2)));
      // A section name that appears again continues the earlier section and is listed in order
      // once.
      auto [it, fresh] = out.sections.try_emplace(name);
      if (fresh) out.order.push_back(name);
      current = &it->second;
      continue;
    }
    // Settings before the first section header belong to no section and are dropped.
    if (!current) continue;
    // Splitting at the first equals sign lets values contain more of them: "k = a=b" gives "a=b".
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(trim(line.substr(0, eq)));
    // A key whose value isn't kept is still stored with an empty string, so its presence stays
    // visible.
    std::string value = keep(key) ? std::string(trim(line.substr(eq + 1))) : std::string();
    (*current)[std::move(key)] = std::move(value);
  }
  return out;
}

}  // namespace

IniFile parse_ini(std::string_view text, bool keep_values) {
  return parse_lines(text, [keep_values](const std::string&) { return keep_values; });
}

IniFile parse_ini(std::string_view text, std::initializer_list<std::string_view> kept_keys) {
  // The captured list only refers to the caller's array, which is enough because the lambda is
  // used within this call.
  return parse_lines(text, [kept_keys](const std::string& key) {
    return std::find(kept_keys.begin(), kept_keys.end(), key) != kept_keys.end();
  });
}

}  // namespace halvion::awsc

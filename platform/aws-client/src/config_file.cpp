#include "halvion/awsc/config_file.hpp"

#include <deque>
#include <set>

#include <fmt/format.h>

#include "halvion/awsc/credentials.hpp"

namespace halvion::awsc {

namespace {

// One code point of UTF-8 text at `i`: its value and byte length; a stray byte counts as itself.
std::pair<char32_t, std::size_t> code_point(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  if (len == 1 || i + len > s.size()) return {c, 1};
  char32_t cp = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return {c, 1};
    cp = (cp << 6) | (cc & 0x3F);
  }
  return {cp, len};
}

// The white space of Python's str.isspace().
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view lstrip(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto [cp, len] = code_point(s, i);
    if (!is_space(cp)) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view rstrip(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [cp, len] = code_point(s, start);
    if (start + len != end) {
      // Not one whole code point: the last byte stands alone.
      start = end - 1;
      cp = static_cast<unsigned char>(s[start]);
    }
    if (!is_space(cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view strip(std::string_view s) { return rstrip(lstrip(s)); }

// Code points of white space before the first other one.
std::size_t indent_of(std::string_view line) {
  std::size_t i = 0, n = 0;
  while (i < line.size()) {
    auto [cp, len] = code_point(line, i);
    if (!is_space(cp)) return n;
    i += len;
    ++n;
  }
  return 0;
}

// Lines as Python's text files give them: "\r\n", "\r" and "\n" each end a line.
std::vector<std::string_view> file_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      out.push_back(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// Python's str.splitlines().
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    auto [cp, len] = code_point(text, i);
    bool brk = cp == '\n' || cp == '\r' || cp == 0x0B || cp == 0x0C || cp == 0x1C || cp == 0x1D || cp == 0x1E ||
               cp == 0x85 || cp == 0x2028 || cp == 0x2029;
    if (!brk) {
      i += len;
      continue;
    }
    out.push_back(text.substr(start, i - start));
    i += len;
    if (cp == '\r' && i < text.size() && text[i] == '\n') ++i;
    start = i;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// Option names are folded as Python's str.lower() folds them; of the letters outside ASCII only
// the Kelvin sign folds into one that an AWS setting could use.
std::string fold_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size();) {
    if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 3;
      continue;
    }
    char c = key[i++];
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

struct PendingValue {
  std::vector<std::string> pieces;
};

std::expected<ConfigValue, std::string> finish_value(const PendingValue& p) {
  std::string joined;
  for (std::size_t i = 0; i < p.pieces.size(); ++i) {
    if (i) joined += '\n';
    joined += p.pieces[i];
  }
  joined = std::string(rstrip(joined));
  if (!joined.starts_with('\n')) return ConfigValue{std::move(joined), std::nullopt};
  std::map<std::string, std::string> nested;
  for (auto line : split_lines(joined)) {
    line = strip(line);
    if (line.empty()) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::unexpected(std::string("a line of a sub-section has no \"=\""));
    nested[std::string(strip(line.substr(0, eq)))] = std::string(strip(line.substr(eq + 1)));
  }
  return ConfigValue{{}, std::move(nested)};
}

}  // namespace

std::expected<ConfigSections, ConfigParseError> parse_config_sections(std::string_view text) {
  struct RawSection {
    std::string name;
    std::vector<std::pair<std::string, PendingValue>> options;  // in order; keys unique
    PendingValue* find(const std::string& k) {
      for (auto& [key, v] : options)
        if (key == k) return &v;
      return nullptr;
    }
  };
  std::deque<RawSection> sections;  // stable addresses for `current`
  RawSection defaults{"DEFAULT", {}};
  std::set<std::string> seen_sections;
  std::set<std::pair<std::string, std::string>> seen_options;
  RawSection* current = nullptr;
  PendingValue* option = nullptr;
  std::size_t indent_level = 0;
  std::optional<ConfigParseError> deferred;  // lines that fit no rule fail the file at its end

  std::size_t lineno = 0;
  for (auto line : file_lines(text)) {
    ++lineno;
    auto value = strip(line);
    bool comment = value.starts_with('#') || value.starts_with(';');
    if (comment) continue;
    if (value.empty()) {
      // A blank line may sit inside a value that continues below it.
      if (current && option) option->pieces.emplace_back();
      continue;
    }
    auto indent = indent_of(line);
    if (current && option && indent > indent_level) {
      option->pieces.emplace_back(value);
      continue;
    }
    indent_level = indent;
    auto close = value.rfind(']');
    if (value.starts_with('[') && close != std::string_view::npos && close >= 2) {
      std::string name(value.substr(1, close - 1));
      option = nullptr;
      if (name == "DEFAULT") {
        current = &defaults;
        continue;
      }
      if (!seen_sections.insert(name).second)
        return std::unexpected(ConfigParseError{lineno, fmt::format("the section [{}] appears twice", name)});
      sections.push_back(RawSection{std::move(name), {}});
      current = &sections.back();
      continue;
    }
    if (!current) return std::unexpected(ConfigParseError{lineno, "a setting comes before any [section] line"});
    auto delim = value.find_first_of("=:");
    if (delim == std::string_view::npos) {
      if (!deferred) deferred = ConfigParseError{lineno, "the line is neither a [section] nor a key = value setting"};
      continue;
    }
    auto key = fold_key(rstrip(value.substr(0, delim)));
    if (key.empty() && !deferred) deferred = ConfigParseError{lineno, "a setting has no name before its \"=\""};
    if (!seen_options.emplace(current->name, key).second)
      return std::unexpected(ConfigParseError{lineno, fmt::format("the setting {} appears twice in one section", key)});
    current->options.emplace_back(key, PendingValue{{std::string(strip(value.substr(delim + 1)))}});
    option = &current->options.back().second;
  }
  if (deferred) return std::unexpected(*deferred);

  ConfigSections out;
  out.reserve(sections.size());
  for (auto& s : sections) {
    ConfigSection section;
    auto add = [&](const std::string& key, const PendingValue& v) -> std::optional<ConfigParseError> {
      auto done = finish_value(v);
      if (!done) return ConfigParseError{0, fmt::format("the value of {} in [{}]: {}", key, s.name, done.error())};
      section.set(key, std::move(*done));
      return std::nullopt;
    };
    for (auto& [key, v] : s.options)
      if (auto e = add(key, v)) return std::unexpected(*e);
    for (auto& [key, v] : defaults.options)
      if (!section.has(key))
        if (auto e = add(key, v)) return std::unexpected(*e);
    out.emplace_back(std::move(s.name), std::move(section));
  }
  return out;
}

ProfileMap build_profile_map(const ConfigSections& sections) {
  ProfileMap map;
  auto second_word = [](const std::string& name) -> std::optional<std::string> {
    auto words = split_command_line(name);
    if (!words || words->size() != 2) return std::nullopt;
    return (*words)[1];
  };
  for (const auto& [name, section] : sections) {
    if (name.starts_with("profile")) {
      if (auto p = second_word(name)) map.profiles[*p] = section;
    } else if (name.starts_with("sso-session")) {
      if (auto s = second_word(name)) map.sso_sessions[*s] = section;
    } else if (name == "default") {
      map.profiles["default"] = section;
    }
  }
  return map;
}

}  // namespace halvion::awsc

/*
 * Parses AWS config and credentials text in the manner of Python's configparser, then sorts the
 * sections into profiles and SSO sessions. The text is cut into lines, parse_sections gathers the
 * raw pieces of each value, and finish_value joins them once the whole text has been read, turning
 * indented blocks into nested maps. The two parse_config_sections overloads differ just in which
 * values they keep. build_profile_map takes the parsed sections and uses split_command_line to
 * unquote their names. No state outlives a call, and parse failures come back as values with a
 * line number and a message.
 */
#include "halvion/awsc/config_file.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "halvion/awsc/credentials.hpp"

namespace halvion::awsc {

namespace {

// The white space of Python's str.isspace(), as the UTF-8 bytes of each character; matched
// byte for byte, so the text needs no decoding here.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

bool is_ascii_space(char c) { return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20); }

// Bytes of the white-space character that starts `s`; 0 when none does.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  if (is_ascii_space(s.front())) return 1;
  for (auto w : kWideSpaces)
    if (s.starts_with(w)) return w.size();
  return 0;
}

// Bytes of the white-space character that ends `s`; 0 when none does.
std::size_t trailing_space(std::string_view s) {
  if (s.empty()) return 0;
  if (is_ascii_space(s.back())) return 1;
  // A suffix match cannot cut into another character of valid UTF-8: each sequence in the table
  // begins with a lead byte, which does not occur inside a character.
  for (auto w : kWideSpaces)
    if (s.ends_with(w)) return w.size();
  return 0;
}

std::string_view lstrip(std::string_view s) {
  while (auto n = leading_space(s)) s.remove_prefix(n);
  return s;
}

std::string_view rstrip(std::string_view s) {
  while (auto n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

std::string_view strip(std::string_view s) { return rstrip(lstrip(s)); }

// Characters of white space before the first other one.
std::size_t indent_of(std::string_view line) {
  // Counts characters, not bytes: a tab followed by U+00A0 takes three bytes but is an indent of
  // 2.
  std::size_t count = 0;
  while (auto n = leading_space(line)) {
    line.remove_prefix(n);
    ++count;
  }
  return line.empty() ? 0 : count;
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
  // Text after the last line break is still a line, while text that ends in a break gets no extra
  // empty one.
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// Python's str.splitlines().
std::vector<std::string_view> split_lines(std::string_view text) {
  static constexpr std::string_view kWideBreaks[] = {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};
  std::vector<std::string_view> out;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    std::size_t len = 0;
    char c = text[i];
    if (c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E) {
      // "\r\n" is a single break of two bytes; taken as two, it would put an empty line between
      // "a" and "b" in "a\r\nb".
      len = (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    } else {
      for (auto w : kWideBreaks)
        if (text.substr(i).starts_with(w)) len = w.size();
    }
    if (!len) {
      ++i;
      continue;
    }
    out.push_back(text.substr(start, i - start));
    i += len;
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

// The text after the delimiter is the first piece, followed by one piece per continuation line; a
// blank line within the value is an empty piece.
struct PendingValue {
  std::vector<std::string> pieces;
};

std::expected<ConfigValue, std::string> finish_value(const PendingValue& p) {
  std::string joined;
  for (std::size_t i = 0; i < p.pieces.size(); ++i) {
    if (i) joined += '\n';
    joined += p.pieces[i];
  }
  // Blank lines between this value and the next setting were collected as empty pieces; they are
  // dropped here.
  joined = std::string(rstrip(joined));
  // A leading newline means nothing followed the delimiter and indented lines came below. "s3 ="
  // with "  a = 1" under it joins to "\na = 1" and becomes the nested map {a: 1}; "s3 =" alone
  // joins to "" and stays plain text.
  if (!joined.starts_with('\n')) return ConfigValue{std::move(joined), std::nullopt};
  std::map<std::string, std::string> nested;
  for (auto line : split_lines(joined)) {
    line = strip(line);
    if (line.empty()) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::unexpected(std::string("a line of a sub-section has no \"=\""));
    // The first "=" splits the line, so "a = b=c" gives a the value "b=c". A repeated name
    // overwrites the earlier one, unlike top-level settings, where it is an error.
    nested[std::string(strip(line.substr(0, eq)))] = std::string(strip(line.substr(eq + 1)));
  }
  return ConfigValue{{}, std::move(nested)};
}

std::expected<ConfigSections, ConfigParseError> parse_sections(std::string_view text,
                                                              const std::function<bool(const std::string&)>& keep) {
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
  // Points into a vector that may reallocate, so it is set again after each append and cleared at
  // each section header.
  PendingValue* option = nullptr;
  std::size_t indent_level = 0;
  std::optional<ConfigParseError> deferred;  // lines that fit no rule fail the file at its end

  std::size_t lineno = 0;
  for (auto line : file_lines(text)) {
    ++lineno;
    auto value = strip(line);
    bool comment = value.starts_with('#') || value.starts_with(';');
    // Skipped before the indent is looked at, so a comment neither ends a continued value nor
    // changes indent_level.
    if (comment) continue;
    if (value.empty()) {
      // A blank line may sit inside a value that continues below it.
      if (current && option) option->pieces.emplace_back();
      continue;
    }
    auto indent = indent_of(line);
    // A line continues the value when it is indented deeper than the line that holds the key.
    // After "  a = 1" (level 2), an indent of 3 continues a, while an indent of 2 starts a new
    // setting.
    if (current && option && indent > indent_level) {
      option->pieces.emplace_back(value);
      continue;
    }
    indent_level = indent;
    // The last bracket closes the name, so "[a]b]" names "a]b" and text after that bracket is
    // ignored. "[]" has close at 1 and falls through to the rules for settings.
    auto close = value.rfind(']');
    if (value.starts_with('[') && close != std::string_view::npos && close >= 2) {
      std::string name(value.substr(1, close - 1));
      // Without this, an indented first setting under the header would be appended to the last
      // value of the previous section.
      option = nullptr;
      if (name == "DEFAULT") {
        // DEFAULT may be opened again, but its keys must still be unique across those openings,
        // since seen_options goes by section name.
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
    // Whichever delimiter comes first wins: "a:b=c" is the key a with the value "b=c".
    auto delim = value.find_first_of("=:");
    if (delim == std::string_view::npos) {
      if (!deferred) deferred = ConfigParseError{lineno, "the line is neither a [section] nor a key = value setting"};
      continue;
    }
    auto key = fold_key(rstrip(value.substr(0, delim)));
    if (key.empty() && !deferred) deferred = ConfigParseError{lineno, "a setting has no name before its \"=\""};
    // Returns at once, so a repeated setting further down is reported in preference to a deferred
    // error from an earlier line.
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
      // The value was parsed before this choice, so a malformed sub-section fails the file even
      // when its key is not kept. A key that is not kept is still set, with an empty value, so
      // that its presence can be tested.
      section.set(key, keep(key) ? std::move(*done) : ConfigValue{});
      return std::nullopt;
    };
    for (auto& [key, v] : s.options)
      if (auto e = add(key, v)) return std::unexpected(*e);
    // Defaults go in after the section's own settings and fill in just the keys it lacks.
    for (auto& [key, v] : defaults.options)
      if (!section.has(key))
        if (auto e = add(key, v)) return std::unexpected(*e);
    out.emplace_back(std::move(s.name), std::move(section));
  }
  return out;
}

}  // namespace

std::expected<ConfigSections, ConfigParseError> parse_config_sections(std::string_view text, bool keep_values) {
  return parse_sections(text, [keep_values](const std::string&) { return keep_values; });
}

std::expected<ConfigSections, ConfigParseError> parse_config_sections(std::string_view text,
                                                                      std::initializer_list<std::string_view> kept_keys) {
  // Copying the initializer_list does not copy its array, which is enough here because the lambda
  // is done before the caller's full expression ends. Keys arrive folded, so kept_keys must be in
  // lower case to match.
  return parse_sections(text, [kept_keys](const std::string& key) {
    return std::find(kept_keys.begin(), kept_keys.end(), key) != kept_keys.end();
  });
}

ProfileMap build_profile_map(const ConfigSections& sections) {
  ProfileMap map;
  // Quotes group words, so the header [profile "my dev"] yields "my dev". A name that does not
  // split into exactly two words yields nothing, and its section is left out of the map.
  auto second_word = [](const std::string& name) -> std::optional<std::string> {
    auto words = split_command_line(name);
    if (!words || words->size() != 2) return std::nullopt;
    return (*words)[1];
  };
  auto add_profile = [&](std::string profile, const ConfigSection& section) {
    // [default] and [profile default] share one entry: the later section replaces the earlier one
    // whole, and the name keeps its first place in profile_order.
    auto [it, fresh] = map.profiles.insert_or_assign(profile, section);
    if (fresh) map.profile_order.push_back(std::move(profile));
  };
  for (const auto& [name, section] : sections) {
    if (name.starts_with("profile")) {
      if (auto p = second_word(name)) add_profile(std::move(*p), section);
    } else if (name.starts_with("sso-session")) {
      if (auto s = second_word(name)) map.sso_sessions[*s] = section;
    } else if (name == "default") {
      add_profile("default", section);
    }
  }
  return map;
}

}  // namespace halvion::awsc

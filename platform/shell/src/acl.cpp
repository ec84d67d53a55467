/*
 * Decides by exact name which commands the page may call and by glob which URLs it may open, and
 * words the refusals.
 */
#include "halvion/shell/acl.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace halvion::shell {

// A star matches any run, empty ones and slashes included; other characters are literal.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Greedy matching with one backtrack point: linear in practice, no recursion.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // a*c on abcc: the star first takes nothing, then b, then bc as c keeps failing to end the
      // text, and the last c matches.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool Grants::allows_command(std::string_view name) const {
  return std::ranges::find(commands, name) != commands.end();
}

// With no scopes, every URL is refused.
bool Grants::allows_url(std::string_view url) const {
  return std::ranges::any_of(open_url_scopes, [&](const std::string& p) { return glob_match(p, url); });
}

std::string not_allowed_text(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

std::string url_refused_text(std::string_view url) { return fmt::format("Not allowed to open url {}", url); }

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

}  // namespace halvion::shell

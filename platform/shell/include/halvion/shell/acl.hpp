#pragma once
// What the page may call of the shell's own services, and the URL scopes of the opener.

#include <string>
#include <string_view>
#include <vector>

namespace halvion::shell {

// "*" matches any run of characters (also none); every other character matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

struct Grants {
  // Full names, "plugin:<service>|<command>".
  std::vector<std::string> commands;
  // URL patterns that plugin:opener|open_url may open.
  std::vector<std::string> open_url_scopes;

  bool allows_command(std::string_view name) const;
  bool allows_url(std::string_view url) const;
};

// The shell's own refusals, as the page reads them.
std::string not_allowed_text(std::string_view command);  // "Command {} not allowed by ACL"
std::string url_refused_text(std::string_view url);      // "Not allowed to open url {}"
std::string command_not_found_text(std::string_view name);  // "Command {} not found"

inline constexpr std::string_view kPluginPrefix = "plugin:";
// What the shell's drag-region handler sends on a double-click.
inline constexpr std::string_view kToggleMaximizeCommand = "plugin:window|internal_toggle_maximize";

}  // namespace halvion::shell

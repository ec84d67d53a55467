#pragma once
// The fixed description the window is built from: identity, the one window, the content security
// policy, the deep-link scheme, the shell services the page may call with the opener's URL scopes,
// and the embedded asset table. Built once at start-up and read-only afterwards.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "halvion/desk/assets.hpp"
#include "halvion/shell/acl.hpp"
#include "halvion/shell/shell.hpp"

namespace halvion::desk {

struct Manifest {
  std::string product_name;
  std::string identifier;
  std::string version;
  std::string description;
  std::string package_name;
  shell::WindowSpec window;
  std::string content_security_policy;
  std::vector<std::string> deep_link_schemes;
  // The plug-in settings as the deep-link service reads them.
  std::string plugin_settings_json;
  shell::Grants grants;
  AssetTable assets;
  // The window's icon as an image file (the logo's SVG text); empty when the page has none.
  std::string window_icon;
};

// The asset the window icon is drawn from.
inline constexpr std::string_view kWindowIconAsset = "/logo.svg";

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

Manifest generate_context(AssetTable assets);
// What start-up calls; only forwards to generate_context.
Manifest make_context(AssetTable assets);

// make_context on a thread of its own whose stack is 8 MiB, waited for; fails with
// "unable to create thread with 8MiB stack: {os error}".
std::expected<Manifest, std::string> make_context_on_thread(AssetTable assets);

// The shell's configuration from the manifest.
shell::ShellConfig shell_config(const Manifest& manifest);

}  // namespace halvion::desk

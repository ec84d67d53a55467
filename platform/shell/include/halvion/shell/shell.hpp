#pragma once
// The desktop shell as the program sees it: one window with a web view showing pages served from
// an asset lookup on a custom scheme, a page-to-native bridge with replies, the single-instance
// guard with deep-link hand-over, clipboard text and URL opening. No GTK type appears here.
//
// Bridge: the page posts {cmd, args} to window.webkit.messageHandlers.ipc and awaits an envelope
// {"ok":true,"value":...} or {"ok":false,"error":...}; BridgeRouter answers the shell's own
// services and hands every other name to Hooks::invoke. Events reach the page as
// window.__ipcEmit(event, payload).

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "halvion/shell/acl.hpp"
#include "halvion/shell/bridge_router.hpp"
#include "halvion/shell/responder.hpp"

namespace halvion::shell {

struct Asset {
  std::string bytes;
  std::string content_type;
};
// Given the request's path ("/", "/index.html", "/assets/x.js"), the asset or the failure text.
using AssetLookup = std::function<std::expected<Asset, std::string>(std::string_view path)>;

struct WindowSpec {
  std::string label = "main";
  std::string title;
  std::string page = "index.html";
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
};

struct ShellConfig {
  std::string identifier;  // single-instance key
  WindowSpec window;
  // The page's origin is <asset_scheme>://localhost.
  std::string asset_scheme = "halvion";
  // Sent with every HTML document.
  std::string content_security_policy;
  std::vector<std::string> deep_link_schemes;
  Grants grants;
  AssetLookup assets;
  // Where the single-instance lock and socket live; empty: instance_dir(identifier).
  std::filesystem::path instance_dir;
  // Lets a WebDriver session drive the window. Decided at start (the view is built for it).
  bool automation = false;
  // The window's icon, an image file's bytes in any format GdkPixbuf reads (SVG, PNG); drawn at
  // the usual icon sizes. Empty, or not readable: the window has no icon of its own.
  std::string window_icon;
};

// What the hooks may do with the running application. Main thread only.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual bool has_window(std::string_view label) const = 0;
  virtual void unminimize(std::string_view label) = 0;
  virtual void set_focus(std::string_view label) = 0;
  // window.__ipcEmit(event, payload) in every window; payload is a JSON text.
  virtual void emit(std::string_view event, std::string_view payload_json) = 0;
};

struct Hooks {
  // Runs once on the main thread after the window exists; an error ends the process.
  std::function<std::expected<void, std::string>(AppHandle&)> setup;
  // Every request that is not a shell service, on the main thread.
  CommandHandler invoke;
  // A later start's arguments (the program path first) and working directory, on the main thread,
  // after the deep link among them has been forwarded.
  std::function<void(AppHandle&, std::vector<std::string> args, std::string cwd)> on_second_instance;
};

inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

// Runs the application to its end and returns the process's exit status: 0 when the window
// closed, 0 at once for a later start that handed over to the first, non-zero after a fatal
// start-up failure (reported on stderr). `args` are the process's arguments, program path first.
int run(ShellConfig config, Hooks hooks, std::vector<std::string> args);

}  // namespace halvion::shell

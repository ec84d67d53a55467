#pragma once
// The page's requests, routed. A name with the "plugin:" prefix is one of the shell's own
// services: checked against the grants, its arguments read, and answered here through the
// ShellServices the toolkit side gives. Every other name is one of the program's commands and goes
// to the command handler. Nothing here touches a toolkit: the GTK shell and the browser harness
// route with the same code.
//
//   BridgeRouter router(grants, services, handler);
//   router.route(R"({"cmd":"plugin:opener|open_url","args":{"url":"https://example.com"}})", reply);

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "halvion/shell/acl.hpp"
#include "halvion/shell/responder.hpp"

namespace halvion::shell {

// What the shell's services do outside the page.
class ShellServices {
 public:
  virtual ~ShellServices() = default;
  // Replaces the system clipboard's text.
  virtual void write_clipboard_text(const std::string& text) = 0;
  // Hands a URL that the grants allow to the system's handler; the reason when that fails.
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
  // The deep link the program was started with, or last handed by a later start.
  virtual std::optional<std::vector<std::string>> current_deep_link() const = 0;
  // Switches the window between maximised and normal: what a double-click on the page's drag
  // region asks for.
  virtual void toggle_maximize() = 0;
};

// Takes one of the program's commands: its name, the JSON text of its arguments, the answer.
using CommandHandler = std::function<void(std::string name, std::string args_json, Responder reply)>;

class BridgeRouter {
 public:
  BridgeRouter(Grants grants, ShellServices& services, CommandHandler commands);

  // One request as the page posted it, the JSON text of {cmd, args}; `args` may be absent or
  // null for a request without arguments. Answers `reply` exactly once, at once for the shell's
  // services and in the handler's time for commands.
  void route(std::string_view message_json, Responder reply);

 private:
  void serve(const std::string& name, const nlohmann::json& args, const Responder& reply);

  Grants grants_;
  ShellServices& services_;
  CommandHandler commands_;
  std::atomic<std::int64_t> next_listener_id_{1};
};

}  // namespace halvion::shell

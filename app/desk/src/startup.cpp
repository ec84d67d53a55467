/*
 * Wires the program together and hands control to the shell. The manifest is built first, because
 * the shell's configuration and the identifier for the data folder come from it. The hooks share
 * one Desk: setup fills it, and invoke passes the page's commands on to its dispatcher. A later
 * start reaches the running window through its own hook.
 */
#include "halvion/desk/startup.hpp"

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "halvion/app/dispatcher.hpp"
#include "halvion/app/reply.hpp"
#include "halvion/app/setup.hpp"
#include "halvion/desk/assets.hpp"
#include "halvion/desk/manifest.hpp"
#include "halvion/platform/async/runtime.hpp"
#include "halvion/shell/acl.hpp"
#include "halvion/shell/paths.hpp"

namespace halvion::desk {

namespace {

// Everything the commands share, from the setup hook on until the process ends.
struct Desk {
  std::unique_ptr<platform::Runtime> runtime;
  std::shared_ptr<app::AppState> state;
  // Empty until setup has succeeded, which is how the invoke hook tells whether commands can be
  // served.
  std::optional<app::Dispatcher> dispatcher;
};

}  // namespace

bool automation_requested() {
  const char* v = std::getenv("HALVION_DESK_AUTOMATION");
  return v != nullptr && std::string_view(v) == "1";
}

std::expected<std::shared_ptr<app::AppState>, std::string> setup_app(std::string_view identifier) {
  auto dir = shell::app_data_dir(identifier);
  if (!dir) return std::unexpected(dir.error());
  auto state = app::setup_state(*dir, [] { return make_providers(); });
  if (!state) return std::unexpected(state.error().display());
  return std::move(*state);
}

void on_second_instance(shell::AppHandle& app, std::vector<std::string>, std::string) {
  // Without a main window there is nothing to restore, and the call does nothing.
  if (!app.has_window("main")) return;
  app.unminimize("main");
  app.set_focus("main");
}

int run(std::vector<std::string> args) {
  auto manifest = make_context_on_thread(embedded_assets());
  if (!manifest) {
    fmt::print(stderr, "{}\n", manifest.error());
    return 1;
  }
  shell::ShellConfig config = shell_config(*manifest);
  // The manifest carries no automation setting, so it is added here from the environment.
  config.automation = automation_requested();

  // Lives until the process ends: the program has no shutdown code of its own.
  auto* desk = new Desk;
  shell::Hooks hooks;
  hooks.setup = [desk, id = manifest->identifier](shell::AppHandle&) -> std::expected<void, std::string> {
    auto state = setup_app(id);
    if (!state) return std::unexpected(state.error());
    desk->state = std::move(*state);
    // Created after setup_app has succeeded, so a failed setup leaves no runtime behind, and
    // before the dispatcher, which takes its executor.
    desk->runtime = std::make_unique<platform::Runtime>();
    desk->dispatcher.emplace(desk->state, desk->runtime->executor());
    return {};
  };
  hooks.invoke = [desk](std::string name, std::string args_json, shell::Responder reply) {
    // While there is no dispatcher, a command gets the same answer as an unknown one instead of
    // being queued.
    if (!desk->dispatcher) {
      reply.reject_text(shell::command_not_found_text(name));
      return;
    }
    desk->dispatcher->dispatch(std::move(name), std::move(args_json), app::reply_to(std::move(reply)));
  };
  hooks.on_second_instance = [](shell::AppHandle& app, std::vector<std::string> a, std::string cwd) {
    on_second_instance(app, std::move(a), std::move(cwd));
  };
  return shell::run(std::move(config), std::move(hooks), std::move(args));
}

}  // namespace halvion::desk

#pragma once
// The one door from the page to the native side. It knows nothing of the web view: the shell (or
// a test harness) hands it a command name, the JSON text of the arguments and a Reply.
//
//   Dispatcher d(state, runtime.executor());
//   d.dispatch("search_secrets", R"({"query":{"text":"db","now":0}})", Reply([](Answer a) { ... }));
//
// Eight commands (providers, search_resources, list_stores, search_secrets, diff_stores,
// log_templates, resource_actions, audit_log) run at once on the calling thread, so their Reply is
// answered before dispatch returns. The twelve others run as tasks on `tasks` and answer from a
// worker thread when they finish, in any order. A name that is no command is answered at once
// with the text "Command {name} not found".
//
// Answers: the compact JSON text of the result; a CommandError {kind, message} for a failed
// command; a plain text "invalid args `{key}` for command `{name}`: {reason}" for an argument
// that cannot be read (the first failing argument, in the command's order, wins).

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "halvion/app/args.hpp"
#include "halvion/app/reply.hpp"
#include "halvion/app/state.hpp"

namespace halvion::app {

// One row of the command table: the name, the thread the command runs on, and its handler,
// which reads the arguments in the command's order and runs the command.
struct CommandRow {
  // Runs on the thread that delivered the request; answers before dispatch returns.
  using MainThread = Answer (*)(AppState& state, const ArgReader& args);
  // Runs as a task of the runtime; the payload that `args` reads lives as long as the task.
  using Task = asio::awaitable<Answer> (*)(std::shared_ptr<AppState> state, ArgReader args);

  std::string_view name;
  std::variant<MainThread, Task> handler;

  [[nodiscard]] bool runs_as_task() const { return std::holds_alternative<Task>(handler); }
};

// The twenty rows.
std::span<const CommandRow> command_table();
// The row named exactly `name`, byte for byte; nullptr for any other text.
const CommandRow* match_command(std::string_view name);

class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<AppState> state, asio::any_io_executor tasks);

  // Answers `reply` exactly once. Returns whether `name` is a command.
  bool dispatch(std::string name, std::string args_json, Reply reply);

 private:
  std::shared_ptr<AppState> state_;
  asio::any_io_executor tasks_;
};

}  // namespace halvion::app

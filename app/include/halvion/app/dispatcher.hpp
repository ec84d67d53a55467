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
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "halvion/app/reply.hpp"
#include "halvion/app/state.hpp"

namespace halvion::app {

enum class Command {
  Providers, ListAccounts, SyncInventory, SearchResources, SyncStores, ListStores, SyncSecrets,
  SearchSecrets, DiffStores, SecretVersions, SecretValue, ListLogSources, LogTemplates, QueryLogs,
  TailLogs, FindTrace, CostReport, ResourceActions, RunAction, AuditLog,
};

// Byte-exact, case-sensitive match of a command name.
std::optional<Command> match_command(std::string_view name);
std::string_view command_name(Command command);
// True for the twelve commands that run as tasks of the runtime.
bool runs_as_task(Command command);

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

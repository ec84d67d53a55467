/*
 * Turns a command name and a JSON argument string into one handler call and one answer on a Reply.
 * dispatch looks the name up in a fixed table, then either runs the handler at once on the calling
 * thread or spawns run_task on the tasks executor, depending on which function type the row holds.
 * Handlers that take arguments read them through ArgReader, stop at the first bad one, and pass
 * the rest to the function of the same name in commands. finish and refuse turn the two kinds of
 * failure into the Answer that the Reply carries.
 */
#include "halvion/app/dispatcher.hpp"

#include <array>
#include <cstdint>
#include <exception>

#include <asio/co_spawn.hpp>

#include "halvion/app/commands.hpp"
#include "halvion/core/readers.hpp"
#include "halvion/shell/acl.hpp"

namespace halvion::app {

namespace {

using StateRef = std::shared_ptr<AppState>;

// A command's own error becomes a CommandError here, which reply_to sends as a JSON object with
// kind and message; refuse below yields bare text instead.
Answer finish(core::Result<std::string> r) {
  if (r) return std::move(*r);
  return std::unexpected(ReplyError(to_ipc_error(r.error())));
}

// Fills the string alternative of ReplyError, so an argument error leaves through
// responder.reject_text and has no kind.
Answer refuse(ArgError e) { return std::unexpected(ReplyError(std::move(e.text))); }

// Reads one argument into `var`, or ends the handler with the argument error.
#define HALVION_ARG(var, expr)                                   \
  auto var##_read = (expr);                                      \
  if (!var##_read) return refuse(std::move(var##_read).error()); \
  auto var = std::move(*var##_read)

// The same steps for coroutines, where a plain return does not compile. Each use declares two
// variables, for example kind_read and kind, so it cannot be the unbraced body of an if, and a
// name can be used once per scope.
#define HALVION_TASK_ARG(var, expr)                                 \
  auto var##_read = (expr);                                         \
  if (!var##_read) co_return refuse(std::move(var##_read).error()); \
  auto var = std::move(*var##_read)

// ---- main thread

Answer providers(AppState& state, const ArgReader&) { return finish(commands::providers(state)); }

Answer search_resources(AppState& state, const ArgReader& args) {
  HALVION_ARG(query, args.record<core::ResourceQuery>("query", core::read_resource_query));
  return finish(commands::search_resources(state, std::move(query)));
}

Answer list_stores(AppState& state, const ArgReader&) { return finish(commands::list_stores(state)); }

Answer search_secrets(AppState& state, const ArgReader& args) {
  HALVION_ARG(query, args.record<core::SecretQuery>("query", core::read_secret_query));
  return finish(commands::search_secrets(state, std::move(query)));
}

// left is read before right, so when both are bad only the error for left is reported.
Answer diff_stores(AppState& state, const ArgReader& args) {
  HALVION_ARG(left, args.text("left"));
  HALVION_ARG(right, args.text("right"));
  return finish(commands::diff_stores(state, std::move(left), std::move(right)));
}

Answer log_templates(AppState& state, const ArgReader& args) {
  HALVION_ARG(kind, args.provider());
  return finish(commands::log_templates(state, kind));
}

Answer resource_actions(AppState& state, const ArgReader& args) {
  HALVION_ARG(id, args.text("resourceId"));
  return finish(commands::resource_actions(state, std::move(id)));
}

Answer audit_log(AppState& state, const ArgReader& args) {
  HALVION_ARG(id, args.optional_text("resourceId"));
  HALVION_ARG(limit, args.optional_count("limit", 500));
  return finish(commands::audit_log(state, std::move(id), limit));
}

// ---- tasks

asio::awaitable<Answer> list_accounts(StateRef state, ArgReader) {
  co_return finish(co_await commands::list_accounts(std::move(state)));
}

// Task handlers take their parameters by value because a coroutine keeps those in its frame, while
// a reference could dangle across a co_await. Every argument is read before the command is called,
// so a bad accountIds means that no sync starts.
asio::awaitable<Answer> sync_inventory(StateRef state, ArgReader args) {
  HALVION_TASK_ARG(kind, args.provider());
  HALVION_TASK_ARG(ids, args.text_list("accountIds"));
  co_return finish(co_await commands::sync_inventory(std::move(state), kind, std::move(ids)));
}

asio::awaitable<Answer> sync_stores(StateRef state, ArgReader args) {
  HALVION_TASK_ARG(kind, args.provider());
  HALVION_TASK_ARG(ids, args.text_list("accountIds"));
  co_return finish(co_await commands::sync_stores(std::move(state), kind, std::move(ids)));
}

asio::awaitable<Answer> sync_secrets(StateRef state, ArgReader args) {
  HALVION_TASK_ARG(id, args.text("storeId"));
  co_return finish(co_await commands::sync_secrets(std::move(state), std::move(id)));
}

asio::awaitable<Answer> secret_versions(StateRef state, ArgReader args) {
  HALVION_TASK_ARG(id, args.text("storeId"));
  HALVION_TASK_ARG(name, args.text("name"));
  co_return finish(co_await commands::secret_versions(std::move(state), std::move(id), std::move(name)));
}

asio::awaitable<Answer> secret_value(StateRef state, ArgReader args) {
  HALVION_TASK_ARG(id, args.text("storeId"));
  HALVION_TASK_ARG(name, args.text("name"));
  // version stays a std::optional all the way to the provider call; no default is filled in on the
  // way.
  HALVION_TASK_ARG(version, args.optional_text("version"));
  co_return finish(
      co_await commands::secret_value(std::move(state), std::move(id), std::move(name), std::move(version)));
}

asio::awaitable<Answer> list_log_sources(StateRef state, ArgReader args) {
  HALVION_TASK_ARG(kind, args.provider());
  HALVION_TASK_ARG(ids, args.text_list("accountIds"));
  co_return finish(co_await commands::list_log_sources(std::move(state), kind, std::move(ids)));
}

// There is no separate provider argument: commands::query_logs picks the provider from
// source.provider. tail_logs works the same way, while find_trace needs an explicit kind because
// it has no source.
asio::awaitable<Answer> query_logs(StateRef state, ArgReader args) {
  HALVION_TASK_ARG(source, args.record<core::LogSource>("source", core::read_log_source));
  HALVION_TASK_ARG(query, args.text("query"));
  HALVION_TASK_ARG(timespan, args.text("timespan"));
  co_return finish(
      co_await commands::query_logs(std::move(state), std::move(source), std::move(query), std::move(timespan)));
}

asio::awaitable<Answer> tail_logs(StateRef state, ArgReader args) {
  HALVION_TASK_ARG(source, args.record<core::LogSource>("source", core::read_log_source));
  HALVION_TASK_ARG(query, args.text("query"));
  HALVION_TASK_ARG(since, args.text("since"));
  co_return finish(
      co_await commands::tail_logs(std::move(state), std::move(source), std::move(query), std::move(since)));
}

asio::awaitable<Answer> find_trace(StateRef state, ArgReader args) {
  HALVION_TASK_ARG(kind, args.provider());
  HALVION_TASK_ARG(ids, args.text_list("accountIds"));
  HALVION_TASK_ARG(trace_id, args.text("traceId"));
  HALVION_TASK_ARG(timespan, args.text("timespan"));
  co_return finish(co_await commands::find_trace(std::move(state), kind, std::move(ids), std::move(trace_id),
                                                 std::move(timespan)));
}

asio::awaitable<Answer> cost_report(StateRef state, ArgReader args) {
  HALVION_TASK_ARG(kind, args.provider());
  HALVION_TASK_ARG(ids, args.text_list("accountIds"));
  HALVION_TASK_ARG(query, args.record<core::CostQuery>("query", core::read_cost_query));
  co_return finish(co_await commands::cost_report(std::move(state), kind, std::move(ids), std::move(query)));
}

asio::awaitable<Answer> run_action(StateRef state, ArgReader args) {
  HALVION_TASK_ARG(request, args.record<core::ActionRequest>("request", core::read_action_request));
  co_return finish(co_await commands::run_action(std::move(state), std::move(request)));
}

#undef HALVION_ARG
#undef HALVION_TASK_ARG

// Say in the table which thread a handler is for; a handler of the other kind does not compile.
constexpr CommandRow::MainThread on_main_thread(CommandRow::MainThread handler) { return handler; }
// Returning the function as a pointer of this exact type also fixes which alternative the row's
// variant holds, and dispatch chooses the thread by testing that alternative.
constexpr CommandRow::Task as_task(CommandRow::Task handler) { return handler; }

// Names must be unique, since match_command returns the first equal one. Rows may stand in any
// order because kByLength is rebuilt from them, but the array size must be raised with each added
// row. Four names already have 11 bytes (sync_stores, list_stores, diff_stores, cost_report), so a
// fifth of that length stops the build until kMaxSameLength is raised.
constexpr std::array<CommandRow, 20> kCommands = {{
    {"providers", on_main_thread(providers)},
    {"list_accounts", as_task(list_accounts)},
    {"sync_inventory", as_task(sync_inventory)},
    {"search_resources", on_main_thread(search_resources)},
    {"sync_stores", as_task(sync_stores)},
    {"list_stores", on_main_thread(list_stores)},
    {"sync_secrets", as_task(sync_secrets)},
    {"search_secrets", on_main_thread(search_secrets)},
    {"diff_stores", on_main_thread(diff_stores)},
    {"secret_versions", as_task(secret_versions)},
    {"secret_value", as_task(secret_value)},
    {"list_log_sources", as_task(list_log_sources)},
    {"log_templates", on_main_thread(log_templates)},
    {"query_logs", as_task(query_logs)},
    {"tail_logs", as_task(tail_logs)},
    {"find_trace", as_task(find_trace)},
    {"cost_report", as_task(cost_report)},
    {"resource_actions", on_main_thread(resource_actions)},
    {"run_action", as_task(run_action)},
    {"audit_log", on_main_thread(audit_log)},
}};

// The rows by the length of their names, built from the table when the program is compiled, so
// that a name is matched by one branch on its length and at most four comparisons.
constexpr std::size_t kMaxSameLength = 4;
// rows[n] holds positions in kCommands for names of n bytes, and count[n] says how many of them
// are filled. Unused slots are 0, which is also the position of the first row, so a reader must
// stop at count[n]. The positions are one byte wide, which limits the table to 256 rows.
struct LengthIndex {
  static constexpr std::size_t kLengths = 17;  // names are at most 16 bytes long
  std::array<std::array<std::uint8_t, kMaxSameLength>, kLengths> rows{};
  std::array<std::uint8_t, kLengths> count{};
};

// Being constexpr, this initializer must run in the compiler, so reaching the throw below is a
// compile error and not a runtime exception.
constexpr LengthIndex kByLength = [] {
  LengthIndex index;
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    const std::size_t length = kCommands[i].name.size();
    // The length test must come first, as it keeps count[length] inside the array.
    if (length >= LengthIndex::kLengths || index.count[length] == kMaxSameLength)
      throw "a command name too long, or a fifth name of one length";
    // The old count is the free slot and is then raised. For example, diff_stores is at position 8
    // and is the third name of 11 bytes, so rows[11][2] becomes 8 and count[11] becomes 3.
    index.rows[length][index.count[length]++] = static_cast<std::uint8_t>(i);
  }
  return index;
}();

// Parameters are taken by value so that the frame owns them after dispatch has returned; row can
// stay a pointer because kCommands lives as long as the program.
asio::awaitable<void> run_task(StateRef state, const CommandRow* row, std::string args_json, Reply reply) {
  // payload is a local of this coroutine so that it outlives the awaited handler, whose ArgReader
  // was built from it.
  const Payload payload = Payload::parse(args_json);
  reply.answer(co_await std::get<CommandRow::Task>(row->handler)(std::move(state), ArgReader(row->name, payload)));
}

}  // namespace

// The span views static storage, so callers may keep it.
std::span<const CommandRow> command_table() { return kCommands; }

// Returns null for an unknown name. For "tail_logs", 9 bytes long, the candidates are positions 0,
// 14 and 19, and the second comparison matches.
const CommandRow* match_command(std::string_view name) {
  // Guards the two array lookups below against long names. An empty name passes but finds count[0]
  // equal to 0, so it ends at the null return.
  if (name.size() >= LengthIndex::kLengths) return nullptr;
  const auto& rows = kByLength.rows[name.size()];
  for (std::size_t k = 0; k < kByLength.count[name.size()]; ++k)
    if (kCommands[rows[k]].name == name) return &kCommands[rows[k]];
  return nullptr;
}

Dispatcher::Dispatcher(std::shared_ptr<AppState> state, asio::any_io_executor tasks)
    : state_(std::move(state)), tasks_(std::move(tasks)) {}

// The result says whether the name was known, not whether the command succeeded: a bad argument or
// a failed command still returns true, and its error goes through the reply.
bool Dispatcher::dispatch(std::string name, std::string args_json, Reply reply) {
  const CommandRow* row = match_command(name);
  if (!row) {
    reply.reject_text(shell::command_not_found_text(name));
    return false;
  }
  // A main-thread handler runs to its end here, so the reply is answered before dispatch returns
  // and a slow handler holds up the caller.
  if (const auto* handler = std::get_if<CommandRow::MainThread>(&row->handler)) {
    const Payload payload = Payload::parse(args_json);
    reply.answer((*handler)(*state_, ArgReader(row->name, payload)));
    return true;
  }
  // The task owns the request; a task that ends without answering drops the Reply, which rejects.
  asio::co_spawn(tasks_, run_task(state_, row, std::move(args_json), std::move(reply)), [](std::exception_ptr) {});
  // The task may still be running at this point, so the answer can arrive after the caller has
  // seen true.
  return true;
}

}  // namespace halvion::app

#include "halvion/app/dispatcher.hpp"

#include <array>
#include <exception>

#include <asio/co_spawn.hpp>
#include <fmt/format.h>

#include "halvion/app/args.hpp"
#include "halvion/app/commands.hpp"
#include "halvion/core/readers.hpp"

namespace halvion::app {

namespace {

constexpr std::array<std::string_view, 20> kNames = {
    "providers",     "list_accounts",   "sync_inventory",   "search_resources", "sync_stores",
    "list_stores",   "sync_secrets",    "search_secrets",   "diff_stores",      "secret_versions",
    "secret_value",  "list_log_sources", "log_templates",   "query_logs",       "tail_logs",
    "find_trace",    "cost_report",     "resource_actions", "run_action",       "audit_log",
};

Answer finish(core::Result<std::string> r) {
  if (r) return std::move(*r);
  return std::unexpected(ReplyError(to_ipc_error(r.error())));
}

Answer refuse(ArgError e) { return std::unexpected(ReplyError(std::move(e.text))); }

// Reads one argument into `var`, or ends the enclosing function with the argument error.
#define HALVION_ARG(var, expr)                      \
  auto var##_read = (expr);                         \
  if (!var##_read) return refuse(std::move(var##_read).error()); \
  auto var = std::move(*var##_read)

#define HALVION_TASK_ARG(var, expr)                 \
  auto var##_read = (expr);                         \
  if (!var##_read) co_return refuse(std::move(var##_read).error()); \
  auto var = std::move(*var##_read)

Answer run_on_main_thread(AppState& state, Command command, const Payload& payload) {
  ArgReader args(command_name(command), payload);
  switch (command) {
    case Command::Providers: return finish(commands::providers(state));
    case Command::SearchResources: {
      HALVION_ARG(query, args.record<core::ResourceQuery>("query", core::read_resource_query));
      return finish(commands::search_resources(state, std::move(query)));
    }
    case Command::ListStores: return finish(commands::list_stores(state));
    case Command::SearchSecrets: {
      HALVION_ARG(query, args.record<core::SecretQuery>("query", core::read_secret_query));
      return finish(commands::search_secrets(state, std::move(query)));
    }
    case Command::DiffStores: {
      HALVION_ARG(left, args.text("left"));
      HALVION_ARG(right, args.text("right"));
      return finish(commands::diff_stores(state, std::move(left), std::move(right)));
    }
    case Command::LogTemplates: {
      HALVION_ARG(kind, args.provider());
      return finish(commands::log_templates(state, kind));
    }
    case Command::ResourceActions: {
      HALVION_ARG(id, args.text("resourceId"));
      return finish(commands::resource_actions(state, std::move(id)));
    }
    case Command::AuditLog: {
      HALVION_ARG(id, args.optional_text("resourceId"));
      HALVION_ARG(limit, args.optional_count("limit", 500));
      return finish(commands::audit_log(state, std::move(id), limit));
    }
    default: break;
  }
  return std::unexpected(ReplyError(fmt::format("Command {} not found", command_name(command))));
}

asio::awaitable<Answer> task_answer(std::shared_ptr<AppState> state, Command command, std::string args_json) {
  const Payload payload = Payload::parse(args_json);
  ArgReader args(command_name(command), payload);
  switch (command) {
    case Command::ListAccounts: co_return finish(co_await commands::list_accounts(state));
    case Command::SyncInventory: {
      HALVION_TASK_ARG(kind, args.provider());
      HALVION_TASK_ARG(ids, args.text_list("accountIds"));
      co_return finish(co_await commands::sync_inventory(state, kind, std::move(ids)));
    }
    case Command::SyncStores: {
      HALVION_TASK_ARG(kind, args.provider());
      HALVION_TASK_ARG(ids, args.text_list("accountIds"));
      co_return finish(co_await commands::sync_stores(state, kind, std::move(ids)));
    }
    case Command::SyncSecrets: {
      HALVION_TASK_ARG(id, args.text("storeId"));
      co_return finish(co_await commands::sync_secrets(state, std::move(id)));
    }
    case Command::SecretVersions: {
      HALVION_TASK_ARG(id, args.text("storeId"));
      HALVION_TASK_ARG(name, args.text("name"));
      co_return finish(co_await commands::secret_versions(state, std::move(id), std::move(name)));
    }
    case Command::SecretValue: {
      HALVION_TASK_ARG(id, args.text("storeId"));
      HALVION_TASK_ARG(name, args.text("name"));
      HALVION_TASK_ARG(version, args.optional_text("version"));
      co_return finish(co_await commands::secret_value(state, std::move(id), std::move(name), std::move(version)));
    }
    case Command::ListLogSources: {
      HALVION_TASK_ARG(kind, args.provider());
      HALVION_TASK_ARG(ids, args.text_list("accountIds"));
      co_return finish(co_await commands::list_log_sources(state, kind, std::move(ids)));
    }
    case Command::QueryLogs: {
      HALVION_TASK_ARG(source, args.record<core::LogSource>("source", core::read_log_source));
      HALVION_TASK_ARG(query, args.text("query"));
      HALVION_TASK_ARG(timespan, args.text("timespan"));
      co_return finish(co_await commands::query_logs(state, std::move(source), std::move(query), std::move(timespan)));
    }
    case Command::TailLogs: {
      HALVION_TASK_ARG(source, args.record<core::LogSource>("source", core::read_log_source));
      HALVION_TASK_ARG(query, args.text("query"));
      HALVION_TASK_ARG(since, args.text("since"));
      co_return finish(co_await commands::tail_logs(state, std::move(source), std::move(query), std::move(since)));
    }
    case Command::FindTrace: {
      HALVION_TASK_ARG(kind, args.provider());
      HALVION_TASK_ARG(ids, args.text_list("accountIds"));
      HALVION_TASK_ARG(trace_id, args.text("traceId"));
      HALVION_TASK_ARG(timespan, args.text("timespan"));
      co_return finish(
          co_await commands::find_trace(state, kind, std::move(ids), std::move(trace_id), std::move(timespan)));
    }
    case Command::CostReport: {
      HALVION_TASK_ARG(kind, args.provider());
      HALVION_TASK_ARG(ids, args.text_list("accountIds"));
      HALVION_TASK_ARG(query, args.record<core::CostQuery>("query", core::read_cost_query));
      co_return finish(co_await commands::cost_report(state, kind, std::move(ids), std::move(query)));
    }
    case Command::RunAction: {
      HALVION_TASK_ARG(request, args.record<core::ActionRequest>("request", core::read_action_request));
      co_return finish(co_await commands::run_action(state, std::move(request)));
    }
    default: break;
  }
  co_return std::unexpected(ReplyError(fmt::format("Command {} not found", command_name(command))));
}

asio::awaitable<void> run_task(std::shared_ptr<AppState> state, Command command, std::string args_json, Reply reply) {
  reply.answer(co_await task_answer(std::move(state), command, std::move(args_json)));
}

#undef HALVION_ARG
#undef HALVION_TASK_ARG

}  // namespace

std::optional<Command> match_command(std::string_view name) {
  // One branch on the length, then at most four comparisons.
  auto pick = [&](std::initializer_list<Command> candidates) -> std::optional<Command> {
    for (Command c : candidates)
      if (kNames[static_cast<std::size_t>(c)] == name) return c;
    return std::nullopt;
  };
  using C = Command;
  switch (name.size()) {
    case 9: return pick({C::Providers, C::TailLogs, C::AuditLog});
    case 10: return pick({C::QueryLogs, C::FindTrace, C::RunAction});
    case 11: return pick({C::SyncStores, C::ListStores, C::DiffStores, C::CostReport});
    case 12: return pick({C::SyncSecrets, C::SecretValue});
    case 13: return pick({C::ListAccounts, C::LogTemplates});
    case 14: return pick({C::SyncInventory, C::SearchSecrets});
    case 15: return pick({C::SecretVersions});
    case 16: return pick({C::SearchResources, C::ListLogSources, C::ResourceActions});
    default: return std::nullopt;
  }
}

std::string_view command_name(Command command) { return kNames[static_cast<std::size_t>(command)]; }

bool runs_as_task(Command command) {
  switch (command) {
    case Command::Providers:
    case Command::SearchResources:
    case Command::ListStores:
    case Command::SearchSecrets:
    case Command::DiffStores:
    case Command::LogTemplates:
    case Command::ResourceActions:
    case Command::AuditLog: return false;
    default: return true;
  }
}

Dispatcher::Dispatcher(std::shared_ptr<AppState> state, asio::any_io_executor tasks)
    : state_(std::move(state)), tasks_(std::move(tasks)) {}

bool Dispatcher::dispatch(std::string name, std::string args_json, Reply reply) {
  auto command = match_command(name);
  if (!command) {
    reply.reject_text(fmt::format("Command {} not found", name));
    return false;
  }
  if (!runs_as_task(*command)) {
    const Payload payload = Payload::parse(args_json);
    reply.answer(run_on_main_thread(*state_, *command, payload));
    return true;
  }
  // The task owns the request; a task that ends without answering drops the Reply, which rejects.
  asio::co_spawn(tasks_, run_task(state_, *command, std::move(args_json), std::move(reply)),
                 [](std::exception_ptr) {});
  return true;
}

}  // namespace halvion::app

#pragma once
// The command bodies behind the dispatcher: each takes the state and its read arguments and
// answers with the compact JSON text of its result, or a CoreError.
//
// The main-thread ones take the state by reference and never wait. The task ones are coroutines
// that take everything by value (the shared state included); their cache calls are synchronous,
// so no cache lock is held across a co_await.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "halvion/app/state.hpp"
#include "halvion/core/error.hpp"
#include "halvion/core/json_writer.hpp"
#include "halvion/core/queries.hpp"
#include "halvion/core/records.hpp"

namespace halvion::app::commands {

using Json = core::Result<std::string>;
using StateRef = std::shared_ptr<AppState>;

// A provider's or the cache's result as compact JSON text; its error passes unchanged.
template <class T>
Json written(const core::Result<T>& result) {
  if (!result) return std::unexpected(result.error());
  return core::to_json(*result);
}

// Main thread.
Json providers(AppState& state);
Json search_resources(AppState& state, core::ResourceQuery query);
Json list_stores(AppState& state);
Json search_secrets(AppState& state, core::SecretQuery query);  // `now` is replaced by the clock
Json diff_stores(AppState& state, std::string left, std::string right);
Json log_templates(AppState& state, core::ProviderKind kind);
Json resource_actions(AppState& state, std::string resource_id);
Json audit_log(AppState& state, std::optional<std::string> resource_id, std::uint32_t limit);

// Tasks.
asio::awaitable<Json> list_accounts(StateRef state);
asio::awaitable<Json> sync_inventory(StateRef state, core::ProviderKind kind, std::vector<std::string> account_ids);
asio::awaitable<Json> sync_stores(StateRef state, core::ProviderKind kind, std::vector<std::string> account_ids);
asio::awaitable<Json> sync_secrets(StateRef state, std::string store_id);
asio::awaitable<Json> secret_versions(StateRef state, std::string store_id, std::string name);
asio::awaitable<Json> secret_value(StateRef state, std::string store_id, std::string name,
                                   std::optional<std::string> version);
asio::awaitable<Json> list_log_sources(StateRef state, core::ProviderKind kind, std::vector<std::string> account_ids);
asio::awaitable<Json> query_logs(StateRef state, core::LogSource source, std::string query, std::string timespan);
asio::awaitable<Json> tail_logs(StateRef state, core::LogSource source, std::string query, std::string since);
asio::awaitable<Json> find_trace(StateRef state, core::ProviderKind kind, std::vector<std::string> account_ids,
                                 std::string trace_id, std::string timespan);
asio::awaitable<Json> cost_report(StateRef state, core::ProviderKind kind, std::vector<std::string> account_ids,
                                  core::CostQuery query);
asio::awaitable<Json> run_action(StateRef state, core::ActionRequest request);

}  // namespace halvion::app::commands

// Task commands that check the provider and its capability, make one provider call and write
// what it returns: the log commands and the trace lookup. The cost report and resource actions
// are not part of this build yet and say so.

#include <fmt/format.h>

#include "halvion/app/commands.hpp"
#include "halvion/core/json_writer.hpp"
#include "halvion/core/trace/trace.hpp"

namespace halvion::app::commands {

namespace {

// Turns a provider's typed result into the JSON text a command returns; core::to_json is picked by
// overload on T, so each result type used here needs one.
template <class T>
Json written(const core::Result<T>& r) {
  // r is a const reference, so the error is copied, not moved.
  if (!r) return std::unexpected(r.error());
  return core::to_json(*r);
}

// The command name leads the message: "cost_report" gives "cost_report is not available in this
// build".
core::CoreError not_available(std::string_view command) {
  return core::CoreError::other(fmt::format("{} is not available in this build", command));
}

}  // namespace

// The lookup comes before the only co_await, so an unusable provider is reported without any
// provider call.
asio::awaitable<Json> list_log_sources(StateRef state, core::ProviderKind kind, std::vector<std::string> account_ids) {
  auto provider = log_provider(*state, kind);
  if (!provider) co_return std::unexpected(std::move(provider).error());
  co_return written(co_await (*provider)->as_logs()->list_log_sources(std::move(account_ids)));
}

// The provider is chosen from source.provider, which must be read before source is moved away in
// the call.
asio::awaitable<Json> query_logs(StateRef state, core::LogSource source, std::string query, std::string timespan) {
  auto provider = log_provider(*state, source.provider);
  if (!provider) co_return std::unexpected(std::move(provider).error());
  co_return written(
      co_await (*provider)->as_logs()->query_logs(std::move(source), std::move(query), std::move(timespan)));
}

// Makes a single provider call and returns that one answer; there is no loop here, so following a
// log means calling it again.
asio::awaitable<Json> tail_logs(StateRef state, core::LogSource source, std::string query, std::string since) {
  auto provider = log_provider(*state, source.provider);
  if (!provider) co_return std::unexpected(std::move(provider).error());
  co_return written(co_await (*provider)->as_logs()->tail_logs(std::move(source), std::move(query), std::move(since)));
}

// Unlike the log commands, this uses provider_for and then tests the capability itself.
asio::awaitable<Json> find_trace(StateRef state, core::ProviderKind kind, std::vector<std::string> account_ids,
                                 std::string trace_id, std::string timespan) {
  // A failed lookup and a missing trace capability are separate errors; the second names both the
  // provider kind and the capability.
  auto provider = provider_for(*state, kind);
  if (!provider) co_return std::unexpected(std::move(provider).error());
  auto* traces = (*provider)->as_traces();
  if (traces == nullptr)
    co_return std::unexpected(core::CoreError::unsupported(
        std::string(core::key_text(kind)), std::string(core::capability_text(core::Capability::Traces))));
  // The three arguments are moved since nothing after this call uses them.
  co_return written(co_await traces->find_trace(std::move(account_ids), std::move(trace_id), std::move(timespan)));
}

asio::awaitable<Json> cost_report(StateRef, core::ProviderKind, std::vector<std::string>, core::CostQuery) {
  co_return std::unexpected(not_available("cost_report"));
}

asio::awaitable<Json> run_action(StateRef, core::ActionRequest) {
  co_return std::unexpected(not_available("run_action"));
}

}  // namespace halvion::app::commands

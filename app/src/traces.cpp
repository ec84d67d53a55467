// The trace lookup: the provider's trace capability, its assembled trace written as it is.

#include "halvion/app/commands.hpp"
#include "halvion/core/trace/trace.hpp"

namespace halvion::app::commands {

asio::awaitable<Json> find_trace(StateRef state, core::ProviderKind kind, std::vector<std::string> account_ids,
                                 std::string trace_id, std::string timespan) {
  auto provider = provider_for(*state, kind);
  if (!provider) co_return std::unexpected(std::move(provider).error());
  auto* traces = (*provider)->as_traces();
  if (traces == nullptr)
    co_return std::unexpected(core::CoreError::unsupported(
        std::string(core::key_text(kind)), std::string(core::capability_text(core::Capability::Traces))));
  co_return written(co_await traces->find_trace(std::move(account_ids), std::move(trace_id), std::move(timespan)));
}

}  // namespace halvion::app::commands

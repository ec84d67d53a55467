// The cost report: not part of this build yet, and it says so.

#include "halvion/app/commands.hpp"

namespace halvion::app::commands {

asio::awaitable<Json> cost_report(StateRef, core::ProviderKind, std::vector<std::string>, core::CostQuery) {
  co_return std::unexpected(core::CoreError::other("cost_report is not available in this build"));
}

}  // namespace halvion::app::commands

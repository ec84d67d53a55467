// Resource actions: not part of this build yet, and they say so.

#include "halvion/app/commands.hpp"

namespace halvion::app::commands {

asio::awaitable<Json> run_action(StateRef, core::ActionRequest) {
  co_return std::unexpected(core::CoreError::other("run_action is not available in this build"));
}

}  // namespace halvion::app::commands

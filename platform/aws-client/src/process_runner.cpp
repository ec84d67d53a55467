#include "halvion/awsc/credentials.hpp"

namespace halvion::awsc {

// Until the shared child-process runner is wired in, processes cannot be started.
ProcessRunner default_process_runner() {
  return [](std::vector<std::string>) -> asio::awaitable<std::expected<ProcessOutcome, std::string>> {
    co_return std::unexpected(std::string("child processes are not available"));
  };
}

}  // namespace halvion::awsc

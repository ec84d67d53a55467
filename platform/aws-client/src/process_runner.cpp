/*
 * Provides the default way to run a credentials program, turning the platform's result into a
 * ProcessOutcome or a short error text.
 */
#include "halvion/awsc/credentials.hpp"
#include "halvion/platform/process/process.hpp"

namespace halvion::awsc {

ProcessRunner default_process_runner() {
  return [](std::vector<std::string> argv) -> asio::awaitable<std::expected<ProcessOutcome, std::string>> {
    auto ran = co_await platform::run_process(std::move(argv));
    if (!ran) {
      // The program's name is enough; its output is never repeated.
      co_return std::unexpected(ran.error().kind == platform::ProcessError::Kind::NotFound
                                    ? std::string("the program was not found")
                                    : std::string("the program could not be run"));
    }
    // A nonzero exit code or a signal is not an error here; the caller must check both before
    // using the output.
    co_return ProcessOutcome{ran->exit_code, ran->signaled, std::move(ran->out)};
  };
}

}  // namespace halvion::awsc

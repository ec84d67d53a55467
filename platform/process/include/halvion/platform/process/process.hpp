#pragma once
// Runs a program by its argument vector, never through a shell, and gathers everything it
// writes to standard output and standard error. Both pipes are drained together through
// Asio, so a child that fills one while we wait on the other cannot deadlock, and no worker
// thread ever blocks.
//
// The child always runs to its end and is always reaped, also when the caller stops waiting:
// the run is its own task on the caller's executor, and a run torn down with its executor
// hands the child to a reaper thread.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

namespace halvion::platform {

struct ProcessOutput {
  int exit_code = -1;    // the exit status; the signal's number when `signaled`
  bool signaled = false;  // ended by a signal rather than by exiting
  std::string out, err;
};

struct ProcessError {
  enum class Kind { NotFound, Other };
  Kind kind = Kind::Other;
  std::string message;
};

struct ProcessOptions {
  std::optional<std::vector<std::string>> env;  // the full KEY=VALUE list, else inherit ours
  std::optional<std::filesystem::path> cwd;
};

// argv[0] is looked up on our PATH unless it holds a slash. Standard input is /dev/null.
asio::awaitable<std::expected<ProcessOutput, ProcessError>> run_process(std::vector<std::string> argv,
                                                                        ProcessOptions options = {});

}  // namespace halvion::platform

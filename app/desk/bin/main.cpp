// halvion-desk: one window over the AWS and Azure sign-ins the machine already has.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "halvion/desk/startup.hpp"
#include "halvion/shell/file_modes.hpp"
#include "halvion/shell/web_process_env.hpp"

int main(int argc, char** argv) {
  // Before any thread or web view: what they write is the user's alone, and how its processes paint.
  halvion::shell::restrict_file_modes();
  halvion::shell::set_web_process_defaults();
  std::vector<std::string> args(argv, argv + argc);
  const int status = halvion::desk::run(std::move(args));
  // The cache connection, the providers and the workers end with the process.
  std::fflush(nullptr);
  std::_Exit(status);
}

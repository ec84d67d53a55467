// halvion-desk: one window over the AWS and Azure sign-ins the machine already has.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "halvion/desk/startup.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  const int status = halvion::desk::run(std::move(args));
  // The cache connection, the providers and the workers end with the process.
  std::fflush(nullptr);
  std::_Exit(status);
}

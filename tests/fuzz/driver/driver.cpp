// The main of every harness. Under afl-fuzz (no arguments) it starts the fork server once the
// process is set up, then reads one input from standard input per round of the persistent loop.
// Given files, it runs each once and exits: that replays seeds and reproduces a crash.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "driver.hpp"

extern "C" {
int __afl_persistent_loop(unsigned int max_cnt);
void __afl_manual_init();
}

// afl-fuzz picks persistent and deferred mode by these texts in the binary.
__attribute__((used)) static const char kPersistentMarker[] = "##SIG_AFL_PERSISTENT##";
__attribute__((used)) static const char kDeferredMarker[] = "##SIG_AFL_DEFER_FORKSRV##";

namespace {

// Rounds before the fork server starts a fresh process, so slow leaks and stale state cannot pile up.
constexpr unsigned kRoundsPerProcess = 10000;
constexpr std::size_t kMaxInput = 1 << 20;

std::string read_stdin() {
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() >= kMaxInput) break;
  }
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  (void)kPersistentMarker;
  (void)kDeferredMarker;
  halvion_fuzz_setup();
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) {
      std::ifstream f(argv[i], std::ios::binary);
      if (!f) {
        std::fprintf(stderr, "cannot read %s\n", argv[i]);
        return 2;
      }
      std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      halvion_fuzz_one(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    }
    return 0;
  }
  __afl_manual_init();
  while (__afl_persistent_loop(kRoundsPerProcess)) {
    std::string data = read_stdin();
    halvion_fuzz_one(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  }
  return 0;
}

namespace halvion::fuzz {

void violated(const char* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

}  // namespace halvion::fuzz

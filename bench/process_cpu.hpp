#pragma once
// CPU time of the benchmark process and of its named threads, so that a benchmark can tell what
// its loopback fake endpoint and its meters cost apart from what it measures.

#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace halvion::bench {

// User and system time of every thread of the process.
inline double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Minor page faults of the process so far: first touches of fresh memory.
inline long process_page_faults() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// Run time of the live threads whose name (as pthread_setname_np gave it) is `name`, from the
// scheduler's own count in nanoseconds.
inline double threads_cpu_seconds(std::string_view name) {
  double total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm != name) continue;
    long long ns = 0;
    if (std::ifstream(task.path() / "schedstat") >> ns) total += static_cast<double>(ns) / 1e9;
  }
  return total;
}

}  // namespace halvion::bench

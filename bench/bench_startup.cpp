// Start-up of halvion-desk against a bare WebKitGTK window (bare_window), in the same run, as a
// new user (cold: fresh HOME each start) and on a second start of the day (warm: one HOME
// started again and again). Time: from starting the process to the first answered bridge call,
// as both report it. Memory: resident set of the process and its WebKit processes after two
// seconds of idle window (warm starts). Under its own Xvfb unless DISPLAY is set.
// At the end it prints ours / bare for the medians. Goals: time at most 1.2x, memory 1.1x.
//
//   bench_startup [google benchmark flags]

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

extern char** environ;

namespace {

constexpr int kRuns = 10;
std::string g_display;

struct Figures {
  std::vector<double> ms;
  std::vector<double> mib;
};
std::map<std::string, Figures> g_figures;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

long rss_kib(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

// The process and every process below it.
std::vector<pid_t> tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(f)), {});
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    children.emplace(ppid, std::stoi(name));
  }
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i)
    for (auto [it, end] = children.equal_range(out[i]); it != end; ++it) out.push_back(it->second);
  return out;
}

// A start right after another would share the machine with the last one's web processes, which
// end only once they notice that the program has gone; no user starts that way.
void wait_until_gone(const std::vector<pid_t>& processes) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (pid_t p : processes) {
    while (fs::exists(fmt::format("/proc/{}", p)) && std::chrono::steady_clock::now() < deadline) {
      std::ifstream stat(fmt::format("/proc/{}/stat", p));
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      auto close = text.rfind(')');
      if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') break;  // ended, not yet reaped
      std::this_thread::sleep_for(10ms);
    }
  }
}

struct TempHome {
  fs::path dir;
  TempHome() {
    std::string t = (fs::temp_directory_path() / "halvion-bench-startup-XXXXXX").string();
    dir = ::mkdtemp(t.data());
    fs::create_directories(dir / "bin");
    // A stand-in az signed in nowhere, and empty AWS files: no real sign-in is read.
    std::ofstream(dir / "bin" / "az") << "#!/bin/sh\n[ \"$1 $2\" = \"account list\" ] && { echo '[]'; exit 0; }\nexit 1\n";
    fs::permissions(dir / "bin" / "az", fs::perms::owner_all);
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
  }
  ~TempHome() { fs::remove_all(dir); }
  std::vector<std::string> env() const {
    auto p = [&](const char* sub) { return (dir / sub).string(); };
    return {"PATH=" + p("bin") + ":/usr/bin:/bin", "DISPLAY=" + g_display, "HOME=" + p("home"),
            "XDG_DATA_HOME=" + p("data"), "XDG_CACHE_HOME=" + p("cache"), "XDG_CONFIG_HOME=" + p("config"),
            "XDG_RUNTIME_DIR=" + p("run"), "AWS_CONFIG_FILE=" + p("home/aws-config"),
            "AWS_SHARED_CREDENTIALS_FILE=" + p("home/aws-credentials"), "AZURE_CONFIG_DIR=" + p("home/azure"),
            "AZURE_CORE_COLLECT_TELEMETRY=false", "HALVION_SHELL_TIMING=1"};
  }
};

// One start: the time to the first answer, and (when asked) the idle memory in MiB.
std::optional<std::pair<double, double>> one_start(const char* binary, const TempHome& home, bool memory) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  auto env_text = home.env();
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(binary), nullptr};
  pid_t pid = 0;
  const long long start = now_ms();
  int rc = posix_spawn(&pid, binary, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return std::nullopt;
  }
  FILE* err = ::fdopen(pipe_fds[0], "r");
  std::optional<std::pair<double, double>> result;
  char line[512];
  while (std::fgets(line, sizeof line, err)) {
    long long at = 0;
    if (std::sscanf(line, "halvion-shell: first answer at %lld ms", &at) == 1) {
      result = std::pair{static_cast<double>(at - start), 0.0};
      break;
    }
  }
  // The web view's processes are not children of ours to wait for: note them before the end.
  std::vector<pid_t> processes = tree(pid);
  if (result && memory) {
    // Keep reading stderr meanwhile, so that the program never blocks on a full pipe.
    std::thread drain([err] {
      char rest[512];
      while (std::fgets(rest, sizeof rest, err)) {
      }
    });
    std::this_thread::sleep_for(2s);
    processes = tree(pid);
    long kib = 0;
    for (pid_t p : processes) kib += rss_kib(p);
    result->second = static_cast<double>(kib) / 1024.0;
    ::kill(pid, SIGTERM);
    drain.join();
  } else {
    ::kill(pid, SIGTERM);
  }
  std::fclose(err);
  int status = 0;
  ::waitpid(pid, &status, 0);
  wait_until_gone(processes);
  return result;
}

void run_starts(benchmark::State& state, const char* binary, const std::string& label, bool warm) {
  auto& figures = g_figures[label];
  std::optional<TempHome> shared;
  if (warm) {
    shared.emplace();
    one_start(binary, *shared, false);  // the first start of the day, not counted
  }
  for (auto _ : state) {
    std::optional<TempHome> fresh;
    if (!warm) fresh.emplace();
    auto got = one_start(binary, warm ? *shared : *fresh, warm);
    if (!got) {
      state.SkipWithError("the program reported no answer");
      return;
    }
    state.SetIterationTime(got->first / 1000.0);
    figures.ms.push_back(got->first);
    if (warm) figures.mib.push_back(got->second);
  }
  state.counters["median_ms"] = median(figures.ms);
  if (warm) state.counters["idle_MiB"] = median(figures.mib);
}

void BM_ProgramCold(benchmark::State& st) { run_starts(st, HALVION_DESK_BINARY, "program cold", false); }
void BM_BareCold(benchmark::State& st) { run_starts(st, HALVION_BARE_WINDOW_BINARY, "bare cold", false); }
void BM_ProgramWarm(benchmark::State& st) { run_starts(st, HALVION_DESK_BINARY, "program warm", true); }
void BM_BareWarm(benchmark::State& st) { run_starts(st, HALVION_BARE_WINDOW_BINARY, "bare warm", true); }
BENCHMARK(BM_ProgramCold)->Iterations(kRuns)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareCold)->Iterations(kRuns)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgramWarm)->Iterations(kRuns)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareWarm)->Iterations(kRuns)->UseManualTime()->Unit(benchmark::kMillisecond);

pid_t start_xvfb() {
  for (int n = 420 + ::getpid() % 100; n < 600; ++n) {
    if (fs::exists(fmt::format("/tmp/.X{}-lock", n)) || fs::exists(fmt::format("/tmp/.X11-unix/X{}", n))) continue;
    std::string display = fmt::format(":{}", n);
    char* argv[] = {const_cast<char*>("Xvfb"), display.data(), const_cast<char*>("-screen"), const_cast<char*>("0"),
                    const_cast<char*>("1600x1000x24"), const_cast<char*>("-nolisten"), const_cast<char*>("tcp"),
                    nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "Xvfb", nullptr, nullptr, argv, environ) != 0) return 0;
    for (int i = 0; i < 100 && !fs::exists(fmt::format("/tmp/.X11-unix/X{}", n)); ++i) std::this_thread::sleep_for(50ms);
    g_display = display;
    return pid;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  pid_t xvfb = 0;
  if (const char* d = std::getenv("DISPLAY"); d && *d) {
    g_display = d;
  } else if (!(xvfb = start_xvfb())) {
    std::fputs("no X server could be started (Xvfb)\n", stderr);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (xvfb) {
    ::kill(xvfb, SIGTERM);
    ::waitpid(xvfb, nullptr, 0);
  }

  auto ratio = [](const std::string& ours, const std::string& bare) {
    double b = median(g_figures[bare].ms);
    return b > 0 ? median(g_figures[ours].ms) / b : 0;
  };
  for (const char* kind : {"cold", "warm"}) {
    std::string ours = fmt::format("program {}", kind), bare = fmt::format("bare {}", kind);
    if (g_figures[ours].ms.empty() || g_figures[bare].ms.empty()) continue;
    fmt::print("{} start to first answered bridge call: program {:.0f} ms, bare window {:.0f} ms, ratio {:.2f}x "
               "(goal <= 1.2x)\n",
               kind, median(g_figures[ours].ms), median(g_figures[bare].ms), ratio(ours, bare));
  }
  if (double bare = median(g_figures["bare warm"].mib); bare > 0) {
    double ours = median(g_figures["program warm"].mib);
    fmt::print("idle memory with the web view's processes: program {:.0f} MiB, bare window {:.0f} MiB, ratio {:.2f}x "
               "(goal <= 1.1x)\n",
               ours, bare, ours / bare);
  }
  return 0;
}

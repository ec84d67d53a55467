// How long the window's thread waits for a search while a sync writes. A sync_inventory of
// 100 000 resources (replacing the 100 000 it wrote before) runs on a worker; meanwhile this
// thread, standing in for the window's, runs one search after another through the dispatcher,
// as the page does while the user types, until the sync answers. The time each search keeps
// this thread is one wait. Printed at the end: the longest wait beside the time of the sync,
// against one frame (16 ms), and the same search on an idle cache as the floor.
//
// The search looks for a six-character piece of one resource's name, so that its own work is
// small and what it waits for shows.
//
//   bench_sync_wait [--rows=100000] [google benchmark flags]

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <asio/thread_pool.hpp>
#include <fmt/format.h>

#include "halvion/app/dispatcher.hpp"
#include "halvion/app/setup.hpp"
#include "inventory_fixture.hpp"

namespace hc = halvion::core;
namespace ha = halvion::app;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kFrameMs = 16.0;
long g_rows = 100'000;

const std::vector<hc::Resource>& resources() {
  static const auto all = halvion::bench::make_resources(g_rows);
  return all;
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// A cache already holding every resource, and a dispatcher over it with workers for the syncs.
struct SyncedCache {
  halvion::bench::TempDir dir;
  std::shared_ptr<halvion::bench::BatchProvider> provider = std::make_shared<halvion::bench::BatchProvider>();
  std::shared_ptr<ha::AppState> state;
  asio::thread_pool pool{2};
  std::unique_ptr<ha::Dispatcher> dispatcher;
  std::string search_args;

  SyncedCache() {
    auto made = ha::setup_state(dir.path, [this] {
      ha::ProviderRegistry registry;
      registry[hc::ProviderKind::Azure] = provider;
      return registry;
    });
    if (!made) {
      std::fprintf(stderr, "cannot open cache: %s\n", made.error().display().c_str());
      std::exit(1);
    }
    state = std::move(*made);
    dispatcher = std::make_unique<ha::Dispatcher>(state, pool.get_executor());
    if (sync().get() != std::to_string(g_rows)) {
      std::fprintf(stderr, "first sync failed\n");
      std::exit(1);
    }
    // The hex end of one name: a piece that only a few resources share.
    const std::string& name = resources()[resources().size() / 2].name;
    search_args = fmt::format(R"({{"query":{{"text":"{}","accountIds":[],"categories":[]}}}})",
                              name.substr(name.size() - 6));
  }

  // Starts a sync of every resource; the answer (or "error") arrives in the future.
  std::future<std::string> sync(Clock::time_point* answered = nullptr) {
    provider->next = resources();
    auto promise = std::make_shared<std::promise<std::string>>();
    auto f = promise->get_future();
    dispatcher->dispatch("sync_inventory", R"({"provider":"azure","accountIds":["sub-bench"]})",
                         ha::Reply([promise, answered](ha::Answer a) {
                           if (answered) *answered = Clock::now();
                           promise->set_value(a ? *a : std::string("error"));
                         }));
    return f;
  }

  // One search on this thread; its time in ms, or a negative value when it failed.
  double search() {
    bool found = false;
    const auto start = Clock::now();
    dispatcher->dispatch("search_resources", search_args, ha::Reply([&found](ha::Answer a) {
                           found = a && a->size() > 2;  // more than "[]"
                         }));
    const auto end = Clock::now();
    return found ? ms_between(start, end) : -1.0;
  }
};

SyncedCache& synced_cache() {
  static SyncedCache c;
  return c;
}

struct Figures {
  double idle_ms = 0;          // median of the search on an idle cache
  double longest_ms = 0;       // longest search during any sync
  double sync_ms = 0;          // mean time of a sync, dispatch to answer
  long searches = 0;           // searches run during the syncs
};
Figures g_figures;

void BM_idle_search(benchmark::State& st) {
  auto& c = synced_cache();
  std::vector<double> times;
  for (auto _ : st) {
    const double ms = c.search();
    if (ms < 0) return st.SkipWithError("search failed");
    st.SetIterationTime(ms / 1000.0);
    times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  g_figures.idle_ms = times[times.size() / 2];
}

void BM_search_during_sync(benchmark::State& st) {
  auto& c = synced_cache();
  double longest = 0;
  double sync_total = 0;
  long searches = 0;
  for (auto _ : st) {
    Clock::time_point answered;
    const auto start = Clock::now();
    auto pending = c.sync(&answered);
    while (pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      const double ms = c.search();
      if (ms < 0) return st.SkipWithError("search failed");
      longest = std::max(longest, ms);
      ++searches;
    }
    if (pending.get() != std::to_string(g_rows)) return st.SkipWithError("sync failed");
    const double sync_ms = ms_between(start, answered);
    st.SetIterationTime(sync_ms / 1000.0);
    sync_total += sync_ms;
  }
  st.counters["longest_wait_ms"] = longest;
  st.counters["searches"] = static_cast<double>(searches);
  g_figures.longest_ms = longest;
  g_figures.sync_ms = sync_total / static_cast<double>(st.iterations());
  g_figures.searches = searches;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rows=", 7) == 0) {
      g_rows = std::strtol(argv[i] + 7, nullptr, 10);
      continue;
    }
    args.push_back(argv[i]);
  }
  int nargs = static_cast<int>(args.size());
  benchmark::Initialize(&nargs, args.data());

  const std::string rows = std::to_string(g_rows);
  benchmark::RegisterBenchmark(("idle_search/" + rows).c_str(), BM_idle_search)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(200);
  benchmark::RegisterBenchmark(("search_during_sync_inventory/" + rows).c_str(), BM_search_during_sync)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(3);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const auto& f = g_figures;
  std::printf("\n%-34s %10s %10s %10s %10s %8s %6s\n", "case", "sync ms", "searches", "idle ms", "longest ms",
              "ratio", "goal");
  const double ratio = f.longest_ms / kFrameMs;
  std::printf("%-34s %10.1f %10ld %10.3f %10.3f %8.3f %6.1f%s\n", ("search_during_sync/" + rows).c_str(), f.sync_ms,
              f.searches, f.idle_ms, f.longest_ms, ratio, 1.0, ratio < 1.0 ? "" : "  NOT met");
  std::printf("(ratio: the longest wait against one frame of %.0f ms)\n", kFrameMs);
  return 0;
}

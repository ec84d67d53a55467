// How long the window's thread waits for a search while a sync writes. A sync_inventory of
// 100 000 resources (replacing the 100 000 it wrote before) runs on a worker; meanwhile this
// thread, standing in for the window's, runs a search through the dispatcher every 5 ms (the page
// asks at most once per 120 ms pause in typing) until the sync answers. The time each search
// keeps this thread is one wait. Printed at the end: the longest wait beside the time of the
// sync, against one frame (16 ms); and, as the floors the machine itself sets, the longest of as
// many searches at the same pace on an idle cache, and while a neighbour thread works as hard as
// the sync does without touching the cache.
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
#include <thread>
#include <vector>

#include <asio/thread_pool.hpp>
#include <fmt/format.h>

#include "halvion/app/dispatcher.hpp"
#include "halvion/app/setup.hpp"
#include "halvion/core/json_writer.hpp"
#include "inventory_fixture.hpp"

namespace hc = halvion::core;
namespace ha = halvion::app;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kFrameMs = 16.0;
constexpr auto kPace = std::chrono::milliseconds(5);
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

  // Starts a sync of every resource; the answer (or "error") arrives in the future. The batch is
  // made on a thread of its own, as a real provider makes its answer on a worker: made on this
  // thread, its freeing on the worker would contend with the searches for this thread's
  // allocator arena, which no real sync does.
  std::future<std::string> sync(Clock::time_point* answered = nullptr) {
    std::thread([this] { provider->next = resources(); }).join();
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
  double longest_ms = 0;       // longest search during any sync
  double sync_ms = 0;          // mean time of a sync, dispatch to answer
  long searches = 0;           // searches run during the syncs
  long over_frame = 0;         // of those, the ones longer than a frame
  double idle_longest_ms = 0;  // longest of as many searches on an idle cache
  double idle_median_ms = 0;
  double busy_longest_ms = 0;  // longest of as many searches beside a busy neighbour
  long busy_over_frame = 0;
};
Figures g_figures;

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
      if (ms > kFrameMs) ++g_figures.over_frame;
      std::this_thread::sleep_for(kPace);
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

// As many searches at the same pace as the syncs saw, in order.
std::vector<double> paced_searches(SyncedCache& c, long n) {
  std::vector<double> times;
  for (long i = 0; i < n; ++i) {
    const double ms = c.search();
    if (ms < 0) return {};
    times.push_back(ms);
    std::this_thread::sleep_for(kPace);
  }
  std::sort(times.begin(), times.end());
  return times;
}

long over_frame(const std::vector<double>& times) {
  return std::count_if(times.begin(), times.end(), [](double ms) { return ms > kFrameMs; });
}

// With nothing writing.
void BM_idle_search(benchmark::State& st) {
  auto& c = synced_cache();
  for (auto _ : st) {
    const auto times = paced_searches(c, std::max(g_figures.searches, 100L));
    if (times.empty()) return st.SkipWithError("search failed");
    g_figures.idle_longest_ms = times.back();
    g_figures.idle_median_ms = times[times.size() / 2];
    st.counters["longest_ms"] = times.back();
  }
}

// Beside a thread that, again and again, copies the batch and writes each record's JSON texts,
// as a sync does, but never touches the cache.
void BM_busy_neighbour_search(benchmark::State& st) {
  auto& c = synced_cache();
  for (auto _ : st) {
    std::atomic<bool> stop{false};
    std::thread neighbour([&stop] {
      while (!stop) {
        auto batch = resources();
        std::size_t bytes = 0;
        for (const auto& r : batch) bytes += hc::to_json(r.tags).size() + r.raw.text().size();
        benchmark::DoNotOptimize(bytes);
      }
    });
    const auto times = paced_searches(c, std::max(g_figures.searches, 100L));
    stop = true;
    neighbour.join();
    if (times.empty()) return st.SkipWithError("search failed");
    g_figures.busy_longest_ms = times.back();
    g_figures.busy_over_frame = over_frame(times);
    st.counters["longest_ms"] = times.back();
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto args = halvion::bench::take_rows_flag(argc, argv, g_rows);
  int nargs = static_cast<int>(args.size());
  benchmark::Initialize(&nargs, args.data());

  const std::string rows = std::to_string(g_rows);
  benchmark::RegisterBenchmark(("search_during_sync_inventory/" + rows).c_str(), BM_search_during_sync)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(3);
  benchmark::RegisterBenchmark(("idle_search/" + rows).c_str(), BM_idle_search)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
  benchmark::RegisterBenchmark(("busy_neighbour_search/" + rows).c_str(), BM_busy_neighbour_search)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const auto& f = g_figures;
  std::printf("\n%-27s %8s %8s %10s %6s | %11s %11s | %11s %6s | %6s %4s\n", "case", "sync ms", "searches",
              "longest ms", ">16ms", "idle median", "idle longest", "busy longest", ">16ms", "ratio", "goal");
  const double ratio = f.longest_ms / kFrameMs;
  std::printf("%-27s %8.1f %8ld %10.3f %6ld | %11.3f %11.3f | %11.3f %6ld | %6.3f %4.1f%s\n",
              ("search_during_sync/" + rows).c_str(), f.sync_ms, f.searches, f.longest_ms, f.over_frame,
              f.idle_median_ms, f.idle_longest_ms, f.busy_longest_ms, f.busy_over_frame, ratio, 1.0,
              ratio < 1.0 ? "" : "  NOT met");
  std::printf("(ratio: the longest wait during a sync against one frame of %.0f ms)\n", kFrameMs);
  return 0;
}

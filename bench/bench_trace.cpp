// Trace assembly over the rows of six log sources: 6 x 500 and 6 x 5 000 rows. The growth goal is
// linear: ten times the rows within twelve times the time. Prints time per span and the ratio.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "halvion/core/trace/assemble.hpp"
#include "halvion/core/trace/item.hpp"

namespace {

using halvion::core::TraceColumns;
using halvion::core::TraceItem;
using halvion::core::TraceSource;
using nlohmann::json;

constexpr int kSources = 6;

std::string iso_time(long long ms) {
  const long long s = 1714557600LL + ms / 1000;  // from 2024-05-01T10:00:00Z
  const long long day = s / 86400 - 19844, rem = s % 86400;
  char buf[64];
  std::snprintf(buf, sizeof buf, "2024-05-%02lldT%02lld:%02lld:%02lld.%03lld0000Z", 1 + day,
                rem / 3600, rem / 60 % 60, rem % 60, ms % 1000);
  return buf;
}

// One answer table per source, shaped like the workspace query's rows: every fourth row a
// request, then dependencies, log lines and exceptions; spans form a four-way tree across the
// sources, and one row in twenty repeats a row of the previous source.
std::vector<std::vector<json>> make_tables(int rows_per_source) {
  std::vector<std::vector<json>> tables(kSources);
  const int spans_per_source = rows_per_source / 2;
  for (int s = 0; s < kSources; ++s) {
    for (int r = 0; r < rows_per_source; ++r) {
      if (s > 0 && r % 20 == 19) {
        tables[s].push_back(tables[s - 1][r]);
        continue;
      }
      const bool span = r % 4 < 2;
      const long long global = static_cast<long long>(s) * spans_per_source + (r / 4) * 2 + r % 2;
      const std::string id = "s" + std::to_string(global);
      const std::string parent = global == 0 ? "4bf92f3577b34da6a3ce929d0e0e4736"
                                             : "s" + std::to_string((global - 1) / 4);
      const char* kind = r % 4 == 0 ? "AppRequests" : r % 4 == 1 ? "AppDependencies"
                         : r % 4 == 2 ? "AppTraces" : "AppExceptions";
      tables[s].push_back(json::array({
          iso_time(global * 3 + r % 4), kind, span ? id : "", span ? parent : id,
          "GET /api/orders/{id}", span ? 40.0 + r % 17 : 0.0, span ? "True" : "", "200",
          "orders-db", r % 4 == 3 ? "System.IO.IOException" : "HTTP", "https://orders/api",
          "svc-" + std::to_string(s), "pod-" + std::to_string(r % 3), 1.0,
          span ? "" : "processing order " + std::to_string(r), span ? json() : json(1),
          R"({"tenant":"t1"})",
          "/subscriptions/s/resourceGroups/g/providers/microsoft.insights/components/c" +
              std::to_string(s)}));
    }
  }
  return tables;
}

struct Input {
  std::vector<std::vector<json>> tables;
  std::vector<TraceItem> items;
  std::size_t spans = 0;
};

const Input& input(int rows) {
  static std::map<int, Input> cache;
  auto [it, fresh] = cache.try_emplace(rows);
  if (fresh) {
    it->second.tables = make_tables(rows);
    const std::vector<std::string> names(halvion::core::kTraceRowColumns.begin(),
                                         halvion::core::kTraceRowColumns.end());
    const TraceColumns cols = TraceColumns::from_names(names);
    for (const auto& table : it->second.tables)
      for (const json& row : table)
        if (auto item = halvion::core::item_from_row(row, cols, "src")) it->second.items.push_back(*item);
    it->second.spans =
        halvion::core::assemble_trace("4bf92f3577b34da6a3ce929d0e0e4736", it->second.items, {}).spans.size();
  }
  return it->second;
}

std::vector<TraceSource> sources() {
  std::vector<TraceSource> out;
  for (int s = 0; s < kSources; ++s) out.push_back({"/subscriptions/s/c" + std::to_string(s), "c", 0, {}});
  return out;
}

// Writes over more memory than the processor caches hold, so every run starts cold.
void evict_caches() {
  static std::vector<char> junk(64 << 20);
  for (std::size_t i = 0; i < junk.size(); i += 64) junk[i] = static_cast<char>(junk[i] + 1);
  benchmark::ClobberMemory();
}

// Items already read: the assembly alone. Starts from cold caches (state.range(1) == 1) or with
// the fresh copy of the items still in cache (0), which flatters the small case.
void BM_AssembleTrace(benchmark::State& state) {
  const Input& in = input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<TraceItem> items = in.items;
    if (state.range(1) == 1) evict_caches();
    state.ResumeTiming();
    auto trace = halvion::core::assemble_trace("4bf92f3577b34da6a3ce929d0e0e4736", std::move(items),
                                               sources());
    benchmark::DoNotOptimize(trace);
  }
  state.counters["spans"] = static_cast<double>(in.spans);
  state.counters["per_span"] = benchmark::Counter(static_cast<double>(in.spans),
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}

// What a lookup does with the answers: rows to items, then the assembly.
void BM_TraceFromRows(benchmark::State& state) {
  const Input& in = input(static_cast<int>(state.range(0)));
  const std::vector<std::string> names(halvion::core::kTraceRowColumns.begin(),
                                       halvion::core::kTraceRowColumns.end());
  const TraceColumns cols = TraceColumns::from_names(names);
  for (auto _ : state) {
    std::vector<TraceItem> items;
    items.reserve(in.items.size());
    for (const auto& table : in.tables)
      for (const json& row : table)
        if (auto item = halvion::core::item_from_row(row, cols, "src")) items.push_back(std::move(*item));
    auto trace = halvion::core::assemble_trace("4bf92f3577b34da6a3ce929d0e0e4736", std::move(items),
                                               sources());
    benchmark::DoNotOptimize(trace);
  }
  state.counters["spans"] = static_cast<double>(in.spans);
  state.counters["per_span"] = benchmark::Counter(static_cast<double>(in.spans),
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}

BENCHMARK(BM_AssembleTrace)->ArgsProduct({{500, 5000}, {0, 1}})->ArgNames({"rows", "cold"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TraceFromRows)->ArgName("rows")->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);

// Keeps the fastest repetition's time per iteration of each benchmark (the least disturbed by
// other load on the machine) so the growth ratio can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations <= 0) continue;
      const double t = run.real_accumulated_time / static_cast<double>(run.iterations);
      const std::string name = run.run_name.str();
      auto [it, fresh] = seconds.try_emplace(name, t);
      if (!fresh && t < it->second) it->second = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Five repetitions unless told otherwise: the ratio uses the fastest of them.
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=5";
  bool has_reps = false;
  for (int i = 1; i < argc; ++i)
    has_reps = has_reps || std::string_view(argv[i]).starts_with("--benchmark_repetitions");
  if (!has_reps) args.push_back(reps.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::pair<const char*, const char*> pairs[] = {
      {"BM_AssembleTrace/rows:500/cold:0", "BM_AssembleTrace/rows:5000/cold:0"},
      {"BM_AssembleTrace/rows:500/cold:1", "BM_AssembleTrace/rows:5000/cold:1"},
      {"BM_TraceFromRows/rows:500", "BM_TraceFromRows/rows:5000"},
  };
  for (const auto& [small_name, large_name] : pairs) {
    const auto small = reporter.seconds.find(small_name);
    const auto large = reporter.seconds.find(large_name);
    if (small == reporter.seconds.end() || large == reporter.seconds.end()) continue;
    std::printf("%s: 6x5000 rows %.2f ms (%.0f ns per span), 6x500 rows %.3f ms, "
                "ratio time(10x)/time(1x) = %.2f (goal: at most 12)\n",
                large_name, large->second * 1e3, large->second * 1e9 / input(5000).spans,
                small->second * 1e3, large->second / small->second);
  }
  benchmark::Shutdown();
  return 0;
}

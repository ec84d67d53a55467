// The cost report through the dispatcher against the same report computed on rows already in
// memory: what argument reading, taking the provider's answer and writing the JSON add to the
// computation. Two touching periods of 31 days, 2 000 groups with a row on every day
// (124 000 rows). Goal: at most 1.5x, from the best of ten repetitions of each (the command hops to
// a worker and back, so it feels a busy machine's scheduling more than the bare computation does).
//
// The provider hands over a fresh copy of the rows each time (made while the clock is paused),
// moved as a real answer would be.
//
//   bench_cost [--groups=2000] [google benchmark flags]

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <asio/thread_pool.hpp>
#include <fmt/format.h>

#include "halvion/app/cost_report.hpp"
#include "halvion/app/dispatcher.hpp"
#include "halvion/app/setup.hpp"
#include "inventory_fixture.hpp"

namespace hc = halvion::core;
namespace ha = halvion::app;

namespace {

long g_groups = 2000;
int g_repetitions = 10;
constexpr int kDays = 31;

const char* kArgs =
    R"({"provider":"azure","accountIds":["sub-bench"],"query":{"groupBy":{"kind":"resource-group"},)"
    R"("current":{"from":"2024-05-01","to":"2024-05-31"},"previous":{"from":"2024-03-31","to":"2024-04-30"}}})";

hc::CostQuery bench_query() {
  hc::CostQuery q;
  q.group_by.kind = hc::CostGroupBy::Kind::ResourceGroup;
  q.current = {"2024-05-01", "2024-05-31"};
  q.previous = {"2024-03-31", "2024-04-30"};
  return q;
}

// One row per group and day of both periods, in the order a paged answer gives them: day by day.
const std::vector<hc::CostRow>& rows() {
  static const std::vector<hc::CostRow> all = [] {
    std::mt19937_64 rng(11);
    std::vector<std::string> dates;
    dates.push_back("2024-03-31");
    for (int d = 1; d <= 30; ++d) dates.push_back(fmt::format("2024-04-{:02}", d));
    for (int d = 1; d <= kDays; ++d) dates.push_back(fmt::format("2024-05-{:02}", d));
    std::vector<std::string> keys;
    for (long g = 0; g < g_groups; ++g)
      keys.push_back(fmt::format("rg-{}-{}-{:04}", halvion::bench::kTeams[g % 8], g % 3 ? "prod" : "dev", g));
    std::vector<hc::CostRow> out;
    out.reserve(dates.size() * keys.size());
    for (const auto& date : dates)
      for (const auto& key : keys) out.push_back({date, key, "EUR", static_cast<double>(rng() % 100000) / 100.0});
    return out;
  }();
  return all;
}

class CostProvider final : public hc::Provider, public hc::CostCapability {
 public:
  std::vector<hc::CostRow> next;
  hc::ProviderKind kind() const override { return hc::ProviderKind::Azure; }
  std::string_view name() const override { return "Azure"; }
  std::vector<hc::Capability> capabilities() const override { return {hc::Capability::Cost}; }
  asio::awaitable<hc::Result<std::vector<hc::Account>>> fetch_accounts() override {
    co_return std::vector<hc::Account>{};
  }
  hc::CostCapability* as_cost() override { return this; }
  asio::awaitable<hc::Result<std::vector<hc::CostRow>>> query_costs(std::vector<std::string>, hc::CostGroupBy,
                                                                     std::string, std::string) override {
    co_return std::move(next);
  }
};

struct Setup {
  halvion::bench::TempDir dir;
  std::shared_ptr<ha::AppState> state;
  std::shared_ptr<CostProvider> provider = std::make_shared<CostProvider>();
  asio::thread_pool pool{2};
  std::unique_ptr<ha::Dispatcher> dispatcher;
  Setup() {
    auto cache = ha::open_app_cache(dir.path);
    if (!cache) std::exit(1);
    state = std::make_shared<ha::AppState>(std::move(*cache));
    state->providers[hc::ProviderKind::Azure] = provider;
    dispatcher = std::make_unique<ha::Dispatcher>(state, pool.get_executor());
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_ours(benchmark::State& st) {
  auto& s = setup();
  std::size_t bytes = 0;
  for (auto _ : st) {
    st.PauseTiming();
    s.provider->next = rows();
    std::promise<ha::Answer> answer;
    auto f = answer.get_future();
    st.ResumeTiming();

    s.dispatcher->dispatch("cost_report", kArgs, ha::Reply([&answer](ha::Answer a) { answer.set_value(std::move(a)); }));
    auto a = f.get();
    if (!a) {
      st.SkipWithError("cost_report failed");
      return;
    }
    bytes = a->size();
    benchmark::DoNotOptimize(a);
  }
  st.counters["bytes"] = static_cast<double>(bytes);
  st.SetItemsProcessed(st.iterations() * static_cast<long>(rows().size()));
}

void BM_bare(benchmark::State& st) {
  const auto& all = rows();
  const hc::CostQuery q = bench_query();
  for (auto _ : st) {
    auto report = ha::compute_cost_report(q, all);
    if (report.groups.size() != static_cast<std::size_t>(g_groups)) {
      st.SkipWithError("wrong number of groups");
      return;
    }
    benchmark::DoNotOptimize(report);
  }
  st.SetItemsProcessed(st.iterations() * static_cast<long>(all.size()));
}

// Keeps the best repetition of each benchmark (the machine may be busy with other work) and prints
// ours / bare at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "min") times_[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratio(const std::string& suffix) const {
    const auto ours = times_.find("ours/" + suffix);
    const auto bare = times_.find("bare/" + suffix);
    if (ours == times_.end() || bare == times_.end()) return;
    const double ratio = ours->second / bare->second;
    std::printf("\n%-36s %12s %12s %8s %6s\n", "case (best of the repetitions)", "ours", "bare", "ratio", "goal");
    std::printf("%-36s %12.3f %12.3f %8.3f %6.1f%s\n", suffix.c_str(), ours->second, bare->second, ratio, 1.5,
                ratio <= 1.5 ? "" : "  NOT met");
  }

 private:
  std::map<std::string, double> times_;
};

double min_of(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--groups=", 9) == 0) {
      g_groups = std::strtol(argv[i] + 9, nullptr, 10);
      continue;
    }
    args.push_back(argv[i]);
  }
  int nargs = static_cast<int>(args.size());
  benchmark::Initialize(&nargs, args.data());
  (void)rows();  // made before anything is timed

  const std::string suffix = fmt::format("cost_report/2x{}d/{}groups", kDays, g_groups);
  using Fn = void (*)(benchmark::State&);
  for (auto [name, fn] : {std::pair<std::string, Fn>{"ours/", BM_ours}, std::pair<std::string, Fn>{"bare/", BM_bare}})
    benchmark::RegisterBenchmark((name + suffix).c_str(), fn)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Repetitions(g_repetitions)
        ->ComputeStatistics("min", min_of)
        ->ReportAggregatesOnly(true);

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio(suffix);
  benchmark::Shutdown();
  return 0;
}

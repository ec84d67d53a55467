// AWS fetch_resources for 4 profiles, each with a Resource Explorer index in the 17 regions of
// the fixed list and 5 000 resources in each, from the loopback fake AWS endpoint answering every
// request after 50 ms. The concurrency limits and the page size set the bound: the 4 profiles run
// at once, each lists its index page and then 17 regions 6 at a time (3 rounds) of 5 000 / 500 =
// 10 pages each, so 1 + 3 x 10 = 31 requests of 50 ms one after another. Printed as the ratio to
// that bound (goal 1.3), with the peak of heap memory during the call per 100 000 resources
// (goal 120 MiB) and the client's CPU time a call (goal 2 s): the process's, less what the fake
// endpoint's threads and the heap sampler spent, which no real service would cost the client.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "halvion/aws/inventory/explorer.hpp"
#include "halvion/aws/provider.hpp"
#include "halvion/aws/regions.hpp"
#include "halvion/platform/async/runtime.hpp"
#include "support/fake_aws.hpp"
#include "aws_bench_home.hpp"
#include "heap_meter.hpp"
#include "process_cpu.hpp"

using namespace halvion;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

constexpr int kProfiles = 4;
constexpr int kPerRegion = 5000;
constexpr auto kLatency = 50ms;
constexpr std::size_t kRegions = aws::kFixedRegions.size();
constexpr int kPages = (kPerRegion + aws::kResourcesPerPage - 1) / aws::kResourcesPerPage;
constexpr std::size_t kRounds = (kRegions + aws::kRegionsAtOnce - 1) / aws::kRegionsAtOnce;
constexpr long kTotal = static_cast<long>(kProfiles) * static_cast<long>(kRegions) * kPerRegion;

constexpr const char* kTypes[] = {"ec2:instance", "s3:bucket", "lambda:function", "rds:db", "sqs:queue"};
constexpr const char* kTeams[] = {"payments", "search", "identity", "platform", "data"};

json item(const std::string& region, int n) {
  const char* type = kTypes[n % 5];
  std::string service(type, std::string_view(type).find(':'));
  std::string name = std::string(service) + "-" + region + "-" + std::to_string(n);
  return {{"Arn", "arn:aws:" + service + ":" + region + ":123456789012:" + std::string(type).substr(service.size() + 1) +
                      "/" + name},
          {"LastReportedAt", "2024-05-01T12:30:00Z"},
          {"OwningAccountId", "123456789012"},
          {"Properties", json::array({{{"Data", json::array({{{"Key", "Name"}, {"Value", name}},
                                                             {{"Key", "env"}, {"Value", n % 3 ? "prod" : "dev"}},
                                                             {{"Key", "team"}, {"Value", kTeams[n % 5]}}})},
                                       {"LastReportedAt", "2024-05-01T12:30:00Z"},
                                       {"Name", "tags"}}})},
          {"Region", region},
          {"ResourceType", type},
          {"Service", service}};
}

struct World {
  // Made before the fake endpoint starts: per region, the body of each page ("p<n>" tokens).
  std::map<std::string, std::vector<std::string>> pages;
  std::string index_body;
  awsc::testing::FakeAws aws;
  platform::Runtime runtime;
  bench::AwsBenchHome accounts{aws, kProfiles, "eu-central-1"};
  std::shared_ptr<aws::AwsProvider> provider;

  World() {
    json list = json::array();
    for (auto r : aws::kFixedRegions) {
      std::string region(r);
      list.push_back({{"Arn", "arn:aws:resource-explorer-2:" + region + ":123456789012:index/i"},
                      {"Region", region},
                      {"Type", "LOCAL"}});
      auto& bodies = pages[region];
      for (int p = 0; p < kPages; ++p) {
        json page = {{"Resources", json::array()}};
        for (int n = p * aws::kResourcesPerPage; n < std::min(kPerRegion, (p + 1) * aws::kResourcesPerPage); ++n)
          page["Resources"].push_back(item(region, n));
        if (p + 1 < kPages) page["NextToken"] = "p" + std::to_string(p + 1);
        bodies.push_back(page.dump());
      }
    }
    index_body = json{{"Indexes", list}}.dump();

    aws.on("POST /ListIndexes", [this](const awsc::testing::Recorded&) {
      return awsc::testing::Reply{200, index_body};
    });
    aws.on("POST /ListResources", [this](const awsc::testing::Recorded& r) {
      auto in = json::parse(r.body, nullptr, false);
      std::size_t page = 0;
      if (in.is_object() && in.contains("NextToken")) page = std::stoul(in["NextToken"].get<std::string>().substr(1));
      auto it = pages.find(r.signing_region);
      if (!in.is_object() || in.value("MaxResults", 0) != aws::kResourcesPerPage || it == pages.end() ||
          page >= it->second.size())
        return awsc::testing::Reply{400, R"({"message":"unexpected request"})", {{"x-amzn-ErrorType", "ValidationException"}}};
      // Not "application/json": the fake's server would brotli-compress that, at a cost far
      // above the latency being measured; the client reads the body whatever its type.
      return awsc::testing::Reply{200, it->second[page]};
    });
    aws.set_latency(kLatency);

    provider = accounts.provider(aws);
  }

  // The number of resources, or -1 on failure; the call's own time, its heap peak above the heap
  // at its start, and what the returned records hold. Freeing them is not counted.
  struct Figures {
    double seconds = 0;
    double cpu_seconds = 0;       // the whole process
    double fake_cpu_seconds = 0;  // of that, the fake endpoint's threads
    double meter_cpu_seconds = 0; // and the heap sampler's
    long page_faults = 0;
    long long peak_bytes = 0, held_bytes = 0;
  };
  long fetch(Figures* figures = nullptr) {
    auto cpu0 = bench::process_cpu_seconds();
    auto fake0 = bench::threads_cpu_seconds(awsc::testing::FakeAws::kThreadName);
    auto faults0 = bench::process_page_faults();
    auto base = bench::heap_in_use();
    bench::PeakSampler sampler;
    auto t0 = std::chrono::steady_clock::now();
    auto got = platform::block_on(runtime.executor(), provider->fetch_resources(accounts.profiles));
    auto t1 = std::chrono::steady_clock::now();
    auto peak = sampler.stop();
    if (figures) {
      figures->seconds = std::chrono::duration<double>(t1 - t0).count();
      figures->cpu_seconds = bench::process_cpu_seconds() - cpu0;
      figures->fake_cpu_seconds = bench::threads_cpu_seconds(awsc::testing::FakeAws::kThreadName) - fake0;
      figures->meter_cpu_seconds = sampler.cpu_seconds();
      figures->page_faults = bench::process_page_faults() - faults0;
      figures->peak_bytes = peak - base;
      figures->held_bytes = bench::heap_in_use() - base;
    }
    return got ? static_cast<long>(got->size()) : -1;
  }
};

World& world() {
  static World w;
  return w;
}

World::Figures g_mean;  // times and counts: the mean a call; heap: the highest

void BM_FetchResources(benchmark::State& state) {
  auto& w = world();
  if (w.fetch() != kTotal) state.SkipWithError("wrong number of resources");  // sessions and connections once
  World::Figures sum;
  for (auto _ : state) {
    auto before = w.aws.requests().size();
    World::Figures f;
    if (w.fetch(&f) != kTotal) state.SkipWithError("wrong number of resources");
    if (w.aws.requests().size() - before != static_cast<std::size_t>(kProfiles) * (1 + kRegions * kPages))
      state.SkipWithError("unexpected requests");
    state.SetIterationTime(f.seconds);
    sum.seconds += f.seconds;
    sum.cpu_seconds += f.cpu_seconds;
    sum.fake_cpu_seconds += f.fake_cpu_seconds;
    sum.meter_cpu_seconds += f.meter_cpu_seconds;
    sum.page_faults += f.page_faults;
    sum.peak_bytes = std::max(sum.peak_bytes, f.peak_bytes);
    sum.held_bytes = std::max(sum.held_bytes, f.held_bytes);
  }
  const auto n = static_cast<double>(state.iterations());
  g_mean = sum;
  g_mean.seconds /= n;
  g_mean.cpu_seconds /= n;
  g_mean.fake_cpu_seconds /= n;
  g_mean.meter_cpu_seconds /= n;
  g_mean.page_faults = static_cast<long>(static_cast<double>(sum.page_faults) / n);
  state.counters["peak_in_flight"] = static_cast<double>(w.aws.peak_in_flight());
}

BENCHMARK(BM_FetchResources)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto& m = g_mean;
  if (m.seconds > 0) {
    double bound = static_cast<double>(1 + kRounds * kPages) * std::chrono::duration<double>(kLatency).count();
    std::printf(
        "aws fetch_resources: %d profiles x %zu regions x %d resources, %d a page at %lld ms: %.0f ms, bound %.0f ms "
        "(%zu requests one after another), ratio %.2f (goal <= 1.3)\n"
        "  peak heap %.1f MiB per 100 000 resources (goal <= 120), of which the returned records hold %.1f\n",
        kProfiles, kRegions, kPerRegion, aws::kResourcesPerPage, static_cast<long long>(kLatency.count()),
        m.seconds * 1e3, bound * 1e3, 1 + kRounds * kPages, m.seconds / bound, bench::mib_per_100k(m.peak_bytes, kTotal),
        bench::mib_per_100k(m.held_bytes, kTotal));
    // The fake endpoint's work is no cost of the client's, and neither is the heap sampler's.
    const double client = m.cpu_seconds - m.fake_cpu_seconds - m.meter_cpu_seconds;
    auto cores = std::max(1u, std::thread::hardware_concurrency());
    std::printf(
        "  CPU a call: client %.2f s (goal <= 2), at least %.0f ms on %u processors; process %.2f s, of which the fake "
        "endpoint %.2f s and the heap sampler %.2f s; %ld page faults\n",
        client, client / cores * 1e3, cores, m.cpu_seconds, m.fake_cpu_seconds, m.meter_cpu_seconds, m.page_faults);
  }
  return 0;
}

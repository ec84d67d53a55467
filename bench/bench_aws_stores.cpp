// AWS store discovery for 4 profiles whose home region lies outside the fixed list (36 probes
// each) against the loopback fake AWS endpoint answering every request after 100 ms. The
// concurrency limits set the bound: all 4 profiles at once, 6 probes each at a time, so
// 36 / 6 = 6 rounds of 100 ms = 600 ms. Printed as the ratio to that bound; the goal is 1.3.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "halvion/aws/provider.hpp"
#include "halvion/platform/async/runtime.hpp"
#include "support/fake_aws.hpp"
#include "aws_bench_home.hpp"

using namespace halvion;
using namespace std::chrono_literals;

namespace {

constexpr int kProfiles = 4;
constexpr std::size_t kProbesPerProfile = 36;
constexpr auto kLatency = 100ms;
constexpr double kBoundSeconds = 6 * 0.1;

struct World {
  awsc::testing::FakeAws aws;
  platform::Runtime runtime;
  bench::AwsBenchHome accounts{aws, kProfiles, "me-south-1"};
  std::shared_ptr<aws::AwsProvider> provider;

  World() {
    aws.on("secretsmanager.ListSecrets", [](const awsc::testing::Recorded&) {
      return awsc::testing::Reply{200, R"({"SecretList":[{"Name":"s"}]})"};
    });
    aws.on("AmazonSSM.DescribeParameters", [](const awsc::testing::Recorded&) {
      return awsc::testing::Reply{200, R"({"Parameters":[]})"};
    });
    aws.set_latency(kLatency);

    provider = accounts.provider(aws);
  }

  // The number of stores found, or -1 on failure.
  long discover() {
    auto got = platform::block_on(runtime.executor(), [p = provider, ids = accounts.profiles]() {
      return p->fetch_stores(ids);
    });
    return got ? static_cast<long>(got->size()) : -1;
  }
};

World& world() {
  static World w;
  return w;
}

double g_seconds = 0;

void BM_StoreDiscovery(benchmark::State& state) {
  auto& w = world();
  w.discover();  // sessions loaded and connections opened once
  double total = 0;
  for (auto _ : state) {
    auto before = w.aws.requests().size();
    auto t0 = std::chrono::steady_clock::now();
    auto stores = w.discover();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (stores != 18 * kProfiles + kProfiles) state.SkipWithError("unexpected stores");
    if (w.aws.requests().size() - before != kProfiles * kProbesPerProfile) state.SkipWithError("unexpected probes");
  }
  g_seconds = total / static_cast<double>(state.iterations());
  state.counters["peak_in_flight"] = static_cast<double>(w.aws.peak_in_flight());
}

BENCHMARK(BM_StoreDiscovery)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_seconds > 0)
    std::printf("aws store discovery: %d profiles x %zu probes at %lld ms each took %.1f ms, bound %.0f ms, ratio %.2f "
                "(goal <= 1.3)\n",
                kProfiles, kProbesPerProfile, static_cast<long long>(kLatency.count()), g_seconds * 1e3,
                kBoundSeconds * 1e3, g_seconds / kBoundSeconds);
  return 0;
}

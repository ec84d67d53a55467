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
  std::filesystem::path home;
  std::shared_ptr<aws::AwsProvider> provider;
  std::vector<std::string> profiles;

  World() {
    char dir[] = "/tmp/halvion-bench-aws-XXXXXX";
    if (!::mkdtemp(dir)) std::abort();
    home = dir;
    std::filesystem::create_directories(home / ".aws");
    std::ofstream config(home / ".aws" / "config"), credentials(home / ".aws" / "credentials");
    for (int i = 0; i < kProfiles; ++i) {
      std::string name = "bench" + std::to_string(i), key = "AKIDBENCH" + std::to_string(i);
      profiles.push_back(name);
      config << "[profile " << name << "]\nregion = me-south-1\n";
      credentials << "[" << name << "]\naws_access_key_id = " << key << "\naws_secret_access_key = s" << i << "\n";
      aws.add_key(key, "s" + std::to_string(i));
    }
    config.close();
    credentials.close();
    aws.on("secretsmanager.ListSecrets", [](const awsc::testing::Recorded&) {
      return awsc::testing::Reply{200, R"({"SecretList":[{"Name":"s"}]})"};
    });
    aws.on("AmazonSSM.DescribeParameters", [](const awsc::testing::Recorded&) {
      return awsc::testing::Reply{200, R"({"Parameters":[]})"};
    });
    aws.set_latency(kLatency);

    aws::AwsSettings settings;
    settings.http = awsc::testing::loopback_http();
    settings.env = awsc::Environment::fixed({{"HOME", home.string()}, {"AWS_ENDPOINT_URL", aws.url()}});
    provider = *aws::AwsProvider::create(std::move(settings));
  }
  ~World() { std::filesystem::remove_all(home); }

  // The number of stores found, or -1 on failure.
  long discover() {
    auto got = platform::block_on(runtime.executor(), [p = provider, ids = profiles]() {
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

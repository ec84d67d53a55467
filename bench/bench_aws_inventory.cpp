// AWS fetch_resources for 4 profiles, each with a Resource Explorer index in the 17 regions of
// the fixed list and 5 000 resources in each, from the loopback fake AWS endpoint answering every
// request after 50 ms. The concurrency limits and the page size set the bound: the 4 profiles run
// at once, each lists its index page and then 17 regions 6 at a time (3 rounds) of 5 000 / 500 =
// 10 pages each, so 1 + 3 x 10 = 31 requests of 50 ms one after another. Printed as the ratio to
// that bound (goal 1.3), with the peak of heap memory during the call per 100 000 resources.

#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <new>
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

// ---- heap accounting: every allocation of the process, the fake endpoint's threads included ----
// Each thread counts into a slot of its own (one shared counter would have every allocation of
// every thread fight over one cache line and slow what is measured); a sampler adds the slots up
// every millisecond and keeps the highest sum.
namespace {
struct alignas(64) Slot {
  std::atomic<long long> bytes{0};
};
constexpr std::size_t kSlots = 256;
Slot g_slots[kSlots];
std::atomic<std::size_t> g_next_slot{0};
thread_local Slot* t_slot = nullptr;

Slot& my_slot() {
  if (!t_slot) t_slot = &g_slots[g_next_slot.fetch_add(1, std::memory_order_relaxed) % kSlots];
  return *t_slot;
}
long long heap_in_use() {
  long long sum = 0;
  for (const auto& s : g_slots) sum += s.bytes.load(std::memory_order_relaxed);
  return sum;
}

void* counted(void* p) {
  if (!p) throw std::bad_alloc();
  my_slot().bytes.fetch_add(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void uncounted(void* p) {
  if (!p) return;
  my_slot().bytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

// The highest heap in use while it lives.
class PeakSampler {
 public:
  PeakSampler() : peak_(heap_in_use()), thread_([this] {
    while (!stop_.load()) {
      peak_ = std::max(peak_, heap_in_use());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }) {}
  long long stop() {
    stop_ = true;
    thread_.join();
    return std::max(peak_, heap_in_use());
  }

 private:
  std::atomic<bool> stop_{false};
  long long peak_;
  std::thread thread_;
};
}  // namespace

void* operator new(std::size_t n) { return counted(std::malloc(n ? n : 1)); }
void* operator new[](std::size_t n) { return counted(std::malloc(n ? n : 1)); }
void* operator new(std::size_t n, std::align_val_t a) {
  return counted(std::aligned_alloc(static_cast<std::size_t>(a), (n + static_cast<std::size_t>(a) - 1) & ~(static_cast<std::size_t>(a) - 1)));
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }
void operator delete(void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }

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

// User and system time of every thread of the process, the fake endpoint's included.
double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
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

  // The number of resources, or -1 on failure; the call's own time and its heap peak above the
  // heap at its start. Freeing what it returned is not counted.
  long fetch(double* seconds = nullptr, long long* peak_bytes = nullptr, double* cpu_seconds = nullptr) {
    auto cpu0 = process_cpu_seconds();
    auto base = heap_in_use();
    PeakSampler sampler;
    auto t0 = std::chrono::steady_clock::now();
    auto got = platform::block_on(runtime.executor(), provider->fetch_resources(accounts.profiles));
    if (seconds) *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto peak = sampler.stop();
    if (cpu_seconds) *cpu_seconds = process_cpu_seconds() - cpu0;
    if (peak_bytes) *peak_bytes = peak - base;
    return got ? static_cast<long>(got->size()) : -1;
  }
};

World& world() {
  static World w;
  return w;
}

double g_seconds = 0, g_cpu_seconds = 0;
long long g_peak = 0;

void BM_FetchResources(benchmark::State& state) {
  auto& w = world();
  if (w.fetch() != kTotal) state.SkipWithError("wrong number of resources");  // sessions and connections once
  double total = 0, cpu_total = 0;
  for (auto _ : state) {
    auto before = w.aws.requests().size();
    double seconds = 0;
    long long peak = 0;
    double cpu = 0;
    if (w.fetch(&seconds, &peak, &cpu) != kTotal) state.SkipWithError("wrong number of resources");
    if (w.aws.requests().size() - before != static_cast<std::size_t>(kProfiles) * (1 + kRegions * kPages))
      state.SkipWithError("unexpected requests");
    state.SetIterationTime(seconds);
    total += seconds;
    cpu_total += cpu;
    g_peak = std::max(g_peak, peak);
  }
  g_seconds = total / static_cast<double>(state.iterations());
  g_cpu_seconds = cpu_total / static_cast<double>(state.iterations());
  state.counters["peak_in_flight"] = static_cast<double>(w.aws.peak_in_flight());
}

BENCHMARK(BM_FetchResources)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_seconds > 0) {
    double bound = static_cast<double>(1 + kRounds * kPages) * std::chrono::duration<double>(kLatency).count();
    std::printf(
        "aws fetch_resources: %d profiles x %zu regions x %d resources, %d a page at %lld ms: %.0f ms, bound %.0f ms "
        "(%zu requests one after another), ratio %.2f (goal <= 1.3); peak heap %.1f MiB per 100 000 resources\n",
        kProfiles, kRegions, kPerRegion, aws::kResourcesPerPage, static_cast<long long>(kLatency.count()),
        g_seconds * 1e3, bound * 1e3, 1 + kRounds * kPages, g_seconds / bound,
        static_cast<double>(g_peak) / (1024.0 * 1024.0) / (static_cast<double>(kTotal) / 100000.0));
    // Where the time goes when the ratio is high: the process's CPU time a call, spread over the
    // processors, is a floor of its own.
    auto cores = std::max(1u, std::thread::hardware_concurrency());
    std::printf("  process CPU %.1f s a call, at least %.0f ms on %u processors\n", g_cpu_seconds,
                g_cpu_seconds / cores * 1e3, cores);
  }
  return 0;
}

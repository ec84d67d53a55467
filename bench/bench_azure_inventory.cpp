// fetch_resources for 2 500 subscriptions of one tenant holding 40 000 resources, from a loopback
// Resource Graph that answers each page after 50 ms. Requests go one after another, so chunking
// (1000 subscriptions a request) and paging (1000 rows a page) set the bound: 40 pages x 50 ms.
// The goal is within 1.3 times that bound. Beside it, the peak of heap memory during the call
// per 100 000 resources, and what the returned records hold of it.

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

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "halvion/azure/provider.hpp"
#include "halvion/platform/async/runtime.hpp"
#include "heap_meter.hpp"

using namespace halvion;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr int kSubscriptions = 2500;
constexpr int kResources = 40000;
// Comes to 16, with no remainder. The benchmark expects exactly kResources rows back, so
// kResources must stay a multiple of kSubscriptions.
constexpr int kPerSubscription = kResources / kSubscriptions;
constexpr int kPageRows = 1000;
// Has to agree with how the provider splits its subscription list. The fake finds its pages by the
// first subscription of a request, so a chunk starting anywhere but 0, 1000 or 2000 would be
// answered with 400.
constexpr int kChunk = 1000;
constexpr auto kPageDelay = 50ms;

// Builds a GUID-shaped id that depends on i alone, so the profile, the rows and the page lookup
// agree without sharing a table. 7 gives 00000007-0000-4000-8000-000000000007: 36 characters,
// which fit the buffer with their terminator.
std::string sub_id(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08d-0000-4000-8000-%012d", i, i);
  return buf;
}

// One virtual machine record with nested objects, a null and a numeric tag, so that parsing and
// heap use are measured on more than flat strings. The subscription and n together make the name
// unique: (3, 5) gives vm-3-5 in rg-1.
json resource_row(int sub, int n) {
  std::string s = sub_id(sub);
  std::string rg = "rg-" + std::to_string(n % 4);
  std::string name = "vm-" + std::to_string(sub) + "-" + std::to_string(n);
  return {
      {"id", "/subscriptions/" + s + "/resourceGroups/" + rg + "/providers/Microsoft.Compute/virtualMachines/" + name},
      {"name", name},
      {"type", "Microsoft.Compute/virtualMachines"},
      {"location", "westeurope"},
      {"resourceGroup", rg},
      {"subscriptionId", s},
      {"tags", {{"env", "prod"}, {"owner", "team-" + std::to_string(n % 7)}, {"cost-center", 4100 + n}}},
      {"kind", nullptr},
      {"sku", {{"name", "Standard_D2s_v3"}, {"tier", "Standard"}}},
      {"properties",
       {{"provisioningState", "Succeeded"},
        {"vmId", s},
        {"hardwareProfile", {{"vmSize", "Standard_D2s_v3"}}},
        {"storageProfile", {{"osDisk", {{"osType", "Linux"}, {"diskSizeGB", 30}}}}}}}};
}

// The answers, made once: per chunk (by its first subscription), the body of each page; a page's
// token is "p{next page}".
struct Pages {
  std::map<std::string, std::vector<std::string>> by_chunk;
  int total = 0;
  Pages() {
    // The chunks start at 0, 1000 and 2000. The first two hold 16 000 rows, so 16 pages each; the
    // last has 500 subscriptions, 8 000 rows and 8 pages, which makes 40 in total.
    for (int start = 0; start < kSubscriptions; start += kChunk) {
      int end = std::min(start + kChunk, kSubscriptions);
      std::vector<json> rows;
      for (int sub = start; sub < end; ++sub)
        for (int n = 0; n < kPerSubscription; ++n) rows.push_back(resource_row(sub, n));
      auto& pages = by_chunk[sub_id(start)];
      for (std::size_t first = 0; first < rows.size(); first += kPageRows) {
        std::size_t last = std::min(first + kPageRows, rows.size());
        json page = {{"count", last - first},
                     {"data", json(std::vector<json>(rows.begin() + first, rows.begin() + last))}};
        // Taken before the push, size() + 1 is the index of the page after this one: page 0
        // carries p1. The last page of a chunk gets no token, which is what ends the paging.
        if (last < rows.size()) page["$skipToken"] = "p" + std::to_string(pages.size() + 1);
        pages.push_back(page.dump());
      }
      total += static_cast<int>(pages.size());
    }
  }
};

// The pages are complete before the server starts and are only read afterwards, so handler threads
// share them without a lock.
struct ResourceGraph {
  Pages pages;
  httplib::Server server;
  std::thread thread;
  int port = 0;
  ResourceGraph() {
    // Keeps an HTTP client that honours no_proxy from sending the loopback requests through a
    // proxy set on the machine.
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    server.set_socket_options([](socket_t sock) {
      httplib::default_socket_options(sock);
      int one = 1;
      ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    });
    server.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      // Taken before the body is parsed, so parsing a request with 1000 ids counts towards the 50
      // ms instead of adding to it.
      auto start = std::chrono::steady_clock::now();
      // With exceptions off, a malformed body comes back as discarded. It then matches no chunk
      // and ends in the 400 below.
      json body = json::parse(req.body, nullptr, false);
      std::string first = body.is_discarded() ? "" : body["subscriptions"][0].get<std::string>();
      std::size_t index = 0;
      if (!body.is_discarded() && body["options"].contains("$skipToken"))
        index = std::stoul(body["options"]["$skipToken"].get<std::string>().substr(1));
      std::this_thread::sleep_until(start + kPageDelay);
      auto it = pages.by_chunk.find(first);
      // Covers an unknown first subscription as well as a token past the last page. A wrong
      // request from the provider thus fails the fetch instead of passing as an empty page.
      if (it == pages.by_chunk.end() || index >= it->second.size()) {
        res.status = 400;
        return;
      }
      res.set_content(it->second[index], "application/json; charset=utf-8");
    });
    // Bound before the thread starts, so the port the system chose is known when World builds the
    // endpoint URL.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~ResourceGraph() {
    // Makes listen_after_bind return; without it the join would wait forever.
    server.stop();
    thread.join();
  }
};

// The graph is declared first and so destroyed last: the server outlives the provider and the
// runtime that call it.
struct World {
  ResourceGraph graph;
  // The process id keeps two runs at the same time from sharing, or deleting, each other's files.
  fs::path dir = fs::temp_directory_path() / ("halvion-bench-inventory-" + std::to_string(getpid()));
  platform::Runtime runtime;
  std::shared_ptr<azure::AzureProvider> provider;
  std::vector<std::string> subscriptions;

  World() {
    fs::create_directories(dir);
    json profile = {{"subscriptions", json::array()}};
    for (int i = 0; i < kSubscriptions; ++i) {
      subscriptions.push_back(sub_id(i));
      profile["subscriptions"].push_back({{"id", sub_id(i)}, {"name", "s"}, {"tenantId", "tenant-1"}});
    }
    std::ofstream(dir / "azureProfile.json") << profile.dump();
    // Stands in for the Azure command line tool and prints a fixed token, so no login is needed.
    // The temporary stream closes at the end of the statement, so the script is complete before
    // anything can run it.
    std::ofstream(dir / "az") << "#!/bin/sh\necho '{\"accessToken\":\"bench-token\",\"expires_on\":9999999999}'\n";
    // A newly written file has no execute permission, and the provider is given this path as its
    // command.
    fs::permissions(dir / "az", fs::perms::owner_all);

    azure::AzureSettings s;
    s.resource_manager_endpoint = "http://127.0.0.1:" + std::to_string(graph.port);
    s.az_command = {(dir / "az").string()};
    // Hides the real environment behind this hook: only the configuration directory is answered,
    // and every other name reads as unset.
    s.getenv = [d = dir.string()](std::string_view name) -> std::optional<std::string> {
      if (name == "AZURE_CONFIG_DIR") return d;
      return std::nullopt;
    };
    provider = *azure::AzureProvider::create(std::move(s));
  }
  ~World() { fs::remove_all(dir); }

  struct Figures {
    double seconds = 0;
    long long peak_bytes = 0, held_bytes = 0;  // above the heap at the start
  };
  // The call's own time and heap; freeing what it returned is the caller's and is not counted.
  std::size_t fetch(Figures* figures = nullptr) {
    // The baseline comes first, then the sampler, then the clock, so starting the sampler is not
    // timed. At the end the clock is read before the sampler stops, for the same reason.
    auto base = bench::heap_in_use();
    bench::PeakSampler sampler;
    auto t0 = std::chrono::steady_clock::now();
    auto r = platform::block_on(runtime.executor(), provider->fetch_resources(subscriptions));
    auto t1 = std::chrono::steady_clock::now();
    auto peak = sampler.stop();
    if (figures) {
      figures->seconds = std::chrono::duration<double>(t1 - t0).count();
      figures->peak_bytes = peak - base;
      // Read while r is still alive, so the difference includes the returned records. After the
      // return they would be gone.
      figures->held_bytes = bench::heap_in_use() - base;
    }
    // A failed fetch counts as 0 resources, which the benchmark's check against kResources
    // rejects.
    return r ? r->size() : 0;
  }
};

World& world() {
  static World w;
  return w;
}

// Carry the results from the benchmark to main, which prints them after the run. They stay 0 if
// the benchmark is filtered out.
double g_seconds = 0;
long long g_peak = 0, g_held = 0;

void BM_FetchResources(benchmark::State& state) {
  auto& w = world();
  // An untimed first call, so that one-time setup such as building World and opening connections
  // stays out of the figures.
  if (w.fetch() != static_cast<std::size_t>(kResources)) state.SkipWithError("wrong number of resources");
  double total = 0;
  for (auto _ : state) {
    World::Figures f;
    if (w.fetch(&f) != static_cast<std::size_t>(kResources)) state.SkipWithError("wrong number of resources");
    // Manual time leaves out stopping the sampler and freeing the 40 000 records, which wall time
    // around fetch would include.
    state.SetIterationTime(f.seconds);
    total += f.seconds;
    // Heap figures keep the worst iteration, while the time is averaged below.
    g_peak = std::max(g_peak, f.peak_bytes);
    g_held = std::max(g_held, f.held_bytes);
  }
  g_seconds = total / static_cast<double>(state.iterations());
}

BENCHMARK(BM_FetchResources)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Also keeps world() from being built just for the report when the benchmark did not run.
  if (g_seconds > 0) {
    int pages = world().graph.pages.total;
    // 40 pages at 0.05 s give 2 s, so a mean of 2.4 s would print as ratio 1.20.
    double bound = pages * std::chrono::duration<double>(kPageDelay).count();
    std::printf(
        "azure fetch_resources: %d subscriptions, %d resources, %d pages: %.0f ms, bound %.0f ms, ratio %.2f "
        "(goal <= 1.3); peak heap %.1f MiB per 100 000 resources, of which the returned records hold %.1f\n",
        kSubscriptions, kResources, pages, g_seconds * 1e3, bound * 1e3, g_seconds / bound,
        bench::mib_per_100k(g_peak, kResources), bench::mib_per_100k(g_held, kResources));
  }
  return 0;
}

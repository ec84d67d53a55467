// find_trace over 12 Application Insights components of 5 000 rows each, from a loopback query
// service that answers each query 100 ms after it arrives. Six queries run at a time, so the
// bound is two rounds of 100 ms plus the assembly of all 60 000 items, timed alone on the same
// items. The goal is within 1.3 times that bound.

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
#include "halvion/azure/traces.hpp"
#include "halvion/core/trace/assemble.hpp"
#include "halvion/core/trace/trace.hpp"
#include "halvion/platform/async/runtime.hpp"

using namespace halvion;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr int kSources = 12;
constexpr int kRows = 5000;
constexpr auto kLatency = 100ms;
// Rounds up to whole rounds of six: 12 sources give 17 / 6 = 2, and 13 would give 3. The six must
// match the number of queries the provider runs at once, or the bound is wrong.
constexpr int kRounds = (kSources + 5) / 6;
const std::string kTraceId = "4bf92f3577b34da6a3ce929d0e0e4736";

std::string component(int s) { return "ai-" + std::to_string(s); }
std::string component_id(int s) {
  return "/subscriptions/sub-1/resourceGroups/rg/providers/microsoft.insights/components/" + component(s);
}

// Turns an offset in milliseconds into a timestamp with seven decimals: 1234 gives
// 2024-05-01T10:00:01.2340000Z. Only the day is carried, not the month, so offsets must stay
// within May. The largest one used here is 90 000 ms, which is 10:01:30.
std::string iso_time(long long ms) {
  const long long s = 1714557600LL + ms / 1000;  // from 2024-05-01T10:00:00Z
  // 19844 is the number of days from the Unix epoch to 2024-05-01, so day is 0 for the first date
  // and the format adds 1.
  const long long day = s / 86400 - 19844, rem = s % 86400;
  char buf[64];
  std::snprintf(buf, sizeof buf, "2024-05-%02lldT%02lld:%02lld:%02lld.%03lld0000Z", 1 + day, rem / 3600,
                rem / 60 % 60, rem % 60, ms % 1000);
  return buf;
}

// One classic-query answer per component: half the rows are spans of a four-way tree that runs
// across the components, the rest log lines and exceptions under them.
std::vector<std::string> make_answers() {
  json columns = json::array();
  // The names come from the same list the library exports, and a row is matched to them by
  // position. The cells pushed below must therefore keep the order of kTraceRowColumns.
  for (auto name : core::kTraceRowColumns) columns.push_back({{"name", std::string(name)}, {"type", "string"}});
  std::vector<std::string> out;
  // Rows come in groups of four, two spans and then two log rows, so this is exact only while
  // kRows is a multiple of 4. Otherwise the span numbers of neighbouring components would overlap
  // or leave gaps.
  const int spans_per_source = kRows / 2;
  for (int s = 0; s < kSources; ++s) {
    json rows = json::array();
    for (int r = 0; r < kRows; ++r) {
      const bool span = r % 4 < 2;
      // Numbers the spans across all components. The two log rows of a group get the numbers of
      // the two spans before them: in component 1, rows 4 and 6 both give 2500 + 2 + 0 = 2502, so
      // row 6 is a log line under span s2502.
      const long long global = static_cast<long long>(s) * spans_per_source + (r / 4) * 2 + r % 2;
      const std::string id = "s" + std::to_string(global);
      // Span g has the children 4g + 1 to 4g + 4, and span 0 is the root, with the trace id as its
      // parent. s2502 hangs under 2501 / 4 = s625, which lies in component 0, so the tree can only
      // be joined once several answers are in.
      const std::string parent = global == 0 ? kTraceId : "s" + std::to_string((global - 1) / 4);
      const char* kind = r % 4 == 0 ? "request" : r % 4 == 1 ? "dependency" : r % 4 == 2 ? "trace" : "exception";
      // Three milliseconds per span number make a parent start before its children, and a log row
      // comes 2 ms after its span. Log rows have no id of their own and name their span as the
      // parent.
      rows.push_back(json::array({iso_time(global * 3 + r % 4), kind, span ? id : "", span ? parent : id,
                                  "GET /api/orders/{id}", span ? 40.0 + r % 17 : 0.0, span ? "True" : "", "200",
                                  "orders-db", r % 4 == 3 ? "System.IO.IOException" : "HTTP", "https://orders/api",
                                  "svc-" + std::to_string(s), "pod-" + std::to_string(r % 3), 1.0,
                                  span ? "" : "processing order " + std::to_string(r), span ? json() : json(1),
                                  R"({"tenant":"t1"})", ""}));
    }
    // Serialised once here, so that a request costs the server a copy and not the building of 5
    // 000 rows.
    out.push_back(json{{"tables", json::array({{{"name", "PrimaryResult"}, {"columns", columns}, {"rows", rows}}})}}
                      .dump());
  }
  return out;
}

// Plays two services on one port: the Resource Graph that lists the components, and the query
// endpoint of each. Both kinds of answer are finished before the server starts and only read by
// its handler threads.
struct LogService {
  std::vector<std::string> answers = make_answers();
  std::string graph;
  httplib::Server server;
  std::thread thread;
  int port = 0;
  LogService() {
    json rows = json::array();
    for (int s = 0; s < kSources; ++s)
      rows.push_back({{"id", component_id(s)},
                      {"name", component(s)},
                      {"type", "microsoft.insights/components"},
                      {"subscriptionId", "sub-1"},
                      {"location", "westeurope"},
                      {"resourceGroup", "rg"}});
    graph = json{{"data", rows}}.dump();
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    // A handler holds its thread while it sleeps. With fewer threads than simultaneous queries,
    // some would wait for a free one and the measured time would grow by further rounds.
    server.new_task_queue = [] { return new httplib::ThreadPool(2 * kSources); };
    server.set_socket_options([](socket_t sock) {
      httplib::default_socket_options(sock);
      int one = 1;
      ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    });
    server.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      // The component list is sent without delay, since the bound counts only the query rounds.
      if (req.path.starts_with("/providers/Microsoft.ResourceGraph")) {
        res.set_content(graph, "application/json");
        return;
      }
      auto start = std::chrono::steady_clock::now();
      // Finds the component from the path: one ending in /components/ai-7/query is cut to ai-7,
      // and skipping the three characters of the prefix leaves 7. This depends on the naming in
      // component().
      std::string name = req.path.substr(0, req.path.rfind("/query"));
      name = name.substr(name.rfind('/') + 1);
      int s = std::atoi(name.substr(3).c_str());
      // Waits until a point counted from arrival, so the time spent on the path is part of the 100
      // ms.
      std::this_thread::sleep_until(start + kLatency);
      res.set_content(answers[s], "application/json; charset=utf-8");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~LogService() {
    server.stop();
    thread.join();
  }
};

// The service comes first because the settings need its port, and because it is then destroyed
// after the provider that calls it.
struct World {
  LogService service;
  fs::path dir = fs::temp_directory_path() / ("halvion-bench-trace-" + std::to_string(getpid()));
  platform::Runtime runtime;
  std::shared_ptr<azure::AzureProvider> provider;
  std::vector<core::TraceItem> items;  // what the sources answer, for the assembly alone
  std::vector<core::TraceSource> sources;

  World() {
    fs::create_directories(dir);
    std::ofstream(dir / "azureProfile.json") << R"({"subscriptions":[{"id":"sub-1","name":"s","tenantId":"t"}]})";
    std::ofstream(dir / "az") << "#!/bin/sh\necho '{\"accessToken\":\"bench-token\",\"expires_on\":9999999999}'\n";
    fs::permissions(dir / "az", fs::perms::owner_all);
    azure::AzureSettings s;
    const std::string url = "http://127.0.0.1:" + std::to_string(service.port);
    // Both endpoints may share one address, as the service tells the requests apart by their path.
    s.resource_manager_endpoint = url;
    s.log_analytics_endpoint = url;
    s.az_command = {(dir / "az").string()};
    s.getenv = [d = dir.string()](std::string_view name) -> std::optional<std::string> {
      if (name == "AZURE_CONFIG_DIR") return d;
      return std::nullopt;
    };
    provider = *azure::AzureProvider::create(std::move(s));
    for (int i = 0; i < kSources; ++i) {
      // Decodes the very answers the server sends, with the library's own decoder, so the assembly
      // alone works on the same 60 000 items that find_trace has to assemble.
      auto got = azure::trace_items_from_answer(json::parse(service.answers[i]), component(i));
      items.insert(items.end(), got->begin(), got->end());
      // Each source is listed with its item count and no value in the last field, as input for
      // assemble_trace.
      sources.push_back({component_id(i), component(i), got->size(), std::nullopt});
    }
  }
  ~World() { fs::remove_all(dir); }

  // The spans found; the call's own time, freeing the trace not counted.
  std::size_t find(double* seconds = nullptr) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = platform::block_on(runtime.executor(), provider->find_trace({"sub-1"}, kTraceId, "P1D"));
    // Read while r still holds the trace, which is freed only on return.
    if (seconds) *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // A failed search gives 0 spans, so the comparison with kSpans catches it too.
    return r ? r->spans.size() : 0;
  }
};

// Built on first use inside a benchmark, by which time kTraceId, which make_answers reads, has
// been constructed.
World& world() {
  static World w;
  return w;
}

// 12 x 5000 / 2 = 30 000 spans; the other half of the rows are log lines and exceptions and are
// not counted.
const std::size_t kSpans = static_cast<std::size_t>(kSources) * kRows / 2;
double g_find = 0, g_assemble = 0;

void BM_AssembleAlone(benchmark::State& state) {
  auto& w = world();
  double total = 0;
  for (auto _ : state) {
    // assemble_trace is handed its input by move, so each iteration needs fresh copies. They are
    // made before the clock starts, as copying is no part of the assembly.
    auto items = w.items;
    auto sources = w.sources;
    auto t0 = std::chrono::steady_clock::now();
    auto trace = core::assemble_trace(kTraceId, std::move(items), std::move(sources));
    // Stopped before the check and before the trace is destroyed, to match what find() times.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (trace.spans.size() != kSpans) state.SkipWithError("wrong number of spans");
    state.SetIterationTime(seconds);
    total += seconds;
  }
  g_assemble = total / static_cast<double>(state.iterations());
}

void BM_FindTrace(benchmark::State& state) {
  auto& w = world();
  // Not timed: it also builds World if this benchmark runs on its own.
  if (w.find() != kSpans) state.SkipWithError("wrong number of spans");  // tokens and tenants cached
  double total = 0;
  for (auto _ : state) {
    double seconds = 0;
    if (w.find(&seconds) != kSpans) state.SkipWithError("wrong number of spans");
    state.SetIterationTime(seconds);
    total += seconds;
  }
  g_find = total / static_cast<double>(state.iterations());
}

BENCHMARK(BM_AssembleAlone)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BM_FindTrace)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The bound needs the assembly time as well, so nothing is printed when a filter leaves out
  // either benchmark.
  if (g_find > 0 && g_assemble > 0) {
    // With 50 ms of assembly the bound is 2 x 100 + 50 = 250 ms, and a search of 300 ms would
    // print as ratio 1.20.
    double bound = kRounds * std::chrono::duration<double>(kLatency).count() + g_assemble;
    std::printf(
        "azure find_trace: %d sources x %d rows, %lld ms latency: %.0f ms, bound %.0f ms (%d rounds + assembly %.0f "
        "ms), ratio %.2f (goal <= 1.3)\n",
        kSources, kRows, static_cast<long long>(kLatency.count()), g_find * 1e3, bound * 1e3, kRounds,
        g_assemble * 1e3, g_find / bound);
  }
  return 0;
}

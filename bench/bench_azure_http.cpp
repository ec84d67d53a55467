// 200 concurrent send_json calls against a loopback endpoint that answers each after 50 ms,
// against one call alone. With pooled connections and no worker ever blocked, the burst
// should take about as long as one call: the goal is within 1.5 times.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <asio/this_coro.hpp>

#include "halvion/azure/provider.hpp"
#include "halvion/platform/async/join_set.hpp"
#include "halvion/platform/async/runtime.hpp"

using namespace halvion;
using namespace std::chrono_literals;

namespace {

constexpr int kBurst = 200;

struct Endpoint {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  Endpoint() {
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    server.new_task_queue = [] { return new httplib::ThreadPool(kBurst + 56); };
    server.Post(".*", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(50ms);
      res.set_content(R"({"count":1,"data":[{"id":"/subscriptions/x/resourceGroups/g"}]})", "application/json; charset=utf-8");  // as Azure sends it; the fake then sends it uncompressed
    });
    // The library listens with a backlog of 5; a burst of 200 connects would sit in SYN
    // retries. Catch the socket as it is made and listen again with room for all.
    int listen_fd = -1;
    server.set_socket_options([&listen_fd](socket_t sock) {
      httplib::default_socket_options(sock);
      int one = 1;  // inherited by accepted sockets: no Nagle wait on the split response
      ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      listen_fd = sock;
    });
    port = server.bind_to_any_port("127.0.0.1");
    if (listen_fd >= 0) ::listen(listen_fd, 1024);
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Endpoint() {
    server.stop();
    thread.join();
  }
};

struct World {
  Endpoint endpoint;
  platform::Runtime runtime;
  std::shared_ptr<azure::AzureProvider> provider = *azure::AzureProvider::create();
  platform::HttpRequest request;
  World() {
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(endpoint.port) + "/providers/Microsoft.ResourceGraph/resources";
    request.headers = {{"content-type", "application/json"}};
    request.body = R"({"query":"Resources | project id"})";
  }
};

World& world() {
  static World w;
  return w;
}

int burst(int n) {
  auto& w = world();
  return platform::block_on(w.runtime.executor(), [n, p = w.provider, req = w.request]() -> asio::awaitable<int> {
    platform::JoinSet<bool> set(co_await asio::this_coro::executor);
    for (int i = 0; i < n; ++i)
      set.spawn([p, req]() -> asio::awaitable<bool> {
        auto r = co_await p->send_json(req, "bench-token");
        co_return r.has_value();
      });
    int ok = 0;
    while (auto r = co_await set.next()) ok += *r ? 1 : 0;
    co_return ok;
  });
}

double g_one = 0, g_burst = 0;

void BM_OneCall(benchmark::State& state) {
  burst(1);  // warm the pool
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (burst(1) != 1) state.SkipWithError("request failed");
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  g_one = total / static_cast<double>(state.iterations());
}

void BM_Burst200(benchmark::State& state) {
  burst(kBurst);  // open the connections once
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (burst(kBurst) != kBurst) state.SkipWithError("a request failed");
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  g_burst = total / static_cast<double>(state.iterations());
}

BENCHMARK(BM_OneCall)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_Burst200)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_one > 0 && g_burst > 0)
    std::printf("azure send_json: %d concurrent calls %.1f ms, one call %.1f ms, ratio %.2f (goal <= 1.5)\n", kBurst,
                g_burst * 1e3, g_one * 1e3, g_burst / g_one);
  return 0;
}

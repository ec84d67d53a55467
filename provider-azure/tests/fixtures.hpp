#pragma once
// Test fixtures for the Azure provider: a scripted loopback endpoint, a recording sleeper, a
// settable clock, a fake `az` and a private environment.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <httplib.h>

#include "halvion/azure/provider.hpp"
#include "halvion/platform/async/join_set.hpp"
#include "halvion/platform/async/runtime.hpp"

namespace halvion::core {
inline void PrintTo(const CoreError& e, std::ostream* os) { *os << e.debug(); }
}  // namespace halvion::core

namespace halvion::azure::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Scripted {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};
  // Set: the head announces the whole body, but only this many bytes of it are sent before the
  // connection closes, as when a proxy or an overloaded service drops it mid-answer.
  std::optional<std::size_t> cut_after{};
};

struct Recorded {
  std::string method, path, target, body;  // target: the path with its query
  std::multimap<std::string, std::string, httplib::detail::ci> headers;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// Answers every request from the front of its script (the last entry repeats), records the
// requests and the peak number in flight.
class FakeAzure {
 public:
  explicit FakeAzure(int threads = 16) {
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    server_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    server_.Get(".*", handler).Post(".*", handler).Put(".*", handler).Patch(".*", handler).Delete(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~FakeAzure() {
    server_.stop();
    thread_.join();
  }
  void script(std::vector<Scripted> s) {
    std::lock_guard lk(m_);
    script_.assign(s.begin(), s.end());
  }
  // Answers from the request instead of the script.
  void respond(std::function<Scripted(const Recorded&)> f) {
    std::lock_guard lk(m_);
    respond_ = std::move(f);
  }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<Recorded> requests() {
    std::lock_guard lk(m_);
    return requests_;
  }
  int peak() {
    std::lock_guard lk(m_);
    return peak_;
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    Scripted s;
    {
      std::lock_guard lk(m_);
      requests_.push_back({req.method, req.path, req.target, req.body, {req.headers.begin(), req.headers.end()}});
      if (respond_) {
        s = respond_(requests_.back());
      } else if (!script_.empty()) {
        s = script_.front();
        if (script_.size() > 1) script_.pop_front();
      }
      peak_ = std::max(peak_, ++now_);
    }
    if (s.delay.count() > 0) std::this_thread::sleep_for(s.delay);
    res.status = s.status;
    std::string content_type = "text/plain";
    for (const auto& [k, v] : s.headers) {
      // A cut answer's type goes with its content provider, which sets the header itself.
      if (s.cut_after && httplib::Headers{{k, v}}.count("Content-Type")) content_type = v;
      else res.set_header(k, v);
    }
    if (s.cut_after) {
      auto body = std::make_shared<std::string>(std::move(s.body));
      const std::size_t sent = std::min(*s.cut_after, body->size());
      res.set_content_provider(body->size(), content_type, [body, sent](std::size_t, std::size_t, httplib::DataSink& sink) {
        sink.write(body->data(), sent);
        return false;  // ends the connection with the rest of the body unsent
      });
    } else {
      res.body = s.body;
    }
    {
      std::lock_guard lk(m_);
      --now_;
    }
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::deque<Scripted> script_;
  std::function<Scripted(const Recorded&)> respond_;
  std::vector<Recorded> requests_;
  int now_ = 0, peak_ = 0;
};

// Records each wait and returns at once.
struct RecordingSleeper {
  std::shared_ptr<std::mutex> m = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<long>> waits = std::make_shared<std::vector<long>>();
  std::function<asio::awaitable<void>(std::chrono::seconds)> fn() const {
    auto mm = m;
    auto w = waits;
    return [mm, w](std::chrono::seconds d) -> asio::awaitable<void> {
      {
        std::lock_guard lk(*mm);
        w->push_back(static_cast<long>(d.count()));
      }
      co_return;
    };
  }
  std::vector<long> seen() const {
    std::lock_guard lk(*m);
    return *waits;
  }
};

inline fs::path fresh_dir(const std::string& name) {
  static int counter = 0;
  auto d = fs::temp_directory_path() /
           ("halvion-azure-" + name + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

inline void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// A fake `az`: each run appends its arguments (one per line, then "--end--") to calls.log and
// answers from the files out.txt, err.txt and code.txt of its folder, after sleep.txt seconds.
class FakeAz {
 public:
  FakeAz() : dir_(fresh_dir("fakeaz")) {
    write_file(dir_ / "az",
               "#!/bin/sh\n"
               "d=$(dirname \"$0\")\n"
               "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$d/calls.log\"; done\n"
               "echo --end-- >> \"$d/calls.log\"\n"
               "[ -f \"$d/sleep.txt\" ] && sleep \"$(cat \"$d/sleep.txt\")\"\n"
               "[ -f \"$d/out.txt\" ] && cat \"$d/out.txt\"\n"
               "[ -f \"$d/err.txt\" ] && cat \"$d/err.txt\" >&2\n"
               "exit \"$(cat \"$d/code.txt\" 2>/dev/null || echo 0)\"\n");
    fs::permissions(dir_ / "az", fs::perms::owner_all);
  }
  ~FakeAz() { fs::remove_all(dir_); }
  void answer(const std::string& out, const std::string& err = "", int code = 0) {
    write_file(dir_ / "out.txt", out);
    write_file(dir_ / "err.txt", err);
    write_file(dir_ / "code.txt", std::to_string(code));
  }
  void sleep_first(const std::string& seconds) { write_file(dir_ / "sleep.txt", seconds); }
  std::string program() const { return (dir_ / "az").string(); }
  // Each run's argument list.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out(1);
    std::ifstream f(dir_ / "calls.log");
    std::string line;
    while (std::getline(f, line)) {
      if (line == "--end--")
        out.emplace_back();
      else
        out.back().push_back(line);
    }
    out.pop_back();
    return out;
  }

 private:
  fs::path dir_;
};

// Settings with a private environment, a settable clock and a recording sleeper.
struct TestSettings {
  std::shared_ptr<std::map<std::string, std::string>> env = std::make_shared<std::map<std::string, std::string>>();
  std::shared_ptr<std::atomic<std::int64_t>> clock = std::make_shared<std::atomic<std::int64_t>>(1'700'000'000);
  RecordingSleeper sleeper;

  AzureSettings make(const std::string& az_program = "/nonexistent/az") const {
    AzureSettings s;
    auto e = env;
    auto c = clock;
    s.getenv = [e](std::string_view name) -> std::optional<std::string> {
      auto it = e->find(std::string(name));
      return it == e->end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    s.now = [c] { return c->load(); };
    s.sleep = sleeper.fn();
    s.az_command = {az_program};
    return s;
  }
};

// A provider whose services all live on one loopback endpoint (the vaults too), whose `az` is
// the fake (answering a token) and whose profile file lists these subscriptions, id to tenant.
struct FakeCloud {
  FakeAzure fake;
  FakeAz az;
  TestSettings ts;
  fs::path home = fresh_dir("cloud");
  std::shared_ptr<AzureProvider> provider;

  explicit FakeCloud(const std::vector<std::pair<std::string, std::string>>& subscriptions = {{"sub-1", "tenant-1"}},
                     const std::function<void(AzureSettings&)>& adjust = {}) {
    std::string list;
    for (const auto& [id, tenant] : subscriptions)
      list += (list.empty() ? "" : ",") + std::string(R"({"id":")") + id + R"(","name":"n","tenantId":")" + tenant +
              R"("})";
    write_file(home / "azureProfile.json", R"({"subscriptions":[)" + list + "]}");
    (*ts.env)["AZURE_CONFIG_DIR"] = home.string();
    az.answer(R"({"accessToken":"tok-fake","expires_on":9999999999})");
    AzureSettings s = ts.make(az.program());
    s.resource_manager_endpoint = fake.url("");
    s.log_analytics_endpoint = fake.url("");
    s.app_insights_endpoint = fake.url("");
    s.key_vault_loopback = fake.url("");
    if (adjust) adjust(s);
    provider = *AzureProvider::create(std::move(s));
  }
  ~FakeCloud() { fs::remove_all(home); }
  // The `az` runs that fetched a token.
  std::size_t token_runs() const {
    std::size_t n = 0;
    for (const auto& c : az.calls()) n += c.size() > 1 && c[1] == "get-access-token";
    return n;
  }
};

inline Scripted ok_json(std::string body) {
  return Scripted{200, {{"content-type", "application/json"}}, std::move(body), {}};
}

template <class T>
T run(asio::awaitable<T> a) {
  platform::Runtime rt(4);
  return platform::block_on(rt.executor(), std::move(a));
}

template <class F>
auto run(F f) {
  platform::Runtime rt(4);
  return platform::block_on(rt.executor(), std::move(f));
}

}  // namespace halvion::azure::testing

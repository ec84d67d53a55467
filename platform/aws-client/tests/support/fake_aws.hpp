#pragma once
// Test support: a real HTTP server on 127.0.0.1 that plays AWS. It routes by the operation
// (X-Amz-Target, the STS Action, or method and path), checks every signed request's SigV4
// signature against the keys it knows, and records what it received and how many requests it
// was serving at once. Plus a fake clock for the retry and expiry logic, and a helper that runs
// a coroutine to its end.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "halvion/awsc/http.hpp"
#include "halvion/awsc/platform_http.hpp"
#include "halvion/awsc/sigv4.hpp"
#include "halvion/awsc/timing.hpp"

namespace halvion::awsc::testing {

struct Recorded {
  std::string route;
  std::string method, target, body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string signing_region, signing_service, access_key;
  bool signed_ok = false;
};

struct Reply {
  Reply(int s = 200, std::string b = "{}", std::map<std::string, std::string> h = {},
        std::string type = "application/x-amz-json-1.1")
      : status(s), body(std::move(b)), headers(std::move(h)), content_type(std::move(type)) {}
  int status;
  std::string body;
  std::map<std::string, std::string> headers;
  std::string content_type;
};

class FakeAws {
 public:
  using Handler = std::function<Reply(const Recorded&)>;
  static constexpr const char* kThreadName = "fake-aws";

  FakeAws() {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    auto handle = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    // Idle keep-alive connections each hold a worker; enough of them for many concurrent clients.
    server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
    // The library closes a connection after its fifth request; AWS keeps one open far longer, and
    // a client would otherwise pay a new connection every five requests that no service costs it.
    server_.set_keep_alive_max_count(10000);
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    // The library listens with a backlog of 5, so a burst of connects would wait in SYN retries;
    // catch the listening socket and listen again with room. No Nagle wait on split answers.
    server_.set_socket_options([this](socket_t sock) {
      httplib::default_socket_options(sock);
      int one = 1;
      ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      listen_fd_ = sock;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (listen_fd_ >= 0) ::listen(listen_fd_, 1024);
    thread_ = std::thread([this] {
      name_this_thread();
      server_.listen_after_bind();
    });
    // A stop() before the loop runs is lost, and the join below would wait for ever.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeAws() {
    server_.stop();
    thread_.join();
  }

  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void on(std::string route, Handler h) {
    std::lock_guard lk(m_);
    handlers_[std::move(route)] = std::move(h);
  }
  void add_key(std::string id, std::string secret) {
    std::lock_guard lk(m_);
    keys_[std::move(id)] = std::move(secret);
  }
  [[nodiscard]] std::vector<Recorded> requests() const {
    std::lock_guard lk(m_);
    return log_;
  }
  [[nodiscard]] std::size_t count(const std::string& route) const {
    std::lock_guard lk(m_);
    std::size_t n = 0;
    for (auto& r : log_) n += r.route == route;
    return n;
  }

  // Every request waits this long before its handler answers (while counted as in flight).
  void set_latency(std::chrono::milliseconds d) { latency_ms_ = d.count(); }

  // The most requests served at once, since the start or the last reset_peaks(): overall, of
  // one access key (a profile's credentials; "" for unsigned requests), and the most distinct
  // access keys with a request in flight at the same time.
  [[nodiscard]] std::size_t peak_in_flight() const {
    std::lock_guard lk(m_);
    return peak_;
  }
  [[nodiscard]] std::size_t peak_in_flight(const std::string& access_key) const {
    std::lock_guard lk(m_);
    auto it = peak_by_key_.find(access_key);
    return it == peak_by_key_.end() ? 0 : it->second;
  }
  [[nodiscard]] std::size_t peak_keys_in_flight() const {
    std::lock_guard lk(m_);
    return peak_keys_;
  }
  void reset_peaks() {
    std::lock_guard lk(m_);
    peak_ = peak_keys_ = 0;
    peak_by_key_.clear();
  }

  static Reply error(int status, std::string code, std::string message) {
    return Reply{status, "{\"__type\":\"" + code + "\",\"message\":\"" + message + "\"}", {}, "application/x-amz-json-1.1"};
  }

 private:
  // The server's threads go by one name, so that a benchmark can tell their CPU time apart.
  static void name_this_thread() {
    thread_local bool named = (::pthread_setname_np(::pthread_self(), kThreadName), true);
    (void)named;
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    name_this_thread();
    Recorded r;
    r.method = req.method;
    r.target = req.target;
    r.body = req.body;
    for (auto& [k, v] : req.headers) {
      std::string l = k;
      for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[l] = v;
    }
    if (auto it = r.headers.find("x-amz-target"); it != r.headers.end()) {
      r.route = it->second;
    } else if (req.body.starts_with("Action=")) {
      r.route = "sts:" + req.body.substr(7, req.body.find('&') - 7);
    } else {
      r.route = req.method + " " + req.path;
    }
    bool verified = verify(req, r);
    Handler h;
    {
      std::lock_guard lk(m_);
      log_.push_back(r);
      if (auto it = handlers_.find(r.route); it != handlers_.end()) h = it->second;
    }
    InFlight counted(*this, r.access_key);
    if (auto ms = latency_ms_.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    Reply reply;
    if (r.headers.contains("authorization") && !verified)
      reply = error(403, "SignatureDoesNotMatch", "The request signature we calculated does not match");
    else if (!h)
      reply = error(400, "UnknownOperationException", "no handler for " + r.route);
    else
      reply = h(r);
    res.status = reply.status;
    for (auto& [k, v] : reply.headers) res.set_header(k, v);
    res.set_content(reply.body, reply.content_type);
  }

  // Counts one request as in flight for as long as it lives.
  class InFlight {
   public:
    InFlight(FakeAws& f, std::string key) : f_(f), key_(std::move(key)) {
      std::lock_guard lk(f_.m_);
      f_.peak_ = std::max(f_.peak_, ++f_.in_flight_);
      auto& n = f_.in_flight_by_key_[key_];
      if (n++ == 0) f_.peak_keys_ = std::max(f_.peak_keys_, ++f_.keys_in_flight_);
      auto& peak = f_.peak_by_key_[key_];
      peak = std::max(peak, n);
    }
    ~InFlight() {
      std::lock_guard lk(f_.m_);
      --f_.in_flight_;
      if (--f_.in_flight_by_key_[key_] == 0) --f_.keys_in_flight_;
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

   private:
    FakeAws& f_;
    std::string key_;
  };

  bool verify(const httplib::Request& req, Recorded& r) {
    auto it = r.headers.find("authorization");
    if (it == r.headers.end()) return false;
    const std::string& auth = it->second;
    auto field = [&](const std::string& name) -> std::string {
      auto p = auth.find(name + "=");
      if (p == std::string::npos) return {};
      p += name.size() + 1;
      auto e = auth.find_first_of(", ", p);
      return auth.substr(p, e == std::string::npos ? std::string::npos : e - p);
    };
    auto cred = field("Credential");  // AKID/date/region/service/aws4_request
    std::vector<std::string> scope;
    for (std::size_t p = 0;;) {
      auto s = cred.find('/', p);
      scope.push_back(cred.substr(p, s == std::string::npos ? std::string::npos : s - p));
      if (s == std::string::npos) break;
      p = s + 1;
    }
    if (scope.size() != 5) return false;
    r.access_key = scope[0];
    r.signing_region = scope[2];
    r.signing_service = scope[3];
    std::string secret;
    {
      std::lock_guard lk(m_);
      auto k = keys_.find(scope[0]);
      if (k == keys_.end()) return false;
      secret = k->second;
    }
    HttpRequest copy{req.method, "http://" + r.headers["host"] + req.target, {}, req.body};
    auto signed_list = field("SignedHeaders");
    for (std::size_t p = 0; p <= signed_list.size();) {
      auto s = signed_list.find(';', p);
      auto name = signed_list.substr(p, s == std::string::npos ? std::string::npos : s - p);
      if (auto h = r.headers.find(name); h != r.headers.end()) copy.headers.emplace_back(name, h->second);
      if (s == std::string::npos) break;
      p = s + 1;
    }
    auto when = DateTime::parse_rfc3339(amz_to_rfc3339(r.headers["x-amz-date"]));
    if (!when) return false;
    auto parts = compute_signature(copy, Credentials{scope[0], secret, std::nullopt, std::nullopt},
                                   SigningParams{scope[2], scope[3], *when});
    r.signed_ok = parts.authorization == auth;
    return r.signed_ok;
  }

  static std::string amz_to_rfc3339(const std::string& d) {
    if (d.size() != 16) return {};
    return d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2) + "T" + d.substr(9, 2) + ":" + d.substr(11, 2) +
           ":" + d.substr(13, 2) + "Z";
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  int listen_fd_ = -1;
  mutable std::mutex m_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, std::string> keys_;
  std::vector<Recorded> log_;
  std::atomic<long long> latency_ms_{0};
  std::size_t in_flight_ = 0, peak_ = 0, keys_in_flight_ = 0, peak_keys_ = 0;
  std::map<std::string, std::size_t> in_flight_by_key_, peak_by_key_;
};

// A clock that only moves when the code under test sleeps (or the test says so).
class FakeTiming {
 public:
  explicit FakeTiming(std::int64_t wall_start = 1700000000) : wall_start_(wall_start) {}

  std::shared_ptr<const Timing> timing() {
    auto t = std::make_shared<Timing>();
    t->wall_now = [this] { return DateTime::from_secs(wall_start_ + elapsed_ms_.load() / 1000); };
    t->mono_now = [this] {
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(elapsed_ms_.load()));
    };
    t->sleep = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      {
        std::lock_guard lk(m_);
        sleeps_.push_back(d);
      }
      elapsed_ms_ += d.count();
      co_return;
    };
    t->random = [this] { return random_; };
    return t;
  }
  void advance(std::chrono::milliseconds d) { elapsed_ms_ += d.count(); }
  void set_random(double r) { random_ = r; }
  std::vector<std::chrono::milliseconds> sleeps() {
    std::lock_guard lk(m_);
    return sleeps_;
  }

 private:
  std::int64_t wall_start_;
  std::atomic<long long> elapsed_ms_{0};
  double random_ = 0.5;
  std::mutex m_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

// Runs a coroutine on a small thread pool and waits for its result.
template <class T>
T run(asio::awaitable<T> task) {
  asio::thread_pool pool(4);
  auto fut = asio::co_spawn(pool, std::move(task), asio::use_future);
  auto v = fut.get();
  pool.join();
  return v;
}

// A loopback port that nothing listens on: bound once to learn a free number, then closed.
inline int unused_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline std::shared_ptr<HttpClient> loopback_http() {
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  auto c = make_default_http_client();
  if (!c) std::abort();
  return *c;
}

}  // namespace halvion::awsc::testing

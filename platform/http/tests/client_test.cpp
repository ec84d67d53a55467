/*
 * Exercises the client end to end over loopback sockets. LoopbackServer wraps cpp-httplib for
 * ordinary exchanges, while RawHttpServer plays scripted bytes where exact headers, broken bodies
 * or silence matter. Most tests register routes, start the server, build a request with request()
 * and run it through send_blocking(), which returns the response or the error for checking. The
 * fixture exempts loopback from proxies before each of its tests, because libcurl reads the proxy
 * variables from the environment; the proxy test changes those variables itself.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <httplib.h>

#include "halvion/platform/async/join_set.hpp"
#include "halvion/platform/async/runtime.hpp"
#include "halvion/platform/http/client.hpp"
#include "raw_http_server.hpp"

using namespace halvion::platform;
using namespace std::chrono_literals;

namespace {

// A loopback server on a free port, listening on its own thread until destroyed.
class LoopbackServer {
 public:
  // A handler holds a pool thread while it runs, so a test whose handlers wait for each other
  // needs at least as many threads as requests.
  explicit LoopbackServer(int threads = 8) {
    server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  }
  // Register routes before calling this, as requests are served on the other thread from here on.
  // Binding comes first so that the port is known on return, and the loop waits until the server
  // is really accepting, which also makes the later stop() effective.
  void start() {
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~LoopbackServer() {
    // Makes listen_after_bind() return, without which the join would block for good.
    server.stop();
    if (thread.joinable()) thread.join();
  }
  // Valid after start(), which sets the port; the path must bring its own leading slash.
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  httplib::Server server;
  int port = 0;
  std::thread thread;
};

// Each call creates a client with its own engine thread and connections, so tests share none.
std::shared_ptr<HttpClient> client(HttpClientOptions o = {}) {
  auto c = HttpClient::create(std::move(o));
  EXPECT_TRUE(c.has_value());
  return *c;
}

std::expected<HttpResponse, HttpError> send_blocking(std::shared_ptr<HttpClient> c, HttpRequest r) {
  // The runtime lasts for one request, so what carries over between calls is the client's own
  // state, such as open connections.
  Runtime rt(2);
  return block_on(rt.executor(), c->send(std::move(r)));
}

// The default timeout makes a stuck transfer fail the test instead of hanging it.
HttpRequest request(std::string method, std::string url, std::chrono::milliseconds timeout = 10s,
                    std::string body = {}, Headers headers = {}) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.timeout = timeout;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

class HttpClientTest : public ::testing::Test {
 protected:
  // Overwrites any existing value, which also restores the exemption after the proxy test has
  // changed it.
  void SetUp() override { setenv("no_proxy", "127.0.0.1,localhost", 1); }
};

}  // namespace

using halvion::testing::RawHttpServer;
using Then = RawHttpServer::Then;

// cpp-httplib sorts the headers it writes, so the order check talks raw HTTP from a socket.
TEST_F(HttpClientTest, KeepsResponseHeadersInOrderWithRepeats) {
  RawHttpServer s({{
      "HTTP/1.1 203 Odd\r\n"
      "X-Zeta: 1\r\n"
      "X-Alpha:2\r\n"
      "Set-Thing: a\r\n"
      "set-thing:   b  \r\n"
      "X-Empty:\r\n"
      "Content-Type: text/plain\r\n"
      "Content-Length: 5\r\n"
      "Connection: close\r\n"
      "\r\n"
      "hello"}});
  auto r = send_blocking(client(), request("GET", s.url()));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 203);
  EXPECT_EQ(r->body, "hello");
  // Names keep the case they were sent in, repeats stay separate entries, and spaces around a
  // value are gone: "set-thing:   b  " is stored as "b". The comparison covers order and count as
  // well, so an added or merged header would fail it.
  Headers want = {{"X-Zeta", "1"},           {"X-Alpha", "2"},          {"Set-Thing", "a"},
                  {"set-thing", "b"},        {"X-Empty", ""},           {"Content-Type", "text/plain"},
                  {"Content-Length", "5"},   {"Connection", "close"}};
  EXPECT_EQ(r->headers, want);
  // Two entries match without regard to case, and the first one is returned.
  EXPECT_EQ(r->header("SET-THING"), "a");
  EXPECT_EQ(r->header("content-type"), "text/plain");
  // Looks the same as X-Empty above: header() cannot tell an absent header from an empty one.
  EXPECT_EQ(r->header("missing"), "");
}

// Each method carries its body and the caller's headers, and nothing else of ours is added.
TEST_F(HttpClientTest, SendsMethodBodyAndHeaders) {
  struct Case {
    std::string method, body, content_type;
  };
  // An empty content type means that the test sends none and the server must see none, although
  // libcurl would label posted data as a form by itself. The cases without a body check that POST
  // and DELETE keep their method.
  const std::vector<Case> cases = {
      {"POST", R"({"a":1})", "application/json"},
      {"PUT", "plain body", "text/plain"},
      {"PATCH", "{}", "application/json"},
      {"DELETE", "", ""},
      {"POST", "", ""},
      {"GET", "", ""},
  };
  LoopbackServer s;
  std::mutex m;
  std::vector<std::string> seen;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    // Handlers run on the server's pool threads, so the list needs a lock.
    std::lock_guard lk(m);
    // One line per request, with fields split by bars. The PUT case gives "PUT|plain
    // body|text/plain|v PUT||halvion-test/1", where the empty field is the absent Expect header.
    seen.push_back(req.method + "|" + req.body + "|" + req.get_header_value("Content-Type") + "|" +
                   req.get_header_value("X-Custom") + "|" + req.get_header_value("Expect") + "|" +
                   req.get_header_value("User-Agent"));
    res.set_content("ok", "text/plain");
  };
  s.server.Post("/m", record).Put("/m", record).Patch("/m", record).Delete("/m", record).Get("/m", record);
  s.start();
  HttpClientOptions o;
  o.user_agent = "halvion-test/1";
  auto c = client(o);
  for (const auto& tc : cases) {
    HttpRequest r = request(tc.method, s.url("/m"), 10s, tc.body, {{"X-Custom", "v " + tc.method}});
    if (!tc.content_type.empty()) r.headers.emplace_back("Content-Type", tc.content_type);
    auto res = send_blocking(c, r);
    ASSERT_TRUE(res.has_value()) << tc.method << ": " << res.error().message;
    EXPECT_EQ(res->status, 200) << tc.method;
  }
  // Requests go out one at a time, each awaited before the next, so seen[i] belongs to cases[i]. A
  // wrong count stops here, before the loop could index past the end.
  ASSERT_EQ(seen.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(seen[i], cases[i].method + "|" + cases[i].body + "|" + cases[i].content_type + "|v " +
                           cases[i].method + "||halvion-test/1");
}

TEST_F(HttpClientTest, CarriesMegabyteBodiesBothWays) {
  LoopbackServer s;
  s.server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    // Reversing the body shows that the server really received and processed it, and moves the
    // zero byte from the front to the end, so both directions must cope with one.
    std::string out(req.body.rbegin(), req.body.rend());
    res.set_content(out, "application/octet-stream");
  });
  s.start();
  std::string body;
  // Makes 3145728 bytes, which is below the 8 MiB cap in reserve_body(), so the reply's announced
  // length is reserved in full.
  for (int i = 0; i < 3 * 1024 * 1024; ++i) body.push_back(static_cast<char>('a' + i % 26));
  // If the upload's length were found by looking for a terminator, this would make it empty.
  body[0] = '\0';  // binary-safe
  auto r = send_blocking(client(), request("POST", s.url("/echo"), 10s, body));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->body, std::string(body.rbegin(), body.rend()));
}

TEST_F(HttpClientTest, ErrorStatusesAreResponsesNotErrors) {
  LoopbackServer s;
  s.server.Get("/e", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_header("Retry-After", "7");
    res.set_content("busy", "text/plain");
  });
  s.start();
  auto r = send_blocking(client(), request("GET", s.url("/e")));
  // libcurl reports success for any status unless told otherwise, so complete() takes the response
  // path for a 503.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->header("retry-after"), "7");
  EXPECT_EQ(r->body, "busy");
}

TEST_F(HttpClientTest, TimesOut) {
  LoopbackServer s;
  s.server.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    // Six times the client's limit below, so the timeout comes well before the answer.
    std::this_thread::sleep_for(600ms);
    res.set_content("late", "text/plain");
  });
  s.start();
  auto r = send_blocking(client(), request("GET", s.url("/slow"), 100ms));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HttpError::Kind::Timeout) << r.error().message;
}

TEST_F(HttpClientTest, RefusedConnectionIsAConnectError) {
  // A port that was just free and has nobody listening.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the zeroed address is 0, which asks the system to pick a free one; getsockname
  // then tells which.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  // The socket never listened and is closed by now, so the system refuses the connection at once,
  // well within the two seconds.
  auto r = send_blocking(client(), request("GET", "http://127.0.0.1:" + std::to_string(port) + "/", 2s));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HttpError::Kind::Connect) << r.error().message;
}

TEST_F(HttpClientTest, RefusesSchemesOtherThanHttp) {
  // The first three are turned down by the list of allowed protocols, the last one as a malformed
  // URL; kind_of() maps both to Protocol.
  for (std::string url : {"file:///etc/hostname", "ftp://127.0.0.1/x", "gopher://127.0.0.1/", "not a url"}) {
    auto r = send_blocking(client(), request("GET", url, 2s));
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(r.error().kind, HttpError::Kind::Protocol) << url << ": " << r.error().message;
  }
}

TEST_F(HttpClientTest, DoesNotFollowRedirects) {
  LoopbackServer s;
  s.server.Get("/from", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/to"); });
  s.server.Get("/to", [](const httplib::Request&, httplib::Response& res) { res.set_content("moved", "text/plain"); });
  s.start();
  // Relies on the default options leaving redirects off: the 302 itself is then the answer,
  // Location included.
  auto r = send_blocking(client(), request("GET", s.url("/from")));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("location"), "/to");
}

TEST_F(HttpClientTest, FollowsRedirectsWhenAskedUpToTheLimit) {
  LoopbackServer s;
  // /hop/n takes n redirects to land: /hop/3 goes through 2 and 1 to 0, exactly the limit of three
  // set below, while /hop/4 needs a fourth and fails.
  s.server.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1].str());
    if (n > 0)
      res.set_redirect("/hop/" + std::to_string(n - 1));
    else
      res.set_content("landed", "text/plain");
  });
  // The redirect itself is plain HTTP, but its target uses a scheme that start() leaves out of the
  // redirect protocols.
  s.server.Get("/file", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/hostname"); });
  s.start();
  HttpClientOptions o;
  o.max_redirects = 3;
  auto c = client(o);
  auto ok = send_blocking(c, request("GET", s.url("/hop/3")));
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "landed");
  auto too_many = send_blocking(c, request("GET", s.url("/hop/4")));
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().kind, HttpError::Kind::Protocol);
  auto elsewhere = send_blocking(c, request("GET", s.url("/file")));
  // Accepts an error or an answer without content; what must not happen is a 200 carrying the
  // file's text.
  EXPECT_FALSE(elsewhere.has_value() && elsewhere->body.size() > 0 && elsewhere->status == 200);
}

// Every request is in flight at once: the server lets none answer until all have arrived.
TEST_F(HttpClientTest, RunsRequestsConcurrentlyAndResumesOnTheCallersExecutor) {
  constexpr int kRequests = 24;
  // Each handler blocks until all 24 requests are in, so with fewer threads than that the later
  // ones would not get to run.
  LoopbackServer s(kRequests + 4);
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  s.server.Get(R"(/c/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lk(m);
    ++arrived;
    cv.notify_all();
    // Gives up after ten seconds, before the client's twenty, so requests that were not concurrent
    // show up as "some:" rather than as timeouts.
    bool all = cv.wait_for(lk, 10s, [&] { return arrived >= kRequests; });
    res.set_content(std::string(all ? "all:" : "some:") + req.matches[1].str(), "text/plain");
  });
  s.start();
  auto c = client();
  asio::io_context io;  // run on this thread alone, so resumption elsewhere would show
  const auto here = std::this_thread::get_id();
  std::vector<std::string> bodies;
  bool wrong_thread = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    JoinSet<std::string> set(co_await asio::this_coro::executor);
    for (int i = 0; i < kRequests; ++i)
      set.spawn([&, i]() -> asio::awaitable<std::string> {
        auto r = co_await c->send(request("GET", s.url("/c/" + std::to_string(i)), 20s));
        // A plain bool is enough if resumption works, as one thread then runs every task; a
        // resumption elsewhere is what it records.
        if (std::this_thread::get_id() != here) wrong_thread = true;
        co_return r ? r->body : "error: " + r.error().message;
      });
    while (auto b = co_await set.next()) bodies.push_back(*b);
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  // Returns once the spawned work is done. An exception from the coroutine is rethrown by the
  // completion handler and comes out here.
  io.run();
  EXPECT_FALSE(wrong_thread);
  ASSERT_EQ(bodies.size(), static_cast<std::size_t>(kRequests));
  // Results come in no fixed order, so the check looks at the count and the prefix, not at which
  // request came when.
  for (const auto& b : bodies) EXPECT_TRUE(b.starts_with("all:")) << b;
}

TEST_F(HttpClientTest, HonoursProxyVariablesAndNoProxy) {
  LoopbackServer s;
  s.server.Get("/p", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  s.start();
  // A proxy nobody listens on: used, it fails to connect; bypassed, the request goes through.
  setenv("http_proxy", "http://127.0.0.1:9", 1);
  // Lifts the exemption made by SetUp; both spellings go because libcurl looks at either.
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  auto via_proxy = send_blocking(client(), request("GET", s.url("/p"), 2s));
  setenv("no_proxy", "127.0.0.1", 1);
  auto direct = send_blocking(client(), request("GET", s.url("/p"), 2s));
  // Cleared before the assertions: a failing ASSERT leaves the test at once and would leave the
  // proxy set for the tests after it.
  unsetenv("http_proxy");
  ASSERT_FALSE(via_proxy.has_value());
  EXPECT_EQ(via_proxy.error().kind, HttpError::Kind::Connect);
  ASSERT_TRUE(direct.has_value()) << direct.error().message;
  EXPECT_EQ(direct->body, "direct");
}

// A body that breaks off after the head keeps the head with the error, so the caller can tell
// "no answer" from "an answer it could not read"; a failure before the head has arrived has none.
TEST_F(HttpClientTest, BrokenBodyKeepsTheResponseHeadWithTheError) {
  struct Case {
    const char* label;
    RawHttpServer::Reply reply;
    long status;  // 0: no response arrived
  };
  const std::string mark = "X-Mark: kept";
  // Far less than the 100000 bytes announced in the reset case, so the connection breaks while the
  // body is still expected.
  const std::string many(4000, 'x');
  // The first two bodies stop short of their Content-Length: the short one has 10 of 100 bytes.
  // The gzip case delivers its 12 bytes in full but they do not decode, and the chunked one lacks
  // its closing chunk. The last sends nothing, so there is no head to keep.
  const std::vector<Case> cases = {
      {"short body", {RawHttpServer::head(200, {mark, "Content-Length: 100"}) + "only ten b", Then::Close}, 200},
      {"reset mid-body", {RawHttpServer::head(503, {mark, "Content-Length: 100000"}) + many, Then::Reset}, 503},
      {"bad content encoding",
       {RawHttpServer::head(200, {mark, "Content-Encoding: gzip", "Content-Length: 12"}) + "not gzipped!", Then::Close},
       200},
      {"chunked body cut", {RawHttpServer::head(404, {mark, "Transfer-Encoding: chunked"}) + "5\r\nhello\r\n", Then::Close},
       404},
      {"nothing at all", {"", Then::Close}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RawHttpServer s({c.reply});
    auto r = send_blocking(client(), request("GET", s.url(), 10s));
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().message.empty());
    EXPECT_EQ(r.error().status, c.status);
    if (c.status != 0) {
      // X-Mark is the first header in each of these replies, so it must be the first one kept.
      EXPECT_EQ(r.error().headers.front(), (std::pair<std::string, std::string>{"X-Mark", "kept"}));
    } else {
      EXPECT_TRUE(r.error().headers.empty());
    }
  }
}

// The caller sees the final status and headers before the body and may decline it: the transfer
// ends there, and the server sees the client hang up without waiting for the body.
TEST_F(HttpClientTest, WantsBodyDecidesFromTheFinalHead) {
  // Filled by the predicate on the client's engine thread and read here after send_blocking() has
  // returned, so the two do not overlap.
  std::vector<long> asked;
  auto decline_503 = [&asked](long status, const Headers& headers) {
    asked.push_back(status);
    // Also shows that the headers start afresh with each response: a leftover Link from the 103
    // below would come first.
    EXPECT_EQ(headers.front().first, "Retry-After");
    return status != 503;
  };
  {
    // The body is announced but never sent: reading it would hang until the server gives up.
    RawHttpServer s({{RawHttpServer::head(503, {"Retry-After: 3", "Content-Length: 1000000"}), Then::WaitForHangUp}});
    // Longer than the ten seconds after which the server gives up, so a client that read on for
    // the body would get an error from the close, not a timeout.
    HttpRequest r = request("GET", s.url(), 20s);
    r.wants_body = decline_503;
    auto got = send_blocking(client(), r);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->status, 503);
    EXPECT_EQ(got->header("retry-after"), "3");
    EXPECT_TRUE(got->body.empty());
    EXPECT_TRUE(got->body_skipped);
    // Waits until the server has noticed the hang-up, which may be after the client has returned.
    EXPECT_EQ(s.hang_ups(), std::vector<bool>{true});
  }
  {
    // Interim answers are not asked about; a wanted body is read whole.
    RawHttpServer s({{"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" +
                      RawHttpServer::head(200, {"Retry-After: 1", "Content-Length: 5", "Connection: close"}) + "whole",
                      Then::Close}});
    HttpRequest r = request("GET", s.url(), 10s);
    r.wants_body = decline_503;
    auto got = send_blocking(client(), r);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->body, "whole");
    EXPECT_FALSE(got->body_skipped);
  }
  // One call for each final head over both exchanges; the 103 would appear between them if it were
  // asked about.
  EXPECT_EQ(asked, (std::vector<long>{503, 200}));
}

TEST_F(HttpClientTest, WantsBodyIsNotAskedAboutAFollowedRedirect) {
  LoopbackServer s;
  s.server.Get("/from", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/to"); });
  s.server.Get("/to", [](const httplib::Request&, httplib::Response& res) { res.set_content("moved", "text/plain"); });
  s.start();
  HttpClientOptions o;
  o.max_redirects = 3;
  std::vector<long> asked;
  HttpRequest r = request("GET", s.url("/from"));
  // Accepts everything, so what the test depends on is which statuses get recorded.
  r.wants_body = [&asked](long status, const Headers&) {
    asked.push_back(status);
    return true;
  };
  auto got = send_blocking(client(o), r);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->body, "moved");
  // The 302 has a Location and redirects are on, so is_final() passes over it and the question is
  // put for the 200 alone.
  EXPECT_EQ(asked, std::vector<long>{200});
}

// Needs neither a server nor the proxy setup, hence no fixture.
TEST(HttpResponse, HeaderLookupIgnoresCase) {
  HttpResponse r;
  r.headers = {{"x-ms-Retry-After-Ms", "20"}, {"X-MS-RETRY-AFTER-MS", "30"}};
  EXPECT_EQ(r.header("X-Ms-Retry-After-Ms"), "20");
  // This name is a prefix of both stored ones; iequals() compares lengths first, so a partial name
  // does not match.
  EXPECT_EQ(r.header("x-ms-retry-after"), "");
}

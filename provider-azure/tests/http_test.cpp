/*
 * Exercises the provider's HTTP layer, first the pure helpers that choose a retry wait, read an
 * error text, name a status and find a URL's host, then send and its JSON variants against live
 * loopback servers. FakeAzure serves whole scripted answers, while RawHttpServer sends raw bytes,
 * so that a body can break off or never come. Waits go to a RecordingSleeper that returns at once,
 * so the tests check the seconds asked for without spending them. Where a table covers retries or
 * final errors, each case gets its own server, settings and provider, because requests and waits
 * add up over the life of these objects.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "halvion/azure/http.hpp"
#include "halvion/azure/provider.hpp"
#include "raw_http_server.hpp"

using namespace halvion;
using namespace halvion::azure;
using namespace halvion::azure::testing;

TEST(RetryDelay, TakesTheLargestPlainValueOfAnyRetryAfterHeader) {
  // `attempt` counts from zero, so the wait after the first failed try is attempt 0.
  struct Case {
    platform::Headers headers;
    unsigned attempt;
    std::uint64_t want;
  };
  // Without a usable header the wait is 2 to the power of the attempt: 1, 2, 4, 8. A usable header
  // replaces it, capped at 30, so "120" gives 30. Names count in any letter case if they end in
  // retry-after, and the largest value wins: 2 and 7 give 7. Zero is a real value, so attempt 2
  // then waits 0 and not 4. A value is digits with an optional plus; " 3" is not trimmed and falls
  // back to the doubling. The largest 64-bit value still parses and is capped to 30.
  const std::vector<Case> cases = {
      {{}, 0, 1},
      {{}, 1, 2},
      {{}, 2, 4},
      {{}, 3, 8},
      {{{"retry-after", "120"}}, 0, 30},
      {{{"Retry-After", "2"}, {"x-ms-ratelimit-microsoft.compute-retry-after", "7"}}, 0, 7},
      {{{"retry-after", "5"}, {"retry-after", "9"}, {"retry-after", "3"}}, 2, 9},
      {{{"retry-after", "+4"}}, 3, 4},
      {{{"retry-after", "0"}}, 2, 0},
      {{{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}, 1, 2},
      {{{"retry-after", "-1"}}, 2, 4},
      {{{"retry-after", "1.5"}}, 0, 1},
      {{{"retry-after", " 3"}}, 0, 1},
      {{{"retry-after", "3 "}}, 0, 1},
      {{{"retry-after", ""}}, 0, 1},
      {{{"retry-after", "+"}}, 0, 1},
      {{{"retry-after", "99999999999999999999999"}}, 1, 2},  // overflows: ignored
      {{{"retry-after", "18446744073709551615"}}, 1, 30},
      {{{"retry-after-ms", "5"}}, 0, 1},                     // more after the suffix: not read
      {{{"x-retry-after-seconds", "5"}}, 0, 1},
      {{{"x-ms-retry-after", "6"}, {"retry-after", "bad"}}, 0, 6},
  };
  for (const auto& c : cases) {
    std::string desc;
    for (const auto& [k, v] : c.headers) desc += k + "=" + v + "; ";
    EXPECT_EQ(retry_delay_seconds(c.headers, c.attempt), c.want) << desc << " attempt " << c.attempt;
  }
}

TEST(ErrorText, ReadsTheErrorBodyFormElseTheWholeBody) {
  struct Case {
    std::string body, want;
  };
  // Once the body is an object with an `error` member, the text is always code, colon, message,
  // and a part that is missing or not a string is left empty. So {"error":"a text"} gives just ":
  // ". Every other body comes back unchanged, its outer spaces included.
  const std::vector<Case> cases = {
      {R"({"error":{"code":"AuthorizationFailed","message":"no access"}})", "AuthorizationFailed: no access"},
      {R"({"error":{"code":"OnlyCode"}})", "OnlyCode: "},
      {R"({"error":{"message":"only message","code":5}})", ": only message"},
      {R"({"error":"a text"})", ": "},
      {R"({"error":{}})", ": "},
      {R"({"other":1})", R"({"other":1})"},
      {R"(["error"])", R"(["error"])"},
      {"  not json at all  ", "  not json at all  "},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.body), c.want) << c.body;
}

TEST(ErrorText, AddsTheDeepestMessageOfTheInnerErrorChain) {
  struct Case {
    std::string body, want;
  };
  // Sixteen levels are read; a message further down is not.
  auto nested = [](int levels, std::string_view innermost) {
    // The objects are left open while the levels are added: the doubled brace in the format string
    // is one literal opening brace. The return closes one brace per level, then two more for
    // `error` and the body itself.
    std::string body = R"({"error":{"code":"C","message":"top")";
    for (int i = 1; i <= levels; ++i)
      body += fmt::format(R"(,"innererror":{{"message":"{}")", i == levels ? std::string(innermost) : fmt::format("level {}", i));
    return body + std::string(levels, '}') + "}}";
  };
  // Inner messages are not joined: only the deepest one read is added, as a third part, so M and
  // then "middle" give "C: M: middle". An innererror counts only if it is an object; a text or a
  // list is passed over. An empty outer code and message keep their separators, hence ": : only
  // inner". Seventeen levels and five thousand both stop at "level 16", so a deeply nested body
  // costs no further descent.
  const std::vector<Case> cases = {
      {R"({"error":{"code":"C","message":"M","innererror":{"code":"I","message":"inner"}}})", "C: M: inner"},
      // a level without a message keeps the one above it
      {R"({"error":{"code":"C","message":"M","innererror":{"message":"middle","innererror":{"code":"X"}}}})",
       "C: M: middle"},
      // nothing more to say: no message below, or the same one
      {R"({"error":{"code":"Forbidden","message":"M","innererror":{"code":"SecretDisabled"}}})", "Forbidden: M"},
      {R"({"error":{"code":"C","message":"M","innererror":{"message":"M"}}})", "C: M"},
      {R"({"error":{"code":"C","message":"M","innererror":{"message":""}}})", "C: M"},
      {R"({"error":{"code":"C","message":"M","innererror":{"message":7}}})", "C: M"},
      {R"({"error":{"code":"C","message":"M","innererror":"text"}})", "C: M"},
      {R"({"error":{"code":"C","message":"M","innererror":[{"message":"in a list"}]}})", "C: M"},
      {R"({"error":{"innererror":{"message":"only inner"}}})", ": : only inner"},
      {nested(16, "sixteenth"), "C: top: sixteenth"},
      {nested(17, "seventeenth"), "C: top: level 16"},
      {nested(5000, "deep"), "C: top: level 16"},
  };
  // The body is cut in the failure message because the one with 5000 levels would swamp the
  // output.
  for (const auto& c : cases) EXPECT_EQ(error_text(c.body), c.want) << c.body.substr(0, 200);
}

TEST(StatusLine, NumberAndStandardPhrase) {
  EXPECT_EQ(status_line(409), "409 Conflict");
  EXPECT_EQ(status_line(500), "500 Internal Server Error");
  EXPECT_EQ(status_line(429), "429 Too Many Requests");
  // A number without a standard phrase gets a fixed placeholder. The retry test below uses the
  // same 599 as a server error.
  EXPECT_EQ(status_line(599), "599 <unknown status code>");
  EXPECT_EQ(status_line(418), "418 I'm a teapot");
}

TEST(UrlHost, FindsTheHostOfHttpUrlsOnly) {
  struct Case {
    std::string url;
    std::optional<std::string> host;
  };
  // The result is the bare host: user info, port and the brackets of an IPv6 address are removed,
  // but the letter case stays. Other schemes, an empty host and a host with a space in it give
  // nullopt. send refuses URLs of these kinds before it connects.
  const std::vector<Case> cases = {
      {"https://management.azure.com/subscriptions?api-version=1", "management.azure.com"},
      {"http://127.0.0.1:8080/x", "127.0.0.1"},
      {"https://user:pw@host.example:443/", "host.example"},
      {"http://[::1]:80/", "::1"},
      {"HTTPS://Upper.Example", "Upper.Example"},
      {"https:///nohost", std::nullopt},
      {"not a url", std::nullopt},
      {"ftp://x/", std::nullopt},
      {"https://bad host/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(url_host(c.url), c.host) << c.url;
}

namespace {

// The members are built in the order declared, so `ts` exists when the provider is made from it.
// The sleeper shares its list with the function given to the provider, which is why
// ts.sleeper.seen() shows the provider's waits. The default `az` path does not exist; these tests
// pass a token themselves.
struct RestFixture : ::testing::Test {
  FakeAzure fake;
  TestSettings ts;
  std::shared_ptr<AzureProvider> provider = *AzureProvider::create(ts.make());

  core::Result<std::string> send(std::string method = "GET", std::string body = "", std::string path = "/x") {
    platform::HttpRequest r;
    r.method = method;
    r.url = fake.url(path);
    r.body = body;
    if (!body.empty()) r.headers.emplace_back("content-type", "application/json");
    // run blocks until the call has ended, so `r` stays alive for all of its tries.
    return run(provider->send(r, "tok-123"));
  }
};

// The body comes before the headers here, the other way round from the fields of Scripted. The
// last braces set the delay to zero, and cut_after stays unset.
Scripted answer(int status, std::string body = "", std::vector<std::pair<std::string, std::string>> headers = {}) {
  return Scripted{status, std::move(headers), std::move(body), {}};
}

}  // namespace

TEST_F(RestFixture, SendsTokenUserAgentAndBodyAndReturnsTheBody) {
  fake.script({answer(200, R"({"ok":true})")});
  auto r = send("POST", R"({"query":"Resources"})", "/providers/x?api-version=2021-03-01");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, R"({"ok":true})");
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, R"({"query":"Resources"})");
  // The request itself set only a content type. The token turns into a Bearer header, and
  // User-Agent and Accept are added on the way out. Recorded looks names up without regard to
  // letter case.
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(reqs[0].header("User-Agent"), "halvion-desk/1.0.1");
  EXPECT_EQ(reqs[0].header("Accept"), "*/*");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
}

TEST_F(RestFixture, RetriesThrottlingAndServerErrorsWithTheRightWaits) {
  struct Case {
    std::vector<Scripted> script;
    std::vector<long> waits;
    std::size_t requests;
    bool ok;
  };
  // The attempt number keeps counting even when a header decided the wait: a 500 with retry-after
  // 0 waits 0, then a 502 without a header is attempt 1 and waits 2. Retry-after values that are a
  // date or negative fall back to the doubling, giving 1 and 2. The lone 500 repeats, so it is
  // sent five times with waits of 1, 2, 4 and 8 before the call gives up.
  const std::vector<Case> cases = {
      {{answer(429, "", {{"retry-after", "120"}}), answer(200, "done")}, {30}, 2, true},
      {{answer(503, "", {{"Retry-After", "2"}, {"x-ms-ratelimit-retry-after", "7"}}), answer(200, "done")}, {7}, 2, true},
      {{answer(500, "", {{"retry-after", "0"}}), answer(502), answer(200, "done")}, {0, 2}, 3, true},
      {{answer(504, "", {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}), answer(599, "", {{"retry-after", "-3"}}),
        answer(200, "done")},
       {1, 2},
       3,
       true},
      {{answer(500, R"({"error":{"code":"Boom","message":"fifth"}})")}, {1, 2, 4, 8}, 5, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    FakeAzure f;
    TestSettings t;
    auto p = *AzureProvider::create(t.make());
    f.script(cases[i].script);
    platform::HttpRequest req;
    req.method = "PUT";
    req.url = f.url("/r");
    req.body = "same body";
    auto r = run(p->send(req, "tok"));
    EXPECT_EQ(r.has_value(), cases[i].ok) << i;
    // A wait lies only between two tries, so there is always one fewer than there are requests;
    // nothing is waited for after the last failure.
    EXPECT_EQ(t.sleeper.seen(), cases[i].waits) << i;
    auto reqs = f.requests();
    EXPECT_EQ(reqs.size(), cases[i].requests) << i;
    for (const auto& q : reqs) {  // every attempt is the same request
      EXPECT_EQ(q.method, "PUT");
      EXPECT_EQ(q.body, "same body");
      EXPECT_EQ(q.header("Authorization"), "Bearer tok");
    }
    if (cases[i].ok) {
      EXPECT_EQ(*r, "done");
    } else {
      // The error is built from the last answer: the status line, then the error text. display()
      // puts "request failed: " in front of it.
      EXPECT_EQ(r.error(), core::CoreError::request("500 Internal Server Error: Boom: fifth"));
      EXPECT_EQ(r.error().display(), "request failed: 500 Internal Server Error: Boom: fifth");
    }
  }
}

TEST_F(RestFixture, MapsFinalStatusesToErrors) {
  struct Case {
    Scripted response;
    core::CoreError want;
    std::string display;
  };
  // The statuses 401, 403 and 404 have error kinds of their own and carry the error text alone,
  // even when it is empty. The others become a request error with the status line in front. For
  // the 409 that gives "409 Conflict: : ", where the second colon comes from the empty code and
  // message. An inner error that has only a code adds nothing to the text.
  const std::vector<Case> cases = {
      {answer(401, R"({"error":{"code":"InvalidAuthenticationToken","message":"expired"}})"),
       core::CoreError::auth("InvalidAuthenticationToken: expired"),
       "not signed in: InvalidAuthenticationToken: expired"},
      {answer(403, R"({"error":{"code":"AuthorizationFailed","message":"no"}})"),
       core::CoreError::forbidden("AuthorizationFailed: no"), "permission denied: AuthorizationFailed: no"},
      {answer(403, R"({"error":{"code":"Forbidden","message":"Operation get is not allowed on a disabled secret.",)"
                   R"("innererror":{"code":"SecretDisabled"}}})"),
       core::CoreError::forbidden("Forbidden: Operation get is not allowed on a disabled secret."),
       "permission denied: Forbidden: Operation get is not allowed on a disabled secret."},
      {answer(404, ""), core::CoreError::not_found(""), "not found: "},
      {answer(409, R"({"error":"busy"})"), core::CoreError::request("409 Conflict: : "),
       "request failed: 409 Conflict: : "},
      {answer(400, R"({"message":"plain object"})"), core::CoreError::request(R"(400 Bad Request: {"message":"plain object"})"),
       R"(request failed: 400 Bad Request: {"message":"plain object"})"},
      {answer(418, "short and stout"), core::CoreError::request("418 I'm a teapot: short and stout"),
       "request failed: 418 I'm a teapot: short and stout"},
  };
  for (const auto& c : cases) {
    FakeAzure f;
    TestSettings t;
    auto p = *AzureProvider::create(t.make());
    f.script({c.response});
    platform::HttpRequest req;
    req.url = f.url("/s");
    auto r = run(p->send(req, "tok-secret"));
    ASSERT_FALSE(r.has_value()) << c.response.status;
    EXPECT_EQ(r.error(), c.want) << c.response.status;
    EXPECT_EQ(r.error().display(), c.display);
    // No error text may contain the token, whichever status ended the call.
    EXPECT_EQ(r.error().display().find("tok-secret"), std::string::npos);
    EXPECT_EQ(f.requests().size(), 1u) << "never retried: " << c.response.status;
    EXPECT_TRUE(t.sleeper.seen().empty());
  }
}

TEST_F(RestFixture, DecodesInvalidUtf8InASuccessfulBody) {
  fake.script({answer(200, "ok \xFF\xFE end")});
  auto r = send();
  ASSERT_TRUE(r.has_value());
  // Neither byte can occur in UTF-8, so each is replaced by its own U+FFFD, written here as EF BF
  // BD. The call still succeeds, since a bad byte is not a reason to fail.
  EXPECT_EQ(*r, "ok \xEF\xBF\xBD\xEF\xBF\xBD end");
}

TEST_F(RestFixture, SendJsonParsesStrictlyAndNeverQuotesTheBody) {
  struct Case {
    std::string body;
    bool ok;
  };
  // Stricter than nlohmann's default parser, which accepts a repeated key and keeps one of the
  // values. Text after the value and an empty body are refused as well.
  const std::vector<Case> cases = {
      {R"({"value":[1,2]})", true},
      {R"({"value":"SECRETVALUE","value":"SECRETVALUE"})", false},
      {R"({"value": SECRETVALUE})", false},
      {R"({"value":1} SECRETVALUE)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    fake.script({answer(200, c.body)});
    platform::HttpRequest req;
    req.url = fake.url("/j");
    auto r = run(provider->send_json(req, "tok"));
    ASSERT_EQ(r.has_value(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ((*r)["value"][1], 2);
      continue;
    }
    EXPECT_EQ(r.error().variant, core::CoreError::Variant::Request);
    EXPECT_TRUE(r.error().text.starts_with("bad response: ")) << r.error().text;
    // The body may hold a secret. nlohmann's own parse errors quote the text last read, so they
    // cannot be passed on as they are.
    EXPECT_EQ(r.error().text.find("SECRETVALUE"), std::string::npos) << r.error().text;
  }
}

TEST_F(RestFixture, SendJsonAsReadsTheCallersRecord) {
  fake.script({answer(200, R"({"count": 3})")});
  platform::HttpRequest req;
  req.url = fake.url("/j");
  // The reader's error text is used word for word after "bad response: ". The answer here is a 200
  // with valid JSON, so only the reader can make the call fail.
  std::function<std::expected<int, std::string>(const nlohmann::json&)> read =
      [](const nlohmann::json& v) -> std::expected<int, std::string> {
    if (!v.contains("total")) return std::unexpected(std::string("missing field `total`"));
    return v["total"].get<int>();
  };
  auto r = run(provider->send_json_as<int>(req, "tok", read));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), core::CoreError::request("bad response: missing field `total`"));
}

TEST_F(RestFixture, UnsendableRequestEndsBeforeAnythingIsSent) {
  // None of these gives a host for an http or https URL. The error is of the kind "other" and not
  // a network error, because no connection was tried.
  for (std::string url : {"not a url", "ftp://127.0.0.1/x", "https:///x", ""}) {
    platform::HttpRequest req;
    req.url = url;
    auto r = run(provider->send(req, "tok"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), core::CoreError::other("request not retryable")) << url;
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(RestFixture, NoResponseIsANetworkErrorAndIsNotRetried) {
  int port;
  {
    FakeAzure gone;  // a port that was just in use and now has nobody
    // The URL ends in a slash after the port; stoi stops there, so the number needs no further
    // trimming. The server shuts down at the end of this block, before the request is made.
    port = std::stoi(gone.url().substr(gone.url().rfind(':') + 1));
  }
  platform::HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto r = run(provider->send(req, "tok-secret"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().variant, core::CoreError::Variant::Network);
  EXPECT_TRUE(r.error().text.starts_with("could not reach 127.0.0.1: ")) << r.error().text;
  // The text must be longer than the prefix, so some cause has to follow the host.
  EXPECT_GT(r.error().text.size(), std::string("could not reach 127.0.0.1: ").size());
  EXPECT_EQ(r.error().text.find("tok-secret"), std::string::npos);
  EXPECT_TRUE(ts.sleeper.seen().empty());
}

TEST_F(RestFixture, ServesManyConcurrentCallsOverOneClient) {
  // The server counts a request as in flight before it sleeps, so calls that overlap within these
  // 100 ms raise the peak. FakeAzure runs 16 worker threads by default, enough for all twelve
  // calls.
  fake.script({Scripted{200, {}, "{}", 100ms}});
  auto n = run([p = provider, url = fake.url("/c")]() -> asio::awaitable<int> {
    platform::JoinSet<bool> set(co_await asio::this_coro::executor);
    for (int i = 0; i < 12; ++i)
      set.spawn([p, url]() -> asio::awaitable<bool> {
        platform::HttpRequest req;
        req.url = url;
        auto r = co_await p->send_json(req, "tok");
        co_return r.has_value();
      });
    // Results are taken as the calls finish, and the loop ends when next() gives an empty one. A
    // failed call is not counted, so the total shows it.
    int ok = 0;
    while (auto r = co_await set.next()) ok += *r ? 1 : 0;
    co_return ok;
  });
  EXPECT_EQ(n, 12);
  // Twelve at once is not guaranteed on a busy machine, so half is enough. Calls made one after
  // another would give a peak of 1.
  EXPECT_GE(fake.peak(), 6);  // they overlapped rather than queued
}

// An answer whose body breaks off after its head did arrive: never "could not reach". A 2xx is a
// bad response, a status that is retried never needs its body, and any other status maps as
// usual with an empty error text.
TEST(RestBrokenBodies, AreBadResponsesOrRetriedNeverUnreachable) {
  // FakeAzure sets this in its constructor, but none is made in this test. It keeps a proxy set in
  // the environment from taking the loopback requests.
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  using halvion::testing::RawHttpServer;
  using Then = RawHttpServer::Then;
  using Reply = RawHttpServer::Reply;
  auto head = [](int status, std::vector<std::string> headers = {}) {
    headers.push_back("Content-Type: application/json");
    return RawHttpServer::head(status, headers);
  };
  // Announces 100 bytes but sends only the 10 of the opening JSON before the connection closes.
  const Reply short_200{head(200, {"Content-Length: 100"}) + R"({"value":[)", Then::Close};
  const Reply reset_200{head(200, {"Content-Length: 100000"}) + R"({"value":[)" + std::string(4000, ' '), Then::Reset};
  // The length is right, eight bytes of JSON and a newline. Only the encoding does not match, as
  // plain text is not gzip, so it is the decoding that fails and not the transfer.
  const Reply gzip_200{head(200, {"Content-Encoding: gzip", "Content-Length: 9"}) + R"({"a":11})" + "\n", Then::Close};
  const Reply done{head(200, {"Content-Length: 4", "Connection: close"}) + "done", Then::Close};
  // The JSON breaks off in the middle of a word. If the partial body were used, its text would
  // show up in the error, where the cases below expect an empty text.
  auto cut = [&](int status, std::vector<std::string> headers = {}) {
    headers.push_back("Content-Length: 500");
    return Reply{head(status, headers) + R"({"error":{"code":"Cut","mess)", Then::Close};
  };
  struct Case {
    const char* label;
    std::vector<Reply> replies;
    core::Result<std::string> want;  // an error's text checked whole, or only its prefix for "bad response: "
    std::size_t requests;
    std::vector<long> waits;
  };
  const auto bad = std::unexpected(core::CoreError::request("bad response: "));
  // Whether to retry is decided from the status and headers alone. A broken 2xx is therefore not
  // tried again: one request and no waits. A broken 500 waits 1 and a broken 429 waits the 0 of
  // its own header, and both then reach "done". The 404 and 403 keep their error kinds but lose
  // their text, and a 500 that persists ends after five requests with nothing behind its status
  // line.
  const std::vector<Case> cases = {
      {"2xx cut short", {short_200}, bad, 1, {}},
      {"2xx reset", {reset_200}, bad, 1, {}},
      {"2xx with a bad content encoding", {gzip_200}, bad, 1, {}},
      {"5xx cut short is retried", {cut(500), done}, "done", 2, {1}},
      {"429 reset is retried after its own wait",
       {Reply{head(429, {"Retry-After: 0", "Content-Length: 100000"}) + std::string(4000, ' '), Then::Reset}, done},
       "done",
       2,
       {0}},
      {"404 cut short", {cut(404)}, std::unexpected(core::CoreError::not_found("")), 1, {}},
      {"403 reset", {Reply{cut(403).bytes, Then::Reset}}, std::unexpected(core::CoreError::forbidden("")), 1, {}},
      {"the fifth 500 cut short", {cut(500)}, std::unexpected(core::CoreError::request("500 Internal Server Error: ")), 5,
       {1, 2, 4, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RawHttpServer server(c.replies);
    TestSettings t;
    auto p = *AzureProvider::create(t.make());
    platform::HttpRequest req;
    req.url = server.url("/r");
    auto r = run(p->send(req, "tok"));
    EXPECT_EQ(server.requests().size(), c.requests);
    EXPECT_EQ(t.sleeper.seen(), c.waits);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(*r, *c.want);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().variant, c.want.error().variant) << r.error().display();
    // The cause behind this prefix is not fixed by the test. It only has to be there, hence the
    // check for a strictly longer text.
    if (c.want.error().text == "bad response: ") {
      EXPECT_TRUE(r.error().text.starts_with("bad response: ")) << r.error().text;
      EXPECT_GT(r.error().text.size(), c.want.error().text.size());
    } else {
      EXPECT_EQ(r.error().text, c.want.error().text);
    }
  }
}

TEST(RestBrokenBodies, ARetriedAnswerIsNotReadPastItsHead) {
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  using halvion::testing::RawHttpServer;
  // The 503 announces a body it never sends: waiting for it would last until the server gives up.
  RawHttpServer server({{RawHttpServer::head(503, {"Retry-After: 0", "Content-Length: 1000000"}),
                         RawHttpServer::Then::WaitForHangUp},
                        {RawHttpServer::head(200, {"Content-Length: 2", "Connection: close"}) + "{}"}});
  TestSettings t;
  auto p = *AzureProvider::create(t.make());
  platform::HttpRequest req;
  req.url = server.url("/r");
  // A result at all shows that the 503 did not block the call, and its Retry-After of 0 leads
  // straight to the second reply.
  auto r = run(p->send_json(req, "tok"));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // One entry, and it is true: the client itself dropped the connection of the 503 instead of
  // waiting for the announced million bytes.
  EXPECT_EQ(server.hang_ups(), std::vector<bool>{true});
  EXPECT_EQ(server.requests().size(), 2u);
}

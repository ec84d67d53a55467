/*
 * Runs the service clients against a fake AWS server on the loopback interface and checks both
 * what they return and what they sent. A test scripts answers by route, drives one or more calls
 * to their end with run, and then looks at the recorded requests. Time comes from a fake clock
 * that records the waits between attempts, so the retry tests check exact delays. The endpoint
 * table needs no server and calls the resolver directly.
 */
#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "halvion/awsc/endpoint.hpp"
#include "halvion/awsc/paginator.hpp"
#include "halvion/awsc/services.hpp"
#include "support/fake_aws.hpp"

using namespace halvion::awsc;
using namespace halvion::awsc::testing;
using nlohmann::json;

namespace {

// Each test, or each table row, builds its own, so request counts and recorded waits start from
// nothing.
struct Fixture {
  FakeAws aws;
  FakeTiming clock;
  std::shared_ptr<HttpClient> http = loopback_http();

  // Must be the same pair as in config, because the server needs the secret to check a signature.
  Fixture() { aws.add_key("AKIDTEST", "test-secret"); }

  // The fixed environment sends every service to the fake server and keeps the variables of the
  // machine out of the test. The session token is there so that its header can be checked as well.
  ClientConfig config(std::string region = "eu-west-1") {
    ClientConfig c;
    c.region = std::move(region);
    c.credentials = static_credentials({"AKIDTEST", "test-secret", "session-token", std::nullopt});
    c.http = http;
    c.env = Environment::fixed({{"AWS_ENDPOINT_URL", aws.url()}});
    c.timing = clock.timing();
    return c;
  }
};

}  // namespace

TEST(ServiceClients, ListSecretsSendsSignedAwsJsonAndReadsTheAnswer) {
  Fixture f;
  // Services that name the operation in a header are scripted by that name, the others by method
  // and path, such as "POST /ListResources".
  f.aws.on("secretsmanager.ListSecrets", [](const Recorded&) {
    // The answer mixes both date forms, a number of seconds and an RFC 3339 text, and leaves
    // members out: one tag has no key and the second secret has no name. These must come back
    // unset and not fail the whole answer.
    return Reply{200, R"({"SecretList":[{"Name":"db","CreatedDate":1.7E9,"LastChangedDate":"2024-01-02T03:04:05Z",
      "Tags":[{"Key":"env","Value":"prod"},{"Value":"orphan"}],"OwningService":"rds"},{"ARN":"x"}],"NextToken":"t1"})"};
  });
  SecretsManagerClient client(f.config());
  auto out = run(client.list_secrets({1, true, std::nullopt}));
  ASSERT_TRUE(out) << out.error().full_text();
  ASSERT_TRUE(out->secret_list);
  ASSERT_EQ(out->secret_list->size(), 2u);
  const auto& s = (*out->secret_list)[0];
  EXPECT_EQ(s.name, "db");
  EXPECT_EQ(s.created_date->secs(), 1700000000);
  // This is 2024-01-02T03:04:05Z: 1704153600 for the start of the day plus 11045 s.
  EXPECT_EQ(s.last_changed_date->secs(), 1704164645);
  EXPECT_EQ(s.owning_service, "rds");
  ASSERT_EQ(s.tags->size(), 2u);
  EXPECT_FALSE((*s.tags)[1].key);
  EXPECT_FALSE((*out->secret_list)[1].name);
  EXPECT_EQ(out->next_token, "t1");

  auto reqs = f.aws.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].signed_ok);
  EXPECT_EQ(reqs[0].signing_region, "eu-west-1");
  EXPECT_EQ(reqs[0].signing_service, "secretsmanager");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/x-amz-json-1.1");
  EXPECT_EQ(reqs[0].headers["x-amz-security-token"], "session-token");
  // Compared as parsed JSON, so member order does not matter. The unset token must be absent from
  // the body, not sent as null.
  EXPECT_EQ(json::parse(reqs[0].body), json::parse(R"({"MaxResults":1,"IncludePlannedDeletion":true})"));
}

// Two of the three services pick the operation by a target name and one by its path. The signing
// name can differ from the target prefix, as "config" does from StarlingDoveService.
TEST(ServiceClients, EachServiceHasItsTargetPathAndSigningName) {
  Fixture f;
  f.aws.on("AmazonSSM.GetParameter", [](const Recorded&) {
    return Reply{200, R"({"Parameter":{"Name":"p","Type":"SecureString","Value":"v","Version":3}})"};
  });
  f.aws.on("POST /ListResources", [](const Recorded&) {
    return Reply{200, R"({"Resources":[{"Arn":"arn:aws:s3:::b","Region":"global","LastReportedAt":"2024-05-01T00:00:00.5Z",
      "Properties":[{"Name":"tags","Data":[{"Key":"Name","Value":"b"}]},{"Data":1}]}]})", {}, "application/json"};
  });
  f.aws.on("StarlingDoveService.SelectResourceConfig", [](const Recorded&) {
    return Reply{200, R"({"Results":["{\"resourceId\":\"i-1\"}"],"NextToken":""})"};
  });

  auto p = run(SsmClient(f.config("us-east-2")).get_parameter({"p", true}));
  ASSERT_TRUE(p) << p.error().full_text();
  EXPECT_EQ(p->parameter->version, 3);
  EXPECT_EQ(p->parameter->type, "SecureString");

  auto r = run(ResourceExplorerClient(f.config()).list_resources({1000, std::nullopt, std::nullopt, std::nullopt}));
  ASSERT_TRUE(r) << r.error().full_text();
  const auto& item = (*r->resources)[0];
  // The ".5" of the timestamp is half a second, so 500000000 ns.
  EXPECT_EQ(item.last_reported_at->subsec_nanos(), 500000000u);
  // Data has no fixed shape and is kept as JSON: an array in the first property, a bare number in
  // the second.
  EXPECT_EQ((*item.properties)[0].data->dump(), R"([{"Key":"Name","Value":"b"}])");
  EXPECT_FALSE((*item.properties)[1].name);

  auto c = run(ConfigClient(f.config()).select_resource_config({"SELECT resourceId", 100, std::nullopt}));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->results->size(), 1u);

  auto reqs = f.aws.requests();
  // The calls ran one after the other, so the requests are recorded in that order and can be
  // checked by index.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].signing_service, "ssm");
  EXPECT_EQ(reqs[0].signing_region, "us-east-2");
  EXPECT_EQ(json::parse(reqs[0].body), json::parse(R"({"Name":"p","WithDecryption":true})"));
  EXPECT_EQ(reqs[1].target, "/ListResources");
  EXPECT_EQ(reqs[1].signing_service, "resource-explorer-2");
  EXPECT_EQ(reqs[1].headers["content-type"], "application/json");
  EXPECT_EQ(reqs[2].signing_service, "config");
  for (auto& q : reqs) EXPECT_TRUE(q.signed_ok) << q.route;
}

// The tokens run "", t1, t2 and then t1 again. Without the stop on a repeat the paginator would go
// round between t1 and t2 for ever. The page that brought the repeated token still counts.
TEST(ServiceClients, PaginatorFollowsTokensAndStopsOnARepeat) {
  Fixture f;
  f.aws.on("AmazonSSM.DescribeParameters", [](const Recorded& r) {
    auto in = json::parse(r.body);
    std::string token = in.value("NextToken", "");
    if (token.empty()) return Reply{200, R"({"Parameters":[{"Name":"a"}],"NextToken":"t1"})"};
    if (token == "t1") return Reply{200, R"({"Parameters":[{"Name":"b"}],"NextToken":"t2"})"};
    return Reply{200, R"({"Parameters":[{"Name":"c"}],"NextToken":"t1"})"};  // a token seen before
  });
  SsmClient client(f.config());
  // The lambda is a temporary whose captures the coroutine uses; they last because run finishes
  // within the same expression.
  auto names = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto pages = client.describe_parameters_pages({50, std::nullopt});
    // The outer value is empty once there are no more pages; the inner one holds a page or an
    // error. An error ends the loop, and the comparison of names below then fails.
    while (auto page = co_await pages.next()) {
      if (!*page) break;
      for (auto& p : *(*page)->parameters) out.push_back(*p.name);
    }
    co_return out;
  }());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  auto reqs = f.aws.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_FALSE(json::parse(reqs[0].body).contains("NextToken"));
  // The third request carries the token of the second answer and repeats the page size of the
  // first request.
  EXPECT_EQ(json::parse(reqs[2].body)["NextToken"], "t2");
  EXPECT_EQ(json::parse(reqs[2].body)["MaxResults"], 50);
}

TEST(ServiceClients, PagesAheadAskForTheNextPageWhileTheLastIsRead) {
  // Tokens "" -> t1 -> t2 -> t1 again; with `fail_on` the page of that token fails or is refused.
  struct Case {
    const char* name;
    std::string failing_token;  // whose page fails
    // Tells the two kinds of failure apart: true lets the server answer normally and the reader
    // reject the page, false makes the server answer with an error.
    bool refused_by_reader = false;  // else the request fails
    std::size_t pages_read, requests;
    bool ok;
  };
  // In the second row the pages "" and t1 are read and the request for t2 fails: 2 pages, 3
  // requests. In the third the reader refuses page t1, but has already asked for t2, so the counts
  // are the same.
  const Case cases[] = {
      {"every page, to the repeated token", "", false, 3, 3, true},
      {"a failed request ends the paging", "t2", false, 2, 3, false},
      {"a refused answer ends the paging once the next request is back", "t1", true, 2, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.aws.on("POST /ListResources", [&](const Recorded& r) {
      auto token = json::parse(r.body).value("NextToken", "");
      if (!c.refused_by_reader && !c.failing_token.empty() && token == c.failing_token)
        return FakeAws::error(400, "ValidationException", "bad token");
      // The answer names its own token as Page, which lets the reader know which page it holds.
      std::string next = token.empty() ? "t1" : token == "t1" ? "t2" : "t1";
      return Reply{200, json{{"Page", token}, {"NextToken", next}}.dump(), {}, "application/json"};
    });
    // Shared with fetch, which holds its own reference, so the client lasts as long as a fetch may
    // still use it.
    auto client = std::make_shared<const ResourceExplorerClient>(f.config());
    auto fetch = [client](std::optional<std::string> token) {
      resource_explorer::ListResourcesRequest request;
      request.next_token = std::move(token);
      return client->list_resources_unread(std::move(request));
    };
    std::size_t pages_read = 0, seen_ahead = 0;
    std::set<std::string> tokens;
    auto read = [&](JsonAnswer& answer, const AskNextPage& ask_next) -> std::expected<void, SdkError> {
      ++pages_read;
      auto body = json::parse(answer.body);
      auto next = body["NextToken"].get<std::string>();
      // Taken before ask_next, since the request may arrive before the following line runs.
      auto requests_before = f.aws.count("POST /ListResources");
      ask_next(next);
      // insert reports true only for a token not met before. For a repeated one no request is due,
      // and waiting for it would use up the whole time limit.
      if (tokens.insert(next).second) {
        // The next request reaches the endpoint while this page is still being read.
        for (int i = 0; i < 5000 && f.aws.count("POST /ListResources") == requests_before; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The comparison adds 1 if the request arrived during the wait and 0 if the time ran out.
        seen_ahead += f.aws.count("POST /ListResources") > requests_before;
      }
      if (c.refused_by_reader && body["Page"] == c.failing_token) return std::unexpected(SdkError::response("refused", 200));
      return {};
    };
    auto done = run(read_pages_ahead<JsonAnswer>(fetch, read));
    EXPECT_EQ(done.has_value(), c.ok);
    EXPECT_EQ(pages_read, c.pages_read);
    EXPECT_EQ(f.aws.count("POST /ListResources"), c.requests);
    // All rows reach 2: the tokens t1 and t2 are each new once, and a request that later fails, or
    // whose page is never read, has still been seen arriving.
    EXPECT_EQ(seen_ahead, 2u);  // the third page's token was one seen before: no request
    auto reqs = f.aws.requests();
    ASSERT_GE(reqs.size(), 1u);
    EXPECT_FALSE(json::parse(reqs[0].body).contains("NextToken"));
  }
}

TEST(ServiceClients, ServiceErrorsCarryCodeAndMessage) {
  struct Case {
    Reply reply;
    std::optional<std::string> code, message;
  };
  // The first row shows the prefix up to '#' being cut from the code. In the second the header
  // wins over "__type" in the body and is cut at the colon, and "Message" with a capital is
  // accepted. In the third a body that is not JSON leaves code and message unset, yet it still
  // counts as a service error.
  const Case cases[] = {
      {FakeAws::error(400, "com.amazonaws.secretsmanager#ResourceNotFoundException", "Secrets Manager can't find it."),
       "ResourceNotFoundException", "Secrets Manager can't find it."},
      {Reply{400, R"({"__type":"Ignored","Message":"capital M"})", {{"x-amzn-ErrorType", "AccessDeniedException:http://internal/"}}},
       "AccessDeniedException", "capital M"},
      {Reply{404, "not json", {}, "text/plain"}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.aws.on("secretsmanager.GetSecretValue", [&](const Recorded&) { return c.reply; });
    auto out = run(SecretsManagerClient(f.config()).get_secret_value({"s", std::nullopt, std::nullopt}));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, SdkError::Kind::Service);
    EXPECT_EQ(out.error().code, c.code);
    EXPECT_EQ(out.error().service_message, c.message);
    EXPECT_EQ(out.error().full_text().find("not json"), std::string::npos);  // bodies never reach texts
    EXPECT_EQ(f.aws.requests().size(), 1u);  // not retried
  }
}

TEST(ServiceClients, UnreadableAnswerIsAResponseFailure) {
  Fixture f;
  // The status is 200 but the JSON is cut off, so the failure belongs to reading the response and
  // not to the service.
  f.aws.on("secretsmanager.ListSecrets", [](const Recorded&) { return Reply{200, "[1,2"}; });
  auto out = run(SecretsManagerClient(f.config()).list_secrets({}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, SdkError::Kind::Response);
}

TEST(Retries, TransientAndThrottlingAnswersAreRetriedWithJitteredBackoff) {
  struct Case {
    // Served in order, one for each attempt; after the last one the server answers with success.
    std::vector<Reply> replies;  // then 200
    std::size_t attempts;
    std::vector<long long> sleeps_ms;
    bool ok;
  };
  // Five attempts have four waits between them, each double the one before. Six failures are
  // scripted, so success could not come from the list running out. Throttling is retried although
  // its status is 400, while a validation error with the same status is final after one attempt.
  const Case cases[] = {
      {{Reply{503, "{}"}, Reply{503, "{}"}, Reply{503, "{}"}, Reply{503, "{}"}, Reply{503, "{}"}, Reply{503, "{}"}},
       5, {500, 1000, 2000, 4000}, false},
      {{FakeAws::error(400, "ThrottlingException", "Rate exceeded")}, 2, {500}, true},
      {{FakeAws::error(400, "ValidationException", "bad")}, 1, {}, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The handler captures its own copy of the pointer and counts the requests with it; i is the
    // index of the current one, starting at 0.
    auto n = std::make_shared<std::atomic<std::size_t>>(0);
    f.aws.on("secretsmanager.ListSecrets", [&, n](const Recorded&) {
      auto i = (*n)++;
      return i < c.replies.size() ? c.replies[i] : Reply{200, R"({"SecretList":[]})"};
    });
    auto out = run(SecretsManagerClient(f.config()).list_secrets({}));
    EXPECT_EQ(out.has_value(), c.ok);
    EXPECT_EQ(f.aws.requests().size(), c.attempts);
    std::vector<long long> got;
    for (auto d : f.clock.sleeps()) got.push_back(d.count());
    EXPECT_EQ(got, c.sleeps_ms);
  }
}

TEST(Retries, OperationDeadlineStopsRetrying) {
  Fixture f;
  // The highest draw gives the longest waits, 1 s and then 2 s. In the table above, where the draw
  // is left alone, they are half of that.
  f.clock.set_random(1.0);
  f.aws.on("secretsmanager.ListSecrets", [](const Recorded&) { return Reply{500, "{}"}; });
  auto cfg = f.config();
  // The first wait ends at 1 s, and the second would end at 3 s, which is the limit itself. The
  // call therefore gives up after two requests, with a timeout and not with the last 500.
  cfg.timeouts.operation = std::chrono::seconds(3);
  auto out = run(SecretsManagerClient(cfg).list_secrets({}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, SdkError::Kind::Timeout);
  EXPECT_EQ(out.error().message, "operation timed out after 3 s");
  EXPECT_EQ(f.aws.requests().size(), 2u);  // the second wait (2 s) would pass the deadline
}

TEST(Retries, RefusedConnectionIsADispatchFailureAfterEveryAttempt) {
  FakeTiming clock;
  ClientConfig c;
  c.region = "eu-west-1";
  c.credentials = static_credentials({"AKID", "S", std::nullopt, std::nullopt});
  c.http = loopback_http();
  // Nothing listens on this port, so the connection itself is refused and no HTTP answer exists to
  // judge.
  int port = unused_loopback_port();
  c.env = Environment::fixed({{"AWS_ENDPOINT_URL_SECRETS_MANAGER", "http://127.0.0.1:" + std::to_string(port)}});
  c.timing = clock.timing();
  auto out = run(SecretsManagerClient(c).list_secrets({}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, SdkError::Kind::Dispatch);
  // Four waits mean five attempts: a refused connection is retried as often as a 503.
  EXPECT_EQ(clock.sleeps().size(), 4u);
  EXPECT_NE(out.error().full_text().find("(DispatchFailure)"), std::string::npos);
}

TEST(Endpoints, RegionAndOverrides) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* region;
    // Empty when the resolver must report an error.
    std::optional<std::string> endpoint;
  };
  // A trailing slash is dropped from an override, the variable of the service beats the general
  // one, and that of another service has no effect. The switch that ignores overrides is accepted
  // in capitals. A scheme such as ftp is refused. The region becomes part of the host name, so one
  // with dots and a slash, with a leading hyphen or with no text at all is refused as well.
  const Case cases[] = {
      {{}, "eu-west-1", "https://ssm.eu-west-1.amazonaws.com"},
      {{{"AWS_ENDPOINT_URL", "http://127.0.0.1:9/"}}, "eu-west-1", "http://127.0.0.1:9"},
      {{{"AWS_ENDPOINT_URL", "http://a:1"}, {"AWS_ENDPOINT_URL_SSM", "http://b:2"}}, "eu-west-1", "http://b:2"},
      {{{"AWS_ENDPOINT_URL_SECRETS_MANAGER", "http://b:2"}}, "eu-west-1", "https://ssm.eu-west-1.amazonaws.com"},
      {{{"AWS_ENDPOINT_URL", "http://a:1"}, {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "TRUE"}}, "us-east-1",
       "https://ssm.us-east-1.amazonaws.com"},
      {{{"AWS_ENDPOINT_URL", "ftp://a"}}, "eu-west-1", std::nullopt},
      {{}, "eu-west-1.evil.com/x", std::nullopt},
      {{}, "-bad", std::nullopt},
      {{}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region);
    auto e = resolve_endpoint(Environment::fixed(c.env), "SSM", "ssm", c.region);
    // Errors become an empty optional, so both outcomes can be compared with the one expected
    // field.
    EXPECT_EQ(e ? std::optional<std::string>(*e) : std::nullopt, c.endpoint);
  }
}

TEST(Endpoints, InvalidRegionFailsBeforeAnyRequest) {
  Fixture f;
  // The fixture sets an endpoint override, so the region would not even be part of the host here.
  // It is checked all the same, and the call ends before anything is sent.
  auto out = run(SsmClient(f.config("eu-west-1/../x")).describe_parameters({}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, SdkError::Kind::Construction);
  EXPECT_TRUE(f.aws.requests().empty());
}

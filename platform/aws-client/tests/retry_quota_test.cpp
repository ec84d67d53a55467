// The standard retry mode's retry quota, shared by every client of one session.

#include <gtest/gtest.h>

#include "halvion/awsc/loader.hpp"
#include "halvion/awsc/services.hpp"
#include "support/fake_aws.hpp"

using namespace halvion::awsc;
using namespace halvion::awsc::testing;

namespace {

// ListSecrets fails with 503 in eu-west-1; elsewhere it fails `flaky` times, then succeeds.
struct Session {
  FakeAws aws;
  FakeTiming clock;
  std::atomic<int> flaky{0};
  SharedConfig shared;

  Session()
      : shared(load_shared_config({"p", "eu-west-1", loopback_http(), {}, {},
                                   static_credentials({"AKIDTEST", "test-secret", std::nullopt, std::nullopt}),
                                   Environment::fixed({{"AWS_ENDPOINT_URL", aws.url()}}), clock.timing(), {}})) {
    aws.add_key("AKIDTEST", "test-secret");
    aws.on("secretsmanager.ListSecrets", [this](const Recorded& r) {
      if (r.signing_region == "eu-west-1" || flaky.fetch_sub(1) > 0)
        return FakeAws::error(503, "ServiceUnavailableException", "try again");
      return Reply{200, R"({"SecretList":[]})"};
    });
  }
  // Sends one operation in the region; the number of attempts it took.
  std::size_t attempts(const std::string& region, bool* ok = nullptr) {
    auto before = aws.count("secretsmanager.ListSecrets");
    auto out = run(SecretsManagerClient(shared.for_region(region)).list_secrets({}));
    if (ok) *ok = out.has_value();
    return aws.count("secretsmanager.ListSecrets") - before;
  }
  int tokens() const { return shared.retry_quota()->available(); }
};

// A transport that fails every request the same way.
class FailingTransport final : public HttpClient {
 public:
  explicit FailingTransport(TransportError::Kind k) : kind_(k) {}
  asio::awaitable<std::expected<HttpResponse, TransportError>> send(HttpRequest) override {
    co_return std::unexpected(TransportError{kind_, "no answer"});
  }

 private:
  TransportError::Kind kind_;
};

}  // namespace

TEST(RetryQuota, AFailingRegionDrainsItForTheWholeSessionAndSuccessesRefillIt) {
  Session s;
  ASSERT_EQ(s.tokens(), 500);
  // Four retries of 5 tokens each per operation: 25 operations take all 500.
  for (int i = 0; i < 25; ++i) ASSERT_EQ(s.attempts("eu-west-1"), 5u) << i;
  EXPECT_EQ(s.tokens(), 0);
  EXPECT_EQ(s.attempts("eu-west-1"), 1u);

  // Another region's client of the same session cannot retry either.
  bool ok = true;
  s.flaky = 1;
  EXPECT_EQ(s.attempts("us-east-1", &ok), 1u);
  EXPECT_FALSE(ok);

  // A success without retries adds one token.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(s.attempts("us-east-1", &ok), 1u);
  EXPECT_EQ(s.tokens(), 10);
  // A success after a retry gives back what that retry took.
  s.flaky = 1;
  EXPECT_EQ(s.attempts("us-east-1", &ok), 2u);
  EXPECT_TRUE(ok);
  EXPECT_EQ(s.tokens(), 10);
  // Ten tokens are two retries.
  EXPECT_EQ(s.attempts("eu-west-1"), 3u);
  EXPECT_EQ(s.tokens(), 0);
  // Refunds never pass the capacity.
  RetryQuota q;
  q.release(50);
  EXPECT_EQ(q.available(), RetryQuota::kCapacity);
}

TEST(RetryQuota, ARetryAfterATimeoutCostsTwice) {
  struct Case {
    TransportError::Kind kind;
    int left;
  };
  for (auto [kind, left] : {Case{TransportError::Kind::Timeout, 500 - 4 * 10}, Case{TransportError::Kind::Connect, 500 - 4 * 5}}) {
    FakeTiming clock;
    auto shared = load_shared_config({"p", "eu-west-1", std::make_shared<FailingTransport>(kind), {}, {},
                                      static_credentials({"AKIDTEST", "test-secret", std::nullopt, std::nullopt}),
                                      Environment::fixed({}), clock.timing(), {}});
    auto out = run(SecretsManagerClient(shared.for_region("eu-west-1")).list_secrets({}));
    ASSERT_FALSE(out);
    EXPECT_EQ(shared.retry_quota()->available(), left);
    EXPECT_EQ(clock.sleeps().size(), 4u);
  }
}

// Texts from outside that nest far deeper than any service writes: nlohmann parses them with its
// own stack, but copying or writing a value recurses once per level, so a reader that goes on to
// do that must refuse them first. Each reader of outside JSON in the client layer, fed a member
// 100 000 levels deep, gives its ordinary answer or a clear error, and never runs out of stack.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "halvion/awsc/client.hpp"
#include "halvion/awsc/credentials.hpp"
#include "halvion/awsc/json_depth.hpp"
#include "halvion/awsc/services.hpp"
#include "support/fake_aws.hpp"

using namespace halvion::awsc;
using namespace halvion::awsc::testing;

namespace {

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

asio::awaitable<std::expected<Credentials, CredentialsError>> provide(CredentialsHandle h) { co_return co_await h->provide(); }

}  // namespace

TEST(DeepJson, NestingIsCountedOutsideStringsOnly) {
  struct Case {
    std::string text;
    std::size_t limit;
    bool deeper;
  };
  const Case cases[] = {
      {"{}", 1, false},
      {"{\"a\":[]}", 1, true},
      {"{\"a\":[]}", 2, false},
      {"{\"a\":\"[[[[\"}", 1, false},
      {"{\"a\\\"[[\":1}", 1, false},    // an escaped quote does not end the string
      {"]]]][[", 2, false},             // closing brackets never count below zero
      {"[[[", 2, true},                 // broken JSON answers too
      {nested(64), 64, false},
      {nested(65), 64, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    EXPECT_EQ(json_nests_deeper_than(c.text, c.limit), c.deeper);
  }
}

TEST(DeepJson, ReadersOfAnswersAndProcessOutputNeverRunOutOfStack) {
  const std::string deep = nested(100000);
  // A service's answer whose resource property holds the deep member: its reader copies the
  // property's data, so the answer is refused before it is parsed.
  auto answer = read_json_object({200, R"({"Resources":[{"Arn":"a","Properties":[{"Name":"tags","Data":)" + deep + "}]}]}"});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().summary(), "failed to read the answer: the body nests deeper than 1024 levels");
  // As deep as simdjson reads is still read, and copied.
  auto deepest = read_json_object({200, R"({"Resources":[{"Arn":"a","Properties":[{"Name":"tags","Data":)" +
                                            nested(kMaxAnswerJsonDepth - 5) + "}]}]}"});
  ASSERT_TRUE(deepest) << deepest.error().summary();
  auto page = resource_explorer::read_list_resources(*deepest);
  ASSERT_TRUE(page.resources && page.resources->size() == 1);

  // An error answer is only looked into for its code and message.
  HttpResponse refused;
  refused.status = 400;
  refused.body = R"({"__type":"ThrottlingException","message":"slow down","extra":)" + deep + "}";
  auto info = parse_json_error(refused);
  EXPECT_EQ(info.code, "ThrottlingException");
  EXPECT_EQ(info.message, "slow down");

  // A credential_process that prints a deep member beside its credentials: only the members it
  // needs are read.
  const auto home = std::filesystem::path(HALVION_BINARY_DIR) / "awsc_deep_process";
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home / ".aws");
  std::ofstream(home / ".aws" / "config") << "[profile p]\ncredential_process = /bin/creds\n";
  ProcessRunner runner = [&](std::vector<std::string>) -> asio::awaitable<std::expected<ProcessOutcome, std::string>> {
    co_return ProcessOutcome{0, false, R"({"Version":1,"AccessKeyId":"AKIDPROC","SecretAccessKey":"s","Extra":)" + deep + "}"};
  };
  ProfileCredentialsOptions o;
  o.profile = "p";
  o.region = "eu-west-1";
  o.http = loopback_http();
  o.env = Environment::fixed({{"HOME", home.string()}});
  o.run_process = runner;
  auto creds = run(provide(profile_credentials(o)));
  ASSERT_TRUE(creds) << creds.error().message;
  EXPECT_EQ(creds->access_key_id, "AKIDPROC");
}

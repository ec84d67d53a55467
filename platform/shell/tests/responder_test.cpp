/*
 * Checks the envelope texts and the rule of one answer per request, including copies, dropped
 * requests and racing threads. The inner scopes matter: they destroy the last Responder, so the
 * log is read after its destructor has had its chance to send.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "halvion/shell/responder.hpp"

namespace halvion::shell {
namespace {

// Shared between test and sink, so it is still there after the Responder has destroyed the sink.
struct Log {
  std::mutex m;
  std::vector<std::string> sent;
};

class FakeSink : public ReplySink {
 public:
  explicit FakeSink(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  void send(std::string envelope) override {
    std::lock_guard lock(log_->m);
    log_->sent.push_back(std::move(envelope));
  }

 private:
  std::shared_ptr<Log> log_;
};

TEST(Envelope, Forms) {
  EXPECT_EQ(ok_envelope("[1,2]"), R"({"ok":true,"value":[1,2]})");
  EXPECT_EQ(error_envelope(R"({"kind":"auth","message":"m"})"), R"({"ok":false,"error":{"kind":"auth","message":"m"}})");
  // Plain texts are JSON strings, quotes and control characters escaped.
  auto env = nlohmann::json::parse(error_text_envelope("Command \"x\"\n not found"));
  EXPECT_EQ(env["ok"], false);
  EXPECT_EQ(env["error"], "Command \"x\"\n not found");
}

TEST(Responder, AnswersOnceFirstWins) {
  auto log = std::make_shared<Log>();
  {
    Responder r(std::make_unique<FakeSink>(log));
    // A copy shares the answered state, so its reply also closes the original.
    Responder copy = r;
    EXPECT_TRUE(copy.resolve("1"));
    EXPECT_FALSE(r.reject_text("late"));
    EXPECT_FALSE(r.resolve("2"));
  }
  // Still one entry after both are destroyed: an answered request gets no dropped reply.
  ASSERT_EQ(log->sent.size(), 1u);
  EXPECT_EQ(log->sent[0], R"({"ok":true,"value":1})");
}

TEST(Responder, DroppedUnansweredRejects) {
  auto log = std::make_shared<Log>();
  { Responder r(std::make_unique<FakeSink>(log)); }
  // No method was called, so the single entry comes from the destructor.
  ASSERT_EQ(log->sent.size(), 1u);
  auto env = nlohmann::json::parse(log->sent[0]);
  EXPECT_EQ(env["ok"], false);
  EXPECT_EQ(env["error"], std::string(kDroppedReplyText));
}

TEST(Responder, RacingThreadsAnswerOnce) {
  auto log = std::make_shared<Log>();
  {
    Responder r(std::make_unique<FakeSink>(log));
    std::vector<std::thread> threads;
    // Each thread holds its own copy of r, and all eight compete for the same flag.
    for (int i = 0; i < 8; ++i) threads.emplace_back([r, i] { r.resolve(std::to_string(i)); });
    for (auto& t : threads) t.join();
  }
  // Which number wins is open, so just the count is checked.
  EXPECT_EQ(log->sent.size(), 1u);
}

}  // namespace
}  // namespace halvion::shell

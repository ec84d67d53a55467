// Running an action: the steps before the provider that write nothing, the one audit row of every
// run that reached it, the redacted error, the secret that never lands in cache.db, and a row that
// cannot be written.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "fakes.hpp"

namespace halvion::app {
namespace {

using core::ActionRisk;
using core::ActionSpec;
using core::CountSpec;
using testing::command_error_of;
using testing::Harness;
using testing::value_of;
using ::testing::HasSubstr;

// The id of the resource the fixture inserts, and the default target of request().
constexpr const char* kWeb = "/subscriptions/s1/resourceGroups/web/providers/Microsoft.Web/sites/web-app";
// The id column is left out of the text but sets the order, so rows compare in the order they were
// written. rows() joins columns with commas and rows with "|", and shows an SQL null as NULL.
constexpr const char* kAuditColumns =
    "SELECT at, provider, account_id, resource_id, resource_name, resource_type, action, title, detail, ok, error "
    "FROM audit ORDER BY id";

// Builds the arguments by joining text. `extra` goes in right after the action, so it must be raw
// JSON starting with a comma, such as ,"count":3. Nothing is escaped.
std::string request(const std::string& action, const std::string& extra = "", const std::string& id = kWeb) {
  return R"({"request":{"resourceId":")" + id + R"(","action":")" + action + "\"" + extra + "}}";
}

// Gives each test a fresh harness with three cached resources and three actions on the azure fake.
class RunAction : public ::testing::Test {
 protected:
  RunAction() {
    // One row for each way a provider can stand: azure has actions, aws is there without them, and
    // gcp has a cached row but no enabled provider.
    h.exec(std::string(R"(INSERT INTO resources (id, provider, name, native_type, category, account_id, tags, raw) VALUES
        (')") + kWeb + R"(', 'azure', 'web-app', 'microsoft.web/sites', 'compute', 's1', '{}', '{}'),
        ('/aws/fn', 'aws', 'fn', 'AWS::Lambda::Function', 'compute', 'dev', '{}', '{}'),
        ('/gcp/vm', 'gcp', 'vm', 'compute.instance', 'compute', 'p', '{}', '{}'))");
    // Restart takes no count, scale requires one from 1 to 10, and connection-string returns a
    // secret. The texts matter: "Scale instances" and "Instance count" turn up in the expected
    // errors.
    h.azure->actions = {
        ActionSpec{"restart", "Restart", "Restart the app", ActionRisk::Disruptive, std::nullopt},
        ActionSpec{"scale", "Scale instances", "Set the instance count", ActionRisk::Disruptive,
                   CountSpec{"Instance count", 1, 10, 2}},
        ActionSpec{"connection-string", "Connection string", "Fetch it", ActionRisk::Reveal, std::nullopt},
    };
  }

  std::string audit() { return h.rows(kAuditColumns); }
  // Keeps just the calls that ran an action, so other calls to the provider made on the way do not
  // disturb the comparison.
  std::vector<std::string> runs() {
    std::vector<std::string> out;
    for (const auto& c : h.azure->calls())
      if (c.starts_with("run_action")) out.push_back(c);
    return out;
  }

  Harness h;
};

// Each case is refused at one step, and the test then checks that no refusal left an audit row or
// reached run_action on the provider.
TEST_F(RunAction, StepsBeforeTheProviderWriteNothing) {
  struct Case {
    std::string args;
    CommandError error;
  };
  // Actions match by exact id, so the title "Restart" is refused. A null count is the same as
  // none, and 0 and 11 lie just outside the range of 1 to 10.
  const Case cases[] = {
      {request("restart", "", "/never/synced"), {"not_found", "not found: /never/synced is not synced; press Sync first"}},
      {request("restart", "", "/gcp/vm"), {"other", "gcp is not enabled"}},
      {request("restart", "", "/aws/fn"), {"unsupported", "aws does not support actions"}},
      {request("Restart"), {"other", "Restart is not available for this resource"}},
      {request("stop"), {"other", "stop is not available for this resource"}},
      {request("scale"), {"other", "Scale instances needs a count"}},
      {request("scale", R"(,"count":null)"), {"other", "Scale instances needs a count"}},
      {request("scale", R"(,"count":0)"), {"other", "Instance count must be between 1 and 10"}},
      {request("scale", R"(,"count":11)"), {"other", "Instance count must be between 1 and 10"}},
  };
  for (const auto& c : cases) EXPECT_EQ(command_error_of(h.call("run_action", c.args)), c.error) << c.args;
  EXPECT_EQ(audit(), "");
  EXPECT_TRUE(runs().empty());
  EXPECT_EQ(testing::text_of(h.call("run_action", R"({"request":{"resourceId":"/x"}})")),
            "invalid args `request` for command `run_action`: missing field `action`");
}

TEST_F(RunAction, ASuccessfulRunIsAuditedOnceWithItsDetail) {
  // The audit time is read from the harness clock, so changing it between runs shows which run
  // wrote which row.
  h.clock_value = 1'700'000'123;
  // A count for an action that takes none is not passed on.
  EXPECT_EQ(value_of(h.call("run_action", request("restart", R"(,"count":5)"))), R"({"message":"done","detail":null})");
  h.azure->outcome = core::ActionOutcome{"Scaled", "\u2192 10", std::nullopt};
  h.clock_value = 1'700'000'200;
  // Ten is the upper limit and the next call uses the lower one, 1. Both must pass, since the
  // range includes its ends.
  EXPECT_EQ(value_of(h.call("run_action", request("scale", R"(,"count":10)"))),
            R"({"message":"Scaled","detail":")" "\u2192 10" R"("})");
  // The outcome set above stays in place, so this run with count 1 also reports "→ 10". The third
  // audit row shows the same, which proves that a successful run stores the provider's detail and
  // not the requested count.
  EXPECT_TRUE(h.call("run_action", request("scale", R"(,"count":1)")));
  // Restart was sent with count 5, yet the provider sees none.
  EXPECT_EQ(runs(), (std::vector<std::string>{"run_action " + std::string(kWeb) + " restart count=none",
                                              "run_action " + std::string(kWeb) + " scale count=10",
                                              "run_action " + std::string(kWeb) + " scale count=1"}));
  // The part that all three rows share. Name, type and account come from the cached resource, as
  // the request carries just its id.
  const std::string row = std::string(",azure,s1,") + kWeb + ",web-app,microsoft.web/sites,";
  EXPECT_EQ(audit(), "1700000123" + row + "restart,Restart,NULL,1,NULL|" +
                         "1700000200" + row + "scale,Scale instances,\u2192 10,1,NULL|" +
                         "1700000200" + row + "scale,Scale instances,\u2192 10,1,NULL");

  // audit_log reads them back, newest first (same time: higher id first).
  auto log = nlohmann::json::parse(value_of(h.call("audit_log", std::string(R"({"resourceId":")") + kWeb + R"(","limit":2})")));
  // Three rows exist and the limit is 2. The check stops the test here if the size is wrong,
  // before the entries are indexed.
  ASSERT_EQ(log.size(), 2u);
  // Rows 2 and 3 have the same time, 1700000200, so the id decides and 3 comes first.
  EXPECT_EQ(log[0]["id"], 3);
  EXPECT_EQ(log[1]["id"], 2);
  // Parsing and dumping again sorts the keys, so this compares the values and not the order in
  // which the command wrote them.
  EXPECT_EQ(log[1].dump(), std::string(R"({"accountId":"s1","action":"scale","at":1700000200,"detail":"→ 10",)") +
                               R"("error":null,"id":2,"ok":true,"provider":"azure","resourceId":")" + kWeb +
                               R"(","resourceName":"web-app","resourceType":"microsoft.web/sites","title":"Scale instances"})");
}

TEST_F(RunAction, AFailedRunIsAuditedWithTheCountAndARedactedError) {
  // A text with a key in the middle, so that the cut can be seen to keep what comes before the
  // marker.
  const std::string raw =
      "conflict for DefaultEndpointsProtocol=https;AccountName=x;AccountKey=c2VjcmV0;EndpointSuffix=core";
  // The failure stays set for both runs below, one with a count and one without.
  h.azure->outcome = testing::fail_with<core::ActionOutcome>(core::CoreError::request(raw));
  // The page gets the provider's error whole; the row keeps it only up to the marker.
  EXPECT_EQ(command_error_of(h.call("run_action", request("scale", R"(,"count":3)"))),
            (CommandError{"request", "request failed: " + raw}));
  // The count sent with restart is dropped here as well, so its row has no detail.
  EXPECT_EQ(command_error_of(h.call("run_action", request("restart", R"(,"count":3)"))),
            (CommandError{"request", "request failed: " + raw}));
  const std::string row = std::string(",azure,s1,") + kWeb + ",web-app,microsoft.web/sites,";
  // The stored text ends before the key's name, and an ellipsis marks the cut.
  const std::string stored = "request failed: conflict for DefaultEndpointsProtocol=https;AccountName=x;\u2026";
  // A failed run has no outcome to take a detail from, so the row is given the requested count, "→
  // 3". The clock was not set in this test, so both rows carry the harness's starting time.
  EXPECT_EQ(audit(), "1700000000" + row + "scale,Scale instances,\u2192 3,0," + stored + "|" +
                         "1700000000" + row + "restart,Restart,NULL,0," + stored);

  // Characters, not bytes: a long multi-byte text is kept to 500 of them.
  std::string long_text;
  // Each pair takes 2 + 3 = 5 bytes, so 300 pairs make 600 characters in 1500 bytes.
  for (int i = 0; i < 300; ++i) long_text += "\xC3\xA9\xE2\x82\xAC";  // "é€", 600 characters
  // This kind of error adds no prefix to its text, so all 500 stored characters come from
  // long_text.
  h.azure->outcome = testing::fail_with<core::ActionOutcome>(core::CoreError::other(long_text));
  EXPECT_FALSE(h.call("run_action", request("restart")));
  // 500 characters are 250 pairs, or 1250 bytes. A limit counted in bytes would stop much earlier
  // and could split a character. No ellipsis is added for length.
  EXPECT_EQ(h.rows("SELECT error FROM audit WHERE id = 3"), long_text.substr(0, 250 * 5));
}

// Reads the raw bytes, so a value can be found wherever it lies in the file, even where no query
// would return it.
std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The secret has its own field in the outcome. The message and detail are free to be stored or
// shown, while the secret may leave through the answer to this call alone.
TEST_F(RunAction, ARevealedSecretGoesToThePageOnly) {
  const std::string secret = "Endpoint=sb://bus.example/;SharedAccessKeyName=root;SharedAccessKey=zzTopSecret42==";
  h.azure->outcome = core::ActionOutcome{"Connection string fetched", "primary", secret};
  // The "secret" key is written because a value is set. The answers without one leave the key out
  // instead of writing null.
  EXPECT_EQ(value_of(h.call("run_action", request("connection-string"))),
            R"({"message":"Connection string fetched","detail":"primary","secret":")" + secret + R"("})");
  // The run is audited like the others, with the provider's detail in place of the value.
  EXPECT_THAT(audit(), HasSubstr("connection-string,Connection string,primary,1,NULL"));
  // Nowhere in the database files, the write-ahead log included.
  for (const char* name : {"cache.db", "cache.db-wal"})
    EXPECT_EQ(file_bytes(h.dir() / name).find("zzTopSecret42"), std::string::npos) << name;
  EXPECT_THAT(value_of(h.call("audit_log")), ::testing::Not(HasSubstr("zzTopSecret42")));
}

TEST_F(RunAction, ARowThatCannotBeWrittenIsReportedBesideWhatTheRunDid) {
  // The trigger refuses inserts into audit and nothing else, so the resource is still found and
  // the action still runs. Its message is what appears after "cache error: ".
  h.exec("CREATE TRIGGER audit_closed BEFORE INSERT ON audit BEGIN SELECT RAISE(ABORT, 'audit is closed'); END");

  // The action went through: its outcome comes back with the audit failure, and a revealed value is
  // held back, since it would have no record.
  EXPECT_EQ(value_of(h.call("run_action", request("restart"))),
            R"({"message":"done","detail":null,"auditError":"cache error: audit is closed"})");
  h.azure->outcome = core::ActionOutcome{"Connection string fetched", "primary", "Endpoint=x;SharedAccessKey=y"};
  // The missing "secret" key is the point here: the outcome held one, and it was dropped because
  // the row could not be written.
  EXPECT_EQ(value_of(h.call("run_action", request("connection-string"))),
            R"({"message":"Connection string fetched","detail":"primary","auditError":"cache error: audit is closed"})");

  // The run failed too: its own error, in its own kind, with the audit failure after it.
  h.azure->outcome = testing::fail_with<core::ActionOutcome>(core::CoreError::forbidden("no write access"));
  // The kind stays "forbidden", so the page still reacts to the provider's failure. The audit
  // failure is added to the message alone.
  EXPECT_EQ(command_error_of(h.call("run_action", request("scale", R"(,"count":4)"))),
            (CommandError{"forbidden", "permission denied: no write access (not written to Activity: cache error: audit is closed)"}));
  // A second kind shows that the provider's kind is kept in general and not replaced by "cache".
  h.azure->outcome = testing::fail_with<core::ActionOutcome>(core::CoreError::unsupported("azure", "scaling"));
  EXPECT_EQ(command_error_of(h.call("run_action", request("restart"))),
            (CommandError{"unsupported", "azure does not support scaling (not written to Activity: cache error: audit is closed)"}));

  // All four runs reached the provider, because the audit row is written after the run and its
  // failure is found too late to stop it.
  EXPECT_EQ(runs().size(), 4u);
  EXPECT_EQ(h.rows("SELECT count(*) FROM audit"), "0");
}

TEST_F(RunAction, TheProvidersRunHoldsNoLockOnTheCache) {
  // The gate holds the fake's run until it is opened, which keeps the action in progress for as
  // long as the test needs. It must be in place before the run starts.
  h.azure->gate = std::make_shared<testing::Gate>();
  // start() hands back a future. A plain call() would wait for an answer that cannot come while
  // the gate is shut.
  auto pending = h.start("run_action", request("restart"));
  // Waits until the run is inside the provider. Without this the read below might happen before
  // the run began and prove nothing.
  ASSERT_TRUE(h.azure->gate->wait_entered(1));
  // A main-thread read answers while the run is out.
  EXPECT_EQ(value_of(h.call("audit_log")), "[]");
  h.azure->gate->open();
  // The wait has a limit, so a run that hangs fails the test instead of blocking at get().
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(value_of(pending.get()), R"({"message":"done","detail":null})");
  // The row appears after the provider has answered. The empty log read above shows that none was
  // written in advance.
  EXPECT_EQ(h.rows("SELECT count(*) FROM audit"), "1");
}

}  // namespace
}  // namespace halvion::app

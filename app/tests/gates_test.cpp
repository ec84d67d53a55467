// Which provider kind passes which capability gate, and the exact error of those that do not.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes.hpp"

namespace halvion::app {
namespace {

using testing::command_error_of;
using testing::Harness;

// A printf format whose single %s takes the provider kind, so a literal percent sign added to this
// JSON would have to be doubled. The other fields are fixed because only the provider varies
// between cases.
const char* kSource = R"({"provider":"%s","kind":"workspace","id":"/w/1","name":"w","accountId":"sub","timeColumn":"TimeGenerated"})";

// Returns a bare JSON object, which args_for splices in unquoted as the value of "source".
// snprintf cuts off whatever exceeds the 512 bytes, so a much longer template would become broken
// JSON rather than overrun the buffer.
std::string source_of(const std::string& kind) {
  char buf[512];
  std::snprintf(buf, sizeof buf, kSource, kind.c_str());
  return buf;
}

struct GateCase {
  std::string command;
  std::string capability_word;  // in the Unsupported message; empty when every registered kind passes
};

TEST(Gates, KindTimesCapabilityGivesTheExactError) {
  const std::vector<GateCase> commands = {
      {"sync_inventory", ""}, {"sync_stores", ""},  {"list_log_sources", "logs"}, {"log_templates", "logs"},
      {"find_trace", "traces"}, {"query_logs", "logs"}, {"tail_logs", "logs"},
  };
  // Commands without a branch of their own, namely both syncs and list_log_sources, fall through
  // to the last return with just a provider and accounts.
  auto args_for = [](const std::string& command, const std::string& kind) -> std::string {
    if (command == "log_templates") return R"({"provider":")" + kind + R"("})";
    if (command == "find_trace")
      return R"({"provider":")" + kind + R"(","accountIds":["s"],"traceId":"abc","timespan":"P1D"})";
    if (command == "query_logs") return R"({"source":)" + source_of(kind) + R"(,"query":"q","timespan":"PT1H"})";
    if (command == "tail_logs") return R"({"source":)" + source_of(kind) + R"(,"query":"q","since":"2024-01-01T00:00:00Z"})";
    return R"({"provider":")" + kind + R"(","accountIds":["s"]})";
  };

  // One harness serves every command, so the aws fake's call list builds up over the whole loop
  // and the check after it covers all seven commands.
  Harness h;
  for (const auto& c : commands) {
    SCOPED_TRACE(c.command);
    // Azure offers everything.
    EXPECT_TRUE(h.call(c.command, args_for(c.command, "azure"))) << testing::text_of(h.call(c.command, args_for(c.command, "azure")));
    // AWS offers inventory and secrets only.
    auto aws = h.call(c.command, args_for(c.command, "aws"));
    // For example, find_trace carries "traces" and must answer "aws does not support traces",
    // while sync_stores carries an empty word and must succeed.
    if (c.capability_word.empty())
      EXPECT_TRUE(aws);
    else
      EXPECT_EQ(command_error_of(aws), (CommandError{"unsupported", "aws does not support " + c.capability_word}));
    // Nothing is registered for gcp.
    EXPECT_EQ(command_error_of(h.call(c.command, args_for(c.command, "gcp"))),
              (CommandError{"other", "gcp is not enabled"}));
  }
  // The refused requests never reached a provider operation.
  for (const auto& call : h.aws->calls())
    EXPECT_THAT(call, ::testing::AnyOf(::testing::StartsWith("fetch_resources"), ::testing::StartsWith("fetch_stores")));
}

TEST(Gates, StoreCommandsGateOnTheCachedStoresProvider) {
  Harness h;
  // The rows are written straight into the cache because a sync for gcp would be refused, and the
  // commands below name only a store id, leaving the row as the source of the provider.
  h.exec(R"(INSERT INTO secret_stores (id, provider, name, endpoint, account_id) VALUES
            ('/g/1', 'gcp', 'g', 'e', 'a'), ('/a/1', 'aws', 'a', 'e', 'a'))");
  // AWS registered without a secrets capability for this test.
  h.state->providers[core::ProviderKind::Aws] =
      std::make_shared<testing::FakeProvider>(core::ProviderKind::Aws, std::vector{core::Capability::Inventory});
  // The three ids separate the outcomes: a row whose provider is not registered, a row whose
  // provider lacks the capability, and no row at all, which is reported as not found since there
  // is no provider to gate on.
  for (std::string cmd : {"sync_secrets", "secret_versions", "secret_value"}) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(command_error_of(h.call(cmd, R"({"storeId":"/g/1","name":"n"})")),
              (CommandError{"other", "gcp is not enabled"}));
    EXPECT_EQ(command_error_of(h.call(cmd, R"({"storeId":"/a/1","name":"n"})")),
              (CommandError{"unsupported", "aws does not support secrets"}));
    EXPECT_EQ(command_error_of(h.call(cmd, R"({"storeId":"/x/1","name":"n"})")),
              (CommandError{"not_found", "not found: secret store /x/1"}));
  }
  EXPECT_TRUE(h.azure->calls().empty());
}

// Unlike the store commands, a missing capability here is an ordinary empty answer, but an
// unregistered provider or an unknown resource is still an error.
TEST(Gates, ResourceActionsWithoutTheCapabilityIsAnEmptyList) {
  Harness h;
  h.exec(R"(INSERT INTO resources (id, provider, name, native_type, category, account_id, tags, raw) VALUES
            ('/aws/1', 'aws', 'b', 't', 'storage', 'p', '{}', '{}'),
            ('/gcp/1', 'gcp', 'g', 't', 'storage', 'p', '{}', '{}'))");
  EXPECT_EQ(testing::value_of(h.call("resource_actions", R"({"resourceId":"/aws/1"})")), "[]");
  EXPECT_EQ(command_error_of(h.call("resource_actions", R"({"resourceId":"/gcp/1"})")),
            (CommandError{"other", "gcp is not enabled"}));
  EXPECT_EQ(command_error_of(h.call("resource_actions", R"({"resourceId":"/nope"})")),
            (CommandError{"not_found", "not found: /nope is not synced; press Sync first"}));
}

}  // namespace
}  // namespace halvion::app

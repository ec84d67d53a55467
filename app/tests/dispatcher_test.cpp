// The dispatcher's door: command names, argument reading, answers, threads.

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "halvion/app/args.hpp"

namespace halvion::app {
namespace {

using testing::Harness;
using testing::text_of;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each of the 20 names must find a row carrying that same name, and the table must hold exactly 20
// rows, so adding or dropping a command fails here until the list and counts follow. Eight names
// are checked not to run as tasks, which leaves the 12 counted in the loop.
TEST(CommandNames, EveryNameMatchesItselfOnly) {
  const std::vector<std::string> names = {
      "providers",     "list_accounts",    "sync_inventory", "search_resources", "sync_stores",
      "list_stores",   "sync_secrets",     "search_secrets", "diff_stores",      "secret_versions",
      "secret_value",  "list_log_sources", "log_templates",  "query_logs",       "tail_logs",
      "find_trace",    "cost_report",      "resource_actions", "run_action",     "audit_log"};
  int tasks = 0;
  for (const auto& n : names) {
    const CommandRow* row = match_command(n);
    ASSERT_TRUE(row) << n;
    EXPECT_EQ(row->name, n);
    tasks += row->runs_as_task() ? 1 : 0;
  }
  EXPECT_EQ(tasks, 12);
  EXPECT_EQ(command_table().size(), names.size());
  for (std::string_view n : {"providers", "search_resources", "list_stores", "search_secrets", "diff_stores",
                             "log_templates", "resource_actions", "audit_log"})
    EXPECT_FALSE(match_command(n)->runs_as_task()) << n;
}

// Matching is exact: case, surrounding spaces, a missing or extra letter and a hyphen for an
// underscore each make a different name, and the empty name matches nothing.
TEST(CommandNames, NearMissesAreNotCommands) {
  // The last name is built with an explicit length of 10, nine characters plus the NUL, because
  // the plain literal would stop at the NUL and become the valid name audit_log. The vector type
  // is spelled out since a braced list mixing literals and a std::string has no single element
  // type to deduce.
  for (std::string n : std::vector<std::string>{"Providers", "providers ", " providers", "provider", "PROVIDERS", "", "sync_inventoryy",
                        "search_resource", "list-stores", std::string("audit_log\0", 10)})
    EXPECT_FALSE(match_command(n)) << n;
}

// The refusal is a plain string and not a CommandError: text_of returns the text only for the
// string form and would give "<command error>" otherwise.
TEST(Dispatcher, UnknownNameIsRefusedWithTheShellsTextAsSent) {
  Harness h;
  std::optional<Answer> got;
  // An unknown name is reported through the return value and through the Reply as well, so a
  // caller that ignores the bool still gets an answer.
  bool recognised = h.dispatcher->dispatch("Providers", "{}", Reply([&](Answer a) { got = std::move(a); }));
  EXPECT_FALSE(recognised);
  ASSERT_TRUE(got);  // answered before dispatch returned
  EXPECT_EQ(text_of(*got), "Command Providers not found");
  // The trailing space of the name is kept, hence the two spaces before "not found".
  EXPECT_EQ(text_of(h.call("list_stores ")), "Command list_stores  not found");
}

TEST(Dispatcher, MainThreadCommandsAnswerBeforeDispatchReturnsOnTheCallingThread) {
  Harness h;
  std::thread::id answered_on;
  bool answered = false;
  // The callback writes to locals of this test, which works without waiting or locking only
  // because the command runs to its answer inside dispatch.
  h.dispatcher->dispatch("list_stores", "{}", Reply([&](Answer a) {
                           answered = a.has_value();
                           answered_on = std::this_thread::get_id();
                         }));
  EXPECT_TRUE(answered);
  EXPECT_EQ(answered_on, std::this_thread::get_id());
}

TEST(Dispatcher, TaskCommandsAnswerFromAWorker) {
  Harness h;
  // Shared with the callback, so the promise is still there for a late answer after the wait below
  // has given up.
  auto promise = std::make_shared<std::promise<std::thread::id>>();
  auto f = promise->get_future();
  EXPECT_TRUE(h.dispatcher->dispatch("list_accounts", "{}", Reply([promise](Answer) {
                                       promise->set_value(std::this_thread::get_id());
                                     })));
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());
}

// Each block has its own scope because part of what is checked happens in the Reply's destructor:
// silence after an answer, a rejection when there was none, and silence in a moved-from object.
TEST(Reply, AnswersOnceAndADroppedReplyRejects) {
  std::vector<Answer> seen;
  {
    Reply r([&](Answer a) { seen.push_back(std::move(a)); });
    r.resolve("1");
    r.resolve("2");
    r.reject_text("late");
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(*seen[0], "1");

  seen.clear();
  { Reply dropped([&](Answer a) { seen.push_back(std::move(a)); }); }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(text_of(seen[0]), "request dropped before it was answered");

  seen.clear();
  {
    // Two objects die at the closing brace. The duty to answer moved to b, whose drop rejection is
    // the one entry expected; if a kept it too, seen would hold two.
    Reply a([&](Answer x) { seen.push_back(std::move(x)); });
    Reply b(std::move(a));  // the moved-from one must not answer
  }
  EXPECT_EQ(seen.size(), 1u);
}

// What the page receives through the shell for an answer given to the Reply.
std::string envelope_of(std::optional<Answer> answer) {
  // The responder owns its sink, so the sink writes into a string that belongs to envelope_of and
  // can still be read once the sink is gone.
  struct Sink : shell::ReplySink {
    std::string* out;
    explicit Sink(std::string* o) : out(o) {}
    void send(std::string envelope) override { *out = std::move(envelope); }
  };
  std::string envelope;
  {
    // The inner scope ends the Reply before the envelope is returned. With nullopt nothing is
    // answered explicitly, and it is this destruction that produces the text.
    Reply reply = reply_to(shell::Responder(std::make_unique<Sink>(&envelope)));
    if (answer) reply.answer(std::move(*answer));
  }
  return envelope;
}

// A value is spliced in as the JSON text it already is, so "[1,2]" arrives as an array and not as
// a quoted string. A CommandError becomes an object with kind and message, while a plain text
// error becomes a JSON string with its inner quotes escaped.
TEST(Reply, EnvelopesCarryTheValueOrTheErrorAsIs) {
  EXPECT_EQ(envelope_of(Answer("[1,2]")), R"({"ok":true,"value":[1,2]})");
  EXPECT_EQ(envelope_of(Answer(std::unexpected(ReplyError(CommandError{"other", "gcp is not enabled"})))),
            R"({"ok":false,"error":{"kind":"other","message":"gcp is not enabled"}})");
  EXPECT_EQ(envelope_of(Answer(std::unexpected(ReplyError(std::string("Command \"x\" not found"))))),
            R"({"ok":false,"error":"Command \"x\" not found"})");
  // Dropped in the command layer or in the shell: one text for the page.
  EXPECT_EQ(envelope_of(std::nullopt), R"({"ok":false,"error":"request dropped before it was answered"})");
}

TEST(Reply, CoreErrorsBecomeKindAndDisplayText) {
  struct Case {
    core::CoreError error;
    CommandError expected;
  };
  // The network and other kinds pass their message through as given, whereas auth, for example,
  // puts "not signed in: " before it. The cache error shows its message without the numeric code
  // 1.
  const std::vector<Case> cases = {
      {core::CoreError::auth("x"), {"auth", "not signed in: x"}},
      {core::CoreError::forbidden("x"), {"forbidden", "permission denied: x"}},
      {core::CoreError::not_found("x"), {"not_found", "not found: x"}},
      {core::CoreError::unsupported("aws", "logs"), {"unsupported", "aws does not support logs"}},
      {core::CoreError::request("x"), {"request", "request failed: x"}},
      {core::CoreError::network("offline"), {"network", "offline"}},
      {core::CoreError::cache({1, "disk I/O error"}), {"cache", "cache error: disk I/O error"}},
      {core::CoreError::other("plain"), {"other", "plain"}},
  };
  for (const auto& c : cases) EXPECT_EQ(to_ipc_error(c.error), c.expected) << c.expected.kind;
}

// One row per argument fault: the command, its payload, and the exact text it must be refused with.
struct ArgCase {
  std::string command;
  std::string args;
  std::string expected;  // full text, or the start of it when `prefix`
  // Set for rows whose expected text stops before the end of the real message; left out, the full
  // text must match.
  bool prefix = false;
};

TEST(Arguments, RefusedWithTheKeyTheCommandAndTheReason) {
  // Keys a command reads before the faulty one get valid values, since the first failing key
  // decides the message: the find_trace row supplies provider, accountIds and traceId so that
  // timespan is what fails. In the range rows, 4294967296 is 2^32, one more than an unsigned
  // 32-bit integer can hold.
  const std::vector<ArgCase> cases = {
      // absent
      {"search_secrets", "{}",
       "invalid args `query` for command `search_secrets`: command search_secrets missing required key query"},
      {"sync_inventory", R"({"accountIds":[]})",
       "invalid args `provider` for command `sync_inventory`: command sync_inventory missing required key provider"},
      {"sync_stores", R"({"provider":"aws"})",
       "invalid args `accountIds` for command `sync_stores`: command sync_stores missing required key accountIds"},
      {"diff_stores", R"({"left":"a"})",
       "invalid args `right` for command `diff_stores`: command diff_stores missing required key right"},
      {"secret_value", R"({"storeId":"s"})",
       "invalid args `name` for command `secret_value`: command secret_value missing required key name"},
      {"resource_actions", "{}",
       "invalid args `resourceId` for command `resource_actions`: command resource_actions missing required key "
       "resourceId"},
      {"find_trace", R"({"provider":"azure","accountIds":[],"traceId":"t"})",
       "invalid args `timespan` for command `find_trace`: command find_trace missing required key timespan"},
      {"tail_logs", R"({"source":{"provider":"azure","kind":"workspace","id":"w","name":"n","accountId":"a",)"
                    R"("timeColumn":"t"},"query":"q"})",
       "invalid args `since` for command `tail_logs`: command tail_logs missing required key since"},
      // null where a value is required
      {"sync_secrets", R"({"storeId":null})",
       "invalid args `storeId` for command `sync_secrets`: invalid type: null, expected a string"},
      {"sync_inventory", R"({"provider":null,"accountIds":[]})",
       "invalid args `provider` for command `sync_inventory`: invalid type: null", true},
      {"list_log_sources", R"({"provider":"azure","accountIds":null})",
       "invalid args `accountIds` for command `list_log_sources`: invalid type: null, expected a sequence"},
      {"run_action", R"({"request":null})",
       "invalid args `request` for command `run_action`: invalid type: null", true},
      // wrong type
      {"sync_secrets", R"({"storeId":5})",
       "invalid args `storeId` for command `sync_secrets`: invalid type: integer `5`, expected a string"},
      {"sync_inventory", R"({"provider":"azure","accountIds":["a",1]})",
       "invalid args `accountIds` for command `sync_inventory`: invalid type: integer `1`, expected a string", true},
      {"sync_inventory", R"({"provider":"azure","accountIds":"a"})",
       "invalid args `accountIds` for command `sync_inventory`: invalid type: string \"a\", expected a sequence"},
      {"audit_log", R"({"resourceId":7})",
       "invalid args `resourceId` for command `audit_log`: invalid type: integer `7`, expected a string"},
      {"secret_value", R"({"storeId":"s","name":"n","version":false})",
       "invalid args `version` for command `secret_value`: invalid type: boolean `false`, expected a string"},
      {"search_resources", R"({"query":"text"})",
       "invalid args `query` for command `search_resources`: invalid type: string \"text\"", true},
      // unknown variant
      {"log_templates", R"({"provider":"Azure"})",
       "invalid args `provider` for command `log_templates`: unknown variant `Azure`, expected one of `azure`, `aws`, "
       "`gcp`"},
      // out of range
      {"audit_log", R"({"limit":-1})", "invalid args `limit` for command `audit_log`: invalid value: integer `-1`", true},
      {"audit_log", R"({"limit":4294967296})",
       "invalid args `limit` for command `audit_log`: invalid value: integer `4294967296`", true},
      {"audit_log", R"({"limit":2.5})", "invalid args `limit` for command `audit_log`: invalid type: floating point", true},
      // record rules
      {"search_secrets", R"({"query":{"text":""}})",
       "invalid args `query` for command `search_secrets`: missing field `now`", true},
      {"search_secrets", R"({"query":{"text":"","now":0,"status":"Expired"}})",
       "invalid args `query` for command `search_secrets`: unknown variant `Expired`", true},
      {"search_resources", R"({"query":{"accountIds":[]}})",
       "invalid args `query` for command `search_resources`: missing field `text`", true},
      // duplicate keys, inside a record and at the top
      {"search_resources", R"({"query":{"text":"a","text":"b"}})",
       "invalid args `query` for command `search_resources`: duplicate field `text`"},
      {"sync_secrets", R"({"storeId":"a","storeId":"b"})",
       "invalid args `storeId` for command `sync_secrets`: duplicate field `storeId`"},
      // not JSON at all: a bytes payload
      {"diff_stores", "\x01\x02 not json",
       "invalid args `left` for command `diff_stores`: command diff_stores expected a value for key left but the IPC "
       "call used a bytes payload"},
  };
  Harness h;
  for (const auto& c : cases) {
    auto got = text_of(h.call(c.command, c.args));
    if (c.prefix)
      EXPECT_THAT(got, StartsWith(c.expected)) << c.command << " " << c.args;
    else
      EXPECT_EQ(got, c.expected) << c.command << " " << c.args;
  }
  // No provider saw any of these requests.
  EXPECT_TRUE(h.azure->calls().empty());
  // The fakes log fetches, queries and actions but not log_templates() or capabilities(), so empty
  // logs show that no refused request got as far as a logged call.
  EXPECT_TRUE(h.aws->calls().empty());
}

// Arguments are read in an order fixed by the command, not in the order of the payload, and the
// first fault is the one reported. In the first call accountIds comes first in the JSON, yet
// provider is named.
TEST(Arguments, TheFirstFailingKeyInTheCommandsOrderWins) {
  Harness h;
  // Both bad: provider is read first.
  EXPECT_THAT(text_of(h.call("sync_inventory", R"({"accountIds":5,"provider":7})")),
              StartsWith("invalid args `provider` for command `sync_inventory`"));
  // A repeated key further on does not hide an earlier missing one.
  EXPECT_THAT(text_of(h.call("diff_stores", R"({"right":"a","right":"b"})")),
              StartsWith("invalid args `left` for command `diff_stores`: command diff_stores missing required key left"));
  EXPECT_THAT(text_of(h.call("secret_value", R"({"storeId":1,"name":2,"version":3})")),
              StartsWith("invalid args `storeId`"));
}

TEST(Arguments, ExtraKeysAreIgnoredAndOptionalOnesMayBeNullOrAbsent) {
  Harness h;
  // The repeated x would be a fault, but it is filed under unused, a key list_stores does not
  // read, so it never surfaces.
  EXPECT_TRUE(h.call("list_stores", R"({"unused":[1,{"x":1,"x":2}]})"));
  EXPECT_TRUE(h.call("audit_log", R"({"resourceId":null,"limit":null,"other":1})"));
  EXPECT_TRUE(h.call("audit_log", R"({})"));
  EXPECT_TRUE(h.call("search_resources", R"({"query":{"text":"","extra":{"deep":[1]}}})"));
  EXPECT_TRUE(h.call("providers", "not json"));  // a command without arguments reads nothing
}

TEST(Arguments, PayloadRemembersFaultsPerTopLevelKey) {
  // A repeated key at any of these depths is filed under the top-level key that contains it: z
  // sits in an object within a, k is inside an array in b, and c is repeated at the top itself.
  // The faults elsewhere do not spill over to d.
  auto p = Payload::parse(R"({"a":{"x":1,"y":{"z":1,"z":2}},"b":[{"k":1,"k":1}],"c":1,"c":2,"d":true})");
  ASSERT_FALSE(p.is_bytes());
  ASSERT_TRUE(p.fault_under("a"));
  EXPECT_EQ(*p.fault_under("a"), "duplicate field `z`");
  ASSERT_TRUE(p.fault_under("b"));
  EXPECT_EQ(*p.fault_under("b"), "duplicate field `k`");
  ASSERT_TRUE(p.fault_under("c"));
  EXPECT_EQ(*p.fault_under("c"), "duplicate field `c`");
  EXPECT_FALSE(p.fault_under("d"));

  std::string deep = R"({"q":)" + std::string(100, '[') + std::string(100, ']') + "}";
  auto d = Payload::parse(deep);
  ASSERT_TRUE(d.fault_under("q"));
  EXPECT_THAT(*d.fault_under("q"), HasSubstr("recursion limit"));

  // Text that does not parse counts as a bytes payload, which leads to the "used a bytes payload"
  // refusal when a command needs a key.
  EXPECT_TRUE(Payload::parse("{").is_bytes());
  EXPECT_FALSE(Payload::parse("[1]").is_bytes());  // valid JSON without keys: every key is absent
  EXPECT_EQ(Payload::parse("[1]").find("x"), nullptr);
}

}  // namespace
}  // namespace halvion::app

// The log and trace commands' answers as the page reads them, byte for byte.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "fakes.hpp"

namespace halvion::app {
namespace {

using core::ProviderKind;
using testing::command_error_of;
using testing::Harness;
using testing::value_of;

// Runs three log commands against the fake provider and compares the whole JSON text. The fake
// returns whatever was last put in its fields and notes each call, so the test checks both what
// comes out and which arguments went in.
TEST(LogCommands, SourcesWithoutGroupOrRegionRoundTrip) {
  Harness h;
  // The quotes in the first name must come out escaped. The second source leaves group and region
  // unset, and both keys must still be written, as null.
  h.azure->sources = std::vector{
      core::LogSource{ProviderKind::Azure, "/w/1", "ws \"one\"", "workspace", "s1", "rg", "westeurope", "TimeGenerated"},
      core::LogSource{ProviderKind::Azure, "/ai/2", "ai", "app-insights", "s2", std::nullopt, std::nullopt, "timestamp"}};
  EXPECT_EQ(value_of(h.call("list_log_sources", R"({"provider":"azure","accountIds":["s1","s2"]})")),
            R"([{"provider":"azure","id":"/w/1","name":"ws \"one\"","kind":"workspace","accountId":"s1",)"
            R"("group":"rg","region":"westeurope","timeColumn":"TimeGenerated"},)"
            R"({"provider":"azure","id":"/ai/2","name":"ai","kind":"app-insights","accountId":"s2",)"
            R"("group":null,"region":null,"timeColumn":"timestamp"}])");
  // An empty account list is not short-circuited: the call list further down holds
  // "list_log_sources[]", so the provider was asked.
  h.azure->sources = std::vector<core::LogSource>{};
  EXPECT_EQ(value_of(h.call("list_log_sources", R"({"provider":"azure","accountIds":[]})")), "[]");

  // The source as written is accepted back, and so is one without the two optional keys.
  const std::string as_written =
      R"({"provider":"azure","id":"/ai/2","name":"ai","kind":"app-insights","accountId":"s2","group":null,"region":null,"timeColumn":"timestamp"})";
  // Here group and region are absent rather than null. Reading must treat the two forms alike,
  // since the page may send either.
  const std::string without =
      R"({"provider":"azure","id":"/ai/2","name":"ai","kind":"app-insights","accountId":"s2","timeColumn":"timestamp"})";
  // No rows and no warning must still give "rows":[] and "warning":null, so the page can read both
  // keys without checking for them.
  h.azure->log_result = core::LogResult{{{"timestamp", "datetime"}, {"message", "string"}}, {}, std::nullopt};
  EXPECT_EQ(value_of(h.call("query_logs", R"({"source":)" + as_written + R"(,"query":"traces","timespan":"P1D"})")),
            R"({"columns":[{"name":"timestamp","type":"datetime"},{"name":"message","type":"string"}],"rows":[],"warning":null})");
  // Rows are raw JSON arrays, so a cell may be an object. The second row is given with "b" before
  // "a" and expected the other way round, because nlohmann::json keeps object keys sorted.
  h.azure->log_result = core::LogResult{{{"n", "long"}},
                                        {nlohmann::json::parse(R"([1])"), nlohmann::json::parse(R"([{"b":1,"a":[true,null]}])")},
                                        "Partial result: 2 of 3 sources answered"};
  EXPECT_EQ(value_of(h.call("tail_logs", R"({"source":)" + without + R"(,"query":"traces","since":"2024-05-01T10:00:00Z"})")),
            R"({"columns":[{"name":"n","type":"long"}],"rows":[[1],[{"a":[true,null],"b":1}]],)"
            R"("warning":"Partial result: 2 of 3 sources answered"})");
  // Four calls in the order made. Both queries name the source by its id, and the timespan and the
  // since time arrive as the same text the page sent.
  EXPECT_EQ(h.azure->calls(), (std::vector<std::string>{"list_log_sources[s1,s2]", "list_log_sources[]",
                                                        "query_logs /ai/2 traces P1D",
                                                        "tail_logs /ai/2 traces 2024-05-01T10:00:00Z"}));

  // A source without its time column is an argument error; the provider is not asked.
  EXPECT_EQ(testing::text_of(h.call("query_logs", R"({"source":{"provider":"azure","id":"/w","name":"w","kind":"workspace","accountId":"s"},"query":"q","timespan":"P1D"})")),
            "invalid args `source` for command `query_logs`: missing field `timeColumn`");
  // Still four: the bad source failed while the arguments were being read, before the provider was
  // reached.
  EXPECT_EQ(h.azure->calls().size(), 4u);
}

// Sets the five fields that differ in nearly all items. The rest keep their defaults, which the
// expected JSON relies on: an untouched item is written with durationMs 0.0, success null,
// itemCount 1.0, severity null and empty texts.
core::TraceItem item(core::TraceItemKind kind, double time_ms, std::string id, std::string parent, std::string name) {
  core::TraceItem i;
  i.kind = kind;
  i.time_ms = time_ms;
  i.id = std::move(id);
  i.parent_id = std::move(parent);
  i.name = std::move(name);
  return i;
}

// The trace is built so that its optional values appear both set and unset: parent, span, kind,
// success, severity and a source's error. A key that was dropped when empty, or written in another
// order, would break the text comparison.
TEST(FindTraceCommand, WritesEveryKeyOfTheTrace) {
  // JSON has no form for NaN or infinity, so such numbers must turn into null rather than produce
  // text the page cannot parse.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  core::Trace t;
  t.trace_id = "4bf92f3577b34da6a3ce929d0e0e4736";
  // The half millisecond must survive the writing. A double holds it exactly at this size, so the
  // expected text is stable.
  t.start_ms = 1714557600000.5;
  t.duration_ms = 120.0;

  core::TraceSpan root;
  // The root's parent id is the trace id, which is no span. The id text is written as it stands
  // while the parent index stays null.
  root.item = item(core::TraceItemKind::Request, 1714557600000.5, "r1", "4bf92f3577b34da6a3ce929d0e0e4736", "GET /orders");
  root.item.duration_ms = 120.0;
  root.item.success = false;
  root.item.result_code = "500";
  root.item.service = "api";
  root.item.instance = "api-0";
  root.item.item_count = 2.0;
  // Properties are a text that happens to hold JSON. They are written as an escaped string, not as
  // a nested object.
  root.item.properties = R"({"tenant":"t1"})";
  root.item.source = "ai-prod";
  root.descendants = 1;
  // The numbers agree with each other: 120 ms less the child's 40 ms leaves 80.
  root.self_ms = 80.0;
  root.critical = true;
  root.error = true;
  // An index into t.logs. Entry 0 is the exception below, whose span 0 points back here, so
  // reordering either list means changing both ends.
  root.logs = {0};

  core::TraceSpan child;
  child.item = item(core::TraceItemKind::Dependency, 1714557600010.5, "d1", "r1", "SELECT orders");
  child.item.duration_ms = 40.0;
  child.item.success = true;
  child.item.target = "sql-prod";
  child.item.dep_type = "SQL";
  child.item.data = "SELECT * FROM orders";
  child.item.service = "api";
  child.depth = 1;
  // An index into t.spans, where 0 is the root. Zero is a real parent and must not be mistaken for
  // none, which is written as null.
  child.parent = 0;
  // Milliseconds from the start of the trace: 010.5 less 000.5 gives 10.
  child.offset_ms = 10.0;
  child.self_ms = 40.0;
  child.critical = true;

  // Its parent id "gone" matches no span of the trace, so it has no parent index, sits at depth 0
  // and is counted in t.orphans.
  core::TraceSpan orphan;
  orphan.item = item(core::TraceItemKind::Request, 1714557600050.5, "o1", "gone", "POST /pay");
  orphan.item.duration_ms = nan;  // not finite: written as null
  orphan.item.service = "pay";
  orphan.offset_ms = 50.0;
  // Infinity takes the same path as NaN and is expected as null.
  orphan.self_ms = std::numeric_limits<double>::infinity();
  orphan.orphan = true;

  core::TraceLog attached;
  // A log with an empty id and name: both are expected as empty texts, not as null.
  attached.item = item(core::TraceItemKind::Exception, 1714557600100.5, "", "r1", "");
  attached.item.message = "boom";
  attached.item.severity = 3;
  attached.item.exception_type = "System.InvalidOperationException";
  attached.offset_ms = 100.0;
  attached.span = 0;

  // Built by hand because item() requires a kind. Its parent id names nothing in this trace and no
  // span is set, so both kind and span are written as null.
  core::TraceLog free;
  free.item.kind = std::nullopt;  // a kind text we do not know
  free.item.time_ms = 1714557600110.5;
  free.item.parent_id = "elsewhere";
  free.item.message = "tick";
  free.offset_ms = 110.0;

  // The order matters: the parent, logs and span indexes set above refer to positions in these two
  // lists.
  t.spans = {root, child, orphan};
  t.logs = {attached, free};
  // The api total is the sum of its two spans, 80 + 40 = 120. The pay total is not finite and
  // checks the null form inside a service.
  t.services = {{"api", 2, 1, 120.0}, {"pay", 1, 0, nan}};
  t.orphans = 1;
  t.sampled = true;
  // A source that failed is carried beside one that answered, with zero rows and its error text,
  // so the page can tell that the trace may be partial.
  t.sources = {{"/subscriptions/s1/components/ai-prod", "ai-prod", 4, std::nullopt},
               {"/subscriptions/s2/workspaces/logs", "logs", 0, "forbidden: no read access"}};

  Harness h;
  h.azure->trace = t;
  // The child and the orphan leave these fields at their defaults and share this stretch. The root
  // and the logs set some of them and are spelled out in full.
  const std::string empty_tail = R"("message":"","severity":null,"exceptionType":"","properties":"","source":"",)";
  // The request asks for "x" but the answer carries the trace's own id, so the id is taken from
  // what the provider returned. The first literal is made a std::string so that empty_tail can be
  // joined with +.
  EXPECT_EQ(
      value_of(h.call("find_trace", R"({"provider":"azure","accountIds":["s1","s2"],"traceId":"x","timespan":"P1D"})")),
      std::string(R"({"traceId":"4bf92f3577b34da6a3ce929d0e0e4736","startMs":1714557600000.5,"durationMs":120.0,"spans":[)") +
          R"({"kind":"request","timeMs":1714557600000.5,"id":"r1","parentId":"4bf92f3577b34da6a3ce929d0e0e4736",)"
          R"("name":"GET /orders","durationMs":120.0,"success":false,"resultCode":"500","target":"","depType":"",)"
          R"("data":"","service":"api","instance":"api-0","itemCount":2.0,"message":"","severity":null,)"
          R"("exceptionType":"","properties":"{\"tenant\":\"t1\"}","source":"ai-prod",)"
          R"("depth":0,"parent":null,"descendants":1,"offsetMs":0.0,"selfMs":80.0,"critical":true,"orphan":false,)"
          R"("error":true,"logs":[0]},)"
          R"({"kind":"dependency","timeMs":1714557600010.5,"id":"d1","parentId":"r1","name":"SELECT orders",)"
          R"("durationMs":40.0,"success":true,"resultCode":"","target":"sql-prod","depType":"SQL",)"
          R"("data":"SELECT * FROM orders","service":"api","instance":"","itemCount":1.0,)" +
          empty_tail +
          R"("depth":1,"parent":0,"descendants":0,"offsetMs":10.0,"selfMs":40.0,"critical":true,"orphan":false,)"
          R"("error":false,"logs":[]},)"
          R"({"kind":"request","timeMs":1714557600050.5,"id":"o1","parentId":"gone","name":"POST /pay",)"
          R"("durationMs":null,"success":null,"resultCode":"","target":"","depType":"","data":"","service":"pay",)"
          R"("instance":"","itemCount":1.0,)" +
          empty_tail +
          R"("depth":0,"parent":null,"descendants":0,"offsetMs":50.0,"selfMs":null,"critical":false,"orphan":true,)"
          R"("error":false,"logs":[]}],)"
          R"("logs":[{"kind":"exception","timeMs":1714557600100.5,"id":"","parentId":"r1","name":"","durationMs":0.0,)"
          R"("success":null,"resultCode":"","target":"","depType":"","data":"","service":"","instance":"",)"
          R"("itemCount":1.0,"message":"boom","severity":3,"exceptionType":"System.InvalidOperationException",)"
          R"("properties":"","source":"","offsetMs":100.0,"span":0},)"
          R"({"kind":null,"timeMs":1714557600110.5,"id":"","parentId":"elsewhere","name":"","durationMs":0.0,)"
          R"("success":null,"resultCode":"","target":"","depType":"","data":"","service":"","instance":"",)"
          R"("itemCount":1.0,"message":"tick","severity":null,"exceptionType":"","properties":"","source":"",)"
          R"("offsetMs":110.0,"span":null}],)"
          R"("services":[{"service":"api","spans":2,"errors":1,"selfMs":120.0},)"
          R"({"service":"pay","spans":1,"errors":0,"selfMs":null}],)"
          R"("orphans":1,"sampled":true,)"
          R"("sources":[{"id":"/subscriptions/s1/components/ai-prod","name":"ai-prod","rows":4,"error":null},)"
          R"({"id":"/subscriptions/s2/workspaces/logs","name":"logs","rows":0,"error":"forbidden: no read access"}]})");
}

TEST(FindTraceCommand, AnEmptyTraceKeepsEveryKey) {
  Harness h;
  core::Trace t;
  t.trace_id = "abc";
  h.azure->trace = t;
  EXPECT_EQ(value_of(h.call("find_trace", R"({"provider":"azure","accountIds":[],"traceId":"abc","timespan":"PT1H"})")),
            R"({"traceId":"abc","startMs":0.0,"durationMs":0.0,"spans":[],"logs":[],"services":[],"orphans":0,)"
            R"("sampled":false,"sources":[]})");
  // A missing top-level key is worded differently from a missing field inside an object such as
  // `source`, and this pins that wording.
  EXPECT_EQ(testing::text_of(h.call("find_trace", R"({"provider":"azure","accountIds":[],"traceId":"abc"})")),
            "invalid args `timespan` for command `find_trace`: command find_trace missing required key timespan");
  // The aws provider is present but has no trace capability, which gives the kind "unsupported"
  // rather than an argument error.
  EXPECT_EQ(command_error_of(h.call("find_trace", R"({"provider":"aws","accountIds":[],"traceId":"abc","timespan":"P1D"})")),
            (CommandError{"unsupported", "aws does not support traces"}));
}

}  // namespace
}  // namespace halvion::app

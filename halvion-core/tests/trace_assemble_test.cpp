/*
 * Builds small traces by hand, runs them through assemble_trace and checks the resulting tree,
 * times, logs and service totals. Items go in as a flat list in arrival order and come out as
 * spans in pre-order plus a log list sorted by time, linked by positions in those two lists. A
 * table of scenarios covers the tree through describe; later tests cover JSON, lists of parts,
 * very long chains and NaN or infinite times. The last two call mark_critical_path directly, with
 * marks and a visit counter that the caller owns.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "halvion/core/json_writer.hpp"
#include "halvion/core/trace/assemble.hpp"

namespace halvion::core {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// A span whose parent is this id is a root and no orphan. The plain id matches in either letter
// case, but after a leading bar the case must agree: in the table, c is accepted and f, with the
// upper-case form, is an orphan.
const std::string kTrace = "4bf92f3577b34da6a3ce929d0e0e4736";

// A request span: id, parent id, start and duration in ms, optional service.
TraceItem span(std::string id, std::string parent, double start, double duration,
               std::string service = "svc") {
  TraceItem item;
  item.kind = TraceItemKind::Request;
  item.id = std::move(id);
  item.parent_id = std::move(parent);
  item.time_ms = start;
  item.duration_ms = duration;
  item.service = std::move(service);
  return item;
}

TraceItem dep(std::string id, std::string parent, double start, double duration) {
  TraceItem item = span(std::move(id), std::move(parent), start, duration);
  item.kind = TraceItemKind::Dependency;
  return item;
}

TraceItem log_line(std::string parent, double time, std::string message,
                   std::optional<TraceItemKind> kind = TraceItemKind::Log) {
  // The id stays at its default, and kind may be empty: nullopt makes an item without a kind,
  // which still ends up among the logs.
  TraceItem item;
  item.kind = kind;
  item.parent_id = std::move(parent);
  item.time_ms = time;
  item.message = std::move(message);
  return item;
}

std::string num(double v) {
  // %g keeps six significant digits, which hides binary rounding: 50 - 9.6 prints as 40.4.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// One line per span in output order: "id d<depth> p<parent> n<descendants> s<self> flags",
// flags C critical, O orphan, E error.
std::string describe(const Trace& t) {
  std::string out;
  // The parent is printed as a position in t.spans, not as an id, so p0 means the first line of
  // the text.
  for (const TraceSpan& s : t.spans) {
    out += s.item.id + " d" + std::to_string(s.depth) + " p" +
           (s.parent ? std::to_string(*s.parent) : "-") + " n" + std::to_string(s.descendants) +
           " s" + num(s.self_ms) + " " + (s.critical ? "C" : "") + (s.orphan ? "O" : "") +
           (s.error ? "E" : "") + "\n";
  }
  return out;
}

struct Scenario {
  const char* label;
  std::vector<TraceItem> items;
  std::string expected;
};

// Self time is a span's duration minus the union of its children's times, clipped to the span. In
// the overlap row p runs 0 to 100, x 10 to 40, y 30 to 60 and z 90 to 150: x and y merge to 50, z
// counts 10 after clipping, so p keeps 40, while z keeps its own full 60. Spans in a cycle are
// measured too: A lasts 50, B covers 10 of it and C 20, so 20 remain; B lies wholly inside A, so 0
// remain.
TEST(AssembleTrace, TreeScenariosTable) {
  // The critical path starts at the root that ends last and walks back in time: among children
  // inside the window it takes the one that ends latest, then moves the window end to that child's
  // start. In the row with a, b and c, b (40 to 90) is taken first, c (50 to 60) overlaps it and
  // is skipped, and a (0 to 30) fits before 40. A small overstep is tolerated: 0.4 ms passes at
  // both ends, 0.6 ms early does not. A child past the end is skipped without ending the walk.
  const Scenario cases[] = {
      {"pre-order, depths, parents, descendants; children in start order",
       {span("r", kTrace, 0, 100), span("b", "r", 50, 20), span("a", "r", 10, 30),
        dep("a1", "a", 12, 5), dep("b1", "b", 55, 5)},
       "r d0 p- n4 s50 C\n"
       "a d1 p0 n1 s25 C\n"
       "a1 d2 p1 n0 s5 C\n"
       "b d1 p0 n1 s15 C\n"
       "b1 d2 p3 n0 s5 C\n"},
      {"the first of two spans with one id stays",
       {span("r", "", 0, 10), span("r", "", 5, 99), span("c", "r", 1, 2), span("c", "x", 0, 1)},
       "r d0 p- n1 s8 C\n"
       "c d1 p0 n0 s2 C\n"},
      {"root parents: trace id in any case, empty, hierarchical id; anything else is an orphan",
       {span("a", "4BF92F3577B34DA6A3CE929D0E0E4736", 0, 1), span("b", "", 1, 1),
        span("c", "|" + kTrace + ".1.", 2, 1), span("d", "||" + kTrace, 3, 1),
        span("e", "abc", 4, 1), span("f", "|4BF92F3577B34DA6A3CE929D0E0E4736.1.", 5, 1)},
       "a d0 p- n0 s1 \n"
       "b d0 p- n0 s1 \n"
       "c d0 p- n0 s1 \n"
       "d d0 p- n0 s1 \n"
       "e d0 p- n0 s1 O\n"
       "f d0 p- n0 s1 CO\n"},
      {"a span naming itself as parent is a root",
       {span("self", "self", 0, 10)},
       "self d0 p- n0 s10 CO\n"},
      {"a parent cycle and what hangs below it come last, unreached",
       {span("A", "B", 10, 50), span("B", "A", 20, 10), span("r", "", 0, 100), span("C", "A", 30, 20),
        span("k", "r", 5, 1)},
       "r d0 p- n1 s99 C\n"
       "k d1 p0 n0 s1 C\n"
       "A d0 p- n0 s20 O\n"
       "B d0 p- n0 s0 O\n"
       "C d0 p- n0 s20 O\n"},
      {"overlapping children merge; a child past the parent's end is clipped",
       {span("p", "", 0, 100), span("x", "p", 10, 30), span("y", "p", 30, 30), span("z", "p", 90, 60)},
       "p d0 p- n3 s40 C\n"
       "x d1 p0 n0 s30 \n"
       "y d1 p0 n0 s30 C\n"
       "z d1 p0 n0 s60 \n"},
      {"a child that ends exactly where the next starts is merged without a gap",
       {span("p", "", 0, 100), span("x", "p", 0, 50), span("y", "p", 50, 50)},
       "p d0 p- n2 s0 C\n"
       "x d1 p0 n0 s50 C\n"
       "y d1 p0 n0 s50 C\n"},
      {"negative durations count as zero",
       {span("p", "", 0, -5), span("c", "p", 0, 10)},
       "p d0 p- n1 s0 C\n"
       "c d1 p0 n0 s10 \n"},
      {"critical path: latest end first, then back in time",
       {span("root", "", 0, 100), span("a", "root", 0, 30), span("b", "root", 40, 50),
        span("c", "root", 50, 10)},
       "root d0 p- n3 s20 C\n"
       "a d1 p0 n0 s30 C\n"
       "b d1 p0 n0 s50 C\n"
       "c d1 p0 n0 s10 \n"},
      // Each tolerance case has its own root, so that its child is judged under a marked parent.
      {"critical path tolerance: a child 0.4 ms early is taken",
       {span("p", "", 100, 50), span("early4", "p", 99.6, 10)},
       "p d0 p- n1 s40.4 C\n"
       "early4 d1 p0 n0 s10 C\n"},
      {"critical path tolerance: a child 0.6 ms early is not",
       {span("q", "", 300, 50), span("early6", "q", 299.4, 10)},
       "q d0 p- n1 s40.6 C\n"
       "early6 d1 p0 n0 s10 \n"},
      {"tolerance at the window end: 0.4 ms past the parent is taken",
       {span("p", "", 0, 50), span("late", "p", 40, 10.4)},
       "p d0 p- n1 s40 C\n"
       "late d1 p0 n0 s10.4 C\n"},
      {"two roots ending together: the later in start order carries the path",
       {span("long", "", 0, 100), span("short", "", 50, 50)},
       "long d0 p- n0 s100 \n"
       "short d0 p- n0 s50 C\n"},
      {"a child ending after the window is skipped, an earlier one still taken",
       {span("p", "", 0, 100), span("mid", "p", 20, 70), span("over", "p", 50, 60),
        span("first", "p", 0, 10)},
       "p d0 p- n3 s10 C\n"
       "first d1 p0 n0 s10 C\n"
       "mid d1 p0 n0 s70 C\n"
       "over d1 p0 n0 s60 \n"},
      {"failed spans are errors",
       [] {
         // span leaves success unset, which is no error, so the flags have to be set after the
         // items are made; the lambda lets that happen inside the table.
         std::vector<TraceItem> v = {span("ok", "", 0, 1), span("bad", "", 1, 1)};
         v[0].success = true;
         v[1].success = false;
         return v;
       }(),
       "ok d0 p- n0 s1 \n"
       "bad d0 p- n0 s1 CE\n"},
  };
  for (const Scenario& c : cases) {
    SCOPED_TRACE(c.label);
    const Trace t = assemble_trace(kTrace, c.items, {});
    EXPECT_EQ(describe(t), c.expected);
    std::size_t orphans = 0;
    for (const TraceSpan& s : t.spans) orphans += s.orphan;
    EXPECT_EQ(t.orphans, orphans);
  }
}

TEST(AssembleTrace, NoItems) {
  // Sources are carried through even when nothing was found, so a reader can tell a source that
  // failed from one that had no rows.
  std::vector<TraceSource> sources = {{"/subscriptions/s/a", "a", 0, "permission denied: x"},
                                      {"/subscriptions/s/b", "b", 0, std::nullopt}};
  const Trace t = assemble_trace(kTrace, {}, sources);
  EXPECT_EQ(t.trace_id, kTrace);
  EXPECT_EQ(t.start_ms, 0);
  EXPECT_EQ(t.duration_ms, 0);
  EXPECT_TRUE(t.spans.empty());
  EXPECT_TRUE(t.logs.empty());
  EXPECT_TRUE(t.services.empty());
  EXPECT_EQ(t.orphans, 0u);
  EXPECT_FALSE(t.sampled);
  EXPECT_EQ(to_json(t),
            R"({"traceId":"4bf92f3577b34da6a3ce929d0e0e4736","startMs":0.0,"durationMs":0.0,)"
            R"("spans":[],"logs":[],"services":[],"orphans":0,"sampled":false,"sources":[)"
            R"({"id":"/subscriptions/s/a","name":"a","rows":0,"error":"permission denied: x"},)"
            R"({"id":"/subscriptions/s/b","name":"b","rows":0,"error":null}]})");
}

TEST(AssembleTrace, StartEndAndOffsets) {
  // Logs count toward the extent of the trace: the spans alone run from 1000 to 1050, but the
  // early log moves the start to 990 and the late one the end to 1200. Offsets are taken from 990,
  // so r gets 10. The negative duration of c counts as zero and leaves c at its own start, offset
  // 20.
  const Trace t = assemble_trace(
      kTrace, {span("r", "", 1000, 50), span("c", "r", 1010, -20), log_line("r", 1200, "late"),
               log_line("", 990, "early")},
      {});
  EXPECT_EQ(t.start_ms, 990);
  EXPECT_EQ(t.duration_ms, 210);  // up to the late log
  ASSERT_EQ(t.spans.size(), 2u);
  EXPECT_EQ(t.spans[0].offset_ms, 10);
  EXPECT_EQ(t.spans[1].offset_ms, 20);
  ASSERT_EQ(t.logs.size(), 2u);
  EXPECT_EQ(t.logs[0].item.message, "early");
  EXPECT_EQ(t.logs[0].offset_ms, 0);
  EXPECT_EQ(t.logs[1].offset_ms, 210);
}

TEST(AssembleTrace, LogsDedupedSortedAndHungUnderSpans) {
  // Without an id it can't be a node in the tree, so it is kept as a log under s1; its empty
  // message gives the double space in the expected 15 line.
  TraceItem no_id_request = span("", "s1", 15, 3);
  TraceItem exc = log_line("s2", 12, "boom", TraceItemKind::Exception);
  exc.exception_type = "IOError";
  TraceItem exc_other_type = exc;
  exc_other_type.exception_type = "KeyError";
  // A log is dropped as a repeat only when parent, time, message, kind and exception type all
  // agree; a difference in one of them keeps both lines.
  const std::vector<TraceItem> items = {
      span("s1", "", 0, 100, "api"),
      span("s2", "s1", 10, 20, "db"),
      log_line("s1", 30, "hello"),
      log_line("s1", 30, "hello"),            // identical: dropped
      log_line("s1", 30, "hello", TraceItemKind::Event),  // other kind: kept
      log_line("s1", 31, "hello"),            // other time: kept
      exc,
      exc_other_type,                         // other exception type: kept
      log_line("x|a", 5, "b"),                // would collide with the next as a joined text
      log_line("x", 5, "a|b"),
      log_line("", 20, "free"),
      log_line("nobody", 21, "lost", std::nullopt),
      log_line("nobody", 21, "lost", std::nullopt),  // identical without kind: dropped
      no_id_request,
  };
  const Trace t = assemble_trace(kTrace, items, {});
  ASSERT_EQ(t.spans.size(), 2u);
  std::vector<std::string> got;
  for (const TraceLog& l : t.logs)
    got.push_back(num(l.item.time_ms) + " " + l.item.message + " " +
                  (l.span ? std::to_string(*l.span) : "-"));
  // Lines with equal times keep arrival order. free has no parent and nobody matches no span, so
  // both show a dash.
  const std::vector<std::string> expected = {"5 b -",      "5 a|b -",   "12 boom 1", "12 boom 1",
                                             "15  0",      "20 free -", "21 lost -", "30 hello 0",
                                             "30 hello 0", "31 hello 0"};
  EXPECT_EQ(got, expected);
  // Each span lists its logs by position in t.logs after sorting and dropping repeats, so the
  // numbers match the lines above counted from 0.
  EXPECT_EQ(t.spans[0].logs, (std::vector<std::size_t>{4, 7, 8, 9}));
  EXPECT_EQ(t.spans[1].logs, (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(t.logs[4].item.kind, TraceItemKind::Request);  // the request without an id
  // An exception under a span that succeeded still marks it, and the service counts it.
  EXPECT_FALSE(t.spans[0].error);
  EXPECT_TRUE(t.spans[1].error);
  ASSERT_EQ(t.services.size(), 2u);
  // api comes first with 100 - 20 = 80 ms of self time against 20 for db.
  EXPECT_EQ(t.services[0].service, "api");
  EXPECT_EQ(t.services[0].errors, 0u);
  EXPECT_EQ(t.services[1].service, "db");
  EXPECT_EQ(t.services[1].errors, 1u);
}

TEST(AssembleTrace, FirstArrivalWinsAcrossSources) {
  TraceItem first = span("r", "", 0, 10);
  first.source = "component-a";
  TraceItem second = span("r", "", 0, 10);
  second.source = "component-b";
  second.name = "other";
  TraceItem log_a = log_line("r", 1, "same");
  log_a.source = "component-a";
  TraceItem log_b = log_a;
  log_b.source = "component-b";
  const Trace t = assemble_trace(kTrace, {first, log_a, second, log_b}, {});
  ASSERT_EQ(t.spans.size(), 1u);
  EXPECT_EQ(t.spans[0].item.source, "component-a");
  // The later span is dropped whole: its name doesn't fill the empty name of the first.
  EXPECT_EQ(t.spans[0].item.name, "");
  ASSERT_EQ(t.logs.size(), 1u);
  EXPECT_EQ(t.logs[0].item.source, "component-a");
}

// The sources' lists as they finished make the trace of those lists joined in order: which of
// two duplicates stays is decided across the parts, empty parts included.
TEST(AssembleTrace, PartsAssembleAsTheirJoinedList) {
  const auto tagged = [](TraceItem item, std::string source) {
    item.source = std::move(source);
    return item;
  };
  // The third part repeats d1 with other times and its log from another source, and both must lose
  // to the first part. x there hangs under the d1 that came from the first part, so links have to
  // be resolved across parts, not within each one.
  const std::vector<std::vector<TraceItem>> parts = {
      {tagged(span("r", kTrace, 0, 100), "a"), tagged(dep("d1", "r", 5, 20), "a"), tagged(log_line("d1", 7, "m"), "a")},
      {},
      {tagged(dep("d1", "r", 6, 30), "b"), tagged(span("x", "d1", 8, 4), "b"), tagged(log_line("d1", 7, "m"), "b"),
       tagged(log_line("x", 9, "n", TraceItemKind::Exception), "b")},
      {tagged(span("lost", "nobody", 50, 1), "c")},
  };
  std::vector<TraceItem> joined;
  for (const auto& part : parts) joined.insert(joined.end(), part.begin(), part.end());
  const std::vector<TraceSource> sources = {{"/subscriptions/s/a", "a", 3, std::nullopt}};
  const std::string want = to_json(assemble_trace(kTrace, joined, sources));
  EXPECT_EQ(to_json(assemble_trace_from_parts(kTrace, parts, sources)), want);
  EXPECT_NE(want.find(R"("source":"a")"), std::string::npos);
  EXPECT_EQ(to_json(assemble_trace_from_parts(kTrace, {}, {})), to_json(assemble_trace(kTrace, {}, {})));
}

TEST(AssembleTrace, ServicesSummedSortedAndTiesKeepFirstSeen) {
  // r lasts 100 and its children cover 40, so front keeps 60. The two spans without a service are
  // pooled under one label, 10 + 5 = 15. tie1 and tie2 both have 10, and tie1 stays ahead because
  // it was seen first.
  const Trace t = assemble_trace(
      kTrace,
      {span("r", "", 0, 100, "front"), span("a", "r", 0, 10, ""), span("b", "r", 10, 10, "tie1"),
       span("c", "r", 20, 10, "tie2"), span("d", "r", 30, 5, ""), span("e", "r", 40, 5, "back")},
      {});
  std::vector<std::string> got;
  for (const ServiceSummary& s : t.services)
    got.push_back(s.service + " " + std::to_string(s.spans) + " " + num(s.self_ms));
  const std::vector<std::string> expected = {"front 1 60", "(no role name) 2 15", "tie1 1 10",
                                             "tie2 1 10", "back 1 5"};
  EXPECT_EQ(got, expected);
}

TEST(AssembleTrace, Sampled) {
  // An item_count above 1 on a single item marks the trace as sampled, on a log as well as on a
  // span.
  TraceItem counted = log_line("", 1, "x");
  counted.item_count = 2;
  EXPECT_TRUE(assemble_trace(kTrace, {span("a", "", 0, 1), counted}, {}).sampled);
  TraceItem sampled_span = span("a", "", 0, 1);
  sampled_span.item_count = 1.5;
  EXPECT_TRUE(assemble_trace(kTrace, {sampled_span}, {}).sampled);
  EXPECT_FALSE(assemble_trace(kTrace, {span("a", "", 0, 1), log_line("", 1, "x")}, {}).sampled);
  // A comparison with NaN is false, so an unknown count doesn't mark the trace.
  TraceItem nan_count = span("a", "", 0, 1);
  nan_count.item_count = kNaN;
  EXPECT_FALSE(assemble_trace(kTrace, {nan_count}, {}).sampled);
}

TEST(AssembleTrace, JsonForm) {
  TraceItem root = span("r", kTrace, 1000, 10, "api");
  root.success = true;
  root.result_code = "200";
  TraceItem exc = log_line("r", 1002.5, "boom", TraceItemKind::Exception);
  exc.exception_type = "E";
  // The log is at 1002.5 and the trace starts at 1000, hence the offset 2.5, while the end stays
  // at 1010 because the log lies inside the root.
  const Trace t = assemble_trace(kTrace, {root, exc},
                                 {{"/subscriptions/s/c", "c", 2, std::nullopt}});
  const std::string item_tail =
      R"("target":"","depType":"","data":"","service":"api","instance":"","itemCount":1.0,)"
      R"("message":"","severity":null,"exceptionType":"","properties":"","source":"",)";
  EXPECT_EQ(to_json(t),
            R"({"traceId":"4bf92f3577b34da6a3ce929d0e0e4736","startMs":1000.0,"durationMs":10.0,)"
            R"("spans":[{"kind":"request","timeMs":1000.0,"id":"r",)"
            R"("parentId":"4bf92f3577b34da6a3ce929d0e0e4736","name":"","durationMs":10.0,)"
            R"("success":true,"resultCode":"200",)" +
                item_tail +
                R"("depth":0,"parent":null,"descendants":0,"offsetMs":0.0,"selfMs":10.0,)"
                R"("critical":true,"orphan":false,"error":true,"logs":[0]}],)"
                R"("logs":[{"kind":"exception","timeMs":1002.5,"id":"","parentId":"r","name":"",)"
                R"("durationMs":0.0,"success":null,"resultCode":"","target":"","depType":"",)"
                R"("data":"","service":"","instance":"","itemCount":1.0,"message":"boom",)"
                R"("severity":null,"exceptionType":"E","properties":"","source":"",)"
                R"("offsetMs":2.5,"span":0}],)"
                R"("services":[{"service":"api","spans":1,"errors":1,"selfMs":10.0}],)"
                R"("orphans":0,"sampled":false,)"
                R"("sources":[{"id":"/subscriptions/s/c","name":"c","rows":2,"error":null}]})");
}

TEST(AssembleTrace, ChildrenAndParentPositionsInJson) {
  const Trace t = assemble_trace(
      kTrace, {span("r", "", 0, 10), span("c", "r", 1, 2), log_line("gone", 3, "free")}, {});
  const std::string json = to_json(t);
  EXPECT_NE(json.find(R"("depth":1,"parent":0,"descendants":0)"), std::string::npos);
  EXPECT_NE(json.find(R"("depth":0,"parent":null,"descendants":1)"), std::string::npos);
  EXPECT_NE(json.find(R"("critical":true,"orphan":false,"error":false,"logs":[]})"),
            std::string::npos);
  EXPECT_NE(json.find(R"("offsetMs":3.0,"span":null})"), std::string::npos);
}

// 100 000 spans each the parent of the next: deep enough to overflow any recursive walk.
TEST(AssembleTrace, LongParentChain) {
  // Span k starts at k and lasts 2(n - k), so it ends at 2n - k. Its child starts 1 ms later and
  // ends 1 ms earlier, which leaves 2 ms of self time and puts the child inside its parent's
  // window, so the critical path runs the full depth. The last span lasts 2 ms and has no child,
  // so it fits the rule as well. With n = 100000 the root lasts 200000 ms.
  constexpr std::size_t n = 100'000;
  std::vector<TraceItem> items;
  items.reserve(n);
  // Arrival order reversed, so the links do not follow the input order.
  for (std::size_t k = n; k-- > 0;) {
    const double i = static_cast<double>(k);
    items.push_back(span("s" + std::to_string(k), k == 0 ? "" : "s" + std::to_string(k - 1), i,
                         2.0 * static_cast<double>(n - k)));
  }
  const Trace t = assemble_trace(kTrace, std::move(items), {});
  ASSERT_EQ(t.spans.size(), n);
  for (std::size_t k = 0; k < n; ++k) {
    const TraceSpan& s = t.spans[k];
    ASSERT_EQ(s.item.id, "s" + std::to_string(k));
    ASSERT_EQ(s.depth, k);
    ASSERT_EQ(s.descendants, n - 1 - k);
    ASSERT_EQ(s.self_ms, 2.0);
    ASSERT_TRUE(s.critical) << k;
    ASSERT_FALSE(s.orphan);
    if (k > 0) {
      ASSERT_EQ(s.parent, k - 1);
    } else {
      ASSERT_FALSE(s.parent.has_value());
    }
  }
  EXPECT_EQ(t.orphans, 0u);
  EXPECT_EQ(t.duration_ms, 2.0 * n);
}

// The same length as one parent cycle: nothing is reachable, nothing recurses.
TEST(AssembleTrace, LongParentCycle) {
  // The modulo below makes s0 the parent of the last span, which closes the ring: none of them is
  // a root. Spans that can't be reached stay in the output in start order at depth 0 without a
  // parent, count as orphans and stay off the critical path.
  constexpr std::size_t n = 100'000;
  std::vector<TraceItem> items;
  items.reserve(n);
  for (std::size_t k = 0; k < n; ++k)
    items.push_back(span("s" + std::to_string(k), "s" + std::to_string((k + 1) % n),
                         static_cast<double>(k), 1));
  const Trace t = assemble_trace(kTrace, std::move(items), {});
  ASSERT_EQ(t.spans.size(), n);
  EXPECT_EQ(t.orphans, n);
  for (std::size_t k = 0; k < n; ++k) {
    ASSERT_EQ(t.spans[k].item.id, "s" + std::to_string(k));
    ASSERT_EQ(t.spans[k].depth, 0u);
    ASSERT_FALSE(t.spans[k].parent.has_value());
    ASSERT_FALSE(t.spans[k].critical);
  }
}

TEST(AssembleTrace, NonFiniteTimesOrderByTotalOrder) {
  // The total order also looks at the sign of a NaN, so copysign fixes it: a negative NaN sorts
  // before minus infinity, a positive one after plus infinity, and -0.0 before 0.0.
  const double neg_nan = std::copysign(kNaN, -1.0);
  const double pos_nan = std::copysign(kNaN, 1.0);
  const Trace t = assemble_trace(
      kTrace,
      {span("pnan", "", pos_nan, 1), span("three", "", 3, 1), span("ninf", "", -kInf, 1),
       span("pinf", "", kInf, 1), span("nnan", "", neg_nan, 1), span("one", "", 1, 1),
       span("pzero", "", 0.0, 1), span("nzero", "", -0.0, 1),
       log_line("", pos_nan, "l-pnan"), log_line("", 2, "l-two"), log_line("", neg_nan, "l-nnan"),
       log_line("", -kInf, "l-ninf")},
      {});
  std::vector<std::string> ids;
  for (const TraceSpan& s : t.spans) ids.push_back(s.item.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"nnan", "ninf", "nzero", "pzero", "one", "three", "pinf",
                                           "pnan"}));
  std::vector<std::string> logs;
  for (const TraceLog& l : t.logs) logs.push_back(l.item.message);
  EXPECT_EQ(logs, (std::vector<std::string>{"l-nnan", "l-ninf", "l-two", "l-pnan"}));
  // The smallest non-NaN time is -inf, which is no start: the start falls back to 0, and the
  // end reaches +inf, written as null.
  EXPECT_EQ(t.start_ms, 0);
  EXPECT_EQ(t.duration_ms, kInf);
  const std::string json = to_json(t);
  EXPECT_NE(json.find(R"("startMs":0.0,"durationMs":null)"), std::string::npos);
  for (const TraceSpan& s : t.spans) {
    // Infinity minus infinity is NaN, so a self time taken straight from end minus start would
    // fail here.
    EXPECT_GE(s.self_ms, 0.0) << s.item.id;
    EXPECT_FALSE(std::isnan(s.self_ms)) << s.item.id;
  }
}

TEST(AssembleTrace, NonFiniteDurationsStayWellDefined) {
  const Trace t = assemble_trace(
      kTrace,
      {span("root", "", 0, kInf), span("nan-dur", "root", 10, kNaN), span("inf-dur", "root", 20, kInf),
       span("nan-time", "root", kNaN, 5), span("fine", "root", 30, 5), span("ninf-dur", "root", 40, -kInf),
       span("other", "", 5, kNaN), span("kid", "other", 6, 1)},
      {});
  ASSERT_EQ(t.spans.size(), 8u);
  for (const TraceSpan& s : t.spans) {
    EXPECT_FALSE(std::isnan(s.self_ms)) << s.item.id;
    EXPECT_GE(s.self_ms, 0.0) << s.item.id;
  }
  EXPECT_EQ(t.start_ms, 0);
  EXPECT_EQ(t.duration_ms, kInf);
  // Children in start order by total order: the NaN start sorts after every number.
  std::vector<std::string> ids;
  for (const TraceSpan& s : t.spans) ids.push_back(s.item.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"root", "nan-dur", "inf-dur", "fine", "ninf-dur",
                                           "nan-time", "other", "kid"}));
  // root [0, inf) against a child [20, inf): infinite minus infinite is no time, so 0.
  EXPECT_EQ(t.spans[0].self_ms, 0.0);
  EXPECT_EQ(t.spans[2].self_ms, kInf);
  EXPECT_EQ(t.spans[1].self_ms, 0.0);  // a NaN duration counts as 0
  // "other" has a NaN duration: its child is not within it and covers none of its zero time.
  EXPECT_EQ(t.spans[6].self_ms, 0.0);
  // By the total order an unknown (NaN) end is greater than every number, so "other" (5 + NaN)
  // carries the path; its child cannot be within a NaN window.
  EXPECT_FALSE(t.spans[0].critical);
  EXPECT_TRUE(t.spans[6].critical);
  EXPECT_FALSE(t.spans[7].critical);
  const std::string json = to_json(t);
  // The colon limits the search to bare values; a span id such as nan-dur sits behind a quote and
  // doesn't match.
  for (const char* bad : {":nan", ":-nan", ":inf", ":-inf", ":NaN", ":Infinity"})
    EXPECT_EQ(json.find(bad), std::string::npos) << bad;
  EXPECT_NE(json.find(R"("timeMs":null,"id":"nan-time")"), std::string::npos);
}

TEST(AssembleTrace, ManyNaNChildrenSortSafely) {
  // Enough NaN keys that a comparator fed raw NaN would break the sort's ordering rules.
  std::vector<TraceItem> items = {span("root", "", 0, 1000)};
  // Starts fall from 999 down as k grows, the reverse of the wanted order, and each third item has
  // a NaN start instead: 67 of the 200. Each fifth has a NaN duration.
  for (int k = 0; k < 200; ++k)
    items.push_back(span("c" + std::to_string(k), "root", k % 3 == 0 ? kNaN : 1000.0 - k,
                         k % 5 == 0 ? kNaN : 1.0));
  const Trace t = assemble_trace(kTrace, std::move(items), {});
  ASSERT_EQ(t.spans.size(), 201u);
  EXPECT_EQ(t.spans[0].descendants, 200u);
  // Non-NaN starts ascending, NaN starts last in arrival order.
  double last = -kInf;
  bool seen_nan = false;
  int last_nan = -1;
  for (std::size_t k = 1; k < t.spans.size(); ++k) {
    const double time = t.spans[k].item.time_ms;
    if (std::isnan(time)) {
      seen_nan = true;
      const int id = std::stoi(t.spans[k].item.id.substr(1));
      // Arrival numbers among the NaN starts must rise, which holds only if equal keys keep their
      // order, as in a stable sort.
      EXPECT_GT(id, last_nan);
      last_nan = id;
    } else {
      EXPECT_FALSE(seen_nan);
      EXPECT_GE(time, last);
      last = time;
    }
  }
}

TEST(MarkCriticalPath, StopsAtTheVisitBound) {
  const std::vector<SpanTiming> spans = {{0, 10}, {0, 10}};
  // children runs parallel to spans: entry i lists the positions of the children of span i, and
  // marked needs one entry per span.
  const std::vector<std::vector<std::size_t>> children = {{1}, {}};
  std::vector<bool> marked(2, false);
  std::size_t visits = 8;  // four times the number of spans: the next call exceeds it
  mark_critical_path(0, spans, children, marked, visits);
  // The counter is raised before it is tested, from 8 to 9, and the call returns without marking
  // anything.
  EXPECT_FALSE(marked[0]);
  EXPECT_EQ(visits, 9u);

  // The counter belongs to the caller, so it must be set back by hand before a second run; this
  // time the root and its child are entered once each, which makes 2.
  visits = 0;
  mark_critical_path(0, spans, children, marked, visits);
  EXPECT_TRUE(marked[0]);
  EXPECT_TRUE(marked[1]);
  EXPECT_EQ(visits, 2u);
}

TEST(MarkCriticalPath, CycleInChildrenListsEnds) {
  // Links that loop back are walked once: marked spans are not entered twice.
  const std::vector<SpanTiming> spans = {{0, 10}, {0, 10}};
  const std::vector<std::vector<std::size_t>> children = {{1}, {0}};
  std::vector<bool> marked(2, false);
  std::size_t visits = 0;
  mark_critical_path(0, spans, children, marked, visits);
  EXPECT_TRUE(marked[0]);
  EXPECT_TRUE(marked[1]);
  // Three entries: 0, then 1, then 0 again, which is counted but ends at once because it is
  // already marked.
  EXPECT_EQ(visits, 3u);
}

}  // namespace
}  // namespace halvion::core

/*
 * Follows a trace lookup from the pasted id to the assembled trace, against a fake cloud that
 * serves both the resource listing and the log queries. The lookup checks its input, lists the
 * sources, queries them side by side and turns the answer tables into items. Query texts, the id
 * check, answer reading and the judging of failures are first tested alone, then together through
 * `find_trace`. The fast simdjson reader is held to the strict reader's results, case by case.
 * Helpers share one id layout whose last segment is the source name, and several tests route and
 * check requests by it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "fixtures.hpp"
#include "halvion/azure/traces.hpp"
#include "halvion/azure/response_json.hpp"
#include "halvion/core/json_writer.hpp"
#include "halvion/core/trace/trace.hpp"
#include "halvion/core/trace/trace_id.hpp"

using namespace halvion;
using namespace halvion::azure;
using namespace halvion::azure::testing;
using json = nlohmann::json;

namespace {

const std::string kComponent = "microsoft.insights/components";
const std::string kWorkspace = "microsoft.operationalinsights/workspaces";
const std::string kTraceId = "0af7651916cd43dd8448eb211c80319c";
// The pasted form is a W3C traceparent, whose second part is `kTraceId`; lookups that start from
// it must query for that part alone.
const std::string kPasted = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";

// The id ends in the name, which `queried` later reads back from the request path. `find` asks for
// `sub-1`, hence the default subscription.
json source_row(const std::string& name, const std::string& type, const std::string& sub = "sub-1") {
  return {{"id", "/subscriptions/" + sub + "/resourceGroups/g/providers/x/" + name},
          {"name", name},
          {"type", type},
          {"subscriptionId", sub},
          {"location", "westeurope"},
          {"resourceGroup", "g"}};
}

// Repeats the id that `source_row` builds, so the two layouts must change together or the path
// check in the tests fails.
std::string source_id(const std::string& name, const std::string& sub = "sub-1") {
  return "/subscriptions/" + sub + "/resourceGroups/g/providers/x/" + name;
}

// A query answer of the eighteen trace-row columns with `n` request rows of the source.
json answer_rows(const std::string& source, int n) {
  // Cells are matched to columns by position, so the row below must keep the order of
  // `core::kTraceRowColumns`; a column added there needs a cell here.
  json columns = json::array();
  for (auto name : core::kTraceRowColumns) columns.push_back({{"name", std::string(name)}, {"type", "string"}});
  json rows = json::array();
  for (int i = 0; i < n; ++i)
    rows.push_back({"2024-05-01T10:00:0" + std::to_string(i % 10) + "Z", "request", source + "-" + std::to_string(i),
                    "", "GET /", 12.5, "True", "200", "", "", "", source, "i", 1, "", nullptr, "{}", ""});
  // The explicit `json::array` keeps `tables` a list holding one table object.
  return {{"tables", json::array({{{"name", "PrimaryResult"}, {"columns", columns}, {"rows", rows}}})}};
}

bool is_graph(const Recorded& r) { return r.path.starts_with("/providers/Microsoft.ResourceGraph"); }
// Parses the body as a log query, so call it only on requests for which `is_graph` is false. The
// lower-case `requests,` separates the two texts, since the workspace query starts with
// `AppRequests,` at the same place.
bool is_classic(const Recorded& r) {
  return json::parse(r.body)["query"].get<std::string>().starts_with("union isfuzzy=true requests,");
}
// The source name of a log query request: the last segment before "/query".
std::string queried(const Recorded& r) {
  // Cuts six characters off the end without looking at them, so the path must end in `/query`. A
  // path ending in `/providers/x/api/query` gives `api`.
  std::string p = r.path.substr(0, r.path.size() - std::string("/query").size());
  return p.substr(p.rfind('/') + 1);
}

// A cloud whose Resource Graph lists `rows` and whose log queries are answered by `answer`.
struct TraceCloud {
  // Ties a listing to a set of log answers. `find` runs one lookup, and `queries` then shows what
  // reached the log service, with the listing requests filtered out.
  FakeCloud cloud;
  explicit TraceCloud(json rows, std::function<Scripted(const Recorded&)> answer,
                      const std::function<void(AzureSettings&)>& adjust = {})
      : cloud({{"sub-1", "tenant-1"}}, adjust) {
    // The responder is kept by the fake and runs during later lookups, so it holds copies of
    // `rows` and `answer` instead of references to the constructor's arguments.
    cloud.fake.respond([rows, answer](const Recorded& r) {
      if (is_graph(r)) return ok_json(json{{"data", rows}}.dump());
      return answer(r);
    });
  }
  core::Result<core::Trace> find(std::string pasted = kPasted, std::string timespan = "P1D") {
    return run(cloud.provider->find_trace({"sub-1"}, pasted, timespan));
  }
  std::vector<Recorded> queries() {
    std::vector<Recorded> out;
    for (auto& r : cloud.fake.requests())
      if (!is_graph(r)) out.push_back(r);
    return out;
  }
};

std::vector<std::string> names(const std::vector<core::TraceSource>& sources) {
  std::vector<std::string> out;
  for (const auto& s : sources) out.push_back(s.name);
  return out;
}

// A stand-in `az` that signs in for Resource Manager but is signed out of the log service.
void sign_out_of_logs(const FakeAz& az) {
  // Replaces the fake program with a script that looks through its arguments: the log service's
  // audience gives a message on stderr and exit code 1, anything else a token. The listing
  // therefore still works. Call this before `find`, which is what asks for tokens.
  write_file(az.program(),
             "#!/bin/sh\n"
             "for a in \"$@\"; do [ \"$a\" = \"https://api.loganalytics.io\" ] && "
             "{ echo 'Please run az login to setup account.' >&2; exit 1; }; done\n"
             "echo '{\"accessToken\":\"tok-fake\",\"expires_on\":9999999999}'\n");
  // The script has just been written anew, and it needs the execute right to be started as a
  // program.
  fs::permissions(az.program(), fs::perms::owner_all);
}

}  // namespace

// Both texts end in the same projection, in the same order, which lets a single reader handle
// classic and workspace answers. The comparison is exact, so a changed space or line break in a
// query fails here.
TEST(TraceQueries, GoldenTexts) {
  const std::string columns =
      "time, kind, id, parentId, name, durationMs, success, resultCode, target, type, data, role, instance, itemCount, "
      "message, severity, props, resource";
  // `isfuzzy=true` lets the union go on when one of the tables does not exist, and
  // `column_ifexists` supplies a typed default for a column that is missing. `resource` is an
  // empty text here, as the classic query has no source for it.
  EXPECT_EQ(classic_trace_query("abc"),
            "union isfuzzy=true requests, dependencies, traces, exceptions, customEvents, pageViews\n"
            "| where operation_Id == 'abc'\n"
            "| project time = timestamp, kind = itemType,\n"
            "    id = tostring(column_ifexists('id', '')), parentId = tostring(operation_ParentId),\n"
            "    name = tostring(column_ifexists('name', '')),\n"
            "    durationMs = todouble(column_ifexists('duration', real(null))),\n"
            "    success = tostring(column_ifexists('success', '')),\n"
            "    resultCode = tostring(column_ifexists('resultCode', '')),\n"
            "    target = tostring(column_ifexists('target', '')),\n"
            "    type = tostring(column_ifexists('type', '')),\n"
            "    data = tostring(coalesce(column_ifexists('data', ''), column_ifexists('url', ''))),\n"
            "    role = cloud_RoleName, instance = cloud_RoleInstance, itemCount = todouble(itemCount),\n"
            "    message = tostring(coalesce(column_ifexists('message', ''), column_ifexists('outerMessage', ''))),\n"
            "    severity = toint(column_ifexists('severityLevel', int(null))),\n"
            "    props = tostring(customDimensions), resource = ''\n"
            "| project " + columns + "\n"
            "| order by time asc\n"
            "| take 5000");
  // The same shape over the workspace tables, with their own column names. `type` may come from a
  // dependency or an exception, and `resource` is filled from `_ResourceId`.
  EXPECT_EQ(workspace_trace_query("abc"),
            "union isfuzzy=true AppRequests, AppDependencies, AppTraces, AppExceptions, AppEvents, AppPageViews\n"
            "| where OperationId == 'abc'\n"
            "| project time = TimeGenerated, kind = Type,\n"
            "    id = tostring(column_ifexists('Id', '')), parentId = tostring(ParentId),\n"
            "    name = tostring(column_ifexists('Name', '')),\n"
            "    durationMs = todouble(column_ifexists('DurationMs', real(null))),\n"
            "    success = tostring(column_ifexists('Success', '')),\n"
            "    resultCode = tostring(column_ifexists('ResultCode', '')),\n"
            "    target = tostring(column_ifexists('Target', '')),\n"
            "    type = tostring(coalesce(column_ifexists('DependencyType', ''), column_ifexists('ExceptionType', ''))),\n"
            "    data = tostring(coalesce(column_ifexists('Data', ''), column_ifexists('Url', ''))),\n"
            "    role = AppRoleName, instance = AppRoleInstance, itemCount = todouble(ItemCount),\n"
            "    message = tostring(coalesce(column_ifexists('Message', ''), column_ifexists('OuterMessage', ''))),\n"
            "    severity = toint(column_ifexists('SeverityLevel', int(null))),\n"
            "    props = tostring(Properties), resource = tostring(_ResourceId)\n"
            "| project " + columns + "\n"
            "| order by time asc\n"
            "| take 5000");
}

// The id is quoted into KQL as it is, so nothing but these characters may reach it.
TEST(TraceQueries, TraceIdCheck) {
  // Hex ids, dashed ids and ids with an underscore or capitals are all accepted, so the check is
  // about characters and not about one length or format.
  for (std::string ok : {"0af7651916cd43dd8448eb211c80319c", "8c3b2a1e-5d4f-4e6a-9b7c-1d2e3f4a5b6c", "req_A-1"})
    EXPECT_TRUE(check_trace_id(ok).has_value()) << ok;
  // A quote would close the text literal in `operation_Id == 'abc'`, and a bar or line break could
  // begin another query step. Dots and an empty id are refused as well.
  for (std::string bad : {"..", "a..b", "a'b", "a b", "", "x|y", "ab\ncd"})
    EXPECT_EQ(check_trace_id(bad).error(), core::CoreError::other("invalid trace id: " + bad)) << bad;
}

TEST(TraceAnswers, ReadingTheFirstTable) {
  struct Case {
    std::string name;
    json answer;
    std::size_t items;
    // nullopt means that reading succeeds, even where it yields no items.
    std::optional<std::string> error;  // display text
  };
  // Rows win over an error: with ten rows present the partial error is ignored, whereas an error
  // without rows fails the answer.
  json ten = answer_rows("api", 10);
  ten["error"] = {{"code", "PartialError"}, {"innererror", {{"message", "Query timed out"}}}};
  // Renaming the first column leaves no `time` to place the items by, so the three rows give no
  // items, but also no error.
  json no_time = answer_rows("api", 3);
  no_time["tables"][0]["columns"][0]["name"] = "timestamp";
  // One row that is not an array empties the whole result: the three good rows before it are
  // dropped too.
  json bad_row = answer_rows("api", 3);
  bad_row["tables"][0]["rows"].push_back("not a row");
  // Column names by the text rule: a number names nothing we look for, a non-object nothing at all.
  json odd_columns = answer_rows("api", 2);
  // Column 1 becomes a bare text and column 2 a number as name. Neither is found any more, yet the
  // remaining columns keep their positions and both rows are still read.
  odd_columns["tables"][0]["columns"][1] = "kind";
  odd_columns["tables"][0]["columns"][2] = {{"name", 7}};
  // The message inside `innererror` is preferred to the outer one. If it is present but not a
  // text, the outer `m` is not used either and the general `query failed` appears. A null error
  // counts as no error.
  const std::vector<Case> cases = {
      {"two rows", answer_rows("api", 2), 2, std::nullopt},
      {"error, no rows",
       {{"error", {{"message", "outer"}, {"innererror", {{"message", "Query timed out"}}}}}, {"tables", json::array()}},
       0,
       "request failed: Query timed out"},
      {"error and ten rows", ten, 10, std::nullopt},
      {"error with only a message", {{"error", {{"message", "Bad query"}}}}, 0, "request failed: Bad query"},
      {"inner message not a text", {{"error", {{"message", "m"}, {"innererror", {{"message", 3}}}}}}, 0,
       "request failed: query failed"},
      {"error that is a text", {{"error", "boom"}}, 0, "request failed: query failed"},
      {"null error", {{"error", nullptr}, {"tables", json::array()}}, 0, std::nullopt},
      {"no time column", no_time, 0, std::nullopt},
      {"one row not an array", bad_row, 0, std::nullopt},
      {"odd columns", odd_columns, 2, std::nullopt},
      {"not an object", json::array({1, 2}), 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = trace_items_from_answer(c.answer, "api");
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().display(), *c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
    EXPECT_EQ(r->size(), c.items) << c.name;
  }
  auto odd = trace_items_from_answer(odd_columns, "api");
  // The two lost columns read differently: a missing kind is nullopt, a missing id an empty text.
  EXPECT_EQ((*odd)[0].kind, std::nullopt);  // the kind column was not found
  EXPECT_EQ((*odd)[0].id, "");
  EXPECT_EQ((*odd)[0].service, "api");
}

// The items of an answer text as the reference reads them: the strict reader, then the document.
core::Result<std::vector<core::TraceItem>> reference_items(std::string_view text) {
  // This is the yardstick for the simdjson reader: strict parse first, then the document reader,
  // with parse failures under the `bad response: ` prefix that `trace_items_from_text` must match
  // as well.
  auto doc = parse_response_json(text);
  if (!doc) return std::unexpected(core::CoreError::request("bad response: " + doc.error()));
  return trace_items_from_answer(*doc, "api");
}

// Items compared by their page form, which carries every member.
std::string page_form(const core::Result<std::vector<core::TraceItem>>& r) {
  // Failures become text too, so one string comparison covers successes and errors alike,
  // including the wording of the error.
  if (!r) return "error: " + r.error().display();
  core::JsonWriter w;
  w.begin_array();
  for (const auto& item : *r) {
    w.begin_object();
    core::write_trace_item_fields(w, item);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

// An answer text of one table with the given columns and rows (both JSON texts).
std::string answer_text(const std::string& columns, const std::string& rows) {
  // The parts are pasted in unparsed. Escapes, number spellings, repeated members and plain
  // mistakes therefore reach the readers exactly as written, where building the text from a json
  // value would normalise them.
  return R"({"tables":[{"name":"PrimaryResult","columns":)" + columns + R"(,"rows":)" + rows + "}]}";
}

std::string all_columns() {
  std::string out = "[";
  // A size above 1 means that something already follows the opening bracket, so a comma is due.
  for (auto name : core::kTraceRowColumns) out += std::string(out.size() > 1 ? "," : "") + R"({"name":")" + std::string(name) + R"(","type":"string"})";
  return out + "]";
}

// simdjson reads the answers in bulk; whatever it reads must come out as the strict nlohmann
// reading gives it, and what it must not judge it hands back.
TEST(TraceAnswers, SimdjsonReadsAsTheReferenceDoes) {
  const std::string cols = all_columns();
  // time, kind, id, parentId, name, durationMs, success, resultCode, target, type, data, role,
  // instance, itemCount, message, severity, props, resource
  const std::string plain = answer_text(cols, R"([
    ["2024-05-01T10:00:00.1234567Z","request","a","0af7","GET /",12.5,"True","200","db","HTTP","https://x/y","api","i-1",1.0,"",null,"{\"k\":\"v\"}",""],
    ["2024-05-01 12:00:00+02:00","APPDEPENDENCIES","b","a","SELECT",3,"0","","sql","SQL","q","api","i-1",2,"",1,"{}","/subscriptions/s/x/ai-9"],
    ["2024-05-01T10:00:01Z","trace","","b","","","","","","","","api","i-2","1e0","processing order 7","3.9","","abc/"],
    ["2024-05-01T10:00:02+0530","Exception","","b","",null,"FALSE","","","System.IO.IOException","","","",null,"boom \"quoted\" tab\t back\\ slash\/","7","",""],
    ["2024-05-01T10:00:03","customEvent","","","",-2.5e-3,"yes","","","","","","","+4","é 日本 ✓",-2.5,"",""],
    ["not a time","request","c","","",1,"","","","","","","",1,"",1,"",""],
    ["","request","d","","",1,"","","","","","","",1,"",1,"",""]
  ])");
  // Cells of other kinds where texts are wanted: written out as nlohmann writes them.
  const std::string odd_cells = answer_text(cols, R"([
    ["2024-05-01T10:00:00Z","request",7,true,false,"12.5e1","1",404,1.5,[1,"two",null],{"b":1,"a":[true,{"c":null}]},12345678901234567890,-9223372036854775808,"0x10",0.1,1e30,{"z":{},"y":[]},18446744073709551615],
    ["2024-05-01T10:00:00Z","request","e","",null,1.7976931348623157e308,1,"","","","","","",-1,"",-1e300,"",null],
    ["2024-05-01T10:00:00Z","dependency","f","e","",5e-324,"true","","","","","","","nan","","1e999","",""],
    ["2024-05-01T10:00:00Z"],
    []
  ])");
  // Columns in another order, one of them twice (the first counts), one unknown, names of other kinds.
  const std::string reordered = answer_text(
      R"([{"name":"id"},{"name":"time"},{"name":"kind"},{"name":"id"},{"name":7},"kind",{"type":"x"},{"name":null},{"name":1.5},{"name":true},{"name":"role"}])",
      R"([["x1","2024-05-01T10:00:00Z","request","x2","a","b","c","d","e","f","web"],["y1","2024-05-01T10:00:01Z","dependency"]])");
  // The loop makes 1101 levels, and the answer around them adds five. That is beyond simdjson's
  // default limit of 1024 but within the 2048 that `parse_response_json` accepts, so the fallback
  // can still read it.
  std::string deep = "[1]";
  for (int i = 0; i < 1100; ++i) deep = "[" + deep + "]";

  struct Case {
    std::string name;
    std::string text;
    bool by_simdjson;  // read by simdjson rather than handed to the reference
  };
  const std::vector<Case> cases = {
      {"plain rows", plain, true},
      {"cells of other kinds", odd_cells, true},
      {"reordered and odd columns", reordered, true},
      {"white space around", "\n\t " + plain + " \r\n", true},
      {"no rows member", R"({"tables":[{"columns":[]}]})", true},
      {"empty rows", answer_text(cols, "[]"), true},
      {"one row not an array", answer_text(cols, R"([["2024-05-01T10:00:00Z","request","a"],"x"])"), true},
      {"rows not an array", answer_text(cols, R"({"a":1})"), true},
      {"columns not an array", R"({"tables":[{"columns":{"name":"time"},"rows":[["2024-05-01T10:00:00Z"]]}]})", true},
      {"first table not an object", R"({"tables":[[1],{"columns":[],"rows":[]}]})", true},
      {"no tables", R"({"tables":[]})", true},
      {"not an object", "[1,2]", true},
      {"a scalar", "\"text\"", true},
      {"null error", R"({"error":null,"tables":[]})", true},
      {"an error and rows", R"({"error":{"message":"partial"},)" + answer_text(cols, R"([["2024-05-01T10:00:00Z","request","a"]])").substr(1), false},
      {"an error alone", R"({"error":{"code":"BadArgument","innererror":{"message":"Query timed out"}}})", false},
      {"a \\u escape", answer_text(cols, R"([["2024-05-01T10:00:00Z","request","\u00e9\ud83d\ude00"]])"), false},
      {"a lone surrogate", answer_text(cols, R"([["2024-05-01T10:00:00Z","request","\ud800"]])"), false},
      {"a negative zero", answer_text(cols, R"([["2024-05-01T10:00:00Z","request","a","","",-0,"","","","","","","",-0.0,"",-0]])"), false},
      {"a member given twice", R"({"tables":[{"columns":[],"rows":[[{"a":1,"a":2}]]}]})", false},
      {"a top member given twice", R"({"tables":[],"tables":[]})", false},
      {"malformed", R"({"tables":[)", false},
      {"trailing text", plain + " x", false},
      {"two documents", "{} {}", false},
      {"empty", "", false},
      {"a number too large", answer_text(cols, R"([["2024-05-01T10:00:00Z","request","a","","",123456789012345678901234567890]])"), false},
      {"an exponent too large", answer_text(cols, R"([["2024-05-01T10:00:00Z","request","a","","",1e400]])"), false},
      {"nested deeper than simdjson goes", R"({"tables":[{"columns":[{"name":"props"}],"rows":[[)" + deep + "]]}]}", false},
  };
  for (const auto& c : cases) {
    const auto fast = trace_items_by_simdjson(c.text, "api");
    // Pins the route as well as the result. Without this a fast reader that handed everything back
    // would pass, because the fallback gives the reference's answer anyway.
    EXPECT_EQ(fast.has_value(), c.by_simdjson) << c.name;
    const std::string want = page_form(reference_items(c.text));
    // The full path is compared for all cases, including those that simdjson declines, so the
    // fallback is covered too.
    EXPECT_EQ(page_form(trace_items_from_text(c.text, "api")), want) << c.name;
    if (fast) {
      // The fast result is also compared directly, so that a later step in `trace_items_from_text`
      // could not hide a difference.
      EXPECT_EQ(page_form(*fast), want) << c.name;
    }
  }
  // The cases above are not all empty or all failing.
  EXPECT_EQ(trace_items_from_text(plain, "api")->size(), 5u);
  EXPECT_EQ(trace_items_from_text(odd_cells, "api")->size(), 4u);
}

TEST(TraceLookupFailure, JudgedByTheFirstSourceWhenAllFailed) {
  // Builds a source with no rows, where nullopt stands for a query that went well. The item total
  // is passed separately, so the two need not agree here.
  auto src = [](std::optional<std::string> error) { return core::TraceSource{"/subscriptions/s/x", "x", 0, error}; };
  struct Case {
    std::vector<core::TraceSource> sources;
    std::size_t items;
    std::optional<core::CoreError> want;
  };
  // A failure needs all sources failed and no items. The first error then decides alone: an
  // unreachable first source gives nullopt even if the second was denied. `InsufficientAccess`
  // inside a text counts as denied, whatever the text starts with. An empty list is no failure.
  const std::vector<Case> cases = {
      // The first source's display text is carried whole, prefix and all.
      {{src("permission denied: no read access"), src("request failed: 400")}, 0,
       core::CoreError::forbidden("permission denied: no read access")},
      {{src("request failed: 403 Forbidden: InsufficientAccessError: x")}, 0,
       core::CoreError::forbidden("request failed: 403 Forbidden: InsufficientAccessError: x")},
      {{src("request failed: InsufficientAccess")}, 0, core::CoreError::forbidden("request failed: InsufficientAccess")},
      {{src("not signed in: run `az login` first (x)"), src("permission denied: y")}, 0,
       core::CoreError::auth("not signed in: run `az login` first (x)")},
      {{src("could not reach 127.0.0.1: refused"), src("permission denied: y")}, 0, std::nullopt},
      {{src("permission denied: y"), src(std::nullopt)}, 0, std::nullopt},
      {{src("permission denied: y")}, 3, std::nullopt},
      {{src("forbidden")}, 0, std::nullopt},  // the tests are case-sensitive
      {{}, 0, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto got = trace_lookup_failure(cases[i].sources, cases[i].items);
    EXPECT_EQ(got, cases[i].want) << i;
  }
  // The error text already carries its prefix when it becomes the message of a new error, so
  // `display` shows that prefix twice.
  EXPECT_EQ(trace_lookup_failure({src("permission denied: x")}, 0)->display(), "permission denied: permission denied: x");
}

TEST(FindTrace, ComponentsWhenThereAreAnyElseWorkspaces) {
  {
    // A workspace stands between two components in the listing. Since there are components, it
    // must appear neither among the sources nor among the queries.
    TraceCloud t(json::array({source_row("api", kComponent), source_row("logs", kWorkspace), source_row("web", kComponent)}),
                 [](const Recorded& r) { return ok_json(answer_rows(queried(r), 2).dump()); });
    auto trace = t.find();
    ASSERT_TRUE(trace.has_value()) << trace.error().display();
    EXPECT_EQ(names(trace->sources), (std::vector<std::string>{"api", "web"}));
    EXPECT_EQ(trace->trace_id, kTraceId);
    // Two sources with two request rows each give four spans.
    EXPECT_EQ(trace->spans.size(), 4u);
    // A set, because the queries run side by side and may arrive in either order.
    std::set<std::string> asked;
    for (const auto& r : t.queries()) {
      asked.insert(queried(r));
      EXPECT_EQ(r.path, "/v1" + source_id(queried(r)) + "/query");
      EXPECT_TRUE(is_classic(r));
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.header("content-type"), "application/json");
      EXPECT_EQ(r.header("authorization"), "Bearer tok-fake");
      // Compares the body as JSON, so member order does not matter here. The query holds the id
      // taken out of the pasted text, and the timespan goes through unchanged.
      EXPECT_EQ(json::parse(r.body), (json{{"query", classic_trace_query(kTraceId)}, {"timespan", "P1D"}}));
    }
    EXPECT_EQ(asked, (std::set<std::string>{"api", "web"}));
  }
  {
    TraceCloud t(json::array({source_row("w1", kWorkspace), source_row("w2", kWorkspace)}),
                 [](const Recorded& r) { return ok_json(answer_rows(queried(r), 1).dump()); });
    auto trace = t.find();
    ASSERT_TRUE(trace.has_value()) << trace.error().display();
    EXPECT_EQ(names(trace->sources), (std::vector<std::string>{"w1", "w2"}));
    ASSERT_EQ(t.queries().size(), 2u);
    // With no component listed, the workspace text is used from the start instead of after a
    // failed classic attempt.
    for (const auto& r : t.queries())
      EXPECT_EQ(json::parse(r.body)["query"], workspace_trace_query(kTraceId));
    EXPECT_EQ(trace->sources[0].rows, 1u);
  }
}

TEST(FindTrace, ChecksComeFirst) {
  {
    TraceCloud t(json::array(), [](const Recorded&) { return ok_json("{}"); });
    // Both arguments are bad, and the message about the trace id must win; the next call has a
    // good id, so that the time range is what fails.
    auto r = t.find("nothing usable here !", "forever");
    EXPECT_EQ(r.error(), core::CoreError::other(std::string(core::kNoTraceIdMessage)));
    EXPECT_EQ(t.find(kPasted, "P1W").error(), core::CoreError::other("invalid time range: P1W"));
    // Neither failure may cost a request or a run of `az`, which means that the checks stand
    // before the listing as well.
    EXPECT_TRUE(t.cloud.fake.requests().empty());
    EXPECT_TRUE(t.cloud.az.calls().empty());
  }
  {
    // No source: nothing asked of the log service, not even its token.
    TraceCloud t(json::array({source_row("vm", "microsoft.compute/virtualmachines")}),
                 [](const Recorded&) { return ok_json("{}"); });
    // The listing succeeds but holds a type that cannot carry traces, so the lookup ends as not
    // found instead of giving an empty trace.
    EXPECT_EQ(t.find().error(), core::CoreError::not_found(std::string(kNoTraceSourceMessage)));
    EXPECT_TRUE(t.queries().empty());
    for (const auto& call : t.cloud.az.calls())
      EXPECT_EQ(std::count(call.begin(), call.end(), "https://api.loganalytics.io"), 0);
  }
}

TEST(FindTrace, ClassicRejectedThenWorkspaceButDeniedIsNotRetried) {
  TraceCloud t(json::array({source_row("moved", kComponent), source_row("locked", kComponent)}),
               [](const Recorded& r) {
                 // Refuses `locked` for either query text, so a second attempt would be answered
                 // and recorded too. `moved` rejects just the classic text with a 400 and answers
                 // the workspace one.
                 if (queried(r) == "locked") return Scripted{403, {}, R"({"error":{"code":"Forbidden","message":"no"}})"};
                 if (is_classic(r)) return Scripted{400, {}, R"({"error":{"code":"BadArgument","message":"requests"}})"};
                 return ok_json(answer_rows("moved", 3).dump());
               });
  auto trace = t.find();
  ASSERT_TRUE(trace.has_value()) << trace.error().display();
  std::vector<std::pair<std::string, bool>> asked;
  for (const auto& r : t.queries()) asked.emplace_back(queried(r), is_classic(r));
  // Sorted because the two sources may interleave. False sorts before true, so the workspace query
  // of `moved` stands first in the list although it was sent second.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, bool>>{{"locked", true}, {"moved", false}, {"moved", true}}));
  ASSERT_EQ(trace->sources.size(), 2u);
  // `locked` is expected first even though the fake's listing names `moved` first, so do not take
  // an index in `sources` for the row number in the raw answer.
  EXPECT_EQ(trace->sources[0].name, "locked");
  EXPECT_EQ(trace->sources[0].error, "permission denied: Forbidden: no");
  EXPECT_EQ(trace->sources[0].rows, 0u);
  EXPECT_EQ(trace->sources[1].rows, 3u);
  // The rejected classic attempt leaves no trace once the workspace query has worked: the source
  // shows its three rows and no error.
  EXPECT_EQ(trace->sources[1].error, std::nullopt);
}

TEST(FindTrace, FailureClasses) {
  const json three = json::array({source_row("a", kComponent), source_row("b", kComponent), source_row("c", kComponent)});
  auto denied = [] { return Scripted{403, {}, R"({"error":{"code":"AuthorizationFailed","message":"no access"}})"}; };
  {
    // One denied of three: the trace is built from the other two.
    TraceCloud t(three, [&](const Recorded& r) {
      // The lambda refers to `denied` of the enclosing test, which outlives this block's cloud.
      return queried(r) == "b" ? denied() : ok_json(answer_rows(queried(r), 2).dump());
    });
    auto trace = t.find();
    ASSERT_TRUE(trace.has_value()) << trace.error().display();
    // `a` and `c` give two spans each. The refusal of `b` stays with its own source, and the
    // lookup as a whole succeeds.
    EXPECT_EQ(trace->spans.size(), 4u);
    EXPECT_EQ(trace->sources[1].rows, 0u);
    EXPECT_EQ(trace->sources[1].error, "permission denied: AuthorizationFailed: no access");
  }
  {
    // Every one denied: the lookup is denied, with the first source's text behind its own prefix.
    TraceCloud t(three, [&](const Recorded&) { return denied(); });
    auto r = t.find();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), core::CoreError::forbidden("permission denied: AuthorizationFailed: no access"));
    // The source's text already begins with `permission denied: `, and the error built from it
    // adds the same prefix again.
    EXPECT_EQ(r.error().display(), "permission denied: permission denied: AuthorizationFailed: no access");
  }
  {
    // Signed out of the log service: every token fails, nothing is queried.
    TraceCloud t(three, [](const Recorded&) { return ok_json("{}"); });
    // Must come before `find`, as the log service's token is fetched during the lookup. The
    // listing still gets its token from the replaced script, so the failure arises at the log
    // service and not earlier.
    sign_out_of_logs(t.cloud.az);
    auto r = t.find();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().variant, core::CoreError::Variant::Auth);
    EXPECT_EQ(r.error().display(),
              "not signed in: not signed in: run `az login` first (Please run az login to setup account.)");
    EXPECT_TRUE(t.queries().empty());
  }
  {
    // The log service cannot be reached: an empty trace whose sources say why.
    TraceCloud t(three, [](const Recorded&) { return ok_json("{}"); },
                 [](AzureSettings& s) { s.log_analytics_endpoint = "http://127.0.0.1:1"; });
    auto trace = t.find();
    // Unlike a denial or a missing sign-in, an unreachable service does not fail the lookup, even
    // when it hits all three sources. The caller gets a trace without spans or logs and has to
    // look at `sources` for the reason.
    ASSERT_TRUE(trace.has_value()) << trace.error().display();
    EXPECT_TRUE(trace->spans.empty());
    EXPECT_TRUE(trace->logs.empty());
    ASSERT_EQ(trace->sources.size(), 3u);
    for (const auto& s : trace->sources) {
      ASSERT_TRUE(s.error.has_value()) << s.name;
      EXPECT_TRUE(s.error->starts_with("could not reach 127.0.0.1: ")) << *s.error;
    }
  }
  {
    // An error with no rows fails that source; a source id that is no resource id is refused.
    json rows = three;
    // The space makes this no valid resource id. The source is refused before a request is made,
    // and its error quotes the id.
    rows[2]["id"] = "/subscriptions/x y";
    TraceCloud t(rows, [](const Recorded& r) {
      if (queried(r) == "a")
        return ok_json(R"({"tables":[],"error":{"code":"X","innererror":{"message":"Query timed out"}}})");
      return ok_json(answer_rows(queried(r), 1).dump());
    });
    auto trace = t.find();
    ASSERT_TRUE(trace.has_value()) << trace.error().display();
    // The answer has status 200, so the failure is found in the body: an error with an empty
    // `tables` list, from which the inner message is taken.
    EXPECT_EQ(trace->sources[0].error, "request failed: Query timed out");
    EXPECT_EQ(trace->sources[1].rows, 1u);
    EXPECT_EQ(trace->sources[2].error, "not an Azure resource id: /subscriptions/x y");
    // `queried` would give `x y` for such a path, so this shows that the refused id never reached
    // the log service.
    for (const auto& r : t.queries()) EXPECT_NE(queried(r), "x y");
  }
}

// Sources keep the listing's order whatever order their answers come in.
TEST(FindTrace, SourcesInListingOrderWhateverFinishesFirst) {
  json rows = json::array();
  for (std::string name : {"a", "b", "c", "d"}) rows.push_back(source_row(name, kComponent));
  TraceCloud t(rows, [](const Recorded& r) {
    const std::string name = queried(r);
    // Row counts of one to four mark the sources, so a result stored under the wrong source shows
    // in the numbers even if the names are in order.
    Scripted s = ok_json(answer_rows(name, name == "a" ? 1 : name == "b" ? 2 : name == "c" ? 3 : 4).dump());
    // The delays run against the name order: `d` answers at once and `a` after 300 ms. Four
    // sources fit under the limit of six, so they can all be in flight and finish in reverse.
    s.delay = std::chrono::milliseconds(name == "a" ? 300 : name == "b" ? 200 : name == "c" ? 100 : 0);
    return s;
  });
  auto trace = t.find();
  ASSERT_TRUE(trace.has_value()) << trace.error().display();
  EXPECT_EQ(names(trace->sources), (std::vector<std::string>{"a", "b", "c", "d"}));
  // Index 0 must hold one row and index 3 four, which ties each result to its own source.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(trace->sources[i].rows, i + 1);
}

TEST(FindTrace, AtMostSixQueriesInFlight) {
  json rows = json::array();
  // Ten sources exceed the limit of six, so some have to wait for a free place.
  for (int i = 0; i < 10; ++i) rows.push_back(source_row("c" + std::to_string(i), kComponent));
  TraceCloud t(rows, [](const Recorded& r) {
    Scripted s = ok_json(answer_rows(queried(r), 1).dump());
    // Keeps each query open long enough for the others to overlap with it; with instant answers
    // the peak could stay at one and the limits below would prove little.
    s.delay = 150ms;
    return s;
  });
  auto trace = t.find();
  ASSERT_TRUE(trace.has_value()) << trace.error().display();
  EXPECT_EQ(trace->sources.size(), 10u);
  // The limit delays queries but drops none: ten sources still give ten requests.
  EXPECT_EQ(t.queries().size(), 10u);
  // An upper bound and not an exact value, since timing may keep the peak below six.
  EXPECT_LE(t.cloud.fake.peak(), 6);
  EXPECT_GE(t.cloud.fake.peak(), 2);  // they do run side by side
  EXPECT_EQ(t.cloud.token_runs(), 2u);  // one for the listing, one for the log service
}

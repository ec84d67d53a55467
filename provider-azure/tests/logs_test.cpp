/*
 * Pins down how log queries against Azure are built, checked, sent and read back. The first tests
 * call the plain functions on tables of input and expected outcome: templates, input checks, the
 * tail query, the error text and the answer reader. The later ones drive the same rules through a
 * provider whose HTTP answers are scripted and whose `az` is a fake, so they can compare the
 * request sent, the `az` runs and the error that wins when several inputs are bad. A test scripts
 * its answer before the call that consumes it and reads the recorded requests afterwards. The last
 * tests cover listing the log sources: which rows count, how they map to a source and how they
 * sort.
 */
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "halvion/azure/log_query.hpp"
#include "halvion/azure/logs.hpp"
#include "halvion/azure/provider.hpp"

using namespace halvion;
using namespace halvion::azure;
using namespace halvion::azure::testing;
using json = nlohmann::json;

// The comparison goes by index, so reordering the templates fails this test just as a changed text
// does. A new template needs its entry here at the same position.
TEST(LogTemplates, TheThirteenTemplatesExactly) {
  struct Golden {
    std::string id, kind;
    bool live;
    std::string title, description, query;
  };
  // The entries marked live all keep a time column in their output, which the filter and sort
  // lines added by tail_query need. By contrast, ai-exception-groups and la-usage summarize theirs
  // away: a `where timestamp > ...` appended to them would have no such column to work on.
  const std::vector<Golden> golden = {
      {"ai-5xx", "app-insights", true, "Failed requests (5xx)", "Server errors, newest first",
       "requests\n"
       "| where toint(resultCode) >= 500\n"
       "| project timestamp, cloud_RoleName, name, resultCode, duration, operation_Id\n"
       "| order by timestamp desc\n"
       "| take 200"},
      {"ai-exceptions", "app-insights", true, "Latest exceptions", "Exception type and message, newest first",
       "exceptions\n"
       "| project timestamp, cloud_RoleName, type, outerMessage, problemId, operation_Id\n"
       "| order by timestamp desc\n"
       "| take 200"},
      {"ai-exception-groups", "app-insights", false, "Exceptions by problem", "Which exceptions happen most",
       "exceptions\n"
       "| summarize count = count(), last = max(timestamp) by problemId, type, cloud_RoleName\n"
       "| order by count desc\n"
       "| take 50"},
      {"ai-slow", "app-insights", false, "Slowest requests", "Top 50 by duration",
       "requests\n"
       "| top 50 by duration desc\n"
       "| project timestamp, cloud_RoleName, name, resultCode, duration, operation_Id"},
      {"ai-dependencies", "app-insights", true, "Failed dependencies",
       "Calls to SQL, HTTP, Service Bus\u2026 that failed",
       "dependencies\n"
       "| where success == false\n"
       "| project timestamp, cloud_RoleName, type, target, name, resultCode, duration, operation_Id\n"
       "| order by timestamp desc\n"
       "| take 200"},
      {"ai-traces", "app-insights", true, "Warnings and errors in traces", "Log lines with severity warning or higher",
       "traces\n"
       "| where severityLevel >= 2\n"
       "| project timestamp, cloud_RoleName, severityLevel, message, operation_Id\n"
       "| order by timestamp desc\n"
       "| take 500"},
      {"ai-rate", "app-insights", false, "Requests and failures per 5 min", "Traffic and failure count over time",
       "requests\n"
       "| summarize total = count(), failed = countif(success == false) by bin(timestamp, 5m)\n"
       "| order by timestamp asc"},
      {"la-app-5xx", "workspace", true, "Failed requests (5xx)", "Workspace-based Application Insights",
       "AppRequests\n"
       "| where toint(ResultCode) >= 500\n"
       "| project TimeGenerated, AppRoleName, Name, ResultCode, DurationMs, OperationId\n"
       "| order by TimeGenerated desc\n"
       "| take 200"},
      {"la-app-exceptions", "workspace", true, "Latest exceptions", "Workspace-based Application Insights",
       "AppExceptions\n"
       "| project TimeGenerated, AppRoleName, ExceptionType, OuterMessage, ProblemId, OperationId\n"
       "| order by TimeGenerated desc\n"
       "| take 200"},
      {"la-appservice-5xx", "workspace", true, "App Service HTTP 5xx",
       "Needs App Service diagnostic logs sent to the workspace",
       "AppServiceHTTPLogs\n"
       "| where ScStatus >= 500\n"
       "| project TimeGenerated, _ResourceId, CsMethod, CsUriStem, ScStatus, TimeTaken, CIp\n"
       "| order by TimeGenerated desc\n"
       "| take 200"},
      {"la-containers", "workspace", true, "Container errors", "AKS / Container Apps log lines that mention an error",
       "ContainerLogV2\n"
       "| where LogMessage has_any (\"error\", \"exception\", \"fatal\")\n"
       "| project TimeGenerated, PodNamespace, PodName, ContainerName, LogMessage\n"
       "| order by TimeGenerated desc\n"
       "| take 500"},
      {"la-activity", "workspace", true, "Failed Azure operations", "Activity log entries that failed",
       "AzureActivity\n"
       "| where ActivityStatusValue == \"Failure\"\n"
       "| project TimeGenerated, OperationNameValue, ResourceGroup, _ResourceId, Caller\n"
       "| order by TimeGenerated desc\n"
       "| take 200"},
      {"la-usage", "workspace", false, "What is in this workspace", "Ingested volume per table",
       "Usage\n"
       "| summarize MB = round(sum(Quantity), 1) by DataType\n"
       "| order by MB desc"},
  };
  auto got = log_templates();
  // This has to be an ASSERT: the loop below indexes got by golden's size and would read past the
  // end if a template were missing.
  ASSERT_EQ(got.size(), golden.size());
  for (std::size_t i = 0; i < golden.size(); ++i) {
    EXPECT_EQ(got[i].id, golden[i].id) << i;
    EXPECT_EQ(got[i].kind, golden[i].kind) << golden[i].id;
    EXPECT_EQ(got[i].live, golden[i].live) << golden[i].id;
    EXPECT_EQ(got[i].title, golden[i].title) << golden[i].id;
    EXPECT_EQ(got[i].description, golden[i].description) << golden[i].id;
    EXPECT_EQ(got[i].query, golden[i].query) << golden[i].id;
  }
  EXPECT_EQ(got[4].description, "Calls to SQL, HTTP, Service Bus\xE2\x80\xA6 that failed");
}

TEST(LogChecks, TimeRanges) {
  // The accepted forms are looser than ISO 8601 in one way and tighter in another: digits and
  // order go unchecked, but weeks and years are refused, as are lower case and more than 16 bytes.
  // Input is not trimmed, so a trailing blank or newline fails too.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"PT1H", true},  {"P1D", true},   {"P7D", true},   {"PT30M", true},  {"P1DT12H30M15S", true},
      {"PDDDDDDDDDDDDDDD", true},  // 16 bytes; order and digits are not looked at
      {"P1", false},   {"pt1h", false}, {"PDDDDDDDDDDDDDDDD", false}, {"P1W", false}, {"", false},
      {"PT1H ", false}, {"1D", false},  {"P1D\n", false}, {"P1Y", false},
  };
  for (const auto& [t, ok] : cases) {
    auto r = check_timespan(t);
    EXPECT_EQ(r.has_value(), ok) << t;
    if (!ok) {
      EXPECT_EQ(r.error(), core::CoreError::other("invalid time range: " + t));
    }
  }
}

TEST(LogChecks, SourceIds) {
  // The bare prefix passes, so nothing after it is required; the prefix itself is case-sensitive
  // and must stand at the very start. The id later becomes part of the request path, where `..`,
  // `?`, `#` or a blank would change which URL is addressed.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/subscriptions/s/resourceGroups/g/providers/Microsoft.OperationalInsights/workspaces/w", true},
      {"/subscriptions/", true},
      {"/subscriptions/s/../../providers/x", false},
      {"/subscriptions/s/with space", false},
      {"/subscriptions/s#frag", false},
      {"/subscriptions/s?api-version=1", false},
      {"/Subscriptions/s/x", false},
      {"subscriptions/s", false},
      {"https://evil.example/subscriptions/s", false},
      {"", false},
  };
  for (const auto& [id, ok] : cases) {
    auto r = check_log_source_id(id);
    EXPECT_EQ(r.has_value(), ok) << id;
    if (!ok) {
      EXPECT_EQ(r.error(), core::CoreError::other("not an Azure resource id: " + id));
    }
  }
}

TEST(LogChecks, TailInstants) {
  // The length must lie between 20 and 30 bytes, the text must end in a capital Z, and the
  // separators must stand at their fixed places. Values are not checked against the calendar. The
  // instant is pasted into `datetime(...)`, so the entry with `) | take 1 //Z` matters: it starts
  // and ends like a valid instant but would close the bracket and add a stage of its own.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"2024-05-01T10:00:00Z", true},                // 20 bytes, whole seconds
      {"2024-05-01T10:00:00.000Z", true},            // 24 bytes, milliseconds
      {"2024-13-99T10:00:00.000000000Z", true},      // 30 bytes; a month 13 passes
      {"2024-05-01 10:00:00.000Z", false},
      {"2024-05-01T10:00:0Z", false},                // 19 bytes
      {"2024-05-01T10:00:00.0000000000Z", false},    // 31 bytes
      {"2024-05-01T10:00:00.000+01:00", false},
      {"2024-05-01T10:00:00.000z", false},
      {"2024/05/01T10:00:00.000Z", false},
      {"2024-05-01T10:00:00.000Z) | take 1 //Z", false},
      {"2024-05-01T10-00:00.000Z", false},
      {"", false},
  };
  for (const auto& [s, ok] : cases) {
    auto r = check_tail_instant(s);
    EXPECT_EQ(r.has_value(), ok) << s;
    if (!ok) {
      EXPECT_EQ(r.error(), core::CoreError::other("invalid time: " + s));
    }
  }
}

// The time column comes back from the page and enters the tail's KQL twice.
TEST(LogChecks, TimeColumnsArePlainIdentifiers) {
  // Only ASCII letters, digits and underscore get through, with no digit in front. The last two
  // entries show the limits: a letter such as ä is refused, and so is the bracketed form KQL
  // offers for unusual column names.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"TimeGenerated", true}, {"timestamp", true},  {"_time2", true},         {"a", true},
      {"", false},             {"2time", false},     {"time stamp", false},    {"x | take 1", false},
      {"ts\n| where 1", false}, {"t-1", false},      {"Zeit\xC3\xA4", false},  {"[\"x\"]", false},
  };
  for (const auto& [c, ok] : cases) {
    auto r = check_time_column(c);
    EXPECT_EQ(r.has_value(), ok) << c;
    if (!ok) {
      EXPECT_EQ(r.error(), core::CoreError::other("invalid time column: " + c));
    }
  }
}

// A semicolon ends a KQL statement, so one left at the end would cut the appended stages off from
// the query they should filter.
TEST(TailQuery, DropsTrailingSemicolonsAndAppendsTheTailLines) {
  // The comparison is strict, so a row stamped exactly at the given instant is not returned again.
  // Ascending order before `take 500` keeps the oldest rows after that instant rather than the
  // newest.
  const std::string lines =
      "\n| where TimeGenerated > datetime(2024-05-01T10:00:00.000Z)\n| order by TimeGenerated asc\n| take 500";
  // White space is trimmed, then one run of semicolons is removed, then white space is trimmed
  // again. For `AppRequests ;` that gives `AppRequests ` after the second step and `AppRequests`
  // after the third. For `AppRequests; ;` the run is one semicolon long, and the last trim
  // uncovers another that stays.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"AppRequests", "AppRequests"},
      {"  AppRequests;;  \n", "AppRequests"},
      {"AppRequests; ;", "AppRequests;"},  // the blank stops the removal
      {"AppRequests ;", "AppRequests"},
      {"\u3000AppRequests\u00A0;\u2029", "AppRequests"},  // Unicode white space
  };
  for (const auto& [q, cleaned] : cases)
    EXPECT_EQ(tail_query(q, "TimeGenerated", "2024-05-01T10:00:00.000Z"), cleaned + lines) << q;
}

TEST(QueryWarning, CodeAndTheDecidingMessage) {
  // What counts is whether innererror is an object with a message member, not whether that message
  // is usable: 5 or null there yields empty text instead of falling back to the outer message. The
  // fallback to M happens when the member is absent or innererror is not an object. A code that is
  // missing or not a string becomes `Error`.
  const std::vector<std::pair<json, std::string>> cases = {
      {json::parse(R"({"code":"C","message":"M","innererror":{"message":"I"}})"), "C: I"},
      {json::parse(R"({"code":"C","message":"M"})"), "C: M"},
      {json::parse(R"({"code":"C","message":"M","innererror":{"message":5}})"), "C: "},
      {json::parse(R"({"code":"C","message":"M","innererror":{"message":null}})"), "C: "},
      {json::parse(R"({"code":"C","message":"M","innererror":{"code":"x"}})"), "C: M"},
      {json::parse(R"({"code":"C","message":"M","innererror":["message"]})"), "C: M"},
      {json::parse(R"({"message":"M"})"), "Error: M"},
      {json::parse(R"({"code":7,"message":7})"), "Error: "},
      {json("bare text"), "Error: "},
      {json::array({1}), "Error: "},
  };
  for (const auto& [error, want] : cases) EXPECT_EQ(query_warning(error), want) << error.dump();
  // The lower function keeps apart what the warning blurs: a deciding message that is not a string
  // gives nullopt here, while query_warning turns it into empty text after the colon.
  EXPECT_EQ(query_error_message(json::parse(R"({"innererror":{"message":5},"message":"M"})")), std::nullopt);
  EXPECT_EQ(query_error_message(json::parse(R"({"message":"M"})")), std::optional<std::string>("M"));
}

// Only the first table supplies columns and rows, and an error inside the answer becomes a warning
// beside them, not a failure.
TEST(ReadLogResult, FirstTableAndTheWarning) {
  auto read = [](const std::string& body) { return read_log_result(json::parse(body)); };
  auto empty = read(R"({"tables":[]})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->columns.empty());
  EXPECT_TRUE(empty->rows.empty());
  EXPECT_EQ(empty->warning, std::nullopt);

  // The second table has a row but no columns, and the answer still reads: row width is not
  // compared with the column count. Column b has no type and gets an empty one.
  auto three = read(R"({"tables":[{"columns":[{"name":"a","type":"string"},{"name":"b"}],"rows":[["x",1],["y",2]]},
                                   {"columns":[],"rows":[["second"]]},{"columns":[],"rows":[]}],
                        "error":{"code":"PartialError","message":"M","innererror":{"message":"I"}}})");
  ASSERT_TRUE(three.has_value());
  ASSERT_EQ(three->columns.size(), 2u);
  EXPECT_EQ(three->columns[0].name, "a");
  EXPECT_EQ(three->columns[0].type, "string");
  EXPECT_EQ(three->columns[1].type, "");
  EXPECT_EQ(three->rows, (std::vector<json>{json::array({"x", 1}), json::array({"y", 2})}));
  EXPECT_EQ(three->warning, std::optional<std::string>("PartialError: I"));

  // An answer without a tables member is accepted as an empty result, which lets a body holding
  // just an error come through as a warning.
  auto error_only = read(R"({"error":{"code":"BadArgumentError","message":"syntax"}})");
  ASSERT_TRUE(error_only.has_value());
  EXPECT_TRUE(error_only->columns.empty());
  EXPECT_EQ(error_only->warning, std::optional<std::string>("BadArgumentError: syntax"));
  auto null_error = read(R"({"tables":[],"error":null})");
  EXPECT_EQ(null_error->warning, std::nullopt);

  // Absent and null are different things here. Tables or a column's type may be missing but not
  // null, while columns, rows and a column's name are required. The entry with two tables shows
  // that the later ones must be well formed too, although their content is not used.
  for (const std::string bad : {R"({"tables":null})", R"({"tables":[{"columns":[{"name":"a","type":null}],"rows":[]}]})",
                                R"({"tables":[{"rows":[]}]})", R"({"tables":[{"columns":[]}]})",
                                R"({"tables":[{"columns":[{"type":"t"}],"rows":[]}]})",
                                R"({"tables":[{"columns":[],"rows":[]},{"columns":null,"rows":[]}]})", R"([1])"})
    EXPECT_FALSE(read(bad).has_value()) << bad;
}

TEST(UnicodeLower, FullMappingWithContext) {
  // The expected values need more than a per-character table: sigma depends on whether it ends the
  // word, and İ grows from two bytes to three, so the output can be longer than the input. The
  // literals are split after some escapes because a following `c` or `b` would be read as another
  // hex digit.
  EXPECT_EQ(unicode_lower("ABC"), "abc");
  EXPECT_EQ(unicode_lower("\xC3\x89" "clair"), "\xC3\xA9" "clair");                 // É
  EXPECT_EQ(unicode_lower("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");  // ΟΔΟΣ: final ς
  EXPECT_EQ(unicode_lower("\xCE\xA3\xCE\x91"), "\xCF\x83\xCE\xB1");                 // ΣΑ: σ inside a word
  EXPECT_EQ(unicode_lower("\xC4\xB0"), "i\xCC\x87");                                // İ: two characters
}

namespace {

// Builds a source that passes the provider, id and time column checks, so a test can spoil one
// field and know which check answered. Its account, sub-1, is the one the fake cloud resolves to
// tenant-1 in the expected token call.
core::LogSource workspace(const std::string& id = "/subscriptions/sub-1/resourceGroups/g/providers/"
                                                  "Microsoft.OperationalInsights/workspaces/w1") {
  core::LogSource s;
  s.provider = core::ProviderKind::Azure;
  s.id = id;
  s.name = "w1";
  s.kind = "workspace";
  s.account_id = "sub-1";
  s.time_column = "TimeGenerated";
  return s;
}

const std::string kAnswer =
    R"({"tables":[{"name":"PrimaryResult","columns":[{"name":"TimeGenerated","type":"datetime"},{"name":"n","type":"long"}],"rows":[["2024-05-01T10:00:01Z",1]]}]})";

}  // namespace

// The outer blanks of the query reach the service as typed; only the tail path cleans the text.
// The body is compared as a string, so spacing and member order count as well.
TEST(QueryLogs, PostsTheQueryUnchangedToTheSourcesQueryUrl) {
  FakeCloud cloud;
  cloud.fake.script({ok_json(kAnswer)});
  auto r = run(cloud.provider->query_logs(workspace(), "  AppRequests | take 5  ", "PT1H"));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(r->columns.size(), 2u);
  EXPECT_EQ(r->columns[0].name, "TimeGenerated");
  EXPECT_EQ(r->columns[0].type, "datetime");
  EXPECT_EQ(r->rows.size(), 1u);
  EXPECT_EQ(r->warning, std::nullopt);

  auto reqs = cloud.fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  // The source id is placed unescaped between `/v1` and `/query`, which is why its check refuses
  // characters with a meaning in a URL.
  EXPECT_EQ(reqs[0].target,
            "/v1/subscriptions/sub-1/resourceGroups/g/providers/Microsoft.OperationalInsights/workspaces/w1/query");
  EXPECT_EQ(reqs[0].body, R"({"query":"  AppRequests | take 5  ","timespan":"PT1H"})");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-fake");
  // Comparing the whole call list proves a single `az` run, asking for a token for the Log
  // Analytics API in the tenant of the source's account.
  EXPECT_EQ(cloud.az.calls(), (std::vector<std::vector<std::string>>{
                                  {"account", "get-access-token", "--resource", "https://api.loganalytics.io",
                                   "--output", "json", "--tenant", "tenant-1"}}));
}

// The HTTP status decides between the two outcomes. The same kind of error object is a warning on
// a successful answer and a request error on a 400, while a successful answer whose shape cannot
// be read is reported as `bad response: `.
TEST(QueryLogs, AnswerWithAnErrorIsAResultWithAWarning) {
  FakeCloud cloud;
  cloud.fake.script({ok_json(R"({"error":{"code":"PartialError","message":"some shards failed"}})")});
  auto r = run(cloud.provider->query_logs(workspace(), "AppRequests", "P1D"));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_TRUE(r->columns.empty());
  EXPECT_EQ(r->warning, std::optional<std::string>("PartialError: some shards failed"));

  cloud.fake.script({Scripted{400, {}, R"({"error":{"code":"BadArgumentError","message":"syntax error"}})", {}}});
  EXPECT_EQ(run(cloud.provider->query_logs(workspace(), "bad |", "P1D")).error(),
            core::CoreError::request("400 Bad Request: BadArgumentError: syntax error"));
  cloud.fake.script({ok_json(R"({"tables":[{"columns":[{"name":"a","type":null}],"rows":[]}]})")});
  EXPECT_TRUE(run(cloud.provider->query_logs(workspace(), "x", "P1D")).error().text.starts_with("bad response: "));
}

// A bad query's reason is one or two innererror levels down; it follows the top code and message.
TEST(QueryLogs, AFailedQuerySaysWhyFromTheInnerErrors) {
  struct Case {
    std::string body, display;
  };
  // The deepest innererror supplies the reason and the levels between are left out: in the first
  // case the SyntaxError text does not appear. Unlike query_warning, which replaces the outer
  // message with the inner one, this form keeps the outer message and adds the reason after it.
  // Without an innererror nothing is appended.
  const std::vector<Case> cases = {
      {R"({"error":{"code":"BadArgumentError","message":"The request had some invalid properties",)"
       R"("innererror":{"code":"SyntaxError","message":"A recognition error occurred in the query.",)"
       R"("innererror":{"code":"SYN0002","message":"Query could not be parsed at 'bogus(' on line [1,38]",)"
       R"("line":1,"pos":38,"token":"bogus("}}}})",
       "request failed: 400 Bad Request: BadArgumentError: The request had some invalid properties: "
       "Query could not be parsed at 'bogus(' on line [1,38]"},
      {R"({"error":{"message":"The request had some invalid properties","code":"BadArgumentError",)"
       R"("correlationId":"6bd5a1c4-0000-4000-8000-000000000000",)"
       R"("innererror":{"code":"SemanticError","message":"A semantic error occurred.",)"
       R"("innererror":{"code":"SEM0100",)"
       R"("message":"'where' operator: Failed to resolve column or scalar expression named 'Error'"}}}})",
       "request failed: 400 Bad Request: BadArgumentError: The request had some invalid properties: "
       "'where' operator: Failed to resolve column or scalar expression named 'Error'"},
      {R"({"error":{"code":"BadArgumentError","message":"The request had some invalid properties"}})",
       "request failed: 400 Bad Request: BadArgumentError: The request had some invalid properties"},
  };
  for (const auto& c : cases) {
    // A new cloud for each case keeps the request count below at one per query, so a repeated
    // attempt after the 400 would show.
    FakeCloud cloud;
    cloud.fake.script({Scripted{400, {{"Content-Type", "application/json; charset=utf-8"}}, c.body, {}}});
    auto r = run(cloud.provider->query_logs(workspace(), "AppRequests | where bogus(", "PT1H"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.display);
    EXPECT_EQ(cloud.fake.requests().size(), 1u) << "never retried";
  }
}

// The token comes first, then the id, the time range and the query, each before any request.
TEST(QueryLogs, ChecksInTheirOrderBeforeAnyRequest) {
  FakeCloud cloud;
  core::LogSource aws = workspace("bad id");
  aws.provider = core::ProviderKind::Aws;
  struct Case {
    core::LogSource source;
    std::string query, timespan;
    core::CoreError want;
  };
  // Each case is wrong in its own check and in the ones after it, so the error returned shows
  // which comes first. The second has a bad id, a bad time range and an empty query, and the id is
  // reported. A query made up only of white space counts as empty, including the Unicode em space.
  const std::vector<Case> cases = {
      {aws, "", "bad", core::CoreError::other("not an Azure log source")},
      {workspace("/subscriptions/x y"), "", "bad",
       core::CoreError::other("not an Azure resource id: /subscriptions/x y")},
      {workspace(), "", "PT1W", core::CoreError::other("invalid time range: PT1W")},
      {workspace(), " \n\t\u2003 ", "PT1H", core::CoreError::other("the query is empty")},
  };
  for (const auto& c : cases) EXPECT_EQ(run(cloud.provider->query_logs(c.source, c.query, c.timespan)).error(), c.want);
  EXPECT_TRUE(cloud.fake.requests().empty());

  // Id, time range and query are all bad here, yet the sign-in error wins, which shows that the
  // token is fetched before any of them is looked at.
  FakeCloud signed_out;
  signed_out.az.answer("", "ERROR: Please run 'az login' to setup account.", 1);
  EXPECT_EQ(run(signed_out.provider->query_logs(workspace("bad id"), "", "bad")).error().variant,
            core::CoreError::Variant::Auth);
}

TEST(TailLogs, SendsTheTailQueryOverTheLastDay) {
  FakeCloud cloud;
  cloud.fake.script({ok_json(kAnswer)});
  auto r = run(
      cloud.provider->tail_logs(workspace(), "AppRequests | where Success == false;;", "2024-05-01T10:00:00.000Z"));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  auto reqs = cloud.fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Both sides are parsed JSON, so member order does not matter here. The tail's own time filter
  // sits in the query text, and the P1D range goes along with it as a separate limit.
  EXPECT_EQ(json::parse(reqs[0].body),
            (json{{"query",
                   "AppRequests | where Success == false\n| where TimeGenerated > "
                   "datetime(2024-05-01T10:00:00.000Z)\n| order by TimeGenerated asc\n| take 500"},
                  {"timespan", "P1D"}}));

  // The source's own time_column goes into both the filter and the sort, so an app-insights source
  // must carry `timestamp`; the default of the workspace helper would name a column its tables
  // lack.
  core::LogSource ai = workspace("/subscriptions/sub-1/resourceGroups/g/providers/microsoft.insights/components/c1");
  ai.kind = "app-insights";
  ai.time_column = "timestamp";
  cloud.fake.script({ok_json(kAnswer)});
  ASSERT_TRUE(run(cloud.provider->tail_logs(ai, "requests", "2024-05-01T10:00:00Z")).has_value());
  EXPECT_EQ(json::parse(cloud.fake.requests().back().body)["query"],
            "requests\n| where timestamp > datetime(2024-05-01T10:00:00Z)\n| order by timestamp asc\n| take 500");
}

// What enters the KQL text is refused before `az` runs or anything is sent.
TEST(TailLogs, ABadInstantOrTimeColumnIsRefusedBeforeAnyAzRun) {
  FakeCloud cloud;
  core::LogSource injected = workspace();
  injected.time_column = "TimeGenerated > ago(1000d) or true\n| project secret";
  core::LogSource other = workspace();
  other.provider = core::ProviderKind::Aws;
  struct Case {
    core::LogSource source;
    std::string since;
    core::CoreError want;
  };
  // The second case has both a wrong provider and a bad instant, and the instant is reported: for
  // a tail, the text checks run before the provider check, the reverse of what query_logs does
  // with its time range.
  const std::vector<Case> cases = {
      {workspace(), "2024-05-01 10:00:00.000Z", core::CoreError::other("invalid time: 2024-05-01 10:00:00.000Z")},
      {other, "yesterday", core::CoreError::other("invalid time: yesterday")},
      {injected, "2024-05-01T10:00:00Z", core::CoreError::other("invalid time column: " + injected.time_column)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run(cloud.provider->tail_logs(c.source, "AppRequests", c.since)).error(), c.want);
  EXPECT_TRUE(cloud.az.calls().empty());
  EXPECT_TRUE(cloud.fake.requests().empty());
  // With a valid instant and column the provider mismatch surfaces after all. This call stands
  // after the two emptiness checks, so they do not cover it.
  EXPECT_EQ(run(cloud.provider->tail_logs(other, "x", "2024-05-01T10:00:00Z")).error(),
            core::CoreError::other("not an Azure log source"));
}

// query_json skips the reduction to columns, rows and warning, so members such as `extra` survive.
// It takes a token the caller already holds and still checks the source id itself, as the
// unchanged request count after the refused call shows.
TEST(LogQueryClient, QueryJsonHandsBackTheWholeAnswer) {
  FakeCloud cloud;
  cloud.fake.script({ok_json(R"({"tables":[{"columns":[{"name":"time"}],"rows":[[1],[2]]}],"extra":true})")});
  LogQueryClient client(cloud.provider);
  auto token = run(client.token(workspace()));
  ASSERT_TRUE(token.has_value()) << token.error().display();
  auto doc = run(client.query_json(*token, workspace(), "union requests", "P1D"));
  ASSERT_TRUE(doc.has_value()) << doc.error().display();
  EXPECT_EQ((*doc)["extra"], true);
  EXPECT_EQ(run(client.query_json(*token, workspace("/subscriptions/a/../b"), "q", "P1D")).error(),
            core::CoreError::other("not an Azure resource id: /subscriptions/a/../b"));
  EXPECT_EQ(cloud.fake.requests().size(), 1u);
}

namespace {

// The row is complete and usable as built; tests erase or blank single members to see what the
// listing does without them.
json source_row(const std::string& name, const std::string& type, const std::string& sub = "sub-1") {
  return {{"id", "/subscriptions/" + sub + "/x/" + name}, {"name", name},  {"type", type},
          {"subscriptionId", sub},                        {"location", "westeurope"}, {"resourceGroup", "g"}};
}

std::vector<std::string> names(const std::vector<core::LogSource>& sources) {
  std::vector<std::string> out;
  for (const auto& s : sources) out.push_back(s.name);
  return out;
}

}  // namespace

TEST(LogSources, KindsFromTheTypeAndRowsWithoutUsableMembersSkipped) {
  FakeCloud cloud;
  // A resourceGroup that is absent and a location that is empty must both come out as nullopt, and
  // neither keeps the row from being listed. An empty name or a missing id does, as seen in the
  // rows below.
  json bare = source_row("bare", "microsoft.insights/components");
  bare.erase("resourceGroup");
  bare["location"] = "";
  // The workspace type is written in mixed case on purpose: kinds are matched without regard to
  // case. It also comes before `bare`, so the expected order shows that the listing sorts its
  // result.
  json rows = json::array({source_row("ws", "Microsoft.OperationalInsights/Workspaces"), bare,
                           source_row("", "microsoft.insights/components"),
                           source_row("vm", "microsoft.compute/virtualmachines"), json("not an object"),
                           json{{"type", "microsoft.insights/components"}, {"name", "noid"}, {"subscriptionId", "s"}}});
  cloud.fake.script({ok_json(json{{"data", rows}}.dump())});
  auto r = run(cloud.provider->list_log_sources({"sub-1"}));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(names(*r), (std::vector<std::string>{"bare", "ws"}));
  const auto& b = (*r)[0];
  EXPECT_EQ(b.kind, "app-insights");
  EXPECT_EQ(b.time_column, "timestamp");
  EXPECT_EQ(b.group, std::nullopt);
  EXPECT_EQ(b.region, std::nullopt);
  const auto& w = (*r)[1];
  EXPECT_EQ(w.provider, core::ProviderKind::Azure);
  EXPECT_EQ(w.kind, "workspace");
  EXPECT_EQ(w.time_column, "TimeGenerated");
  EXPECT_EQ(w.id, "/subscriptions/sub-1/x/ws");
  EXPECT_EQ(w.account_id, "sub-1");
  EXPECT_EQ(w.group, std::optional<std::string>("g"));
  EXPECT_EQ(w.region, std::optional<std::string>("westeurope"));
  EXPECT_EQ(json::parse(cloud.fake.requests()[0].body)["query"], kLogSourceQuery);

  // No sources at all is a valid, empty answer and not an error.
  cloud.fake.script({ok_json(R"({"data":[]})")});
  auto none = run(cloud.provider->list_log_sources({"sub-1"}));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// Sorted by the Unicode lower-case form as bytes, stably, across tenant groups.
TEST(LogSources, SortedByLowerCasedNameAcrossGroups) {
  const std::string ws = "microsoft.operationalinsights/workspaces";
  struct Case {
    std::vector<std::string> first_group, second_group;  // in the order found
    std::vector<std::string> sorted;
  };
  // Names that differ only in case compare equal and keep the order in which they were found, so
  // the first two cases differ only in which spelling came first. In the third, zeta leads because
  // `z` is byte 0x7A and é starts with 0xC3. In the last, AB and ab tie and precede abc, being its
  // prefix.
  const std::vector<Case> cases = {
      {{"beta", "Alpha"}, {"alpha"}, {"Alpha", "alpha", "beta"}},
      {{"beta", "alpha"}, {"Alpha"}, {"alpha", "Alpha", "beta"}},
      {{"\xC3\xA9" "clair", "\xC3\x89" "clair"}, {"\xC3\xA9" "b\xC3\xA8ne", "zeta"},
       {"zeta", "\xC3\xA9" "b\xC3\xA8ne", "\xC3\xA9" "clair", "\xC3\x89" "clair"}},
      {{"abc", "AB"}, {"ab"}, {"AB", "ab", "abc"}},
  };
  for (const auto& c : cases) {
    // The two subscriptions belong to different tenants, so the listing sends a query for each,
    // and sorting has to happen after the groups are merged.
    FakeCloud cloud({{"sub-1", "T1"}, {"sub-2", "T2"}});
    // Each tenant group's query answers with the rows of its subscription.
    cloud.fake.respond([&c, ws](const Recorded& r) {
      // The answer is chosen by the subscription in the request body and not by arrival, so the
      // result does not depend on which group asks first. Reading the first entry is enough, since
      // each group here holds one subscription.
      std::string sub = json::parse(r.body)["subscriptions"][0];
      json rows = json::array();
      for (const auto& name : sub == "sub-1" ? c.first_group : c.second_group)
        rows.push_back(source_row(name, ws, sub));
      return ok_json(json{{"data", rows}}.dump());
    });
    auto r = run(cloud.provider->list_log_sources({"sub-1", "sub-2"}));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(names(*r), c.sorted) << c.sorted.back();
  }
}

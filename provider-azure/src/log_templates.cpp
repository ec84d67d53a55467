/*
 * Holds the ready-made KQL queries offered for Azure log sources. A small helper assembles each
 * template from its metadata and a list of query lines, and one function returns the whole set in
 * a fixed order. Nothing here runs a query or keeps state.
 */
#include <initializer_list>
#include <string_view>

#include "halvion/azure/logs.hpp"

namespace halvion::azure {

namespace {

// The query is passed as separate lines so that each KQL operator stays readable in the table
// below.
core::LogTemplate log_template(std::string_view id, std::string_view kind, bool live, std::string_view title,
                               std::string_view description, std::initializer_list<std::string_view> lines) {
  core::LogTemplate t;
  t.id = id;
  t.title = title;
  t.description = description;
  t.kind = kind;
  for (auto line : lines) {
    // The newline goes between lines, not after the last: "requests" and "| take 200" become
    // "requests\n| take 200".
    if (!t.query.empty()) t.query += '\n';
    t.query += line;
  }
  // Templates flagged live list single records and keep their time column in the projection. The
  // others aggregate or rank, for instance by problem or by duration, so newly arrived rows would
  // change their answer as a whole instead of adding to its end.
  t.live = live;
  return t;
}

}  // namespace

std::vector<core::LogTemplate> log_templates() {
  // These must equal the kind strings that log_source_from_row assigns, or a template would no
  // longer match its sources.
  constexpr std::string_view ai = "app-insights", la = "workspace";
  // The two kinds use different schemas, so a query can't be copied from one to the other
  // unchanged: "app-insights" has requests, timestamp and resultCode where "workspace" has
  // AppRequests, TimeGenerated and ResultCode. toint makes the comparison with 500 numeric where
  // the result code is text. When adding a live template, keep the time column in its project
  // line, because tail_query appends a filter on that column after the template's own operators
  // and the filter can't see a column that was projected away. A take limit bounds the number of
  // rows in the record lists.
  return {
      log_template("ai-5xx", ai, true, "Failed requests (5xx)", "Server errors, newest first",
                   {"requests", "| where toint(resultCode) >= 500",
                    "| project timestamp, cloud_RoleName, name, resultCode, duration, operation_Id",
                    "| order by timestamp desc", "| take 200"}),
      log_template("ai-exceptions", ai, true, "Latest exceptions", "Exception type and message, newest first",
                   {"exceptions", "| project timestamp, cloud_RoleName, type, outerMessage, problemId, operation_Id",
                    "| order by timestamp desc", "| take 200"}),
      log_template(
          "ai-exception-groups", ai, false, "Exceptions by problem", "Which exceptions happen most",
          {"exceptions", "| summarize count = count(), last = max(timestamp) by problemId, type, cloud_RoleName",
           "| order by count desc", "| take 50"}),
      log_template("ai-slow", ai, false, "Slowest requests", "Top 50 by duration",
                   {"requests", "| top 50 by duration desc",
                    "| project timestamp, cloud_RoleName, name, resultCode, duration, operation_Id"}),
      log_template("ai-dependencies", ai, true, "Failed dependencies",
                   "Calls to SQL, HTTP, Service Bus\u2026 that failed",
                   {"dependencies", "| where success == false",
                    "| project timestamp, cloud_RoleName, type, target, name, resultCode, duration, operation_Id",
                    "| order by timestamp desc", "| take 200"}),
      log_template("ai-traces", ai, true, "Warnings and errors in traces", "Log lines with severity warning or higher",
                   {"traces", "| where severityLevel >= 2",
                    "| project timestamp, cloud_RoleName, severityLevel, message, operation_Id",
                    "| order by timestamp desc", "| take 500"}),
      log_template("ai-rate", ai, false, "Requests and failures per 5 min", "Traffic and failure count over time",
                   {"requests", "| summarize total = count(), failed = countif(success == false) by bin(timestamp, 5m)",
                    "| order by timestamp asc"}),
      log_template("la-app-5xx", la, true, "Failed requests (5xx)", "Workspace-based Application Insights",
                   {"AppRequests", "| where toint(ResultCode) >= 500",
                    "| project TimeGenerated, AppRoleName, Name, ResultCode, DurationMs, OperationId",
                    "| order by TimeGenerated desc", "| take 200"}),
      log_template(
          "la-app-exceptions", la, true, "Latest exceptions", "Workspace-based Application Insights",
          {"AppExceptions", "| project TimeGenerated, AppRoleName, ExceptionType, OuterMessage, ProblemId, OperationId",
           "| order by TimeGenerated desc", "| take 200"}),
      log_template("la-appservice-5xx", la, true, "App Service HTTP 5xx",
                   "Needs App Service diagnostic logs sent to the workspace",
                   {"AppServiceHTTPLogs", "| where ScStatus >= 500",
                    "| project TimeGenerated, _ResourceId, CsMethod, CsUriStem, ScStatus, TimeTaken, CIp",
                    "| order by TimeGenerated desc", "| take 200"}),
      log_template("la-containers", la, true, "Container errors",
                   "AKS / Container Apps log lines that mention an error",
                   {"ContainerLogV2", R"(| where LogMessage has_any ("error", "exception", "fatal"))",
                    "| project TimeGenerated, PodNamespace, PodName, ContainerName, LogMessage",
                    "| order by TimeGenerated desc", "| take 500"}),
      log_template("la-activity", la, true, "Failed Azure operations", "Activity log entries that failed",
                   {"AzureActivity", R"(| where ActivityStatusValue == "Failure")",
                    "| project TimeGenerated, OperationNameValue, ResourceGroup, _ResourceId, Caller",
                    "| order by TimeGenerated desc", "| take 200"}),
      log_template("la-usage", la, false, "What is in this workspace", "Ingested volume per table",
                   {"Usage", "| summarize MB = round(sum(Quantity), 1) by DataType", "| order by MB desc"}),
  };
}

}  // namespace halvion::azure

#pragma once
// Finding one distributed operation in Application Insights: the two telemetry queries (classic
// tables and workspace-based tables), reading an answer into trace items, and the rules of the
// lookup that do not need the network (which sources to ask, when a lookup counts as failed).
//
//   auto items = co_await fetch_trace_rows(provider, token, source, classic_trace_query(id), "P1D");

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "halvion/core/error.hpp"
#include "halvion/core/records.hpp"
#include "halvion/core/trace/item.hpp"
#include "halvion/core/trace/trace.hpp"
#include "halvion/platform/async/semaphore.hpp"

namespace halvion::azure {

class AzureProvider;

// Rows one query asks for, oldest first.
inline constexpr int kTraceRowLimit = 5000;
// Source queries in flight at once.
inline constexpr std::size_t kTraceConcurrency = 6;

inline constexpr std::string_view kNoTraceSourceMessage =
    "no Application Insights or Log Analytics workspace in the selected subscriptions";

// Other "invalid trace id: {}" unless the id is ASCII letters, digits, '-' and '_' only: it is
// quoted into KQL as it is.
[[nodiscard]] core::Result<void> check_trace_id(std::string_view trace_id);

// The query over the classic tables (requests, dependencies, ...) and over the workspace tables
// (AppRequests, AppDependencies, ...), projected onto the eighteen trace-row columns.
[[nodiscard]] std::string classic_trace_query(std::string_view trace_id);
[[nodiscard]] std::string workspace_trace_query(std::string_view trace_id);

// The Application Insights components of the list when there are any, else every source, in
// list order.
[[nodiscard]] std::vector<core::LogSource> select_trace_sources(std::vector<core::LogSource> listed);

// The items of an answer's first table, named after `source_name` where a row names no resource.
// An answer with an error and no rows fails with Request (the service's message, else "query
// failed"); with an error and some rows, the rows count.
[[nodiscard]] core::Result<std::vector<core::TraceItem>> trace_items_from_answer(const nlohmann::json& answer,
                                                                                 std::string_view source_name);

// The same items read from the answer's text: by simdjson where it can (none when the text holds
// a form only the reference reader may judge: a \u escape, a "-0", a member given twice, an
// "error", or anything simdjson refuses).
[[nodiscard]] std::optional<core::Result<std::vector<core::TraceItem>>> trace_items_by_simdjson(
    std::string_view text, std::string_view source_name);

// The items of an answer's text: trace_items_by_simdjson where it reads the text, else the
// strict reader's document through trace_items_from_answer (its fault as Request "bad response:
// {}"). Both give the same items.
[[nodiscard]] core::Result<std::vector<core::TraceItem>> trace_items_from_text(std::string_view text,
                                                                               std::string_view source_name);

// Sends one trace query to the source and reads the answer. With `permits`, the query waits for
// one and gives it back as soon as the answer has arrived, so that reading it runs beside the next
// source's query rather than holding that query back.
asio::awaitable<core::Result<std::vector<core::TraceItem>>> fetch_trace_rows(
    std::shared_ptr<AzureProvider> provider, std::string token, core::LogSource source, std::string query,
    std::string timespan, std::shared_ptr<platform::AsyncSemaphore> permits = nullptr);

// When no item came back and every source failed, the error of the whole lookup, judged by the
// first source's error text; none when the (empty) trace is the answer.
[[nodiscard]] std::optional<core::CoreError> trace_lookup_failure(const std::vector<core::TraceSource>& sources,
                                                                  std::size_t items);

}  // namespace halvion::azure

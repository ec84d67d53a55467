/*
 * Builds the trace query for either table layout, sends it and turns the answer into trace items.
 * fetch_trace_rows waits for a permit, runs the query and hands the text to trace_items_from_text,
 * which tries the simdjson reader first and falls back to the nlohmann one when that declines. The
 * two readers follow the same rules for tables, column names and rows, so a change to one belongs
 * in the other too.
 */
#include "halvion/azure/traces.hpp"

#include <utility>

#include <fmt/format.h>
#include <simdjson.h>

#include "halvion/azure/response_json.hpp"
#include "halvion/core/simdjson_text.hpp"

#include "halvion/azure/log_query.hpp"
#include "halvion/azure/logs.hpp"
#include "halvion/azure/provider.hpp"

namespace halvion::azure {

namespace {

using json = nlohmann::json;

// Both queries end by projecting this list, so their columns arrive in the same order whichever
// tables they came from.
std::string row_columns() {
  std::string out;
  for (std::string_view name : core::kTraceRowColumns) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// A column name by the text rule of trace rows: a string as it is, null or missing as empty,
// anything else as its JSON text.
std::string column_name(const json& column) {
  // An unusable column still yields an empty name, because a name's position has to match its
  // cell's position in the rows.
  if (!column.is_object()) return {};
  auto it = column.find("name");
  if (it == column.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  // With the replace handler, invalid UTF-8 becomes a replacement character instead of an
  // exception.
  return it->dump(-1, ' ', false, json::error_handler_t::replace);
}

// The pointer leads into the answer and is valid only as long as the answer is. The table itself
// may be of another type than object, so callers check that.
const json* first_table(const json& answer) {
  if (!answer.is_object()) return nullptr;
  auto tables = answer.find("tables");
  if (tables == answer.end() || !tables->is_array() || tables->empty()) return nullptr;
  return &(*tables)[0];
}

// Tells a partial answer, which has an error beside its rows, from one that only failed.
bool has_rows(const json* table) {
  if (table == nullptr || !table->is_object()) return false;
  auto rows = table->find("rows");
  return rows != table->end() && rows->is_array() && !rows->empty();
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

// The id is placed between single quotes in the query text and the query builders do not check it,
// so this has to run before them. "a-1_B" passes; an empty id or "a'b" is refused.
core::Result<void> check_trace_id(std::string_view id) {
  bool good = !id.empty();
  for (char c : id)
    good = good && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_');
  if (!good) return std::unexpected(core::CoreError::other(fmt::format("invalid trace id: {}", id)));
  return {};
}

// isfuzzy lets the union go on without tables that do not exist, and column_ifexists supplies a
// default for a missing column. Sorting comes before take, so a trace over the limit keeps its
// oldest rows. fmt reads single braces as placeholders: a literal brace added here must be
// doubled.
std::string classic_trace_query(std::string_view trace_id) {
  return fmt::format(
      "union isfuzzy=true requests, dependencies, traces, exceptions, customEvents, pageViews\n"
      "| where operation_Id == '{0}'\n"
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
      "| project {1}\n"
      "| order by time asc\n"
      "| take {2}",
      trace_id, row_columns(), kTraceRowLimit);
}

// Gives the same output columns as the classic query from the workspace tables. Here resource is
// filled from _ResourceId, where the classic query leaves it empty, and type falls back to the
// exception type when there is no dependency type.
std::string workspace_trace_query(std::string_view trace_id) {
  return fmt::format(
      "union isfuzzy=true AppRequests, AppDependencies, AppTraces, AppExceptions, AppEvents, AppPageViews\n"
      "| where OperationId == '{0}'\n"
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
      "| project {1}\n"
      "| order by time asc\n"
      "| take {2}",
      trace_id, row_columns(), kTraceRowLimit);
}

// Components win over everything else: one component and two workspaces give one source. Without a
// component the list is returned unchanged, which may be empty.
std::vector<core::LogSource> select_trace_sources(std::vector<core::LogSource> listed) {
  std::vector<core::LogSource> components;
  for (const auto& s : listed)
    if (s.kind == "app-insights") components.push_back(s);
  return components.empty() ? listed : components;
}

core::Result<std::vector<core::TraceItem>> trace_items_from_answer(const json& answer, std::string_view source_name) {
  const json* table = first_table(answer);
  // An error fails the answer only when no rows came with it; partial rows are kept and the error
  // is dropped.
  if (answer.is_object()) {
    if (auto error = answer.find("error"); error != answer.end() && !error->is_null() && !has_rows(table))
      return std::unexpected(core::CoreError::request(query_error_message(*error).value_or("query failed")));
  }

  std::vector<std::string> names;
  if (table != nullptr && table->is_object()) {
    if (auto columns = table->find("columns"); columns != table->end() && columns->is_array())
      for (const auto& c : *columns) names.push_back(column_name(c));
  }
  const json* rows = nullptr;
  if (table != nullptr && table->is_object()) {
    if (auto it = table->find("rows"); it != table->end() && it->is_array()) {
      rows = &*it;
      // The range is bound once before the first pass, so clearing the pointer inside the loop
      // does not disturb the iteration.
      for (const auto& row : *rows)
        if (!row.is_array()) rows = nullptr;  // one bad row: the table reads as having none
    }
  }

  std::vector<core::TraceItem> items;
  if (rows == nullptr) return items;
  const auto columns = core::TraceColumns::from_names(names);
  items.reserve(rows->size());
  for (const auto& row : *rows) {
    // The row's cells lie in one contiguous vector, so they are passed as a span without a copy. A
    // row that gives no item is skipped, and the result can be shorter than the table.
    const auto& cells = row.get_ref<const json::array_t&>();
    if (auto item = core::item_from_row(std::span<const json>(cells.data(), cells.size()), columns, source_name))
      items.push_back(std::move(*item));
  }
  return items;
}

// An outer nullopt means that the other reader has to decide, not that the text is bad. This
// function never returns an error itself, and an empty list means the answer was read and held no
// items.
std::optional<core::Result<std::vector<core::TraceItem>>> trace_items_by_simdjson(std::string_view text,
                                                                                  std::string_view source_name) {
  using simdjson::dom::element_type;
  if (core::needs_reference_json_reader(text)) return std::nullopt;
  simdjson::dom::element doc;
  // The document lives in this thread's parser, so its elements must not be kept past the next
  // parse there.
  if (core::thread_json_parser().parse(text.data(), text.size()).get(doc) != simdjson::SUCCESS) return std::nullopt;
  // Lookup by name in simdjson takes the first match and does not report a second one.
  if (core::has_repeated_member(doc)) return std::nullopt;

  simdjson::dom::object table;
  bool have_table = false;
  if (doc.is_object()) {
    const simdjson::dom::object answer(doc);
    // What an error means for the rows is the reference's to say; answers with one are few.
    simdjson::dom::element error;
    if (answer["error"].get(error) == simdjson::SUCCESS && !error.is_null()) return std::nullopt;
    simdjson::dom::array tables;
    simdjson::dom::element first;
    // Reading index 0 of an empty array is an error code here, as is a wrong type, so each of
    // these cases just leaves have_table false.
    if (answer["tables"].get(tables) == simdjson::SUCCESS && tables.at(0).get(first) == simdjson::SUCCESS)
      have_table = first.get(table) == simdjson::SUCCESS;
  }

  std::vector<std::string> names;
  simdjson::dom::array rows;
  bool have_rows = false;
  if (have_table) {
    simdjson::dom::array columns;
    if (table["columns"].get(columns) == simdjson::SUCCESS) {
      // Same outcome as column_name: a missing or null name becomes empty to keep the positions,
      // and a name of 7 becomes "7".
      for (auto c : columns) {
        simdjson::dom::element name;
        if (!c.is_object() || simdjson::dom::object(c)["name"].get(name) != simdjson::SUCCESS || name.is_null())
          names.emplace_back();
        else if (name.is_string())
          names.emplace_back(std::string_view(name));
        else
          names.push_back(core::as_nlohmann_json(name).dump(-1, ' ', false, json::error_handler_t::replace));
      }
    }
    if (table["rows"].get(rows) == simdjson::SUCCESS) {
      have_rows = true;
      for (auto row : rows)
        if (row.type() != element_type::ARRAY) have_rows = false;  // one bad row: the table reads as having none
    }
  }

  std::vector<core::TraceItem> items;
  if (!have_rows) return items;
  const auto columns = core::TraceColumns::from_names(names);
  // Only a capacity hint: simdjson's array size stops counting at 0xFFFFFF.
  items.reserve(rows.size());
  // A simdjson array cannot be viewed as a span, so its cells are gathered here; clearing per row
  // keeps the memory for the next one.
  std::vector<simdjson::dom::element> cells;
  for (auto row : rows) {
    cells.clear();
    for (auto c : simdjson::dom::array(row)) cells.push_back(c);
    if (auto item = core::item_from_row(std::span<const simdjson::dom::element>(cells), columns, source_name))
      items.push_back(std::move(*item));
  }
  return items;
}

core::Result<std::vector<core::TraceItem>> trace_items_from_text(std::string_view text, std::string_view source_name) {
  if (auto fast = trace_items_by_simdjson(text, source_name)) return std::move(*fast);
  auto doc = parse_response_json(text);
  if (!doc) return std::unexpected(core::CoreError::request("bad response: " + doc.error()));
  return trace_items_from_answer(*doc, source_name);
}

// A null permits pointer means no limit on queries in flight.
asio::awaitable<core::Result<std::vector<core::TraceItem>>> fetch_trace_rows(
    std::shared_ptr<AzureProvider> provider, std::string token, core::LogSource source, std::string query,
    std::string timespan, std::shared_ptr<platform::AsyncSemaphore> permits) {
  platform::AsyncSemaphore::Permit permit;
  if (permits) permit = co_await permits->acquire();
  LogQueryClient client(provider);
  // Copied first, because the source is moved into the query.
  std::string name = source.name;
  auto answer = co_await client.query_text(std::move(token), std::move(source), std::move(query), std::move(timespan));
  // Released before the error check and the parsing, so the next query can start whether this one
  // failed or is still being read.
  permit.release();
  if (!answer) co_return std::unexpected(std::move(answer).error());
  // Read here, on the worker that took the answer, while the other sources' queries go on.
  co_return trace_items_from_text(*answer, name);
}

// Turns source errors into a failure of the whole lookup only when there are no items and every
// source failed. One source that answered with zero rows is enough for nullopt.
std::optional<core::CoreError> trace_lookup_failure(const std::vector<core::TraceSource>& sources, std::size_t items) {
  if (items > 0 || sources.empty()) return std::nullopt;
  for (const auto& s : sources)
    if (!s.error) return std::nullopt;
  // The source's whole display text is carried, so the lookup's own display repeats the prefix:
  // "permission denied: permission denied: x".
  const std::string& first = *sources.front().error;
  // Only the first source's text decides. If it says "timeout" and the second one "permission
  // denied", the result is nullopt.
  if (contains(first, "permission") || contains(first, "Forbidden") || contains(first, "InsufficientAccess"))
    return core::CoreError::forbidden(first);
  if (contains(first, "not signed in")) return core::CoreError::auth(first);
  return std::nullopt;
}

}  // namespace halvion::azure

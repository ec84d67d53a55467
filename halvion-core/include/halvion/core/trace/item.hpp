#pragma once
// One row of telemetry (request, dependency call, log line, exception, event) and how it is read
// from a row of a log-query answer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace simdjson::dom {
class element;
}

namespace halvion::core {

class JsonWriter;

enum class TraceItemKind { Request, Dependency, Log, Exception, Event };

// "request", "dependency", "log", "exception", "event".
[[nodiscard]] std::string_view json_text(TraceItemKind kind);

struct TraceItem {
  std::optional<TraceItemKind> kind;  // absent for kind texts we do not know
  double time_ms = 0;                 // milliseconds since the epoch, with fractions
  std::string id;
  std::string parent_id;
  std::string name;
  double duration_ms = 0;
  std::optional<bool> success;
  std::string result_code;
  std::string target;
  std::string dep_type;
  std::string data;
  std::string service;
  std::string instance;
  double item_count = 1;  // how many recorded items this row stands for under sampling
  std::string message;
  std::optional<std::int64_t> severity;
  std::string exception_type;
  std::string properties;  // the custom properties as the query returned them, unparsed
  std::string source;
};

// The columns of a trace row, in the order every trace query projects them.
inline constexpr std::array<std::string_view, 18> kTraceRowColumns = {
    "time",    "kind", "id",       "parentId",  "name",    "durationMs",
    "success", "resultCode", "target", "type", "data",    "role",
    "instance", "itemCount", "message", "severity", "props", "resource"};

// Where each trace-row column sits in an answer table; a column the table lacks has no position.
struct TraceColumns {
  std::optional<std::size_t> time, kind, id, parent_id, name, duration_ms, success, result_code,
      target, type, data, role, instance, item_count, message, severity, props, resource;

  // The position of the first column named exactly so, for each of the eighteen names.
  [[nodiscard]] static TraceColumns from_names(std::span<const std::string> names);
};

// "2024-05-01T10:00:00.1234567Z", "2024-05-01 12:00:00+02:00", ... as milliseconds since the
// epoch; nothing when the text is not of that shape. A missing zone reads as UTC.
[[nodiscard]] std::optional<double> parse_row_time(std::string_view text);

// One answer row as an item; nothing when the row has no usable time. `source_name` names the
// log source that answered, used when the row does not say which resource recorded it.
[[nodiscard]] std::optional<TraceItem> item_from_row(std::span<const nlohmann::json> row,
                                                     const TraceColumns& columns,
                                                     std::string_view source_name);
// Same, for a row read by simdjson; the item is the one the row's nlohmann form gives.
[[nodiscard]] std::optional<TraceItem> item_from_row(std::span<const simdjson::dom::element> row,
                                                     const TraceColumns& columns,
                                                     std::string_view source_name);
// Same, for a row held as a JSON value; a row that is not an array reads as an empty one.
[[nodiscard]] std::optional<TraceItem> item_from_row(const nlohmann::json& row,
                                                     const TraceColumns& columns,
                                                     std::string_view source_name);

// Appends the nineteen item members to the object the caller has opened.
void write_trace_item_fields(JsonWriter& w, const TraceItem& item);

}  // namespace halvion::core

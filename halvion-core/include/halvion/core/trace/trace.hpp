#pragma once
// The assembled trace: spans in tree order, the other items hung under them, per-service totals
// and the log sources that were asked.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "halvion/core/trace/item.hpp"

namespace halvion::core {

class JsonWriter;

// A request or dependency call. Positions index the lists of the same Trace.
struct TraceSpan {
  TraceItem item;
  std::size_t depth = 0;                 // 0 for a root
  std::optional<std::size_t> parent;     // absent for roots and unreachable spans
  std::size_t descendants = 0;           // spans below this one
  double offset_ms = 0;                  // start relative to the trace's start
  double self_ms = 0;                    // duration not covered by children, never below 0
  bool critical = false;
  bool orphan = false;                   // names a parent we never saw, or no root reaches it
  bool error = false;                    // failed, or has an exception hung under it
  std::vector<std::size_t> logs;         // positions in Trace::logs, ascending
};

// A log line, exception, event, or a request/dependency without an id.
struct TraceLog {
  TraceItem item;
  double offset_ms = 0;
  std::optional<std::size_t> span;       // the span whose id is this item's parent id
};

struct ServiceSummary {
  std::string service;  // the role name, or "(no role name)"
  std::size_t spans = 0;
  std::size_t errors = 0;
  double self_ms = 0;
};

// One log source the lookup asked; filled by the provider, passed through unchanged.
struct TraceSource {
  std::string id;
  std::string name;
  std::size_t rows = 0;
  std::optional<std::string> error;  // why this source gave nothing
};

struct Trace {
  std::string trace_id;
  double start_ms = 0;
  double duration_ms = 0;
  std::vector<TraceSpan> spans;      // tree order (pre-order), unreachable spans last
  std::vector<TraceLog> logs;        // time order
  std::vector<ServiceSummary> services;
  std::size_t orphans = 0;
  bool sampled = false;
  std::vector<TraceSource> sources;
};

// Compact JSON objects in the page's member order; non-finite numbers are written as null.
void write_json(JsonWriter& w, const TraceSpan& span);
void write_json(JsonWriter& w, const TraceLog& log);
void write_json(JsonWriter& w, const ServiceSummary& service);
void write_json(JsonWriter& w, const TraceSource& source);
void write_json(JsonWriter& w, const Trace& trace);

}  // namespace halvion::core

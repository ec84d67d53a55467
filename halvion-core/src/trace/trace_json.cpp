// The page's JSON forms of trace items, spans, logs, services, sources and the trace.

#include "halvion/core/json_writer.hpp"
#include "halvion/core/trace/item.hpp"
#include "halvion/core/trace/trace.hpp"

namespace halvion::core {
namespace {

// An absent position becomes null, which keeps it distinct from position 0, a real value.
void write_position(JsonWriter& w, const std::optional<std::size_t>& pos) {
  if (pos)
    w.uinteger(*pos);
  else
    w.null();
}

}  // namespace

// Writes keys into an object the caller has already opened and leaves it open, so that spans and
// logs can add their own keys on the same level instead of nesting the item.
void write_trace_item_fields(JsonWriter& w, const TraceItem& item) {
  w.key("kind");
  // The key is already out, so both branches must write a value; an unset kind is null, not a
  // missing key.
  if (item.kind)
    w.string(json_text(*item.kind));
  else
    w.null();
  w.key("timeMs").number(item.time_ms);
  w.key("id").string(item.id);
  w.key("parentId").string(item.parent_id);
  w.key("name").string(item.name);
  w.key("durationMs").number(item.duration_ms);
  w.key("success");
  // Three states reach the page: true, false, and null for an outcome that is not set.
  if (item.success)
    w.boolean(*item.success);
  else
    w.null();
  w.key("resultCode").string(item.result_code);
  w.key("target").string(item.target);
  w.key("depType").string(item.dep_type);
  w.key("data").string(item.data);
  w.key("service").string(item.service);
  w.key("instance").string(item.instance);
  w.key("itemCount").number(item.item_count);
  w.key("message").string(item.message);
  w.key("severity").integer(item.severity);
  w.key("exceptionType").string(item.exception_type);
  w.key("properties").string(item.properties);
  w.key("source").string(item.source);
}

void write_json(JsonWriter& w, const TraceSpan& span) {
  w.begin_object();
  // Shares one object with the keys below, so a key added here must not reuse a name the item
  // fields already write.
  write_trace_item_fields(w, span.item);
  w.key("depth").uinteger(span.depth);
  w.key("parent");
  write_position(w, span.parent);
  w.key("descendants").uinteger(span.descendants);
  w.key("offsetMs").number(span.offset_ms);
  w.key("selfMs").number(span.self_ms);
  w.key("critical").boolean(span.critical);
  w.key("orphan").boolean(span.orphan);
  w.key("error").boolean(span.error);
  w.key("logs").begin_array();
  // Logs go out as numbers, not as nested log objects; a span without logs still gets an empty
  // array.
  for (std::size_t pos : span.logs) w.uinteger(pos);
  w.end_array();
  w.end_object();
}

void write_json(JsonWriter& w, const TraceLog& log) {
  w.begin_object();
  write_trace_item_fields(w, log.item);
  w.key("offsetMs").number(log.offset_ms);
  w.key("span");
  // Null when the log has no span.
  write_position(w, log.span);
  w.end_object();
}

void write_json(JsonWriter& w, const ServiceSummary& service) {
  w.begin_object();
  w.key("service").string(service.service);
  w.key("spans").uinteger(service.spans);
  w.key("errors").uinteger(service.errors);
  w.key("selfMs").number(service.self_ms);
  w.end_object();
}

void write_json(JsonWriter& w, const TraceSource& source) {
  w.begin_object();
  w.key("id").string(source.id);
  w.key("name").string(source.name);
  w.key("rows").uinteger(source.rows);
  w.key("error").string(source.error);
  w.end_object();
}

void write_json(JsonWriter& w, const Trace& trace) {
  w.begin_object();
  w.key("traceId").string(trace.trace_id);
  w.key("startMs").number(trace.start_ms);
  w.key("durationMs").number(trace.duration_ms);
  w.key("spans");
  // Completes the "spans" key written just before; nothing may be written between a key and its
  // value.
  write_json(w, trace.spans);
  w.key("logs");
  write_json(w, trace.logs);
  w.key("services");
  write_json(w, trace.services);
  // A number here, whereas "orphan" on a span is a boolean.
  w.key("orphans").uinteger(trace.orphans);
  w.key("sampled").boolean(trace.sampled);
  w.key("sources");
  write_json(w, trace.sources);
  w.end_object();
}

}  // namespace halvion::core

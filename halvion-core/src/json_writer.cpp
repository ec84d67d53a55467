/*
 * Turns values into compact JSON text, appended straight to one string with no tree built in
 * between. Each call that writes a key or value first passes through separate(), which adds a
 * comma when the shared need_comma_ flag says one is due, and the flag is then set for whatever
 * follows. The write_json overloads build on those calls to give each record a fixed member order.
 * Nothing here checks nesting, so callers must pair every begin with its end and follow each key
 * with exactly one value.
 */
#include "halvion/core/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "halvion/utf8/utf8.hpp"

namespace halvion::core {

// Copies stretches that need no escaping in one append and handles just the character that stopped
// the run. For a"b the first run copies a, the quote becomes \", and the next run copies b. Bytes
// from 0x80 up also stop the run, so that decode can check them. Empty text still yields the two
// quotes.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // Plain printable ASCII in one run.
    std::size_t run = i;
    while (run < text.size()) {
      const auto c = static_cast<unsigned char>(text[run]);
      // 0x7F passes as it is: JSON requires escapes only below 0x20 and for the quote and the
      // backslash.
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++run;
    }
    out.append(text.data() + i, run - i);
    i = run;
    if (i >= text.size()) break;

    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      ++i;
      continue;
    }
    const utf8::Decoded d = utf8::decode(text, i);
    if (d.valid) out.append(text.data() + i, d.size);
    else out += utf8::kReplacement;
    // Progress depends on d.size being at least 1 for invalid input too; zero would repeat this
    // step forever.
    i += d.size;
  }
  out.push_back('"');
}

void append_json_number(std::string& out, double value) {
  // JSON has no NaN or infinity, so those become null.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[64];
  // Gives the shortest text that reads back as the same double: 0.1 gives 0.1, 3.0 gives 3 and
  // then gets .0 below, and 1e300 keeps its exponent. That form fits well within 64 characters, so
  // res.ec is not examined.
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  const std::string_view digits(buf, static_cast<std::size_t>(res.ptr - buf));
  out += digits;
  // The shortest form of a whole number has neither; the written form always has one.
  if (digits.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

JsonWriter::JsonWriter() : out_(&own_) {}
JsonWriter::JsonWriter(std::string& target) : out_(&target) {}

// A writer with its own buffer gives it away and leaves own_ moved-from, so call this once, when
// the document is finished. A writer on a caller's string returns a copy and leaves that string as
// it is.
std::string JsonWriter::take() {
  if (out_ == &own_) return std::move(own_);
  return *out_;
}

// The flag means that a finished value stands just before this point in the same container.
// Writing {"a":1,"b":2}: the brace clears it, key a clears it so that 1 follows the colon
// directly, 1 sets it, and key b then gets its comma.
void JsonWriter::separate() {
  if (need_comma_) out_->push_back(',');
}

JsonWriter& JsonWriter::begin_object() {
  separate();
  out_->push_back('{');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  out_->push_back('}');
  // The closed container is itself a finished value of its parent, so one flag serves any depth
  // without a stack.
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  separate();
  out_->push_back('[');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_->push_back(']');
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  separate();
  append_json_string(*out_, name);
  out_->push_back(':');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view value) {
  separate();
  append_json_string(*out_, value);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t value) {
  separate();
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_->append(buf, res.ptr);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::uinteger(std::uint64_t value) {
  separate();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_->append(buf, res.ptr);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  separate();
  *out_ += value ? "true" : "false";
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  *out_ += "null";
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::number(double value) {
  separate();
  append_json_number(*out_, value);
  need_comma_ = true;
  return *this;
}

// With this overload present, a std::string argument could convert to string_view or to optional,
// and the call would be ambiguous. That is why the record writers below wrap their strings in
// std::string_view. An empty optional becomes null, which keeps the member present in the output.
JsonWriter& JsonWriter::string(const std::optional<std::string>& value) {
  return value ? string(std::string_view(*value)) : null();
}

JsonWriter& JsonWriter::integer(const std::optional<std::int64_t>& value) {
  return value ? integer(*value) : null();
}

JsonWriter& JsonWriter::uinteger(const std::optional<std::uint32_t>& value) {
  return value ? uinteger(std::uint64_t{*value}) : null();
}

// Walks the tree with an explicit stack, one frame for each open container. For {"a":[1]} it opens
// the object, writes key a, opens the array, writes 1, then finds each frame at its end and closes
// ] and }. An empty container is closed on the next turn. Output goes through the writer's own
// calls, so commas also come out right when the value sits inside a larger document.
JsonWriter& JsonWriter::raw_json(const nlohmann::json& value) {
  using json = nlohmann::json;
  // Iterative, so a deeply nested value cannot exhaust the stack.
  struct Frame {
    // Tells which iterator pair is in use; the other is only value-initialised and must not be
    // read.
    bool object;
    json::object_t::const_iterator oit, oend;
    json::array_t::const_iterator ait, aend;
  };
  std::vector<Frame> stack;

  auto scalar_or_open = [&](const json& v) {
    switch (v.type()) {
      case json::value_t::object: {
        begin_object();
        const auto& obj = v.get_ref<const json::object_t&>();
        stack.push_back(Frame{true, obj.begin(), obj.end(), {}, {}});
        break;
      }
      case json::value_t::array: {
        begin_array();
        const auto& arr = v.get_ref<const json::array_t&>();
        stack.push_back(Frame{false, {}, {}, arr.begin(), arr.end()});
        break;
      }
      case json::value_t::string: string(std::string_view(v.get_ref<const json::string_t&>())); break;
      case json::value_t::boolean: boolean(v.get<bool>()); break;
      // Signed, unsigned and floating values keep separate writers: integers above the int64 range
      // survive, and 2.0 stays 2.0.
      case json::value_t::number_integer: integer(v.get<std::int64_t>()); break;
      case json::value_t::number_unsigned: uinteger(v.get<std::uint64_t>()); break;
      case json::value_t::number_float: number(v.get<double>()); break;
      case json::value_t::null:
      case json::value_t::binary:     // never produced by parsing text
      case json::value_t::discarded:
        null();
        break;
    }
  };

  scalar_or_open(value);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.object) {
      if (top.oit == top.oend) {
        stack.pop_back();
        end_object();
        continue;
      }
      const auto& [k, v] = *top.oit;
      // Advanced before the value is written, because opening a nested container pushes a frame
      // and may move the one `top` refers to. k and v refer into the JSON tree and stay valid.
      ++top.oit;
      key(k);
      scalar_or_open(v);  // may grow the stack: `top` is not used after this
    } else {
      if (top.ait == top.aend) {
        stack.pop_back();
        end_array();
        continue;
      }
      const json& v = *top.ait;
      ++top.ait;
      scalar_or_open(v);
    }
  }
  return *this;
}

// Inserts the stored text as it is, without quotes or escapes, so it must already be one complete
// JSON value.
JsonWriter& JsonWriter::json_text(const JsonText& value) {
  separate();
  *out_ += value.text();
  need_comma_ = true;
  return *this;
}

// ---- enumerations and tags ----

void write_json(JsonWriter& w, ProviderKind kind) { w.string(key_text(kind)); }
void write_json(JsonWriter& w, Capability capability) { w.string(json_text(capability)); }
void write_json(JsonWriter& w, ActionRisk risk) { w.string(risk_text(risk)); }

void write_json(JsonWriter& w, const Tags& tags) {
  w.begin_object();
  for (const auto& [name, value] : tags) w.key(name).string(std::string_view(value));
  w.end_object();
}

// ---- records, members in their declared order ----

void write_json(JsonWriter& w, const Account& v) {
  w.begin_object();
  w.key("provider");
  write_json(w, v.provider);
  w.key("id").string(std::string_view(v.id));
  w.key("name").string(std::string_view(v.name));
  w.key("tenantId").string(v.tenant_id);
  w.key("isDefault").boolean(v.is_default);
  w.end_object();
}

void write_json(JsonWriter& w, const Resource& v) {
  w.begin_object();
  w.key("provider");
  write_json(w, v.provider);
  w.key("id").string(std::string_view(v.id));
  w.key("name").string(std::string_view(v.name));
  w.key("nativeType").string(std::string_view(v.native_type));
  w.key("category").string(std::string_view(v.category));
  w.key("accountId").string(std::string_view(v.account_id));
  w.key("group").string(v.group);
  w.key("region").string(v.region);
  w.key("tags");
  write_json(w, v.tags);
  // Appears as a nested value, not as a quoted string, and is not parsed on the way.
  w.key("raw").json_text(v.raw);
  w.end_object();
}

void write_json(JsonWriter& w, const SecretStore& v) {
  w.begin_object();
  w.key("provider");
  write_json(w, v.provider);
  w.key("id").string(std::string_view(v.id));
  w.key("name").string(std::string_view(v.name));
  w.key("endpoint").string(std::string_view(v.endpoint));
  w.key("accountId").string(std::string_view(v.account_id));
  w.key("secretCount").integer(v.secret_count);
  w.key("syncedAt").integer(v.synced_at);
  w.end_object();
}

void write_json(JsonWriter& w, const Secret& v) {
  w.begin_object();
  w.key("storeId").string(std::string_view(v.store_id));
  w.key("name").string(std::string_view(v.name));
  w.key("enabled").boolean(v.enabled);
  w.key("contentType").string(v.content_type);
  w.key("created").integer(v.created);
  w.key("updated").integer(v.updated);
  w.key("expires").integer(v.expires);
  w.key("notBefore").integer(v.not_before);
  w.key("managed").boolean(v.managed);
  w.key("tags");
  write_json(w, v.tags);
  w.end_object();
}

void write_json(JsonWriter& w, const SecretVersion& v) {
  w.begin_object();
  w.key("version").string(std::string_view(v.version));
  w.key("enabled").boolean(v.enabled);
  w.key("created").integer(v.created);
  w.key("updated").integer(v.updated);
  w.key("expires").integer(v.expires);
  w.end_object();
}

void write_json(JsonWriter& w, const SecretValue& v) {
  w.begin_object();
  w.key("name").string(std::string_view(v.name));
  w.key("version").string(v.version);
  w.key("value").string(std::string_view(v.value));
  w.key("contentType").string(v.content_type);
  w.end_object();
}

void write_json(JsonWriter& w, const LogSource& v) {
  w.begin_object();
  w.key("provider");
  write_json(w, v.provider);
  w.key("id").string(std::string_view(v.id));
  w.key("name").string(std::string_view(v.name));
  w.key("kind").string(std::string_view(v.kind));
  w.key("accountId").string(std::string_view(v.account_id));
  w.key("group").string(v.group);
  w.key("region").string(v.region);
  w.key("timeColumn").string(std::string_view(v.time_column));
  w.end_object();
}

void write_json(JsonWriter& w, const LogTemplate& v) {
  w.begin_object();
  w.key("id").string(std::string_view(v.id));
  w.key("title").string(std::string_view(v.title));
  w.key("description").string(std::string_view(v.description));
  w.key("kind").string(std::string_view(v.kind));
  w.key("query").string(std::string_view(v.query));
  w.key("live").boolean(v.live);
  w.end_object();
}

void write_json(JsonWriter& w, const LogColumn& v) {
  w.begin_object();
  w.key("name").string(std::string_view(v.name));
  w.key("type").string(std::string_view(v.type));
  w.end_object();
}

void write_json(JsonWriter& w, const LogResult& v) {
  w.begin_object();
  w.key("columns");
  write_json(w, v.columns);
  w.key("rows").begin_array();
  for (const auto& row : v.rows) w.raw_json(row);
  w.end_array();
  w.key("warning").string(v.warning);
  w.end_object();
}

void write_json(JsonWriter& w, const CostPoint& v) {
  w.begin_object();
  w.key("date").string(std::string_view(v.date));
  w.key("cost").number(v.cost);
  w.end_object();
}

void write_json(JsonWriter& w, const CostSpike& v) {
  w.begin_object();
  w.key("key").string(std::string_view(v.key));
  w.key("date").string(std::string_view(v.date));
  w.key("cost").number(v.cost);
  w.key("baseline").number(v.baseline);
  w.end_object();
}

// Emits just one member, so an object must be open; the same holds for write_cost_spikes below.
void write_cost_points(JsonWriter& w, std::string_view name, const std::vector<CostPoint>& points) {
  w.key(name);
  write_json(w, points);
}

void write_cost_spikes(JsonWriter& w, const std::vector<CostSpike>& spikes) {
  w.key("spikes");
  write_json(w, spikes);
}

void write_json(JsonWriter& w, const CountSpec& v) {
  w.begin_object();
  w.key("label").string(std::string_view(v.label));
  w.key("min").uinteger(std::uint64_t{v.min});
  w.key("max").uinteger(std::uint64_t{v.max});
  w.key("current").uinteger(v.current);
  w.end_object();
}

void write_json(JsonWriter& w, const ActionSpec& v) {
  w.begin_object();
  w.key("id").string(std::string_view(v.id));
  w.key("title").string(std::string_view(v.title));
  w.key("description").string(std::string_view(v.description));
  w.key("risk");
  write_json(w, v.risk);
  w.key("count");
  // An action without a count still gets the member, as null.
  if (v.count) {
    write_json(w, *v.count);
  } else {
    w.null();
  }
  w.end_object();
}

void write_json(JsonWriter& w, const ActionOutcome& v) {
  w.begin_object();
  w.key("message").string(std::string_view(v.message));
  w.key("detail").string(v.detail);
  // The one member left out when absent.
  if (v.secret) w.key("secret").string(std::string_view(*v.secret));
  w.end_object();
}

void write_json(JsonWriter& w, const AuditEntry& v) {
  w.begin_object();
  w.key("id").integer(v.id);
  w.key("at").integer(v.at);
  // Already text in this record, so it is not mapped through key_text.
  w.key("provider").string(std::string_view(v.provider));
  w.key("accountId").string(std::string_view(v.account_id));
  w.key("resourceId").string(std::string_view(v.resource_id));
  w.key("resourceName").string(std::string_view(v.resource_name));
  w.key("resourceType").string(std::string_view(v.resource_type));
  w.key("action").string(std::string_view(v.action));
  w.key("title").string(std::string_view(v.title));
  w.key("detail").string(v.detail);
  w.key("ok").boolean(v.ok);
  w.key("error").string(v.error);
  w.end_object();
}

}  // namespace halvion::core

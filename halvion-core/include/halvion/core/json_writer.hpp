#pragma once
// Compact JSON written straight into one growing text buffer, record by record and field by
// field, with no document tree in between.
//
// Strings escape only '"', '\\' and characters below U+0020 (\b \t \n \f \r, else \u00xx in lower
// case); everything else is written as UTF-8. Invalid UTF-8 is replaced by U+FFFD, never fatal.
// Floating-point numbers take the shortest form that reads back to the same double and always
// have a fraction or an exponent (1.0, 12.5, 1e+300); NaN and infinities are written as null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "halvion/core/queries.hpp"
#include "halvion/core/records.hpp"

namespace halvion::core {

// Appends `text` as a JSON string literal (with its quotes) under the rules above.
void append_json_string(std::string& out, std::string_view text);
// Appends a double under the rules above.
void append_json_number(std::string& out, double value);

class JsonWriter {
 public:
  // Writes into a buffer of its own; take() hands it over.
  JsonWriter();
  // Appends to `target`, which must outlive the writer.
  explicit JsonWriter(std::string& target);
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // A member name inside an object; the next call writes its value.
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view value);
  JsonWriter& string(const std::string& value) { return string(std::string_view(value)); }
  JsonWriter& string(const char* value) { return string(std::string_view(value)); }
  JsonWriter& integer(std::int64_t value);
  JsonWriter& uinteger(std::uint64_t value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  JsonWriter& number(double value);
  // Any nlohmann value, members in the order it holds them, through the same escaping rules.
  JsonWriter& raw_json(const nlohmann::json& value);
  // A value already held in the written form, as it is.
  JsonWriter& json_text(const JsonText& value);

  // Absent values are written as null.
  JsonWriter& string(const std::optional<std::string>& value);
  JsonWriter& integer(const std::optional<std::int64_t>& value);
  JsonWriter& uinteger(const std::optional<std::uint32_t>& value);

  [[nodiscard]] const std::string& text() const { return *out_; }
  // The written text (moved out of the writer's own buffer, or a copy of the target's).
  [[nodiscard]] std::string take();

 private:
  void separate();

  std::string own_;
  std::string* out_;
  bool need_comma_ = false;
};

void write_json(JsonWriter& w, ProviderKind kind);
void write_json(JsonWriter& w, Capability capability);
void write_json(JsonWriter& w, ActionRisk risk);
void write_json(JsonWriter& w, const Tags& tags);

void write_json(JsonWriter& w, const Account& v);
void write_json(JsonWriter& w, const Resource& v);
void write_json(JsonWriter& w, const SecretStore& v);
void write_json(JsonWriter& w, const Secret& v);
void write_json(JsonWriter& w, const SecretVersion& v);
void write_json(JsonWriter& w, const SecretValue& v);
void write_json(JsonWriter& w, const LogSource& v);
void write_json(JsonWriter& w, const LogTemplate& v);
void write_json(JsonWriter& w, const LogColumn& v);
void write_json(JsonWriter& w, const LogResult& v);
void write_json(JsonWriter& w, const CostPoint& v);
void write_json(JsonWriter& w, const CostSpike& v);
void write_json(JsonWriter& w, const CountSpec& v);
void write_json(JsonWriter& w, const ActionSpec& v);
void write_json(JsonWriter& w, const ActionOutcome& v);
void write_json(JsonWriter& w, const AuditEntry& v);

// Members of the cost report's object: `name` ("daily" or "previousDaily") with its points, and
// "spikes" with the spikes, each an array in list order.
void write_cost_points(JsonWriter& w, std::string_view name, const std::vector<CostPoint>& points);
void write_cost_spikes(JsonWriter& w, const std::vector<CostSpike>& spikes);

// A list of records (or of enumeration values) as an array in list order.
template <class T>
void write_json(JsonWriter& w, const std::vector<T>& items) {
  w.begin_array();
  for (const auto& item : items) write_json(w, item);
  w.end_array();
}

// The compact JSON text of one record or one list of records.
template <class T>
[[nodiscard]] std::string to_json(const T& value) {
  JsonWriter w;
  write_json(w, value);
  return w.take();
}

}  // namespace halvion::core

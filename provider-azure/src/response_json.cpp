#include "halvion/azure/response_json.hpp"

#include <fmt/format.h>

#include "halvion/core/json_reader.hpp"

namespace halvion::azure {

namespace {

using json = nlohmann::json;

// Answers are copied and written out recursively further on, so a text nested thousands of levels
// deep would run a thread out of stack there. The full read takes more than the early scans by
// simdjson (1024 levels) do, and this much still leaves room on a thread's stack even in a
// sanitizer build, where a level of nlohmann's writer takes nearly 3 KB.
constexpr std::size_t kMaxAnswerDepth = 2048;

std::string type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a string";
    case json::value_t::number_float: return "a floating point number";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "an integer";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    default: return "a value";
  }
}

std::string invalid(const json& v, std::string_view expected, std::string_view name) {
  return fmt::format("invalid type: {}, expected {} at `{}`", type_name(v), expected, name);
}

// The member's value; nullptr when it is absent or null.
const json* present(const json& obj, std::string_view name) {
  auto it = obj.find(name);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace

std::expected<json, std::string> parse_response_json(std::string_view text) {
  auto doc = core::parse_strict_json(text, {.name_members = false, .max_depth = kMaxAnswerDepth});
  if (!doc) return std::unexpected(std::move(doc).error().message);
  return std::move(*doc);
}

FieldResult read_required_string(const json& obj, std::string_view name, std::string& out) {
  const json* v = present(obj, name);
  if (!v) return std::unexpected(fmt::format("missing field `{}`", name));
  if (!v->is_string()) return std::unexpected(invalid(*v, "a string", name));
  out = v->get<std::string>();
  return {};
}

FieldResult read_optional_string(const json& obj, std::string_view name, std::optional<std::string>& out) {
  out.reset();
  const json* v = present(obj, name);
  if (!v) return {};
  if (!v->is_string()) return std::unexpected(invalid(*v, "a string", name));
  out = v->get<std::string>();
  return {};
}

FieldResult read_bool_or(const json& obj, std::string_view name, bool fallback, bool& out) {
  auto it = obj.find(name);
  if (it == obj.end()) {
    out = fallback;
    return {};
  }
  if (!it->is_boolean()) return std::unexpected(invalid(*it, "a boolean", name));
  out = it->get<bool>();
  return {};
}

FieldResult read_optional_i64(const json& obj, std::string_view name, std::optional<std::int64_t>& out) {
  out.reset();
  const json* v = present(obj, name);
  if (!v) return {};
  if (v->is_number_unsigned()) {
    if (v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return std::unexpected(invalid(*v, "a signed 64-bit integer", name));
    out = static_cast<std::int64_t>(v->get<std::uint64_t>());
  } else if (v->is_number_integer()) {
    out = v->get<std::int64_t>();
  } else {
    return std::unexpected(invalid(*v, "a signed 64-bit integer", name));
  }
  return {};
}

}  // namespace halvion::azure

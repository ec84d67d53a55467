/*
 * Parses JSON into checked documents and fields, and repairs malformed UTF-8. parse_strict_json
 * runs nlohmann's SAX parser over a StrictBuilder, which assembles the document event by event and
 * stops at a repeated member name. The read_ functions then pull single fields out of an object;
 * their errors name the field and, for a wrong type, the type found, but not the value.
 * decode_utf8_lossy stands apart from both.
 */
#include "halvion/azure/json.hpp"

#include <set>
#include <vector>

#include <fmt/format.h>

namespace halvion::azure {

// Emits one U+FFFD for the longest valid beginning of a broken sequence. E2 82 41 gives one
// replacement and then "A", because the 41 is looked at again. ED A0 80 gives three, as A0 is
// already outside the range allowed after ED.
std::string decode_utf8_lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t need = 0;
    // Narrowing it shuts out overlong forms after E0 and F0, and code points above U+10FFFF after
    // F4.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // Reached by bytes that cannot start a sequence: stray continuation bytes, C0, C1, and F5
      // upwards.
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = 1;
    for (; j <= need; ++j) {
      if (i + j >= n) break;
      unsigned char b = p[i + j];
      unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (b < l || b > h) break;
    }
    if (j == need + 1) {
      out.append(s.substr(i, need + 1));
      i += need + 1;
    } else {
      out += kReplacement;  // the maximal subpart so far is one fault
      // j counts the lead byte and the accepted bytes after it, so it is at least 1 and the loop
      // moves on.
      i += j;
    }
  }
  return out;
}

namespace {

using json = nlohmann::json;

// Builds the document itself so that it can refuse duplicate members, which nlohmann's own
// parser resolves silently by keeping the last.
struct StrictBuilder : nlohmann::json_sax<json> {
  json root;
  // Open containers, innermost last. The pointers stay valid because an array grows only while
  // none of its children is open.
  std::vector<json*> stack;
  // One set of member names per open object. Arrays add none, so the depth in the duplicate error
  // counts objects alone.
  std::vector<std::set<std::string, std::less<>>> keys;
  // Set by key and used by the next put. Nested objects may overwrite it, since the slot for the
  // outer member exists by then.
  std::string pending_key;
  std::string error;

  // Places a scalar or a new empty container and returns its final address. start_object and
  // start_array push that address, so later events fill the value in place.
  json* put(json v) {
    if (stack.empty()) {
      root = std::move(v);
      return &root;
    }
    json* top = stack.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    json& slot = (*top)[pending_key];
    slot = std::move(v);
    return &slot;
  }

  bool null() override { return put(nullptr), true; }
  bool boolean(bool v) override { return put(v), true; }
  bool number_integer(number_integer_t v) override { return put(v), true; }
  bool number_unsigned(number_unsigned_t v) override { return put(v), true; }
  bool number_float(number_float_t v, const string_t&) override { return put(v), true; }
  bool string(string_t& v) override { return put(std::move(v)), true; }
  bool binary(binary_t&) override { return put(nullptr), true; }
  bool start_object(std::size_t) override {
    stack.push_back(put(json::object()));
    keys.emplace_back();
    return true;
  }
  // Returning false makes the SAX parser stop, and parse_strict_json then hands out error.
  bool key(string_t& k) override {
    if (!keys.back().insert(k).second) {
      error = fmt::format("duplicate member in an object at depth {}", keys.size());
      return false;
    }
    pending_key = std::move(k);
    return true;
  }
  bool end_object() override {
    stack.pop_back();
    keys.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    stack.push_back(put(json::array()));
    return true;
  }
  bool end_array() override {
    stack.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // nlohmann's text is "[json.exception.parse_error.101] parse error at line L, column C: <kind>;
    // last read: '<bytes>'". Keep the position and the kind; drop the id and the bytes.
    std::string_view what = ex.what();
    if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
    if (auto last = what.find("; last read"); last != std::string_view::npos) what = what.substr(0, last);
    error = std::string(what);
    return false;
  }
};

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

}  // namespace

// The last argument turns on strict mode, in which anything but whitespace after the document is
// an error.
std::expected<json, std::string> parse_strict_json(std::string_view text) {
  StrictBuilder b;
  bool ok = json::sax_parse(text.begin(), text.end(), &b, nlohmann::detail::input_format_t::json, true);
  if (!ok) return std::unexpected(b.error.empty() ? std::string("malformed JSON") : b.error);
  return std::move(b.root);
}

// null counts as missing, while an empty string is accepted. out is written only on success.
FieldResult read_required_string(const json& obj, std::string_view name, std::string& out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return std::unexpected(fmt::format("missing field `{}`", name));
  if (!it->is_string()) return std::unexpected(invalid(*it, "a string", name));
  out = it->get<std::string>();
  return {};
}

FieldResult read_optional_string(const json& obj, std::string_view name, std::optional<std::string>& out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) {
    out.reset();
    return {};
  }
  if (!it->is_string()) return std::unexpected(invalid(*it, "a string", name));
  out = it->get<std::string>();
  return {};
}

// The fallback covers an absent member alone; an explicit null is a type error, unlike in the
// optional readers.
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
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) {
    out.reset();
    return {};
  }
  // nlohmann's parser stores non-negative integers as unsigned, and is_number_integer is true for
  // both kinds. Negatives are therefore taken here and the rest is range-checked below:
  // 9223372036854775807 passes, one more is refused, and so is 1.0.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<std::int64_t>();
    return {};
  }
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(it->get<std::uint64_t>());
    return {};
  }
  return std::unexpected(invalid(*it, "a signed 64-bit integer", name));
}

}  // namespace halvion::azure

/*
 * Turns JSON text into compact text whose object members are sorted by name, with a repeated name
 * reduced to its last value. read_json_text picks the reader: texts flagged by
 * needs_reference_json_reader, and texts that simdjson rejects, go through nlohmann. A document
 * simdjson accepts is walked recursively by append_json_text straight into one string, so no
 * nlohmann tree is built on that path. as_nlohmann_json is the separate bridge for callers that
 * want such a tree. simdjson elements and their string views point into the parser that made them,
 * so they must be used before that parser reads another text.
 */
#include "halvion/core/simdjson_text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>
#include <vector>

#include "halvion/core/json_writer.hpp"

namespace halvion::core {

namespace {

// A "-0" that could open a number: at the start, or after a character that can precede a value.
// Inside a string ("acct-03") it usually follows a letter; a rare false hit only costs speed.
bool may_hold_negative_zero(std::string_view text) {
  // The search goes on one character past a rejected hit. In "acct-03,-0" the hit at 4 follows a
  // letter and is skipped, and the one at 8 follows a comma and returns true.
  for (auto p = text.find("-0"); p != std::string_view::npos; p = text.find("-0", p + 1)) {
    if (p == 0) return true;
    switch (text[p - 1]) {
      case ':': case '[': case ',': case ' ': case '\t': case '\n': case '\r': return true;
      default: break;
    }
  }
  return false;
}

template <class Int>
void append_integer(std::string& out, Int value) {
  // The longest 64-bit integer takes 20 characters, sign included, so to_chars cannot run out of
  // room. It writes no terminator, hence the append up to res.ptr.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

using Member = std::pair<std::string_view, simdjson::dom::element>;

// Members in byte order of their names, one per name: the last one given, as nlohmann keeps it.
std::vector<Member> ordered_members(simdjson::dom::object object) {
  std::vector<Member> members;
  members.reserve(object.size());
  for (auto field : object) members.emplace_back(field.key, field.value);
  // Stability matters: equal names must stay in text order for the loop below. {"b":1,"a":2,"b":3}
  // sorts to a:2, b:1, b:3, and then b:3 replaces b:1.
  std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.first < b.first; });
  std::vector<Member> kept;
  kept.reserve(members.size());
  for (auto& m : members) {
    if (!kept.empty() && kept.back().first == m.first)
      kept.back() = m;
    else
      kept.push_back(m);
  }
  return kept;
}

// The order must be strict, so a repeated name also gives false and sends the object through
// ordered_members, which drops the duplicates.
bool in_order(simdjson::dom::object object) {
  std::string_view previous;
  // A first member with an empty name is not greater than the empty `previous`, so the first one
  // needs its own flag.
  bool first = true;
  for (auto field : object) {
    if (!first && !(previous < field.key)) return false;
    previous = field.key;
    first = false;
  }
  return true;
}

}  // namespace

simdjson::dom::parser& thread_json_parser() {
  // Each thread reuses one parser and its buffers. A new parse on the thread invalidates the
  // elements of the one before.
  thread_local simdjson::dom::parser parser;
  return parser;
}

bool has_repeated_member(simdjson::dom::element value) {
  using simdjson::dom::element_type;
  // Depth-first with a stack of its own; names of one object are compared among themselves only.
  std::vector<simdjson::dom::element> pending{value};
  // Cleared for each object, so {"a":{"a":1}} has no repeat; sharing the buffer saves an
  // allocation per object.
  std::vector<std::string_view> names;
  while (!pending.empty()) {
    // Taken by value, because pop_back destroys the stacked element and the pushes below may move
    // the rest.
    const simdjson::dom::element v = pending.back();
    pending.pop_back();
    if (v.type() == element_type::ARRAY) {
      for (auto item : simdjson::dom::array(v))
        if (item.type() == element_type::ARRAY || item.type() == element_type::OBJECT) pending.push_back(item);
      continue;
    }
    if (v.type() != element_type::OBJECT) continue;
    names.clear();
    for (auto field : simdjson::dom::object(v)) {
      names.push_back(field.key);
      if (field.value.type() == element_type::ARRAY || field.value.type() == element_type::OBJECT)
        pending.push_back(field.value);
    }
    std::sort(names.begin(), names.end());
    if (std::adjacent_find(names.begin(), names.end()) != names.end()) return true;
  }
  return false;
}

nlohmann::json as_nlohmann_json(simdjson::dom::element value) {
  using simdjson::dom::element_type;
  switch (value.type()) {
    case element_type::OBJECT: {
      nlohmann::json out = nlohmann::json::object();
      // Assignment through operator[] lets the last of several equal names win, as ordered_members
      // does.
      for (auto field : simdjson::dom::object(value)) out[std::string(field.key)] = as_nlohmann_json(field.value);
      return out;
    }
    case element_type::ARRAY: {
      nlohmann::json out = nlohmann::json::array();
      for (auto item : simdjson::dom::array(value)) out.push_back(as_nlohmann_json(item));
      return out;
    }
    case element_type::STRING: return std::string(std::string_view(value));
    // nlohmann reads a number without sign as unsigned, one with a minus sign as signed.
    case element_type::INT64: {
      // simdjson gives INT64 to any integer that fits, so 5 arrives signed and is made unsigned
      // here, while -5 stays signed.
      const std::int64_t n(value);
      return n >= 0 ? nlohmann::json(static_cast<std::uint64_t>(n)) : nlohmann::json(n);
    }
    case element_type::UINT64: return std::uint64_t(value);
    case element_type::DOUBLE: return double(value);
    case element_type::BOOL: return bool(value);
    case element_type::NULL_VALUE: return nullptr;
  }
  return nullptr;
}

bool needs_reference_json_reader(std::string_view text) {
  return text.find("\\u") != std::string_view::npos || may_hold_negative_zero(text);
}

void append_json_text(std::string& out, simdjson::dom::element value) {
  using simdjson::dom::element_type;
  switch (value.type()) {
    case element_type::OBJECT: {
      const simdjson::dom::object object(value);
      out.push_back('{');
      bool comma = false;
      // Both branches below write through this, so comma placement and escaping are the same for
      // sorted and unsorted objects.
      auto member = [&](std::string_view key, simdjson::dom::element v) {
        if (comma) out.push_back(',');
        comma = true;
        append_json_string(out, key);
        out.push_back(':');
        append_json_text(out, v);
      };
      // What the program wrote itself is in order already; only other texts are sorted.
      if (in_order(object)) {
        for (auto field : object) member(field.key, field.value);
      } else {
        for (const auto& [key, v] : ordered_members(object)) member(key, v);
      }
      out.push_back('}');
      return;
    }
    case element_type::ARRAY: {
      out.push_back('[');
      bool comma = false;
      for (auto item : simdjson::dom::array(value)) {
        if (comma) out.push_back(',');
        comma = true;
        append_json_text(out, item);
      }
      out.push_back(']');
      return;
    }
    case element_type::STRING: append_json_string(out, std::string_view(value)); return;
    case element_type::INT64: append_integer(out, std::int64_t(value)); return;
    case element_type::UINT64: append_integer(out, std::uint64_t(value)); return;
    case element_type::DOUBLE: append_json_number(out, double(value)); return;
    case element_type::BOOL: out += bool(value) ? "true" : "false"; return;
    case element_type::NULL_VALUE: out += "null"; return;
  }
  out += "null";
}

std::optional<JsonText> read_json_text(std::string_view text) {
  if (!needs_reference_json_reader(text)) {
    simdjson::dom::element doc;
    // With its default arguments this overload copies the text when it lacks the padding simdjson
    // needs, so callers need not provide any. An error here is not final: nlohmann has the last
    // word on whether the text is valid.
    if (thread_json_parser().parse(text.data(), text.size()).get(doc) == simdjson::SUCCESS) {
      std::string out;
      out.reserve(text.size());
      append_json_text(out, doc);
      // All strings have been copied into `out` by now, so the thread's parser is free for its
      // next text.
      return JsonText::from_compact(std::move(out));
    }
  }
  auto parsed = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return JsonText(parsed);
}

}  // namespace halvion::core

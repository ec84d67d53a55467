/*
 * Turns parsed JSON values into typed request records, or into a ReadError that names the
 * offending value and its place. The exported functions start with an empty path, and the helpers
 * extend it on each step down, so a message can end in a place such as `current.from`.
 * HALVION_READ passes the first failure straight up, which means that one error is reported per
 * call, even when several members are wrong. Members that no reader asks for are ignored.
 */
#include "halvion/core/readers.hpp"

#include <array>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "halvion/core/json_writer.hpp"

namespace halvion::core {
namespace {

using json = nlohmann::json;

// ---- message parts ----

std::string where(std::string_view path) {
  // The empty path stands for the whole value, and the message then carries no place.
  if (path.empty()) return {};
  return fmt::format(" at `{}`", path);
}

// Builds the dotted path: current and from give current.from, and a member of the root is named
// without a leading dot.
std::string join(std::string_view path, std::string_view member) {
  if (path.empty()) return std::string(member);
  return fmt::format("{}.{}", path, member);
}

// How a value that did not fit is named in a message. Long strings are cut: a message quotes
// enough to recognise the value, not all of it.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float: {
      std::string text;
      // Written as JSON would show it, so 2.0 is not reported as 2: a limit of 2.0 gives "invalid
      // type: floating point `2.0`, expected u32 at `limit`".
      append_json_number(text, v.get<double>());
      return fmt::format("floating point `{}`", text);
    }
    case json::value_t::string: {
      std::string_view s = v.get_ref<const json::string_t&>();
      constexpr std::size_t kMax = 64;
      const bool cut = s.size() > kMax;
      if (cut) s = s.substr(0, kMax);
      std::string text = "string ";
      append_json_string(text, s);  // a cut inside a character becomes U+FFFD
      // Goes in front of the closing quote, so a 70-byte string shows its first 64 bytes and then
      // the dots within the quotes.
      if (cut) text.insert(text.size() - 1, "...");
      return text;
    }
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary:
    case json::value_t::discarded: return "bytes";
  }
  return "value";
}

// For a value of the wrong JSON kind; value_error is for the right kind outside its range, such as
// -1 where u32 is expected.
ReadError type_error(const json& v, std::string_view expected, std::string_view path) {
  return ReadError{fmt::format("invalid type: {}, expected {}{}", describe(v), expected, where(path))};
}

ReadError value_error(const json& v, std::string_view expected, std::string_view path) {
  return ReadError{fmt::format("invalid value: {}, expected {}{}", describe(v), expected, where(path))};
}

ReadError missing(std::string_view member, std::string_view path) {
  return ReadError{fmt::format("missing field `{}`{}", member, where(path))};
}

// Lists the accepted names in the message. The text is cut to 64 bytes and passed through
// append_json_string, so control characters appear there as escapes.
template <std::size_t N>
ReadError unknown_variant(std::string_view text, const std::array<std::string_view, N>& names,
                          std::string_view path) {
  std::string list;
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) list += ", ";
    list += fmt::format("`{}`", names[i]);
  }
  std::string quoted;
  append_json_string(quoted, text.substr(0, 64));
  // The name between backticks without its JSON quotes.
  return ReadError{fmt::format("unknown variant `{}`, expected one of {}{}",
                               std::string_view(quoted).substr(1, quoted.size() - 2), list, where(path))};
}

// ---- plain values ----

ReadResult<std::string> string_at(const json& v, std::string_view path) {
  if (!v.is_string()) return std::unexpected(type_error(v, "a string", path));
  return v.get<std::string>();
}

// An element's place is its index added to the path: a number as third entry of accountIds is
// reported at `accountIds[2]`. The first bad element ends the read, and no partial list is
// returned.
ReadResult<std::vector<std::string>> string_list_at(const json& v, std::string_view path) {
  if (!v.is_array()) return std::unexpected(type_error(v, "a sequence", path));
  std::vector<std::string> out;
  out.reserve(v.size());
  std::size_t i = 0;
  for (const auto& item : v) {
    if (!item.is_string()) {
      return std::unexpected(type_error(item, "a string", fmt::format("{}[{}]", path, i)));
    }
    out.push_back(item.get<std::string>());
    ++i;
  }
  return out;
}

// The kind of token decides, not its value: 2.0 and 1e3 are floating point and never integers.
ReadResult<std::uint32_t> u32_at(const json& v, std::string_view path) {
  switch (v.type()) {
    // The library's parser stores non-negative integers as unsigned and negative ones as signed.
    // The signed case still checks both bounds, since a value built in code can hold a positive
    // signed number. 4294967295 passes and 4294967296 is refused.
    case json::value_t::number_unsigned: {
      const auto n = v.get<std::uint64_t>();
      if (n > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(value_error(v, "u32", path));
      return static_cast<std::uint32_t>(n);
    }
    case json::value_t::number_integer: {
      const auto n = v.get<std::int64_t>();
      if (n < 0 || n > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
        return std::unexpected(value_error(v, "u32", path));
      }
      return static_cast<std::uint32_t>(n);
    }
    default: return std::unexpected(type_error(v, "u32", path));
  }
}

ReadResult<std::int64_t> i64_at(const json& v, std::string_view path) {
  switch (v.type()) {
    case json::value_t::number_integer: return v.get<std::int64_t>();
    case json::value_t::number_unsigned: {
      const auto n = v.get<std::uint64_t>();
      // Compared as unsigned before the cast: 9223372036854775808 is one too many and would
      // otherwise turn negative.
      if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(value_error(v, "i64", path));
      }
      return static_cast<std::int64_t>(n);
    }
    default: return std::unexpected(type_error(v, "i64", path));
  }
}

ReadResult<bool> bool_at(const json& v, std::string_view path) {
  if (!v.is_boolean()) return std::unexpected(type_error(v, "a boolean", path));
  return v.get<bool>();
}

// ---- members ----

const json* member(const json& obj, std::string_view name) {
  // The pointer refers into obj and must not outlive it. A null pointer means absent; a member
  // holding JSON null yields a pointer to that null, and the callers below treat the two cases
  // differently.
  const auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

// Present and not null.
template <class Reader>
auto required(const json& obj, std::string_view name, std::string_view path, Reader read)
    -> decltype(read(obj, path)) {
  const json* v = member(obj, name);
  if (!v) return std::unexpected(missing(name, path));
  // Null is not tested here. It reaches the reader, and the readers used in this way refuse it, so
  // null gives "invalid type" where an absent member gives "missing field".
  return read(*v, join(path, name));
}

// Absent or null: no value.
template <class Reader>
auto optional_member(const json& obj, std::string_view name, std::string_view path, Reader read)
    -> ReadResult<std::optional<typename decltype(read(obj, path))::value_type>> {
  using T = typename decltype(read(obj, path))::value_type;
  const json* v = member(obj, name);
  // Null has to be caught before the reader, which would refuse it. A present value of the wrong
  // type is still an error, not an empty result.
  if (!v || v->is_null()) return std::optional<T>{};
  auto r = read(*v, join(path, name));
  if (!r) return std::unexpected(std::move(r).error());
  return std::optional<T>(std::move(*r));
}

// Absent: the default. Null is a value of the wrong type.
template <class Reader, class T>
auto defaulted(const json& obj, std::string_view name, std::string_view path, Reader read, T fallback)
    -> decltype(read(obj, path)) {
  const json* v = member(obj, name);
  if (!v) return fallback;
  return read(*v, join(path, name));
}

// Declares var with the value that expr yields, or returns the error from the enclosing function.
// It expands to several statements and also declares a variable with the suffix _read, so it needs
// a braced block, and a name can be used only once per scope.
#define HALVION_READ(var, expr)                                  \
  auto var##_read = (expr);                                      \
  if (!var##_read) return std::unexpected(std::move(var##_read).error()); \
  auto var = std::move(*var##_read)

// ---- enumerations ----

constexpr std::array<std::string_view, 3> kProviderNames = {"azure", "aws", "gcp"};
// Position carries the meaning in these arrays: the readers cast the index they find to the
// enumeration, so the order must match the enumerators' values. Adding or moving a name means
// changing both.
constexpr std::array<std::string_view, 5> kStatusNames = {"all", "expiring", "expired", "disabled", "recent"};
constexpr std::array<std::string_view, 6> kGroupByNames = {"service", "resource-group", "resource",
                                                           "resource-type", "account", "tag"};

// A string naming a variant, or {"variant": null}. Yields the variant's position.
template <std::size_t N>
ReadResult<std::size_t> unit_variant_at(const json& v, const std::array<std::string_view, N>& names,
                                        std::string_view path) {
  // With the provider names, "azure" yields 0 and "aws" yields 1. The comparison is exact, so
  // "AWS" is an unknown variant.
  auto position = [&](std::string_view text) -> ReadResult<std::size_t> {
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == text) return i;
    }
    return std::unexpected(unknown_variant(text, names, path));
  };
  if (v.is_string()) return position(v.get_ref<const json::string_t&>());
  if (v.is_object()) {
    // An empty object names no variant and a larger one is ambiguous, so both are refused before
    // the first member is read.
    if (v.size() != 1) {
      return std::unexpected(ReadError{
          fmt::format("invalid length {}, expected an object with exactly one member{}", v.size(), where(path))});
    }
    const auto it = v.begin();
    // The name is checked before its value, so {"foo": 5} is reported as an unknown variant and
    // {"aws": 5} as a wrong type.
    HALVION_READ(i, position(it.key()));
    if (!it.value().is_null()) {
      return std::unexpected(
          type_error(it.value(), fmt::format("null for the variant `{}`", names[i]), join(path, it.key())));
    }
    return i;
  }
  return std::unexpected(type_error(v, "a string or an object with one member", path));
}

ReadResult<ProviderKind> provider_at(const json& v, std::string_view path) {
  HALVION_READ(i, unit_variant_at(v, kProviderNames, path));
  return static_cast<ProviderKind>(i);
}

ReadResult<SecretStatus> status_at(const json& v, std::string_view path) {
  HALVION_READ(i, unit_variant_at(v, kStatusNames, path));
  return static_cast<SecretStatus>(i);
}

// ---- records ----

ReadResult<const json*> object_at(const json& v, std::string_view record, std::string_view path) {
  // The record name serves only the message. Success gives a pointer into the caller's value,
  // because std::expected cannot hold a reference.
  if (!v.is_object()) return std::unexpected(type_error(v, fmt::format("struct {}", record), path));
  return &v;
}

ReadResult<CostPeriod> cost_period_at(const json& v, std::string_view path) {
  // The record may also come as an array with its members in order: ["a", "b"] means from a and to
  // b. The length must be exact, and elements are named by index, as in `current[0]`.
  if (v.is_array()) {
    if (v.size() != 2) {
      return std::unexpected(ReadError{fmt::format(
          "invalid length {}, expected struct CostPeriod with 2 elements{}", v.size(), where(path))});
    }
    HALVION_READ(from, string_at(v[0], fmt::format("{}[0]", path)));
    HALVION_READ(to, string_at(v[1], fmt::format("{}[1]", path)));
    return CostPeriod{std::move(from), std::move(to)};
  }
  HALVION_READ(obj, object_at(v, "CostPeriod", path));
  HALVION_READ(from, required(*obj, "from", path, string_at));
  HALVION_READ(to, required(*obj, "to", path, string_at));
  return CostPeriod{std::move(from), std::move(to)};
}

// The kind decides what else is read: only tag needs a key, and a key sent with another kind is
// ignored. Unlike the period and the query, this record has no array form, and its kind must be a
// plain string.
ReadResult<CostGroupBy> cost_group_by_at(const json& v, std::string_view path) {
  HALVION_READ(obj, object_at(v, "CostGroupBy", path));
  HALVION_READ(kind_text, required(*obj, "kind", path, string_at));
  std::size_t i = 0;
  while (i < kGroupByNames.size() && kGroupByNames[i] != kind_text) ++i;
  if (i == kGroupByNames.size()) return std::unexpected(unknown_variant(kind_text, kGroupByNames, join(path, "kind")));
  CostGroupBy out;
  out.kind = static_cast<CostGroupBy::Kind>(i);
  if (out.kind == CostGroupBy::Kind::Tag) {
    HALVION_READ(key, required(*obj, "key", path, string_at));
    out.key = std::move(key);  // untrimmed, exactly as sent
  }
  return out;
}

ReadResult<CostQuery> cost_query_at(const json& v, std::string_view path) {
  if (v.is_array()) {
    if (v.size() != 3) {
      return std::unexpected(ReadError{fmt::format(
          "invalid length {}, expected struct CostQuery with 3 elements{}", v.size(), where(path))});
    }
    HALVION_READ(group_by, cost_group_by_at(v[0], fmt::format("{}[0]", path)));
    HALVION_READ(current, cost_period_at(v[1], fmt::format("{}[1]", path)));
    HALVION_READ(previous, cost_period_at(v[2], fmt::format("{}[2]", path)));
    return CostQuery{std::move(group_by), std::move(current), std::move(previous)};
  }
  HALVION_READ(obj, object_at(v, "CostQuery", path));
  // Every member that is there is read before an absent one is named.
  const json* group_by = member(*obj, "groupBy");
  const json* current = member(*obj, "current");
  const json* previous = member(*obj, "previous");
  // Filled in step by step, so that a bad member wins over an absent one: for {"current": 5} the
  // error is the wrong type at `current`, not the missing groupBy.
  CostQuery out;
  if (group_by) {
    HALVION_READ(read, cost_group_by_at(*group_by, join(path, "groupBy")));
    out.group_by = std::move(read);
  }
  if (current) {
    HALVION_READ(read, cost_period_at(*current, join(path, "current")));
    out.current = std::move(read);
  }
  if (previous) {
    HALVION_READ(read, cost_period_at(*previous, join(path, "previous")));
    out.previous = std::move(read);
  }
  if (!group_by) return std::unexpected(missing("groupBy", path));
  if (!current) return std::unexpected(missing("current", path));
  if (!previous) return std::unexpected(missing("previous", path));
  return out;
}

}  // namespace

ReadResult<ResourceQuery> read_resource_query(const nlohmann::json& value) {
  constexpr std::string_view path;
  HALVION_READ(obj, object_at(value, "ResourceQuery", path));
  HALVION_READ(text, required(*obj, "text", path, string_at));
  // Absent gives an empty list, but null is an error; limit, by contrast, takes null as absent.
  HALVION_READ(account_ids, defaulted(*obj, "accountIds", path, string_list_at, std::vector<std::string>{}));
  HALVION_READ(categories, defaulted(*obj, "categories", path, string_list_at, std::vector<std::string>{}));
  HALVION_READ(limit, optional_member(*obj, "limit", path, u32_at));
  return ResourceQuery{std::move(text), std::move(account_ids), std::move(categories), limit};
}

// Both text and now must be present. Leaving out status means SecretStatus::All, while an absent
// or null days or limit stays empty, with no default chosen here.
ReadResult<SecretQuery> read_secret_query(const nlohmann::json& value) {
  constexpr std::string_view path;
  HALVION_READ(obj, object_at(value, "SecretQuery", path));
  HALVION_READ(text, required(*obj, "text", path, string_at));
  HALVION_READ(store_ids, defaulted(*obj, "storeIds", path, string_list_at, std::vector<std::string>{}));
  HALVION_READ(status, defaulted(*obj, "status", path, status_at, SecretStatus::All));
  HALVION_READ(days, optional_member(*obj, "days", path, i64_at));
  HALVION_READ(now, required(*obj, "now", path, i64_at));
  HALVION_READ(limit, optional_member(*obj, "limit", path, u32_at));
  return SecretQuery{std::move(text), std::move(store_ids), status, days, now, limit};
}

ReadResult<CostQuery> read_cost_query(const nlohmann::json& value) { return cost_query_at(value, ""); }
ReadResult<CostPeriod> read_cost_period(const nlohmann::json& value) { return cost_period_at(value, ""); }
ReadResult<CostGroupBy> read_cost_group_by(const nlohmann::json& value) { return cost_group_by_at(value, ""); }

ReadResult<ActionRequest> read_action_request(const nlohmann::json& value) {
  constexpr std::string_view path;
  HALVION_READ(obj, object_at(value, "ActionRequest", path));
  HALVION_READ(resource_id, required(*obj, "resourceId", path, string_at));
  HALVION_READ(action, required(*obj, "action", path, string_at));
  // A negative count fails here as a value error; no other bounds are applied at this point.
  HALVION_READ(count, optional_member(*obj, "count", path, u32_at));
  return ActionRequest{std::move(resource_id), std::move(action), count};
}

// Takes the member names that write_json uses for a LogSource, so a source written there can be
// read back, including null for an absent group or region.
ReadResult<LogSource> read_log_source(const nlohmann::json& value) {
  constexpr std::string_view path;
  HALVION_READ(obj, object_at(value, "LogSource", path));
  LogSource out;
  // The members are read in this order before `out` is filled, so the first bad one decides the
  // error.
  HALVION_READ(provider, required(*obj, "provider", path, provider_at));
  HALVION_READ(id, required(*obj, "id", path, string_at));
  HALVION_READ(name, required(*obj, "name", path, string_at));
  HALVION_READ(kind, required(*obj, "kind", path, string_at));
  HALVION_READ(account_id, required(*obj, "accountId", path, string_at));
  HALVION_READ(group, optional_member(*obj, "group", path, string_at));
  HALVION_READ(region, optional_member(*obj, "region", path, string_at));
  HALVION_READ(time_column, required(*obj, "timeColumn", path, string_at));
  out.provider = provider;
  out.id = std::move(id);
  out.name = std::move(name);
  out.kind = std::move(kind);
  out.account_id = std::move(account_id);
  out.group = std::move(group);
  out.region = std::move(region);
  out.time_column = std::move(time_column);
  return out;
}

ReadResult<ProviderKind> read_provider_kind(const nlohmann::json& value) { return provider_at(value, ""); }
ReadResult<SecretStatus> read_secret_status(const nlohmann::json& value) { return status_at(value, ""); }

ReadResult<std::string> read_string(const nlohmann::json& value) { return string_at(value, ""); }
ReadResult<std::vector<std::string>> read_string_list(const nlohmann::json& value) {
  return string_list_at(value, "");
}
ReadResult<std::uint32_t> read_u32(const nlohmann::json& value) { return u32_at(value, ""); }
ReadResult<std::int64_t> read_i64(const nlohmann::json& value) { return i64_at(value, ""); }
ReadResult<bool> read_bool(const nlohmann::json& value) { return bool_at(value, ""); }

}  // namespace halvion::core

/*
 * Turns one request's JSON text into typed command arguments, or into the error text for the first
 * that cannot be read. Parsing never fails outright: it records a bytes flag or per-key faults,
 * which surface only when an argument is read. Required arguments pass through `record` and
 * `required` into `optional`, while optional ones call `optional` directly, so both share the same
 * bytes and fault checks.
 */
#include "halvion/app/args.hpp"

#include <fmt/format.h>

#include "halvion/core/json_reader.hpp"
#include "halvion/core/readers.hpp"

namespace halvion::app {

namespace {
using json = nlohmann::json;
}  // namespace

Payload Payload::parse(std::string_view text) {
  Payload p;
  auto parsed = core::parse_json_noting_member_faults(text);
  if (!parsed) {
    p.bytes_ = true;
    return p;
  }
  p.value_ = std::move(parsed->value);
  p.faults_ = std::move(parsed->faults);
  return p;
}

const json* Payload::find(std::string_view key) const {
  // An array or a bare number has no keys, so required arguments then read as missing and optional
  // ones as absent.
  if (!value_.is_object()) return nullptr;
  auto it = value_.find(key);
  return it == value_.end() ? nullptr : &*it;
}

const std::string* Payload::fault_under(std::string_view key) const {
  auto it = faults_.find(key);
  return it == faults_.end() ? nullptr : &it->second;
}

ArgError arg_error(std::string_view command, std::string_view key, std::string_view reason) {
  // The key comes before the command here, the reverse of the parameters: ("audit_log", "limit",
  // "x") gives "invalid args `limit` for command `audit_log`: x".
  return {fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason)};
}

ArgError ArgReader::fail(std::string_view key, std::string_view reason) const {
  return arg_error(command_, key, reason);
}

ArgResult<const json*> ArgReader::optional(std::string_view key) const {
  // Tested first because a bytes payload leaves `value_` null, and optional arguments would
  // otherwise pass as absent.
  if (payload_.is_bytes())
    return std::unexpected(fail(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                         command_, key)));
  const json* v = payload_.find(key);
  if (v) {
    // A fault wins even over a null value, before any reader or fallback applies.
    if (const auto* fault = payload_.fault_under(key)) return std::unexpected(fail(key, *fault));
  }
  return v;
}

ArgResult<const json*> ArgReader::required(std::string_view key) const {
  auto v = optional(key);
  if (!v) return v;
  // Only an absent key is missing; a JSON null goes on to the reader.
  if (!*v) return std::unexpected(fail(key, fmt::format("command {} missing required key {}", command_, key)));
  return v;
}

ArgResult<std::string> ArgReader::text(std::string_view key) const {
  return record<std::string>(key, core::read_string);
}

ArgResult<std::optional<std::string>> ArgReader::optional_text(std::string_view key) const {
  auto v = optional(key);
  if (!v) return std::unexpected(v.error());
  if (!*v || (*v)->is_null()) return std::optional<std::string>{};
  auto r = core::read_string(**v);
  if (!r) return std::unexpected(fail(key, r.error().message));
  return std::optional<std::string>(std::move(*r));
}

ArgResult<std::vector<std::string>> ArgReader::text_list(std::string_view key) const {
  return record<std::vector<std::string>>(key, core::read_string_list);
}

ArgResult<core::ProviderKind> ArgReader::provider(std::string_view key) const {
  return record<core::ProviderKind>(key, core::read_provider_kind);
}

ArgResult<std::uint32_t> ArgReader::optional_count(std::string_view key, std::uint32_t fallback) const {
  auto v = optional(key);
  if (!v) return std::unexpected(v.error());
  if (!*v || (*v)->is_null()) return fallback;
  auto r = core::read_u32(**v);
  if (!r) return std::unexpected(fail(key, r.error().message));
  return *r;
}

}  // namespace halvion::app

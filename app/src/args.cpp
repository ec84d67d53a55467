#include "halvion/app/args.hpp"

#include <set>

#include <fmt/format.h>

#include "halvion/core/readers.hpp"

namespace halvion::app {

namespace {
using json = nlohmann::json;
}  // namespace

Payload Payload::parse(std::string_view text) {
  Payload p;
  // Each open container remembers the keys seen so far; the root object's current key names the
  // argument that a fault deeper down belongs to.
  struct Frame {
    bool object = false;
    std::set<std::string, std::less<>> keys;
  };
  std::vector<Frame> stack;
  std::string current_top;
  auto note = [&](std::string reason) {
    if (stack.size() >= 1) p.faults_.try_emplace(current_top, std::move(reason));
  };

  auto callback = [&](int /*depth*/, json::parse_event_t event, json& parsed) -> bool {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        stack.push_back({event == json::parse_event_t::object_start, {}});
        if (stack.size() > core::kMaxRequestDepth) note("recursion limit exceeded");
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case json::parse_event_t::key: {
        if (stack.empty() || !stack.back().object || !parsed.is_string()) break;
        const auto& k = parsed.get_ref<const std::string&>();
        if (stack.size() == 1) current_top = k;
        if (!stack.back().keys.insert(k).second) note(fmt::format("duplicate field `{}`", k));
        break;
      }
      case json::parse_event_t::value: break;
    }
    return true;
  };

  p.value_ = json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
  if (p.value_.is_discarded()) {
    p.value_ = nullptr;
    p.bytes_ = true;
    p.faults_.clear();
  }
  return p;
}

const json* Payload::find(std::string_view key) const {
  if (!value_.is_object()) return nullptr;
  auto it = value_.find(key);
  return it == value_.end() ? nullptr : &*it;
}

const std::string* Payload::fault_under(std::string_view key) const {
  auto it = faults_.find(key);
  return it == faults_.end() ? nullptr : &it->second;
}

ArgError arg_error(std::string_view command, std::string_view key, std::string_view reason) {
  return {fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason)};
}

ArgError ArgReader::fail(std::string_view key, std::string_view reason) const {
  return arg_error(command_, key, reason);
}

ArgResult<const json*> ArgReader::optional(std::string_view key) const {
  if (payload_.is_bytes())
    return std::unexpected(fail(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                         command_, key)));
  const json* v = payload_.find(key);
  if (v) {
    if (const auto* fault = payload_.fault_under(key)) return std::unexpected(fail(key, *fault));
  }
  return v;
}

ArgResult<const json*> ArgReader::required(std::string_view key) const {
  auto v = optional(key);
  if (!v) return v;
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

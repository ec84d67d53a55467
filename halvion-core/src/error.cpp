/*
 * Turns a CoreError into text for different readers: a message for people, a fixed tag for
 * programs, a debug form, and a JSON object that joins the first two. The variant decides which
 * fields are read: `db` for Cache, `provider` and `capability` for Unsupported, `text` for the
 * others.
 */
#include "halvion/core/error.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace halvion::core {

std::string CoreError::display() const {
  switch (variant) {
    case Variant::Auth: return fmt::format("not signed in: {}", text);
    case Variant::Forbidden: return fmt::format("permission denied: {}", text);
    case Variant::NotFound: return fmt::format("not found: {}", text);
    case Variant::Unsupported: return fmt::format("{} does not support {}", provider, capability);
    case Variant::Request: return fmt::format("request failed: {}", text);
    case Variant::Network: return text;
    case Variant::Cache: return fmt::format("cache error: {}", db.message);
    case Variant::Other: return text;
  }
  // Reached only when `variant` holds no listed enumerator.
  return text;
}

// The views point to string literals, so they stay valid after the error is gone.
std::string_view CoreError::kind() const {
  switch (variant) {
    case Variant::Auth: return "auth";
    case Variant::Forbidden: return "forbidden";
    case Variant::NotFound: return "not_found";
    case Variant::Unsupported: return "unsupported";
    case Variant::Request: return "request";
    case Variant::Network: return "network";
    case Variant::Cache: return "cache";
    case Variant::Other: return "other";
  }
  return "other";
}

// `{:?}` quotes and escapes the value, so a line break in it prints as \n; doubled braces print as
// single ones.
std::string CoreError::debug() const {
  switch (variant) {
    case Variant::Auth: return fmt::format("Auth({:?})", text);
    case Variant::Forbidden: return fmt::format("Forbidden({:?})", text);
    case Variant::NotFound: return fmt::format("NotFound({:?})", text);
    case Variant::Unsupported:
      return fmt::format("Unsupported {{ provider: {:?}, capability: {:?} }}", provider, capability);
    case Variant::Request: return fmt::format("Request({:?})", text);
    case Variant::Network: return fmt::format("Network({:?})", text);
    case Variant::Cache: return fmt::format("Cache({:?})", db.message);
    case Variant::Other: return fmt::format("Other({:?})", text);
  }
  return text;
}

std::string CoreError::to_json() const {
  // Two members in this order; invalid UTF-8 in a message is replaced, never fatal.
  nlohmann::ordered_json j;
  j["kind"] = kind();
  j["message"] = display();
  // Indent -1 gives one line, and the false leaves non-ASCII characters unescaped.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace halvion::core

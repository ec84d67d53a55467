#pragma once
// Reading a command's named arguments out of the page's JSON payload.
//
// Every failure is the one plain text the page shows: "invalid args `{key}` for command `{cmd}`:
// {reason}", where the reason is the missing-key text, the bytes-payload text, or the JSON
// reader's description of what was wrong with the value.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "halvion/core/records.hpp"

namespace halvion::app {

// The payload of one request, parsed once. A key given twice anywhere in the text, or nesting
// deeper than the request limit, is remembered against the top-level key it sits under, so that
// the argument is refused when it is read and an earlier argument's error still comes first.
class Payload {
 public:
  // Text that is not JSON at all counts as a raw byte payload: no argument can be read from it.
  static Payload parse(std::string_view text);

  [[nodiscard]] bool is_bytes() const { return bytes_; }
  // The value under a top-level key; nullptr when absent (or when the payload is not an object).
  [[nodiscard]] const nlohmann::json* find(std::string_view key) const;
  // The reader's reason for the first fault at or below a top-level key, if any.
  [[nodiscard]] const std::string* fault_under(std::string_view key) const;

 private:
  nlohmann::json value_;
  bool bytes_ = false;
  std::map<std::string, std::string, std::less<>> faults_;
};

struct ArgError {
  std::string text;
  bool operator==(const ArgError&) const = default;
};

template <class T>
using ArgResult = std::expected<T, ArgError>;

// "invalid args `{}` for command `{}`: {}"
ArgError arg_error(std::string_view command, std::string_view key, std::string_view reason);

// A reader's reason: a plain text, or an error record carrying `message`.
inline std::string_view reason_text(const std::string& s) { return s; }
template <class E>
  requires requires(const E& e) { std::string_view(e.message); }
std::string_view reason_text(const E& e) {
  return e.message;
}

class ArgReader {
 public:
  ArgReader(std::string_view command, const Payload& payload) : command_(command), payload_(payload) {}

  ArgResult<std::string> text(std::string_view key) const;
  // Absent or null: no value.
  ArgResult<std::optional<std::string>> optional_text(std::string_view key) const;
  ArgResult<std::vector<std::string>> text_list(std::string_view key) const;
  ArgResult<core::ProviderKind> provider(std::string_view key = "provider") const;
  // A whole number from 0 to 4294967295; absent or null gives `fallback`.
  ArgResult<std::uint32_t> optional_count(std::string_view key, std::uint32_t fallback) const;

  // A record under `key`, read by `reader` (which sees the value, never null or absent).
  template <class T, class Reader>
  ArgResult<T> record(std::string_view key, Reader&& reader) const {
    auto value = required(key);
    if (!value) return std::unexpected(value.error());
    auto read = reader(**value);
    if (!read) return std::unexpected(fail(key, reason_text(read.error())));
    return std::move(*read);
  }

  [[nodiscard]] std::string_view command() const { return command_; }

 private:
  // The value under a required key: absent, bytes payload and repeated keys are refused.
  ArgResult<const nlohmann::json*> required(std::string_view key) const;
  ArgResult<const nlohmann::json*> optional(std::string_view key) const;
  ArgError fail(std::string_view key, std::string_view reason) const;

  std::string_view command_;
  const Payload& payload_;
};

}  // namespace halvion::app

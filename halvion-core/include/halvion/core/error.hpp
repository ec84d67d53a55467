#pragma once
// The one error type of every provider operation, cache operation and command, and the
// Result alias every fallible function returns.

#include <expected>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace halvion::core {

// What the SQLite wrapper reports: the extended result code and the database's own message.
struct DbError {
  int code = 0;
  std::string message;
  bool operator==(const DbError&) const = default;
};

struct CoreError {
  enum class Variant { Auth, Forbidden, NotFound, Unsupported, Request, Network, Cache, Other };

  Variant variant = Variant::Other;
  std::string text;         // the payload of every variant but Unsupported and Cache
  std::string provider;     // Unsupported: the provider's key text
  std::string capability;   // Unsupported: the capability text ("secrets", "logs", ...)
  DbError db;               // Cache: the database error

  static CoreError auth(std::string t) { return make(Variant::Auth, std::move(t)); }
  static CoreError forbidden(std::string t) { return make(Variant::Forbidden, std::move(t)); }
  static CoreError not_found(std::string t) { return make(Variant::NotFound, std::move(t)); }
  static CoreError request(std::string t) { return make(Variant::Request, std::move(t)); }
  static CoreError network(std::string t) { return make(Variant::Network, std::move(t)); }
  static CoreError other(std::string t) { return make(Variant::Other, std::move(t)); }
  static CoreError cache(DbError e) {
    CoreError err;
    err.variant = Variant::Cache;
    err.db = std::move(e);
    return err;
  }
  static CoreError unsupported(std::string provider, std::string capability) {
    CoreError err;
    err.variant = Variant::Unsupported;
    err.provider = std::move(provider);
    err.capability = std::move(capability);
    return err;
  }

  // "not signed in: {}", "aws does not support logs", ...: what the user reads.
  [[nodiscard]] std::string display() const;
  // "auth", "not_found", ...: what the page branches on.
  [[nodiscard]] std::string_view kind() const;
  // Auth("..."), Unsupported { provider: "aws", capability: "logs" }, ...
  [[nodiscard]] std::string debug() const;
  // {"kind": ..., "message": ...} in that order, compact.
  [[nodiscard]] std::string to_json() const;

  bool operator==(const CoreError&) const = default;

 private:
  static CoreError make(Variant v, std::string t) {
    CoreError err;
    err.variant = v;
    err.text = std::move(t);
    return err;
  }
};

template <class T>
using Result = std::expected<T, CoreError>;

// Result<void> success value, for readability: `return ok();`
inline std::expected<void, CoreError> ok() { return {}; }

}  // namespace halvion::core

// HALVION_TRY(expr): evaluates a Result; on error returns the error from the enclosing (plain, not
// coroutine) function, else yields the value. Coroutines test and co_return by hand.
#define HALVION_TRY(expr)                                              \
  ({                                                                   \
    auto&& _halvion_r = (expr);                                        \
    if (!_halvion_r) return std::unexpected(std::move(_halvion_r).error()); \
    std::move(_halvion_r).value();                                     \
  })

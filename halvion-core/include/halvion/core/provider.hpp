#pragma once
// The interface of one provider object and its six capability interfaces. Providers implement
// them; the command layer holds each provider as a shared handle and asks it for what it needs.
//
// Asynchronous operations take every argument by value, so the pending operation owns what it
// refers to. A provider object is shared by many commands at once and guards its own state.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "halvion/core/error.hpp"
#include "halvion/core/queries.hpp"
#include "halvion/core/records.hpp"

namespace halvion::core {

struct Trace;  // halvion/core/trace/trace.hpp

class InventoryCapability {
 public:
  virtual ~InventoryCapability() = default;
  // Every requested account in one call; fanning out is the provider's business.
  virtual asio::awaitable<Result<std::vector<Resource>>> fetch_resources(std::vector<std::string> account_ids) = 0;
};

class SecretCapability {
 public:
  virtual ~SecretCapability() = default;
  // Stores carry provider, id, name, endpoint and account id only.
  virtual asio::awaitable<Result<std::vector<SecretStore>>> fetch_stores(std::vector<std::string> account_ids) = 0;
  // `store` is always the record read back from the cache.
  virtual asio::awaitable<Result<std::vector<Secret>>> fetch_secrets(SecretStore store) = 0;
  virtual asio::awaitable<Result<std::vector<SecretVersion>>> secret_versions(SecretStore store, std::string name) = 0;
  // No version: the current value.
  virtual asio::awaitable<Result<SecretValue>> secret_value(SecretStore store, std::string name,
                                                            std::optional<std::string> version) = 0;
};

class LogCapability {
 public:
  virtual ~LogCapability() = default;
  virtual asio::awaitable<Result<std::vector<LogSource>>> list_log_sources(std::vector<std::string> account_ids) = 0;
  // The built-in catalogue: no I/O, cannot fail.
  virtual std::vector<LogTemplate> log_templates() const = 0;
  // `timespan` is an ISO-8601 duration; both texts are passed on unchecked.
  virtual asio::awaitable<Result<LogResult>> query_logs(LogSource source, std::string query, std::string timespan) = 0;
  // `since` is a UTC time stamp.
  virtual asio::awaitable<Result<LogResult>> tail_logs(LogSource source, std::string query, std::string since) = 0;
};

class CostCapability {
 public:
  virtual ~CostCapability() = default;
  // `from` and `to` are YYYY-MM-DD, both included; rows come in no particular order.
  virtual asio::awaitable<Result<std::vector<CostRow>>> query_costs(std::vector<std::string> account_ids,
                                                                     CostGroupBy group_by, std::string from,
                                                                     std::string to) = 0;
};

class TraceCapability {
 public:
  virtual ~TraceCapability() = default;
  // `query` is the id as the user pasted it.
  virtual asio::awaitable<Result<Trace>> find_trace(std::vector<std::string> account_ids, std::string query,
                                                    std::string timespan) = 0;
};

class ActionCapability {
 public:
  virtual ~ActionCapability() = default;
  // Computed from the cached resource's type and raw record: no I/O, cannot fail, may be empty.
  virtual std::vector<ActionSpec> resource_actions(const Resource& resource) const = 0;
  virtual asio::awaitable<Result<ActionOutcome>> run_action(Resource resource, ActionSpec action,
                                                            std::optional<std::uint32_t> count) = 0;
};

class Provider {
 public:
  virtual ~Provider() = default;

  [[nodiscard]] virtual ProviderKind kind() const = 0;
  // A constant text: "Azure", "AWS".
  [[nodiscard]] virtual std::string_view name() const = 0;
  // Exactly the capabilities whose accessors yield an object, ascending.
  [[nodiscard]] virtual std::vector<Capability> capabilities() const = 0;

  virtual asio::awaitable<Result<std::vector<Account>>> fetch_accounts() = 0;

  // The provider itself seen through one capability, or nullptr when it has none. They allocate
  // nothing and have no effect.
  virtual InventoryCapability* as_inventory() { return nullptr; }
  virtual SecretCapability* as_secrets() { return nullptr; }
  virtual LogCapability* as_logs() { return nullptr; }
  virtual CostCapability* as_cost() { return nullptr; }
  virtual TraceCapability* as_traces() { return nullptr; }
  virtual ActionCapability* as_actions() { return nullptr; }
};

using ProviderHandle = std::shared_ptr<Provider>;

// The error of a capability gate: "aws does not support logs", "aws does not support secrets".
[[nodiscard]] inline CoreError unsupported_error(ProviderKind kind, Capability capability) {
  return CoreError::unsupported(std::string(key_text(kind)), std::string(capability_text(capability)));
}

}  // namespace halvion::core

#pragma once
// The value types that pass between the providers, the cache and the command layer. Each is a
// plain value that owns its texts and lists; members are declared in the order of their JSON form.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvion::core {

// Seconds since 1970-01-01T00:00:00Z.
using UnixTime = std::int64_t;
// Tag name to tag value, ascending by name (byte order).
using Tags = std::map<std::string, std::string>;

// A JSON value held as its compact text in the one form the program writes it: no white space,
// the members of every object in ascending byte order of their names (one member per name),
// strings and numbers by the rules of JsonWriter. It is the text the cache stores and the page
// receives, so a record carries it once and writes it as it is.
class JsonText {
 public:
  // null
  JsonText() = default;
  // The value written in that form.
  explicit JsonText(const nlohmann::json& value);
  // A text already in that form (the output of a writer of this form); it is not checked.
  [[nodiscard]] static JsonText from_compact(std::string text);

  [[nodiscard]] const std::string& text() const { return text_; }
  // The value read back, for the few readers of one record's members; null if it is no JSON.
  [[nodiscard]] nlohmann::json parse() const;
  [[nodiscard]] bool is_null() const { return text_ == "null"; }

  friend bool operator==(const JsonText&, const JsonText&) = default;

 private:
  std::string text_ = "null";
};

enum class ProviderKind { Azure, Aws, Gcp };

// "azure", "aws", "gcp": JSON text, cache text and the provider of an Unsupported error.
[[nodiscard]] std::string_view key_text(ProviderKind kind);
// "Azure", "AWS"; Gcp has no provider object and no display name (empty text).
[[nodiscard]] std::string_view display_name(ProviderKind kind);
// A cache text read back: "aws" and "gcp" by name, anything else is Azure.
[[nodiscard]] ProviderKind provider_from_cache_text(std::string_view text);

enum class Capability { Inventory, Secrets, Logs, Cost, Traces, Actions };

// "inventory", "secret_store", "logs", ...: what the providers command lists.
[[nodiscard]] std::string_view json_text(Capability capability);
// "inventory", "secrets", "logs", ...: the capability word of an Unsupported error.
[[nodiscard]] std::string_view capability_text(Capability capability);

struct Account {
  ProviderKind provider = ProviderKind::Azure;
  std::string id;
  std::string name;
  std::optional<std::string> tenant_id;
  bool is_default = false;
};

struct Resource {
  ProviderKind provider = ProviderKind::Azure;
  std::string id;
  std::string name;
  std::string native_type;
  std::string category;
  std::string account_id;
  std::optional<std::string> group;
  std::optional<std::string> region;
  Tags tags;
  JsonText raw;  // the provider's own record of the resource
};

struct SecretStore {
  ProviderKind provider = ProviderKind::Azure;
  std::string id;
  std::string name;
  std::string endpoint;
  std::string account_id;
  std::int64_t secret_count = 0;      // meaningful only when read from the cache
  std::optional<UnixTime> synced_at;  // likewise
};

struct Secret {
  std::string store_id;
  std::string name;
  bool enabled = false;
  std::optional<std::string> content_type;
  std::optional<UnixTime> created;
  std::optional<UnixTime> updated;
  std::optional<UnixTime> expires;
  std::optional<UnixTime> not_before;
  bool managed = false;
  Tags tags;
};

struct SecretVersion {
  std::string version;
  bool enabled = false;
  std::optional<UnixTime> created;
  std::optional<UnixTime> updated;
  std::optional<UnixTime> expires;
};

struct SecretValue {
  std::string name;
  std::optional<std::string> version;
  std::string value;  // binary values in standard base64
  std::optional<std::string> content_type;
};

struct LogSource {
  ProviderKind provider = ProviderKind::Azure;
  std::string id;
  std::string name;
  std::string kind;  // "workspace" or "app-insights"
  std::string account_id;
  std::optional<std::string> group;
  std::optional<std::string> region;
  std::string time_column;
};

struct LogTemplate {
  std::string id;
  std::string title;
  std::string description;
  std::string kind;  // the LogSource kind the query is written for
  std::string query;
  bool live = false;
};

struct LogColumn {
  std::string name;
  std::string type;
};

struct LogResult {
  std::vector<LogColumn> columns;
  std::vector<nlohmann::json> rows;  // each a JSON array, one cell per column
  std::optional<std::string> warning;
};

// One amount of one day and one group; consumed by the cost report, never written as JSON.
struct CostRow {
  std::string date;  // YYYY-MM-DD
  std::string key;
  std::string currency;  // possibly empty
  double cost = 0.0;
};

struct CostPoint {
  std::string date;
  double cost = 0.0;
};

struct CostSpike {
  std::string key;
  std::string date;
  double cost = 0.0;
  double baseline = 0.0;
};

enum class ActionRisk { Safe, Disruptive, Reveal };

// "safe", "disruptive", "reveal".
[[nodiscard]] std::string_view risk_text(ActionRisk risk);

struct CountSpec {
  std::string label;
  std::uint32_t min = 0;  // both bounds included
  std::uint32_t max = 0;
  std::optional<std::uint32_t> current;
};

struct ActionSpec {
  std::string id;
  std::string title;
  std::string description;
  ActionRisk risk = ActionRisk::Safe;
  std::optional<CountSpec> count;
};

struct ActionOutcome {
  std::string message;
  std::optional<std::string> detail;
  std::optional<std::string> secret;  // left out of the JSON when absent; never stored
};

struct AuditEntry {
  std::int64_t id = 0;
  UnixTime at = 0;
  std::string provider;  // the stored text, not converted
  std::string account_id;
  std::string resource_id;
  std::string resource_name;
  std::string resource_type;
  std::string action;
  std::string title;
  std::optional<std::string> detail;
  bool ok = false;
  std::optional<std::string> error;
};

}  // namespace halvion::core

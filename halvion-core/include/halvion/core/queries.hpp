#pragma once
// The request records the page sends as command arguments. Their JSON readers are in readers.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvion/core/records.hpp"

namespace halvion::core {

// The query of search_resources.
struct ResourceQuery {
  std::string text;                      // may be empty
  std::vector<std::string> account_ids;  // empty: every account
  std::vector<std::string> categories;   // empty: every category
  std::optional<std::uint32_t> limit;    // none: the search applies 500
};

enum class SecretStatus { All, Expiring, Expired, Disabled, Recent };

// "all", "expiring", "expired", "disabled", "recent".
[[nodiscard]] std::string_view status_text(SecretStatus status);

// The query of search_secrets.
struct SecretQuery {
  std::string text;                    // may be empty
  std::vector<std::string> store_ids;  // empty: every store
  SecretStatus status = SecretStatus::All;
  std::optional<std::int64_t> days;    // none: the search applies 30
  std::int64_t now = 0;                // replaced by the clock before searching
  std::optional<std::uint32_t> limit;  // none: the search applies 2000
};

// Two days as YYYY-MM-DD, kept exactly as sent (the cost report validates them).
struct CostPeriod {
  std::string from;
  std::string to;
};

// How cost rows are grouped; `key` is the tag name for Tag (kept untrimmed) and empty otherwise.
struct CostGroupBy {
  enum class Kind { Service, ResourceGroup, Resource, ResourceType, Account, Tag };
  Kind kind = Kind::Service;
  std::string key;
};

// "service", "resource-group", "resource", "resource-type", "account", "tag".
[[nodiscard]] std::string_view group_by_text(CostGroupBy::Kind kind);

// The query of cost_report.
struct CostQuery {
  CostGroupBy group_by;
  CostPeriod current;
  CostPeriod previous;
};

// The request of run_action.
struct ActionRequest {
  std::string resource_id;
  std::string action;  // the id of an ActionSpec
  std::optional<std::uint32_t> count;
};

}  // namespace halvion::core

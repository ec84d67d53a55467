#pragma once
// What the reference statements and the planned searches share: the fixed SQL pieces of the two
// searches and the bounds of the status windows.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "halvion/core/cache/search.hpp"

namespace halvion::core {

inline constexpr std::string_view kResourceColumns =
    "r.id, r.provider, r.name, r.native_type, r.category, r.account_id, r.grp, r.region, r.tags, r.raw";
inline constexpr std::string_view kSecretColumns =
    "s.store_id, s.name, s.enabled, s.content_type, s.created, s.updated, s.expires, s.not_before, s.managed, "
    "s.tags";

inline constexpr std::string_view kResourceBase =
    "SELECT r.id, r.provider, r.name, r.native_type, r.category, r.account_id, r.grp, r.region, r.tags, r.raw "
    "FROM resources r WHERE 1=1";
inline constexpr std::string_view kSecretBase =
    "SELECT s.store_id, s.name, s.enabled, s.content_type, s.created, s.updated, s.expires, s.not_before, "
    "s.managed, s.tags FROM secrets s WHERE 1=1";

inline std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return r;
}

inline std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return r;
}

// The status view of a secret search: its condition, its order and their parameters, exactly as
// the reference statement has them.
struct StatusClause {
  std::string condition;
  std::string order;
  std::vector<SqlParam> params;
};
StatusClause secret_status_clause(const SecretQuery& query);

}  // namespace halvion::core

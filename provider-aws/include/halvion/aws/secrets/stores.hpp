#pragma once
// AWS secret stores: one service (Secrets Manager or SSM Parameter Store) in one region of one
// profile. AWS has no list of the regions an account keeps secrets in, so stores are found by
// asking each service for one item in the profile's region and in the fixed region list.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "halvion/aws/session.hpp"
#include "halvion/core/error.hpp"
#include "halvion/core/records.hpp"

namespace halvion::aws {

enum class StoreKind { SecretsManager, Ssm };

// "secretsmanager", "ssm": part of the store id and of the endpoint.
[[nodiscard]] std::string_view kind_text(StoreKind kind);
// "Secrets", "Parameters": part of the display name.
[[nodiscard]] std::string_view kind_label(StoreKind kind);

// "aws:{kind}:{region}:{profile}"; the profile comes last and may hold ':' itself.
[[nodiscard]] std::string store_id(StoreKind kind, std::string_view region, std::string_view profile);

struct StoreAddress {
  StoreKind kind = StoreKind::SecretsManager;
  std::string region;
  std::string profile;
  bool operator==(const StoreAddress&) const = default;
};
// Other "not an AWS secret store: {}" unless the id has the form above with a known kind
// (case-sensitive), a non-empty region and a non-empty profile.
[[nodiscard]] core::Result<StoreAddress> parse_store_id(std::string_view id);

// One probe's answer: whether the service's one-item answer held an item, or why it failed.
struct StoreProbe {
  std::string region;
  StoreKind kind = StoreKind::SecretsManager;
  core::Result<bool> outcome;
};

inline constexpr std::size_t kProbesAtOnce = 6;

[[nodiscard]] core::SecretStore store_from_probe(std::string_view profile, const StoreProbe& probe);

// The probes in the order they finished. Both probes of the home region failed: the first of
// their errors. Otherwise the stores of every probe that found an item and of both services of
// the home region, sorted by name; other failures are dropped.
[[nodiscard]] core::Result<std::vector<core::SecretStore>> stores_from_probes(std::string_view profile,
                                                                            std::string_view home_region,
                                                                            std::vector<StoreProbe> probes);

// Probes both services in the home region and the fixed region list, kProbesAtOnce at a time.
[[nodiscard]] asio::awaitable<core::Result<std::vector<core::SecretStore>>> probe_stores(SessionHandle session);

}  // namespace halvion::aws

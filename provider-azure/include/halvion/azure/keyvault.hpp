#pragma once
// The Key Vault data plane: the wire records of its list pages and secret bundles, the rules
// for the texts that enter its URLs, and where a vault token may go.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "halvion/azure/settings.hpp"
#include "halvion/core/records.hpp"

namespace halvion::azure {

inline constexpr std::string_view kKeyVaultApi = "api-version=7.5";

inline constexpr std::string_view kVaultQuery =
    "Resources | where type =~ 'microsoft.keyvault/vaults' | project id, name, subscriptionId, vaultUri = "
    "tostring(properties.vaultUri)";

struct VaultAttributes {
  bool enabled = true;
  std::optional<core::UnixTime> created, updated, exp, nbf;
};

// One secret, or one version of a secret, in a list.
struct VaultItem {
  std::string id;
  std::optional<VaultAttributes> attributes;  // none: read as not enabled, with no times
  std::optional<std::string> content_type;
  bool managed = false;
  core::Tags tags;
};

struct VaultListPage {
  std::vector<VaultItem> items;
  std::optional<std::string> next_link;  // none or empty: the last page
};

// One secret value. Never logged, never part of an error text.
struct SecretBundle {
  std::string value;
  std::string id;
  std::optional<std::string> content_type;
};

[[nodiscard]] std::expected<VaultListPage, std::string> read_vault_list_page(const nlohmann::json& doc);
[[nodiscard]] std::expected<SecretBundle, std::string> read_secret_bundle(const nlohmann::json& doc);

// Only '-', ASCII letters and digits are kept, in order.
[[nodiscard]] std::string clean_path_segment(std::string_view text);

struct SecretIdParts {
  std::string name;
  std::optional<std::string> version;
  bool operator==(const SecretIdParts&) const = default;
};
// {vault}/secrets/{name}[/{version}] taken apart; an empty version is none.
[[nodiscard]] SecretIdParts split_secret_id(std::string_view id);

// Whether a Key Vault token may be sent to this URL: https on a host that ends with the vault host
// suffix (with a label before it), or, when the settings name one, exactly the loopback origin.
[[nodiscard]] bool vault_url_allowed(const AzureSettings& settings, std::string_view url);

// A vault row of Resource Graph as a store; none when a member is missing, not a text or empty.
[[nodiscard]] std::optional<core::SecretStore> store_from_row(const nlohmann::json& row);

[[nodiscard]] core::Secret secret_from_item(const core::SecretStore& store, VaultItem item);
[[nodiscard]] core::SecretVersion version_from_item(const VaultItem& item);
// Newest `created` first; versions without a time last; ties keep the service's order.
void sort_newest_first(std::vector<core::SecretVersion>& versions);

}  // namespace halvion::azure

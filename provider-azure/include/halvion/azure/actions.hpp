#pragma once
// Resource actions: the catalogue of what each Azure resource type offers, the Resource Manager
// requests that run them, and the key listings behind a connection string.
//
//   POST {resource manager}{resource id}/restart?api-version=2023-12-01   (empty body)

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "halvion/core/error.hpp"
#include "halvion/core/records.hpp"
#include "halvion/platform/http/client.hpp"

namespace halvion::azure {

class AzureProvider;

// One fixed action of a type; `verb` is the last path segment of its POST.
struct StaticAction {
  std::string_view id;
  std::string_view verb;
  std::string_view title;
  std::string_view description;
  bool disruptive = false;
};

// The fixed rows of an exact (lower-case) resource type, in catalogue order; none for others.
[[nodiscard]] std::span<const StaticAction> static_actions(std::string_view type);

// What the user may run on the resource: its fixed rows, then "scale" where the type and pricing
// tier allow it, then "connection-string" for the six key-holding types. Empty for a resource of
// another provider or of a type in no table; types are compared exactly.
[[nodiscard]] std::vector<core::ActionSpec> azure_resource_actions(const core::Resource& resource);

// The api-version of an exact resource type; none for a type without actions.
[[nodiscard]] std::optional<std::string_view> action_api_version(std::string_view type);

// A JSON integer (never a fraction or a text) from 0 to 2^32 - 1.
[[nodiscard]] std::optional<std::uint32_t> json_u32(const nlohmann::json& value);
// `sku` › `capacity` of a JSON object when it is a non-negative integer below 2^32.
[[nodiscard]] std::optional<std::uint32_t> sku_capacity(const nlohmann::json& record);

// {endpoint}{id}[/{verb path}]?api-version={version}; the id and verb path as they are.
[[nodiscard]] std::string resource_url(std::string_view endpoint, std::string_view resource_id,
                                       std::string_view verb_path, std::string_view api_version);

// Percent-encodes every byte but ASCII letters, digits, '-', '.', '_' and '~'; a segment of dots
// alone has its dots encoded too, so it can never step up the path.
[[nodiscard]] std::string encode_path_segment(std::string_view text);

// --- Connection strings.

struct ConnectionString {
  std::string secret;  // shown once, never logged, never part of an error
  std::string label;   // which key it carries: "account key 1", "policy RootManageSharedAccessKey", ...
};

[[nodiscard]] std::string storage_connection_string(std::string_view account, std::string_view key,
                                                    std::string_view endpoint_suffix);
[[nodiscard]] std::string redis_connection_string(std::string_view host, std::uint32_t port, std::string_view key);

// The text at the end of a walk through nested objects by member names; none when a step is
// missing or not an object, or the end is not a text.
[[nodiscard]] std::optional<std::string> json_path(const nlohmann::json& value,
                                                   std::initializer_list<std::string_view> names);
// `properties` › `sslPort` of the cached record when it is a non-negative integer below 2^32.
[[nodiscard]] std::optional<std::uint32_t> redis_ssl_port(const nlohmann::json& raw);
// The storage endpoint suffix in a blob endpoint ("https://acct.blob.core.windows.net/" gives
// "core.windows.net"); none without ".blob.".
[[nodiscard]] std::optional<std::string> blob_endpoint_suffix(std::string_view blob_endpoint);
// The shared access policy to use from a policy listing: RootManageSharedAccessKey, else the first
// with the Manage right, else the first; none without a text name, or with an empty one.
[[nodiscard]] std::optional<std::string> pick_policy(const nlohmann::json& listing);
// The first key whose `readOnly` is false; none when there is none.
[[nodiscard]] const nlohmann::json* first_writable_key(const nlohmann::json::array_t& keys);

// The key listings of one resource with the run's token and api-version.
asio::awaitable<core::Result<ConnectionString>> fetch_connection_string(std::shared_ptr<AzureProvider> provider,
                                                                        core::Resource resource,
                                                                        std::string api_version, std::string token);

// A POST with an empty body to the resource URL with that verb path.
[[nodiscard]] platform::HttpRequest arm_request(std::string_view endpoint, const core::Resource& resource,
                                                std::string_view api_version, std::string_view verb_path);

}  // namespace halvion::azure

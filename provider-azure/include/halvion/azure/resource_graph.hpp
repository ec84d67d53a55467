#pragma once
// Resource Graph: KQL over the resources of many subscriptions, and the inventory built on it.
//
//   auto rows = co_await query_resource_graph(provider, token, subscription_ids, kInventoryQuery);

#include <cstddef>
#include <expected>
#include <functional>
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

namespace halvion::azure {

class AzureProvider;

// Subscriptions per request and rows per page.
inline constexpr std::size_t kGraphChunk = 1000;

inline constexpr std::string_view kInventoryQuery =
    "Resources | project id, name, type, location, resourceGroup, subscriptionId, tags, kind, sku, properties";

// One answer: its rows, and the token of the next page of the same chunk (none: the chunk is done).
struct GraphPage {
  std::vector<nlohmann::json> data;
  std::optional<std::string> skip_token;
};

// The body of one request: {"options":{["$skipToken",]"$top","resultFormat"},"query","subscriptions"}.
[[nodiscard]] std::string graph_request_body(std::span<const std::string> subscription_ids, std::string_view query,
                                             const std::optional<std::string>& skip_token);
// `data` is required; an empty `$skipToken` ends the chunk like an absent one.
[[nodiscard]] std::expected<GraphPage, std::string> read_graph_page(nlohmann::json doc);

// The continuation token of an answer as a quick scan finds it, or none; the full read decides.
[[nodiscard]] std::optional<std::string> peek_skip_token(std::string_view body);

// Every row of every chunk and page, in order. Subscriptions go 1000 to a request; each chunk
// is paged on its own. A token that comes back a second time within a chunk is a bad response,
// not a reason to ask again.
asio::awaitable<core::Result<std::vector<nlohmann::json>>> query_resource_graph(
    std::shared_ptr<AzureProvider> provider, std::string token, std::vector<std::string> subscription_ids,
    std::string query);

// The same rows handed to `sink` page by page, in order, as they are read. One request is in
// flight at a time; the next page is asked for while the current one is being read.
using GraphRowSink = std::function<void(std::vector<nlohmann::json>&&)>;
asio::awaitable<core::Result<void>> for_each_graph_page(std::shared_ptr<AzureProvider> provider, std::string token,
                                                        std::vector<std::string> subscription_ids, std::string query,
                                                        GraphRowSink sink);

// The category word of a lowered Azure type: "compute", "secret-store", ..., "other".
[[nodiscard]] std::string_view resource_category(std::string_view lowered_type);

// One inventory row as a Resource; none for a row without a usable type, id, name or
// subscriptionId.
[[nodiscard]] std::optional<core::Resource> resource_from_row(nlohmann::json row);

// A member that is a non-empty text; none otherwise.
[[nodiscard]] std::optional<std::string> nonempty_text(const nlohmann::json& row, std::string_view name);

}  // namespace halvion::azure

/*
 * Pages through Azure Resource Graph and turns its rows into resources. Subscription ids are sent
 * in chunks, and within a chunk each page's continuation token leads to the next request. To save
 * waiting, a quick scan of the raw reply finds that token and the next request starts before the
 * page is fully parsed; the full parse then confirms or corrects the guess. Rows reach the caller
 * page by page through a sink, which either collects them raw or converts them to Resource values
 * at once.
 */
#include "halvion/azure/resource_graph.hpp"

#include <array>
#include <unordered_set>
#include <utility>

#include <asio/this_coro.hpp>
#include <simdjson.h>

#include "ascii.hpp"
#include "halvion/azure/provider.hpp"
#include "halvion/azure/response_json.hpp"
#include "halvion/platform/async/join_set.hpp"

namespace halvion::azure {

namespace {

using json = nlohmann::json;

constexpr std::string_view kGraphPath = "/providers/Microsoft.ResourceGraph/resources?api-version=2022-10-01";

struct Prefix {
  std::string_view prefix;
  std::string_view category;
};

// Searched from the top by prefix, so the first match wins and a narrower prefix would have to
// stand above a broader one. Entries are lower case, and most end in a slash so that they match a
// whole namespace.
constexpr std::array<Prefix, 22> kCategories = {{
    {"microsoft.keyvault/", "secret-store"},
    {"microsoft.containerservice/", "container"},
    {"microsoft.containerregistry/", "container"},
    {"microsoft.containerinstance/", "container"},
    {"microsoft.compute/", "compute"},
    {"microsoft.web/", "compute"},
    {"microsoft.app/", "compute"},
    {"microsoft.storage/", "storage"},
    {"microsoft.sql/", "database"},
    {"microsoft.dbfor", "database"},  // dbformysql, dbforpostgresql, dbformariadb
    {"microsoft.documentdb/", "database"},
    {"microsoft.cache/", "database"},
    {"microsoft.network/", "network"},
    {"microsoft.cdn/", "network"},
    {"microsoft.servicebus/", "messaging"},
    {"microsoft.eventhub/", "messaging"},
    {"microsoft.eventgrid/", "messaging"},
    {"microsoft.insights/", "monitoring"},
    {"microsoft.operationalinsights/", "monitoring"},
    {"microsoft.alertsmanagement/", "monitoring"},
    {"microsoft.managedidentity/", "identity"},
    {"microsoft.authorization/", "identity"},
}};

// Text tags are returned without quotes; other values become their JSON text, so 3 gives "3" and
// null gives "null".
std::string tag_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string graph_request_body(std::span<const std::string> subscription_ids, std::string_view query,
                               const std::optional<std::string>& skip_token) {
  // nlohmann keeps members in byte order, which is the order the service is sent them in.
  json options = json::object();
  // Left out on the first page of a chunk, where there is nothing to continue from.
  if (skip_token) options["$skipToken"] = *skip_token;
  options["$top"] = kGraphChunk;
  options["resultFormat"] = "objectArray";
  json body = json::object();
  body["options"] = std::move(options);
  body["query"] = query;
  json subscriptions = json::array();
  for (const auto& id : subscription_ids) subscriptions.push_back(id);
  body["subscriptions"] = std::move(subscriptions);
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::expected<GraphPage, std::string> read_graph_page(json doc) {
  if (!doc.is_object()) return std::unexpected(std::string("invalid type: expected an object"));
  GraphPage page;
  auto data = doc.find("data");
  if (data == doc.end()) return std::unexpected(std::string("missing field `data`"));
  if (!data->is_array()) return std::unexpected(std::string("invalid type: expected an array at `data`"));
  page.data = std::move(data->get_ref<json::array_t&>());
  auto token = doc.find("$skipToken");
  if (token != doc.end() && !token->is_null()) {
    if (!token->is_string()) return std::unexpected(std::string("invalid type: expected a string at `$skipToken`"));
    // An empty token is treated like a missing one: this was the last page.
    if (!token->get_ref<const std::string&>().empty()) page.skip_token = token->get<std::string>();
  }
  return page;
}

// Looks for the token without building the whole document. It returns at the first match and
// doesn't validate what follows, so its answer is a hint that read_graph_page has to confirm.
// Failure of any kind just means no hint.
std::optional<std::string> peek_skip_token(std::string_view body) {
  simdjson::ondemand::parser parser;
  // simdjson may read past the end of its input, so the body is copied into a buffer with the
  // padding it requires.
  simdjson::padded_string padded(body);
  simdjson::ondemand::document doc;
  simdjson::ondemand::object top;
  if (parser.iterate(padded).get(doc) || doc.get_object().get(top)) return std::nullopt;
  for (auto field : top) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return std::nullopt;
    if (key != "$skipToken") continue;
    std::string_view value;
    if (field.value().get_string().get(value) || value.empty()) return std::nullopt;
    // The view points into the parser's buffers, which end with this function, so the token is
    // copied out.
    return std::string(value);
  }
  return std::nullopt;
}

namespace {

using Sent = core::Result<std::string>;

// One request of a chunk, on its way while the caller reads the page before it.
void send_page(platform::JoinSet<Sent>& inflight, const std::shared_ptr<AzureProvider>& provider,
               const std::string& token, std::span<const std::string> chunk, const std::string& query,
               const std::optional<std::string>& skip_token) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = provider->settings().resource_manager_endpoint + std::string(kGraphPath);
  request.headers.emplace_back("content-type", "application/json");
  request.body = graph_request_body(chunk, query, skip_token);
  // The task runs on after this function returns, so it captures its own copies; the reference
  // parameters may be gone by then. The captured pointer keeps the provider alive.
  inflight.spawn([provider, request = std::move(request), token]() -> asio::awaitable<Sent> {
    co_return co_await provider->send(request, token);
  });
}

// An empty slot from the set becomes an ordinary error, so callers have a single failure path.
asio::awaitable<Sent> take(platform::JoinSet<Sent>& inflight) {
  auto sent = co_await inflight.next();
  co_return sent ? std::move(*sent) : Sent(std::unexpected(core::CoreError::other("request abandoned")));
}

core::CoreError repeated_token() {
  return core::CoreError::request("bad response: Resource Graph sent the same continuation token twice");
}

}  // namespace

// On failure the sink may already have received earlier pages, so a caller that needs all or
// nothing must discard them itself. The faulty page is never passed on.
asio::awaitable<core::Result<void>> for_each_graph_page(std::shared_ptr<AzureProvider> provider, std::string token,
                                                        std::vector<std::string> subscription_ids, std::string query,
                                                        GraphRowSink sink) {
  platform::JoinSet<Sent> inflight(co_await asio::this_coro::executor);
  std::span<const std::string> all(subscription_ids);
  for (std::size_t start = 0; start < all.size(); start += kGraphChunk) {
    // The last chunk takes what remains: with kGraphChunk + 1 ids the second one holds a single
    // id. No ids at all means no request and success.
    auto chunk = all.subspan(start, std::min(kGraphChunk, all.size() - start));
    // Starts afresh for each chunk, because a token continues one particular query. The tokens
    // recorded come from the full read, not from the scan.
    std::unordered_set<std::string> seen;
    send_page(inflight, provider, token, chunk, query, std::nullopt);
    for (;;) {
      auto text = co_await take(inflight);
      if (!text) co_return std::unexpected(std::move(text).error());
      // Ask for the next page now; the full read below still decides whether it was the right one.
      std::optional<std::string> asked = peek_skip_token(*text);
      // A token already followed would loop forever, so it isn't requested again. If page 1 and
      // page 2 both carry "A", the request for "A" goes out once, and the full read of page 2 then
      // reports the repeat.
      if (asked && seen.contains(*asked)) asked.reset();
      if (asked) send_page(inflight, provider, token, chunk, query, asked);

      auto doc = parse_response_json(*text);
      std::expected<GraphPage, std::string> page =
          doc ? read_graph_page(std::move(*doc)) : std::unexpected(std::move(doc).error());
      std::optional<core::CoreError> fault;
      if (!page)
        fault = core::CoreError::request("bad response: " + page.error());
      else if (page->skip_token && !seen.insert(*page->skip_token).second)
        fault = repeated_token();
      if (fault) {
        if (asked) co_await take(inflight);  // one request at a time, even a wasted one
        co_return std::unexpected(std::move(*fault));
      }
      // This also covers a scan that found nothing while the full read has a token. The wasted
      // reply must be taken first, or the next take could return it as if it were the right page.
      if (page->skip_token != asked) {  // the scan guessed wrong
        if (asked) co_await take(inflight);
        asked = page->skip_token;
        if (asked) send_page(inflight, provider, token, chunk, query, asked);
      }
      // Called after the next request is under way, so the sink's work overlaps with the wait for
      // it.
      sink(std::move(page->data));
      if (!asked) break;
    }
  }
  co_return core::Result<void>{};
}

asio::awaitable<core::Result<std::vector<json>>> query_resource_graph(std::shared_ptr<AzureProvider> provider,
                                                                      std::string token,
                                                                      std::vector<std::string> subscription_ids,
                                                                      std::string query) {
  std::vector<json> rows;
  auto done = co_await for_each_graph_page(std::move(provider), std::move(token), std::move(subscription_ids),
                                           std::move(query), [&rows](std::vector<json>&& page) {
                                             // Moves the rows over, since the page is discarded
                                             // right after this call.
                                             rows.insert(rows.end(), std::make_move_iterator(page.begin()),
                                                         std::make_move_iterator(page.end()));
                                           });
  if (!done) co_return std::unexpected(std::move(done).error());
  co_return rows;
}

// Expects a lower-case type, as the comparison is exact. "microsoft.dbforpostgresql/servers"
// matches "microsoft.dbfor" and gives "database"; an unlisted namespace gives "other".
std::string_view resource_category(std::string_view lowered_type) {
  for (const auto& p : kCategories)
    if (lowered_type.starts_with(p.prefix)) return p.category;
  return "other";
}

// Absent, non-string and empty values all count as missing, so required and optional fields can
// share one test.
std::optional<std::string> nonempty_text(const json& row, std::string_view name) {
  auto it = row.find(name);
  if (it == row.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// Type, id, name and subscription are required, and a row lacking one of them yields no resource.
// Group and region may be absent.
std::optional<core::Resource> resource_from_row(json row) {
  if (!row.is_object() || row.empty()) return std::nullopt;
  auto type = nonempty_text(row, "type");
  auto id = nonempty_text(row, "id");
  auto name = nonempty_text(row, "name");
  auto subscription = nonempty_text(row, "subscriptionId");
  if (!type || !id || !name || !subscription) return std::nullopt;
  core::Resource r;
  r.provider = core::ProviderKind::Azure;
  r.id = std::move(*id);
  r.name = std::move(*name);
  // Lowered before the category lookup on the next line, which depends on it.
  r.native_type = ascii_lower(*type);
  r.category = std::string(resource_category(r.native_type));
  r.account_id = std::move(*subscription);
  r.group = nonempty_text(row, "resourceGroup");
  r.region = nonempty_text(row, "location");
  if (auto tags = row.find("tags"); tags != row.end() && tags->is_object())
    for (const auto& [key, value] : tags->items()) r.tags.emplace(key, tag_text(value));
  // The fields above were copied out of the row, not moved, so the raw text still holds the
  // complete row.
  r.raw = core::JsonText(row);
  return r;
}

asio::awaitable<core::Result<std::vector<core::Resource>>> AzureProvider::fetch_resources(
    std::vector<std::string> account_ids) {
  // Gives the page loop shared ownership of the provider for as long as it runs.
  auto self = shared_from_this();
  auto groups = co_await group_by_tenant(std::move(account_ids));
  if (!groups) co_return std::unexpected(std::move(groups).error());
  std::vector<core::Resource> resources;
  for (auto& group : *groups) {
    // Each tenant needs its own token. An error in one tenant fails the whole fetch, and resources
    // gathered from earlier tenants are not returned.
    auto token = co_await access_token(settings_.resource_manager_audience, group.tenant_id);
    if (!token) co_return std::unexpected(std::move(token).error());
    // Each page becomes resources while it is fresh in memory.
    auto done = co_await for_each_graph_page(self, std::move(*token), std::move(group.subscription_ids),
                                             std::string(kInventoryQuery), [&resources](std::vector<json>&& rows) {
                                               // Rows that don't describe a resource are skipped
                                               // without an error.
                                               for (auto& row : rows)
                                                 if (auto r = resource_from_row(std::move(row)))
                                                   resources.push_back(std::move(*r));
                                             });
    if (!done) co_return std::unexpected(std::move(done).error());
  }
  co_return resources;
}

}  // namespace halvion::azure

/*
 * Lists Key Vaults and reads their secrets, versions and values. fetch_stores finds the vaults
 * through a Resource Graph query, and the resulting core::SecretStore is what the other calls
 * start from. fetch_secrets, secret_versions and secret_value each build a URL, have vault_token
 * check it and get a token, and then fetch; the two lists share fetch_secret_page for paging. The
 * read_ functions check the JSON shape, and secret_from_item and version_from_item map items to
 * core types. A vault token is sent only to URLs that vault_url_allowed accepts.
 */
#include "halvion/azure/keyvault.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "ascii.hpp"
#include "halvion/azure/provider.hpp"
#include "halvion/azure/resource_graph.hpp"
#include "halvion/azure/response_json.hpp"
#include "halvion/azure/url.hpp"

namespace halvion::azure {

namespace {

using json = nlohmann::json;

// Leaves the enclosing function at the first field error, so it fits functions that return
// std::expected with a std::string error. It uses a plain return and therefore cannot stand in a
// coroutine. The do-while makes it a single statement, usable after an if without braces.
#define HALVION_READ(expr)                                         \
  do {                                                             \
    if (auto _r = (expr); !_r) return std::unexpected(_r.error()); \
  } while (false)

// An item that does not say whether it is enabled counts as enabled, and each of the times may be
// absent. A null in place of the whole object is an error, because read_item calls this whenever
// the member exists.
std::expected<VaultAttributes, std::string> read_attributes(const json& v) {
  if (!v.is_object()) return std::unexpected(std::string("invalid type: expected an object at `attributes`"));
  VaultAttributes a;
  HALVION_READ(read_bool_or(v, "enabled", true, a.enabled));
  HALVION_READ(read_optional_i64(v, "created", a.created));
  HALVION_READ(read_optional_i64(v, "updated", a.updated));
  HALVION_READ(read_optional_i64(v, "exp", a.exp));
  HALVION_READ(read_optional_i64(v, "nbf", a.nbf));
  return a;
}

// One value that is not a string refuses the whole tag set and, through read_item and
// read_vault_list_page, the whole page.
std::expected<core::Tags, std::string> read_tags(const json& v) {
  if (!v.is_object()) return std::unexpected(std::string("invalid type: expected an object at `tags`"));
  core::Tags tags;
  for (const auto& [key, value] : v.items()) {
    if (!value.is_string()) return std::unexpected(std::string("invalid type: expected a string as a tag value"));
    tags.emplace(key, value.get<std::string>());
  }
  return tags;
}

// id is the one required member. Absent attributes leave item.attributes empty, which
// secret_from_item and version_from_item take as a sign to keep their defaults.
std::expected<VaultItem, std::string> read_item(const json& v) {
  if (!v.is_object()) return std::unexpected(std::string("invalid type: expected an object"));
  VaultItem item;
  HALVION_READ(read_required_string(v, "id", item.id));
  if (auto it = v.find("attributes"); it != v.end()) {
    auto a = read_attributes(*it);
    if (!a) return std::unexpected(a.error());
    item.attributes = *a;
  }
  HALVION_READ(read_optional_string(v, "contentType", item.content_type));
  HALVION_READ(read_bool_or(v, "managed", false, item.managed));
  if (auto it = v.find("tags"); it != v.end()) {
    auto t = read_tags(*it);
    if (!t) return std::unexpected(t.error());
    item.tags = std::move(*t);
  }
  return item;
}

core::CoreError not_a_vault_address(std::string_view endpoint) {
  return core::CoreError::other(
      fmt::format("not a Key Vault address: {} (sync the secret stores again to refresh it)", endpoint));
}

}  // namespace

// An absent value member gives an empty page. An item's error gets its zero-based index, so a
// fault in the second item ends in "(item 1)".
std::expected<VaultListPage, std::string> read_vault_list_page(const json& doc) {
  if (!doc.is_object()) return std::unexpected(std::string("invalid type: expected an object"));
  VaultListPage page;
  if (auto it = doc.find("value"); it != doc.end()) {
    if (!it->is_array()) return std::unexpected(std::string("invalid type: expected an array at `value`"));
    page.items.reserve(it->size());
    for (std::size_t i = 0; i < it->size(); ++i) {
      auto item = read_item((*it)[i]);
      if (!item) return std::unexpected(fmt::format("{} (item {})", item.error(), i));
      page.items.push_back(std::move(*item));
    }
  }
  HALVION_READ(read_optional_string(doc, "nextLink", page.next_link));
  // An empty link means the same as none, so fetch_secret_page has to test just for presence.
  if (page.next_link && page.next_link->empty()) page.next_link.reset();
  return page;
}

// value and id must both be present as strings, though an empty value is accepted. secret_value
// later takes the name and version out of the id.
std::expected<SecretBundle, std::string> read_secret_bundle(const json& doc) {
  if (!doc.is_object()) return std::unexpected(std::string("invalid type: expected an object"));
  SecretBundle b;
  HALVION_READ(read_required_string(doc, "value", b.value));
  HALVION_READ(read_required_string(doc, "id", b.id));
  HALVION_READ(read_optional_string(doc, "contentType", b.content_type));
  return b;
}

// Drops other characters instead of escaping them, so the result cannot add a path segment or
// start a query: "a/b?c" becomes "abc".
std::string clean_path_segment(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c == '-' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  return out;
}

// Takes the text after the first marker, up to a second one if there is any, and splits it at its
// first slash. "/secrets/db/3f" gives the name db and the version 3f, while "/secrets/db" and
// "/secrets/db/" give no version. Without the marker the whole id is split in the same way.
SecretIdParts split_secret_id(std::string_view id) {
  constexpr std::string_view marker = "/secrets/";
  std::string_view rest = id;
  if (auto first = id.find(marker); first != std::string_view::npos) {
    rest = id.substr(first + marker.size());
    if (auto second = rest.find(marker); second != std::string_view::npos) rest = rest.substr(0, second);
  }
  SecretIdParts parts;
  auto slash = rest.find('/');
  parts.name = std::string(rest.substr(0, slash));
  if (slash != std::string_view::npos && slash + 1 < rest.size()) parts.version = std::string(rest.substr(slash + 1));
  return parts;
}

// Decides whether a vault token may go to url. With key_vault_loopback set, that origin is the one
// accepted and the suffix rule does not apply. Otherwise the scheme must be https and the host
// must end in the configured suffix with something in front of it. An empty suffix accepts
// nothing, since every host ends in an empty string.
bool vault_url_allowed(const AzureSettings& settings, std::string_view url) {
  auto origin = url_origin(url);
  if (!origin) return false;
  if (settings.key_vault_loopback) return origin == url_origin(*settings.key_vault_loopback);
  const std::string suffix = ascii_lower(settings.key_vault_host_suffix);
  return origin->scheme == "https" && !suffix.empty() && origin->host.size() > suffix.size() &&
         origin->host.ends_with(suffix);
}

// Gives nullopt when one of the four texts is missing or empty, and fetch_stores then leaves the
// row out.
std::optional<core::SecretStore> store_from_row(const json& row) {
  if (!row.is_object()) return std::nullopt;
  auto uri = nonempty_text(row, "vaultUri");
  auto id = nonempty_text(row, "id");
  auto name = nonempty_text(row, "name");
  auto subscription = nonempty_text(row, "subscriptionId");
  if (!uri || !id || !name || !subscription) return std::nullopt;
  while (!uri->empty() && uri->back() == '/') uri->pop_back();
  core::SecretStore s;
  s.provider = core::ProviderKind::Azure;
  s.id = std::move(*id);
  s.name = std::move(*name);
  // Its trailing slashes are cut off by now, because the URL builders append "/secrets" and would
  // otherwise produce a double slash.
  s.endpoint = std::move(*uri);
  s.account_id = std::move(*subscription);
  return s;
}

// Takes the item by value so that its tags and content type can be moved. Without attributes, the
// enabled flag and the times keep the defaults of core::Secret.
core::Secret secret_from_item(const core::SecretStore& store, VaultItem item) {
  core::Secret s;
  s.store_id = store.id;
  s.name = split_secret_id(item.id).name;
  if (item.attributes) {
    s.enabled = item.attributes->enabled;
    s.created = item.attributes->created;
    s.updated = item.attributes->updated;
    s.expires = item.attributes->exp;
    s.not_before = item.attributes->nbf;
  }
  s.content_type = std::move(item.content_type);
  s.managed = item.managed;
  s.tags = std::move(item.tags);
  return s;
}

// An id without a version part gives an empty version string rather than an error.
core::SecretVersion version_from_item(const VaultItem& item) {
  core::SecretVersion v;
  v.version = split_secret_id(item.id).version.value_or("");
  if (item.attributes) {
    v.enabled = item.attributes->enabled;
    v.created = item.attributes->created;
    v.updated = item.attributes->updated;
    v.expires = item.attributes->exp;
  }
  return v;
}

// Versions without a creation time go last, and equal or undated ones keep the order they arrived
// in: none, 100, 200 becomes 200, 100, none.
void sort_newest_first(std::vector<core::SecretVersion>& versions) {
  std::stable_sort(versions.begin(), versions.end(), [](const core::SecretVersion& a, const core::SecretVersion& b) {
    // Two undated versions must compare false both ways, or this would not be the strict weak
    // ordering that std::stable_sort requires.
    if (!a.created || !b.created) return a.created.has_value() && !b.created.has_value();
    return *a.created > *b.created;
  });
}

// Queries one tenant after another, each with its own token. A failure in one tenant fails the
// whole call, and stores already found are not returned.
asio::awaitable<core::Result<std::vector<core::SecretStore>>> AzureProvider::fetch_stores(
    std::vector<std::string> account_ids) {
  auto self = shared_from_this();
  auto groups = co_await group_by_tenant(std::move(account_ids));
  if (!groups) co_return std::unexpected(std::move(groups).error());
  std::vector<core::SecretStore> stores;
  for (auto& group : *groups) {
    auto token = co_await access_token(settings_.resource_manager_audience, group.tenant_id);
    if (!token) co_return std::unexpected(std::move(token).error());
    auto rows = co_await query_resource_graph(self, std::move(*token), std::move(group.subscription_ids),
                                              std::string(kVaultQuery));
    if (!rows) co_return std::unexpected(std::move(rows).error());
    for (const auto& row : *rows)
      if (auto s = store_from_row(row)) stores.push_back(std::move(*s));
  }
  co_return stores;
}

// Callers pass the URL they are about to fetch and not just the store, so the check covers the
// very address the token will be sent to. The tenant is looked up from the store's subscription.
// The token is for the Key Vault audience, unlike the Resource Manager one used in fetch_stores.
asio::awaitable<core::Result<std::string>> AzureProvider::vault_token(core::SecretStore store, std::string url) {
  auto self = shared_from_this();
  if (store.provider != core::ProviderKind::Azure)
    co_return std::unexpected(core::CoreError::other("not an Azure Key Vault"));
  // Checked before a token exists: the vault URI came from outside.
  if (!vault_url_allowed(settings_, url)) co_return std::unexpected(not_a_vault_address(store.endpoint));
  auto tenant = co_await tenant_of(store.account_id);
  if (!tenant) co_return std::unexpected(std::move(tenant).error());
  co_return co_await access_token(settings_.key_vault_audience, std::move(*tenant));
}

// Follows next links until a page has none and returns the items in order of arrival. first_url
// must have passed vault_token already, since it is not checked again here. An error on a later
// page discards the items of the earlier ones.
asio::awaitable<core::Result<std::vector<VaultItem>>> AzureProvider::fetch_secret_page(std::string token,
                                                                                       std::string first_url) {
  auto self = shared_from_this();
  const auto vault = url_origin(first_url);
  std::vector<VaultItem> items;
  // Holds the first URL as well, so a link back to the start is caught like any other repeat
  // instead of looping forever.
  std::unordered_set<std::string> seen{first_url};
  std::string url = std::move(first_url);
  for (;;) {
    platform::HttpRequest request;
    request.url = url;
    auto page = co_await send_json_as<VaultListPage>(std::move(request), token, read_vault_list_page);
    if (!page) co_return std::unexpected(std::move(page).error());
    items.insert(items.end(), std::make_move_iterator(page->items.begin()), std::make_move_iterator(page->items.end()));
    if (!page->next_link) co_return items;
    // The token follows the link only to the vault it was issued for.
    if (!vault_url_allowed(settings_, *page->next_link) || url_origin(*page->next_link) != vault)
      co_return std::unexpected(core::CoreError::request("bad response: the next page is not on the vault's own host"));
    if (!seen.insert(*page->next_link).second)
      co_return std::unexpected(core::CoreError::request("bad response: the vault sent the same next page twice"));
    url = std::move(*page->next_link);
  }
}

asio::awaitable<core::Result<std::vector<core::Secret>>> AzureProvider::fetch_secrets(core::SecretStore store) {
  auto self = shared_from_this();
  std::string url = fmt::format("{}/secrets?maxresults=25&{}", store.endpoint, kKeyVaultApi);
  // Gets a copy of the URL, which is moved only afterwards, so the address checked is the address
  // fetched.
  auto token = co_await vault_token(store, url);
  if (!token) co_return std::unexpected(std::move(token).error());
  auto items = co_await fetch_secret_page(std::move(*token), std::move(url));
  if (!items) co_return std::unexpected(std::move(items).error());
  std::vector<core::Secret> secrets;
  secrets.reserve(items->size());
  for (auto& item : *items) secrets.push_back(secret_from_item(store, std::move(item)));
  co_return secrets;
}

// Sorting waits until all pages are collected, because a later page may hold a newer version than
// an earlier one.
asio::awaitable<core::Result<std::vector<core::SecretVersion>>> AzureProvider::secret_versions(core::SecretStore store,
                                                                                               std::string name) {
  auto self = shared_from_this();
  std::string url =
      fmt::format("{}/secrets/{}/versions?maxresults=25&{}", store.endpoint, clean_path_segment(name), kKeyVaultApi);
  auto token = co_await vault_token(store, url);
  if (!token) co_return std::unexpected(std::move(token).error());
  auto items = co_await fetch_secret_page(std::move(*token), std::move(url));
  if (!items) co_return std::unexpected(std::move(items).error());
  std::vector<core::SecretVersion> versions;
  versions.reserve(items->size());
  for (const auto& item : *items) versions.push_back(version_from_item(item));
  sort_newest_first(versions);
  co_return versions;
}

asio::awaitable<core::Result<core::SecretValue>> AzureProvider::secret_value(core::SecretStore store, std::string name,
                                                                             std::optional<std::string> version) {
  auto self = shared_from_this();
  // No version: the path ends in a slash, which asks for the current one.
  std::string url = fmt::format("{}/secrets/{}/{}?{}", store.endpoint, clean_path_segment(name),
                                version ? clean_path_segment(*version) : std::string(), kKeyVaultApi);
  auto token = co_await vault_token(store, url);
  if (!token) co_return std::unexpected(std::move(token).error());
  platform::HttpRequest request;
  request.url = std::move(url);
  auto bundle = co_await send_json_as<SecretBundle>(std::move(request), std::move(*token), read_secret_bundle);
  if (!bundle) co_return std::unexpected(std::move(bundle).error());
  // Name and version come from the returned id and not from the arguments, so a request for the
  // current secret still tells which version was delivered.
  auto parts = split_secret_id(bundle->id);
  core::SecretValue v;
  v.name = std::move(parts.name);
  v.version = std::move(parts.version);
  v.value = std::move(bundle->value);
  v.content_type = std::move(bundle->content_type);
  co_return v;
}

}  // namespace halvion::azure

#undef HALVION_READ

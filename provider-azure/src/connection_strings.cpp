// The connection-string action: one or two key listings, and the string built or taken from
// them. The secret travels only in the result; no error text made here holds any of it.

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "halvion/azure/actions.hpp"
#include "halvion/azure/provider.hpp"

namespace halvion::azure {

namespace {

using json = nlohmann::json;

// `what` is a fixed phrase naming the absent part; nothing from the response goes into the
// message.
core::CoreError missing(std::string_view what) {
  return core::CoreError::request(fmt::format("the response had no {}", what));
}

// Follows a JSON pointer, which can also step into arrays. The path is tested first because at()
// throws when it does not exist. A value that is not a string counts as absent.
std::optional<std::string> text_at(const json& v, const json::json_pointer& pointer) {
  if (!v.contains(pointer)) return std::nullopt;
  const json& at = v.at(pointer);
  return at.is_string() ? std::optional<std::string>(at.get<std::string>()) : std::nullopt;
}

std::optional<std::string> text_member(const json& v, std::string_view name) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(name);
  return it != v.end() && it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

// Makes any text fit in one path segment: `a b/c` becomes `a%20b%2Fc`. It works byte by byte, so a
// UTF-8 character turns into several escapes. The unsigned char in the loop keeps bytes above 127
// from being formatted as negative numbers.
std::string encode_path_segment(std::string_view text) {
  // A name made of dots alone is escaped as well, `..` as `%2E%2E`, because a plain `..` would
  // mean one level up in the path. In `a.b` the dot stays.
  const bool dots_only = !text.empty() && text.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  for (unsigned char c : text) {
    if (is_unreserved(c) && !(dots_only && c == '.'))
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// The values are inserted as they are. The suffix is expected without a leading dot, which is how
// blob_endpoint_suffix returns it.
std::string storage_connection_string(std::string_view account, std::string_view key,
                                      std::string_view endpoint_suffix) {
  return fmt::format("DefaultEndpointsProtocol=https;AccountName={};AccountKey={};EndpointSuffix={}", account, key,
                     endpoint_suffix);
}

// The comma-separated form that StackExchange.Redis reads:
// `h:6380,password=K,ssl=True,abortConnect=False`. Since TLS is always switched on, the port has
// to be the TLS one.
std::string redis_connection_string(std::string_view host, std::uint32_t port, std::string_view key) {
  return fmt::format("{}:{},password={},ssl=True,abortConnect=False", host, port, key);
}

// Walks down through objects by name with a pointer, so nothing is copied until the final string.
// Unlike text_at it does not enter arrays; a missing step or a value that is not a string gives
// nullopt.
std::optional<std::string> json_path(const json& value, std::initializer_list<std::string_view> names) {
  const json* at = &value;
  for (std::string_view name : names) {
    if (!at->is_object()) return std::nullopt;
    auto it = at->find(name);
    if (it == at->end()) return std::nullopt;
    at = &*it;
  }
  return at->is_string() ? std::optional<std::string>(at->get<std::string>()) : std::nullopt;
}

// nullopt covers a missing port as well as one json_u32 rejects; the caller then falls back to
// 6380.
std::optional<std::uint32_t> redis_ssl_port(const json& raw) {
  if (!raw.is_object()) return std::nullopt;
  auto props = raw.find("properties");
  if (props == raw.end() || !props->is_object()) return std::nullopt;
  auto port = props->find("sslPort");
  return port == props->end() ? std::nullopt : json_u32(*port);
}

// Returns what follows `.blob.`: `acct.blob.x.y/` gives `x.y`. A host without that part, such as a
// custom domain, gives nullopt, and the caller uses the configured suffix.
std::optional<std::string> blob_endpoint_suffix(std::string_view endpoint) {
  while (endpoint.starts_with("https://")) endpoint.remove_prefix(8);
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  auto at = endpoint.find(".blob.");
  if (at == std::string_view::npos) return std::nullopt;
  // 6 is the length of `.blob.`.
  return std::string(endpoint.substr(at + 6));
}

// Picks a policy name in three steps: the one called RootManageSharedAccessKey, else the first
// whose rights include "Manage", else the first in the list. With `send` (Send) before `ops`
// (Manage, Send), `ops` is chosen. An empty list, or a chosen entry without a usable name, gives
// nullopt.
std::optional<std::string> pick_policy(const json& listing) {
  if (!listing.is_object()) return std::nullopt;
  auto value = listing.find("value");
  if (value == listing.end() || !value->is_array() || value->empty()) return std::nullopt;
  const json* chosen = nullptr;
  for (const auto& item : *value)
    if (item.is_object() && text_member(item, "name") == "RootManageSharedAccessKey") {
      chosen = &item;
      break;
    }
  if (chosen == nullptr) {
    static const json::json_pointer rights("/properties/rights");
    for (const auto& item : *value) {
      if (!item.contains(rights)) continue;
      const json& r = item.at(rights);
      if (r.is_array() && std::find(r.begin(), r.end(), json("Manage")) != r.end()) {
        chosen = &item;
        break;
      }
    }
  }
  // The list is known not to be empty here, so front() is valid. This policy may grant fewer
  // rights than Manage.
  if (chosen == nullptr) chosen = &value->front();
  // An empty name would leave an empty segment in the next request's path: another address.
  auto name = text_member(*chosen, "name");
  if (name && name->empty()) return std::nullopt;
  return name;
}

// Only an explicit `readOnly: false` counts as writable; a key without the flag is passed over.
// The pointer leads into `keys` and is valid only as long as that array is.
const json* first_writable_key(const json::array_t& keys) {
  for (const auto& k : keys)
    if (k.is_object())
      if (auto ro = k.find("readOnly"); ro != k.end() && ro->is_boolean() && !ro->get<bool>()) return &k;
  return nullptr;
}

asio::awaitable<core::Result<ConnectionString>> fetch_connection_string(std::shared_ptr<AzureProvider> provider,
                                                                        core::Resource resource,
                                                                        std::string api_version, std::string token) {
  // These references point into the provider, which the shared_ptr parameter keeps alive over
  // every co_await below.
  const AzureSettings& settings = provider->settings();
  const std::string& endpoint = settings.resource_manager_endpoint;
  const std::string& type = resource.native_type;
  const json raw = resource.raw.parse();
  auto post = [&](std::string_view verb_path) { return arm_request(endpoint, resource, api_version, verb_path); };

  if (type == "microsoft.storage/storageaccounts") {
    auto keys = co_await provider->send_json(post("listKeys"), token);
    if (!keys) co_return std::unexpected(std::move(keys).error());
    // Takes the first key listed, hence the label "account key 1".
    auto key = text_at(*keys, json::json_pointer("/keys/0/value"));
    if (!key) co_return std::unexpected(missing("account key"));
    std::optional<std::string> suffix;
    // The account's own blob endpoint tells which cloud it lives in, so it is preferred to the
    // configured suffix.
    if (auto blob = json_path(raw, {"properties", "primaryEndpoints", "blob"}))
      suffix = blob_endpoint_suffix(*blob);
    co_return ConnectionString{
        storage_connection_string(resource.name, *key, suffix.value_or(settings.storage_endpoint_suffix)),
        "account key 1"};
  }

  if (type == "microsoft.cache/redis") {
    auto keys = co_await provider->send_json(post("listKeys"), token);
    if (!keys) co_return std::unexpected(std::move(keys).error());
    auto key = text_member(*keys, "primaryKey");
    if (!key) co_return std::unexpected(missing("access key"));
    // The host name Azure reported wins; otherwise it is put together from the resource name and
    // the configured suffix.
    std::string host = json_path(raw, {"properties", "hostName"})
                           .value_or(resource.name + settings.redis_host_suffix);
    co_return ConnectionString{redis_connection_string(host, redis_ssl_port(raw).value_or(6380), *key),
                               "primary key"};
  }

  if (type == "microsoft.servicebus/namespaces" || type == "microsoft.eventhub/namespaces") {
    platform::HttpRequest list;
    // Two calls are needed: the policies are listed first, then the keys of the chosen one are
    // requested by its name.
    list.url = resource_url(endpoint, resource.id, "authorizationRules", api_version);
    auto policies = co_await provider->send_json(std::move(list), token);
    if (!policies) co_return std::unexpected(std::move(policies).error());
    auto policy = pick_policy(*policies);
    if (!policy) co_return std::unexpected(missing("shared access policy"));
    // The name comes from the answer: encoded, it stays one path segment.
    auto keys =
        co_await provider->send_json(post(fmt::format("authorizationRules/{}/listKeys", encode_path_segment(*policy))),
                                     token);
    if (!keys) co_return std::unexpected(std::move(keys).error());
    auto secret = text_member(*keys, "primaryConnectionString");
    if (!secret) co_return std::unexpected(missing("connection string"));
    // The label names the policy, so the user can tell whose rights the string carries.
    co_return ConnectionString{std::move(*secret), fmt::format("policy {}", *policy)};
  }

  if (type == "microsoft.documentdb/databaseaccounts") {
    auto listed = co_await provider->send_json(post("listConnectionStrings"), token);
    if (!listed) co_return std::unexpected(std::move(listed).error());
    static const json::json_pointer first("/connectionStrings/0");
    if (!listed->contains(first)) co_return std::unexpected(missing("connection string"));
    // `entry` refers into `listed`; text_member returns copies, so the result does not depend on
    // it.
    const json& entry = listed->at(first);
    auto secret = text_member(entry, "connectionString");
    if (!secret) co_return std::unexpected(missing("connection string"));
    co_return ConnectionString{std::move(*secret), text_member(entry, "description").value_or("primary")};
  }

  if (type == "microsoft.appconfiguration/configurationstores") {
    auto listed = co_await provider->send_json(post("listKeys"), token);
    if (!listed) co_return std::unexpected(std::move(listed).error());
    // find is called only on an object. For any other JSON type the iterator is a placeholder, and
    // the test below checks the type before looking at it.
    auto value = listed->is_object() ? listed->find("value") : listed->end();
    if (!listed->is_object() || value == listed->end() || !value->is_array() || value->empty())
      co_return std::unexpected(missing("access key"));
    // A reference and not a copy: `chosen` points into `listed`, which stays in scope until the
    // strings have been copied out.
    const auto& keys = value->get_ref<const json::array_t&>();
    const json* chosen = first_writable_key(keys);
    // With no writable key the first one is used, read-only or not. The empty array was ruled out
    // above.
    if (chosen == nullptr) chosen = &keys.front();
    auto secret = text_member(*chosen, "connectionString");
    if (!secret) co_return std::unexpected(missing("connection string"));
    co_return ConnectionString{std::move(*secret),
                               fmt::format("key {}", text_member(*chosen, "name").value_or("primary"))};
  }

  // Reached for a resource type that none of the branches above handles.
  co_return std::unexpected(core::CoreError::other(fmt::format("no connection string for {}", type)));
}

}  // namespace halvion::azure

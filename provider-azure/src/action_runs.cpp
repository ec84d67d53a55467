/*
 * Runs an action on an Azure resource by turning it into Azure Resource Manager requests and
 * wording the outcome. run_action goes through fixed steps: check the id, find the tenant, get a
 * token for it, look up the API version. Only then does the action's id choose between a row of
 * the static table, the connection string and scaling. The URL and number helpers outside the
 * unnamed namespace also serve the connection-string code. A success text says "requested",
 * because it reports that the call was accepted and not that the change is finished.
 */
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "halvion/azure/actions.hpp"
#include "halvion/azure/logs.hpp"
#include "halvion/azure/provider.hpp"

namespace halvion::azure {

namespace {

using json = nlohmann::json;

// Compact output. With the replace handler, invalid UTF-8 inside a string becomes U+FFFD; the
// default handler would throw here.
std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

platform::HttpRequest json_request(std::string method, std::string url, const json& body) {
  platform::HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers.emplace_back("content-type", "application/json");
  r.body = dump(body);
  return r;
}

// With 2 running and 5 asked for, the text is "2 → 5 instances"; when the current count is unknown
// it is "→ 5 instances".
std::string scale_detail(std::optional<std::uint32_t> current, std::uint32_t count) {
  return current ? fmt::format("{} \u2192 {} instances", *current, count) : fmt::format("\u2192 {} instances", count);
}

// The doubled inner braces matter: they make `{"sku":{"capacity":3}}`, while a single pair would
// make the array `["capacity",3]`.
json scale_set_body(std::uint32_t count) { return json{{"sku", {{"capacity", count}}}}; }

// The plan as read, with its worker count set: the five members a PUT of a plan takes. Fails when
// the plan cannot hold a capacity.
core::Result<json> plan_with_capacity(const json& plan, std::uint32_t count) {
  if (!plan.is_object()) return std::unexpected(core::CoreError::request("bad response: the plan is not an object"));
  // A missing or null `sku` starts as an empty object. An existing one is copied whole, so its
  // other members go back unchanged beside the new capacity.
  json sku = json::object();
  if (auto it = plan.find("sku"); it != plan.end() && !it->is_null()) {
    if (!it->is_object())
      return std::unexpected(core::CoreError::request("bad response: the plan's `sku` is not an object"));
    sku = *it;
  }
  sku["capacity"] = count;
  json out = json::object();
  for (std::string_view member : {"location", "kind", "tags", "properties"}) {
    auto it = plan.find(member);
    // A member the plan lacks is sent as an explicit null.
    out[std::string(member)] = it == plan.end() ? json(nullptr) : *it;
  }
  out["sku"] = std::move(sku);
  return out;
}

}  // namespace

// Accepts whole numbers from 0 to 4294967295. 4294967296, -1, 3.0 and "3" all give nullopt, so a
// caller never sees a truncated value. The unsigned test comes first because is_number_integer is
// true for unsigned values too.
std::optional<std::uint32_t> json_u32(const json& value) {
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
  } else if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (n >= 0 && n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}

// Endpoint `E/`, id `/a/b`, verb `start` and version `v` give `E/a/b/start?api-version=v`. The id
// must bring its own leading slash. Nothing is encoded here, so callers encode any part of
// verb_path that comes from outside.
std::string resource_url(std::string_view endpoint, std::string_view resource_id, std::string_view verb_path,
                         std::string_view api_version) {
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  if (verb_path.empty()) return fmt::format("{}{}?api-version={}", endpoint, resource_id, api_version);
  return fmt::format("{}{}/{}?api-version={}", endpoint, resource_id, verb_path, api_version);
}

platform::HttpRequest arm_request(std::string_view endpoint, const core::Resource& resource,
                                  std::string_view api_version, std::string_view verb_path) {
  platform::HttpRequest r;
  r.method = "POST";
  r.url = resource_url(endpoint, resource.id, verb_path, api_version);
  return r;
}

std::vector<core::ActionSpec> AzureProvider::resource_actions(const core::Resource& resource) const {
  return azure_resource_actions(resource);
}

asio::awaitable<core::Result<core::ActionOutcome>> AzureProvider::run_action(core::Resource resource,
                                                                             core::ActionSpec action,
                                                                             std::optional<std::uint32_t> count) {
  // Keeps the provider alive while the coroutine is suspended; the parameters are taken by value
  // for the same reason.
  auto self = shared_from_this();
  // The id enters the URL path as it is.
  if (auto ok = check_log_source_id(resource.id); !ok) co_return std::unexpected(std::move(ok).error());
  auto tenant = co_await tenant_of(resource.account_id);
  if (!tenant) co_return std::unexpected(std::move(tenant).error());
  auto token = co_await access_token(settings_.resource_manager_audience, std::move(*tenant));
  if (!token) co_return std::unexpected(std::move(token).error());
  auto api = action_api_version(resource.native_type);
  if (!api) co_return std::unexpected(core::CoreError::other(fmt::format("no actions for {}", resource.native_type)));
  const std::string api_version(*api);
  const std::string& endpoint = settings_.resource_manager_endpoint;

  // Table rows are tried before the two actions handled by name below. Each needs just one POST
  // without a body.
  for (const auto& row : static_actions(resource.native_type)) {
    if (row.id != action.id) continue;
    auto sent = co_await send(arm_request(endpoint, resource, api_version, row.verb), *token);
    if (!sent) co_return std::unexpected(std::move(sent).error());
    co_return core::ActionOutcome{fmt::format("{} requested. Azure applies it in the background.", row.title),
                                  std::nullopt, std::nullopt};
  }

  if (action.id == "connection-string") {
    // `resource` and the token are moved away here, which is fine only because both paths below
    // return.
    auto fetched = co_await fetch_connection_string(self, std::move(resource), api_version, std::move(*token));
    if (!fetched) co_return std::unexpected(std::move(fetched).error());
    co_return core::ActionOutcome{"Connection string fetched. It is not saved anywhere.", std::move(fetched->label),
                                  std::move(fetched->secret)};
  }

  if (action.id == "scale") {
    if (!count) co_return std::unexpected(core::CoreError::other("Scale needs a count"));
    const std::uint32_t n = *count;
    const std::string url = resource_url(endpoint, resource.id, "", api_version);
    std::optional<std::uint32_t> current;
    // A plan is read first and sent back whole with PUT, since a PUT describes the full resource.
    // Other types take a PATCH that carries nothing but the capacity.
    if (resource.native_type == "microsoft.web/serverfarms") {
      platform::HttpRequest get;
      get.url = url;
      auto plan = co_await send_json(std::move(get), *token);
      if (!plan) co_return std::unexpected(std::move(plan).error());
      current = sku_capacity(*plan);
      auto body = plan_with_capacity(*plan, n);
      if (!body) co_return std::unexpected(std::move(body).error());
      auto put = co_await send(json_request("PUT", url, *body), *token);
      if (!put) co_return std::unexpected(std::move(put).error());
    } else {
      // This count comes from the resource as passed in, not from a new read, so it may lag behind
      // Azure. It only feeds the outcome text.
      current = sku_capacity(resource.raw.parse());
      auto patch = co_await send(json_request("PATCH", url, scale_set_body(n)), *token);
      if (!patch) co_return std::unexpected(std::move(patch).error());
    }
    co_return core::ActionOutcome{fmt::format("Scale to {} requested.", n), scale_detail(current, n), std::nullopt};
  }

  co_return std::unexpected(core::CoreError::other(fmt::format("unknown action {}", action.id)));
}

}  // namespace halvion::azure

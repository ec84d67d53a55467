/*
 * Obtains subscriptions and access tokens by way of the Azure CLI and keeps what later calls need
 * in memory. load_subscriptions reads the CLI's profile file, or runs `az account list` when the
 * file yields nothing, and refills tenant_map_. tenant_of answers from that map and loads it on
 * first use; group_by_tenant builds on tenant_of. access_token has a cache and a lock of its own.
 * The read_* parsers return plain error text, which read_az_output turns into a CoreError.
 */
#include "halvion/azure/auth.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "halvion/azure/response_json.hpp"
#include "halvion/azure/provider.hpp"
#include "halvion/platform/process/process.hpp"

namespace halvion::azure {

namespace {

using json = nlohmann::json;

std::expected<Subscription, std::string> read_subscription(const json& v, std::size_t index) {
  if (!v.is_object()) return std::unexpected(fmt::format("invalid type: expected an object at index {}", index));
  Subscription s;
  // Adds the zero-based position to a field error, so a fault in the third entry ends in
  // "(subscription 2)".
  auto check = [&](FieldResult r) -> std::expected<void, std::string> {
    if (!r) return std::unexpected(fmt::format("{} (subscription {})", r.error(), index));
    return {};
  };
  if (auto r = check(read_required_string(v, "id", s.id)); !r) return std::unexpected(r.error());
  if (auto r = check(read_required_string(v, "name", s.name)); !r) return std::unexpected(r.error());
  if (auto r = check(read_required_string(v, "tenantId", s.tenant_id)); !r) return std::unexpected(r.error());
  if (auto r = check(read_bool_or(v, "isDefault", false, s.is_default)); !r) return std::unexpected(r.error());
  if (auto r = check(read_optional_string(v, "state", s.state)); !r) return std::unexpected(r.error());
  return s;
}

// The result is a view into the caller's text and must not outlive it. The character set is
// spelled out, so neither the locale nor a negative char plays a part, as they would with
// std::isspace.
std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A file that cannot be opened and one that fails while being read both give nullopt; an empty
// file gives an empty string.
std::optional<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return std::nullopt;
  return text;
}

// What `az` printed, read into a record: the output as one JSON document, then `read`.
template <class Read>
auto read_az_output(std::string_view out, Read read)
    -> core::Result<typename decltype(read(std::declval<const json&>()))::value_type> {
  // Bytes that are not valid UTF-8 are replaced before parsing, so console output in another
  // encoding still reaches the parser as valid text.
  auto doc = parse_response_json(utf8::replace_invalid(out));
  if (!doc) return std::unexpected(core::CoreError::other("unexpected az output: " + doc.error()));
  auto record = read(*doc);
  if (!record) return std::unexpected(core::CoreError::other("unexpected az output: " + record.error()));
  return std::move(*record);
}

}  // namespace

// One bad entry fails the whole list; no partial list is returned.
std::expected<std::vector<Subscription>, std::string> read_subscription_list(const json& v) {
  if (!v.is_array()) return std::unexpected(std::string("invalid type: expected an array of subscriptions"));
  std::vector<Subscription> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto s = read_subscription(v[i], i);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// A profile without `subscriptions` counts as an empty list and not as an error. If the member
// exists, it must be an array.
std::expected<std::vector<Subscription>, std::string> read_profile(const json& v) {
  if (!v.is_object()) return std::unexpected(std::string("invalid type: expected an object"));
  auto it = v.find("subscriptions");
  if (it == v.end()) return std::vector<Subscription>{};
  return read_subscription_list(*it);
}

// `expires_on` may be absent; access_token then assumes a lifetime.
std::expected<AzToken, std::string> read_token(const json& v) {
  if (!v.is_object()) return std::unexpected(std::string("invalid type: expected an object"));
  AzToken t;
  if (auto r = read_required_string(v, "accessToken", t.access_token); !r) return std::unexpected(r.error());
  if (auto r = read_optional_i64(v, "expires_on", t.expires_on); !r) return std::unexpected(r.error());
  return t;
}

// AZURE_CONFIG_DIR names the directory that holds the file itself, while a home directory gets
// `.azure` in between: `/c` gives `/c/azureProfile.json`, home `/h` gives
// `/h/.azure/azureProfile.json`. USERPROFILE wins over HOME when both are set.
std::optional<std::filesystem::path> profile_path(
    const std::function<std::optional<std::string>(std::string_view)>& getenv) {
  if (auto dir = getenv("AZURE_CONFIG_DIR")) return std::filesystem::path(*dir) / "azureProfile.json";
  auto home = getenv("USERPROFILE");
  if (!home) home = getenv("HOME");
  if (home) return std::filesystem::path(*home) / ".azure" / "azureProfile.json";
  return std::nullopt;
}

// The kind of error is judged from the text az wrote to stderr. A hint to run `az login`, or a
// sign-in error code starting with AADSTS, becomes an auth error; anything else keeps its message
// as a general error.
core::CoreError az_failure(std::string_view stderr_bytes) {
  std::string decoded = utf8::replace_invalid(stderr_bytes);
  std::string message(trim(decoded));
  if (message.find("az login") != std::string::npos || message.find("AADSTS") != std::string::npos)
    return core::CoreError::auth(fmt::format("run `az login` first ({})", message));
  return core::CoreError::other(std::move(message));
}

asio::awaitable<core::Result<std::string>> AzureProvider::run_az(std::vector<std::string> args) {
  // The configured command may be several words, so it is copied as the front of the argument list
  // and `args` follows it.
  std::vector<std::string> argv = settings_.az_command;
  argv.insert(argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  platform::ProcessOptions options;
  options.env = settings_.az_environment;
  auto ran = co_await platform::run_process(std::move(argv), std::move(options));
  if (!ran) {
    // Reported as an auth error because without the CLI there is no way to sign in; other start
    // failures stay general.
    if (ran.error().kind == platform::ProcessError::Kind::NotFound)
      co_return std::unexpected(core::CoreError::auth("Azure CLI (az) is not installed or not on PATH"));
    co_return std::unexpected(core::CoreError::other("could not run az: " + ran.error().message));
  }
  // A process ended by a signal counts as failed whatever its exit code says.
  if (!ran->signaled && ran->exit_code == 0) co_return std::move(ran->out);
  co_return std::unexpected(az_failure(ran->err));
}

asio::awaitable<core::Result<std::vector<core::Account>>> AzureProvider::load_subscriptions() {
  auto self = shared_from_this();
  // Stays unset if the profile has no path, cannot be read or parsed, holds a bad entry or lists
  // nothing. Each of these leads to the az run below instead of an error.
  std::optional<std::vector<Subscription>> subs;
  if (auto path = profile_path(settings_.getenv)) {
    if (auto text = read_file(*path)) {
      std::string_view body = *text;
      // The profile can begin with a UTF-8 byte order mark, three bytes that are not part of the
      // JSON.
      if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
      if (auto doc = parse_response_json(body))
        if (auto list = read_profile(*doc); list && !list->empty()) subs = std::move(*list);
    }
  }
  if (!subs) {
    std::vector<std::string> args = {"account", "list", "--output", "json"};
    auto out = co_await run_az(std::move(args));
    if (!out) co_return std::unexpected(std::move(out).error());
    auto list = read_az_output(*out, read_subscription_list);
    if (!list) co_return std::unexpected(std::move(list).error());
    subs = std::move(*list);
  }

  std::vector<core::Account> accounts;
  {
    // Taken only now, so readers are not held up while az runs. Clearing and refilling under one
    // guard means that they never see a half-filled map.
    auto guard = co_await tenant_lock_.write();
    tenant_map_.clear();
    for (auto& s : *subs) {
      // A subscription without a state is kept; only one with a state other than "Enabled" is left
      // out, both of the accounts and of the map.
      if (s.state && *s.state != "Enabled") continue;
      // Must come before the moves below, which empty `s.id` and `s.tenant_id`.
      tenant_map_[s.id] = s.tenant_id;
      core::Account a;
      a.provider = core::ProviderKind::Azure;
      a.id = std::move(s.id);
      a.name = std::move(s.name);
      a.tenant_id = std::move(s.tenant_id);
      a.is_default = s.is_default;
      accounts.push_back(std::move(a));
    }
  }
  co_return accounts;
}

// A missing tenant adds 0 and a present one its hash plus one, so the two cases normally differ.
// The shifts keep equal audience and tenant hashes from cancelling out in the XOR.
std::size_t AzureProvider::TokenKeyHash::operator()(const TokenKey& k) const {
  std::size_t h = std::hash<std::string>{}(k.audience);
  std::size_t t = k.tenant ? std::hash<std::string>{}(*k.tenant) + 1 : 0;
  return h ^ (t + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

asio::awaitable<core::Result<std::string>> AzureProvider::access_token(std::string audience,
                                                                      std::optional<std::string> tenant) {
  auto self = shared_from_this();
  const std::int64_t now = std::max<std::int64_t>(0, settings_.now());
  TokenKey key{audience, tenant};
  // Held across the one `az` run, so callers for the same key wait for its token.
  auto guard = co_await token_lock_.lock();
  // A token is given up 300 seconds early, so that it does not run out during the request it is
  // meant for. With an expiry of 10000 it is reused up to 9699 and fetched again from 9700.
  // Callers for other keys wait on this lock too, as it covers the whole cache.
  if (auto it = token_cache_.find(key); it != token_cache_.end() && it->second.expires_at - 300 > now)
    co_return it->second.token;

  std::vector<std::string> args = {"account", "get-access-token", "--resource", audience, "--output", "json"};
  if (tenant) {
    args.push_back("--tenant");
    args.push_back(*tenant);
  }
  auto out = co_await run_az(std::move(args));
  if (!out) co_return std::unexpected(std::move(out).error());
  auto token = read_az_output(*out, read_token);
  if (!token) co_return std::unexpected(std::move(token).error());
  // Without an expiry from az the token is taken to last 1800 seconds, which the margin above cuts
  // to 1500 seconds of reuse. `now` was read before az ran, so this estimate errs on the early
  // side.
  std::int64_t expiry = token->expires_on ? *token->expires_on : now + 1800;
  token_cache_[key] = CachedToken{token->access_token, expiry};
  co_return std::move(token->access_token);
}

// An empty optional means that the subscription is not in the map, which is not an error; an error
// means that the list could not be loaded.
asio::awaitable<core::Result<std::optional<std::string>>> AzureProvider::tenant_of(std::string subscription_id) {
  auto self = shared_from_this();
  {
    // The inner scope releases the read lock before load_subscriptions asks for the write lock;
    // holding it across that call would deadlock. An empty map is taken as not loaded yet.
    auto guard = co_await tenant_lock_.read();
    if (!tenant_map_.empty()) {
      auto it = tenant_map_.find(subscription_id);
      co_return it == tenant_map_.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
  }
  // The returned accounts are not used; the call is made for the map it fills.
  auto listed = co_await load_subscriptions();
  if (!listed) co_return std::unexpected(std::move(listed).error());
  auto guard = co_await tenant_lock_.read();
  auto it = tenant_map_.find(subscription_id);
  co_return it == tenant_map_.end() ? std::nullopt : std::optional<std::string>(it->second);
}

// Groups appear in the order in which their tenants are first met, and ids keep their order within
// a group. Ids a, b, c with tenants T1, T2, T1 give T1 with a and c, then T2 with b. Ids without a
// known tenant share one group whose tenant is empty.
asio::awaitable<core::Result<std::vector<TenantGroup>>> AzureProvider::group_by_tenant(
    std::vector<std::string> subscription_ids) {
  auto self = shared_from_this();
  std::vector<TenantGroup> groups;
  for (auto& id : subscription_ids) {
    auto tenant = co_await tenant_of(id);
    if (!tenant) co_return std::unexpected(std::move(tenant).error());
    auto it = std::find_if(groups.begin(), groups.end(), [&](const TenantGroup& g) { return g.tenant_id == *tenant; });
    if (it == groups.end()) {
      groups.push_back(TenantGroup{*tenant, {}});
      // push_back may move the elements, so the iterator is taken afresh.
      it = std::prev(groups.end());
    }
    it->subscription_ids.push_back(std::move(id));
  }
  co_return groups;
}

}  // namespace halvion::azure

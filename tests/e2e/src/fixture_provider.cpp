#include "halvion/e2e/fixture_provider.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace halvion::e2e {
namespace {

using nlohmann::json;
using core::CoreError;
using core::Result;

std::optional<std::string> opt_text(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string text(const json& j, const char* key) { return opt_text(j, key).value_or(""); }

bool flag(const json& j, const char* key, bool fallback) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::optional<core::UnixTime> opt_time(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

core::Tags tags(const json& j) {
  core::Tags out;
  auto it = j.find("tags");
  if (it == j.end() || !it->is_object()) return out;
  for (const auto& [k, v] : it->items())
    if (v.is_string()) out.emplace(k, v.get<std::string>());
  return out;
}

Result<void> need_list(const json& list, std::string_view what) {
  if (!list.is_array()) return std::unexpected(CoreError::other("fixture: " + std::string(what) + " is not a list"));
  for (const auto& e : list)
    if (!e.is_object()) return std::unexpected(CoreError::other("fixture: an entry of " + std::string(what) + " is not an object"));
  return {};
}

std::optional<core::Capability> capability_from(std::string_view word) {
  using core::Capability;
  for (Capability c : {Capability::Inventory, Capability::Secrets, Capability::Logs, Capability::Cost,
                       Capability::Traces, Capability::Actions})
    if (core::json_text(c) == word) return c;
  return std::nullopt;
}

class FixtureProvider final : public core::Provider,
                              public core::InventoryCapability,
                              public core::SecretCapability {
 public:
  FixtureProvider(core::ProviderKind kind, std::filesystem::path file, std::vector<core::Capability> caps)
      : kind_(kind), file_(std::move(file)), caps_(std::move(caps)) {}

  core::ProviderKind kind() const override { return kind_; }
  std::string_view name() const override { return core::display_name(kind_); }
  std::vector<core::Capability> capabilities() const override { return caps_; }

  asio::awaitable<Result<std::vector<core::Account>>> fetch_accounts() override {
    auto section = part("accounts");
    if (!section) co_return std::unexpected(std::move(section).error());
    co_return accounts_from(kind_, *section);
  }

  // The other capabilities are listed by `capabilities` only, so that views can be shown; their
  // operations are not part of the fixture.
  core::InventoryCapability* as_inventory() override { return has(core::Capability::Inventory) ? this : nullptr; }
  core::SecretCapability* as_secrets() override { return has(core::Capability::Secrets) ? this : nullptr; }
  core::LogCapability* as_logs() override { return nullptr; }
  core::CostCapability* as_cost() override { return nullptr; }
  core::TraceCapability* as_traces() override { return nullptr; }
  core::ActionCapability* as_actions() override { return nullptr; }

  asio::awaitable<Result<std::vector<core::Resource>>> fetch_resources(std::vector<std::string> ids) override {
    auto section = part("resources", "inventory");
    if (!section) co_return std::unexpected(std::move(section).error());
    auto all = resources_from(kind_, *section);
    if (!all) co_return all;
    std::erase_if(*all, [&](const core::Resource& r) { return std::find(ids.begin(), ids.end(), r.account_id) == ids.end(); });
    co_return all;
  }

  asio::awaitable<Result<std::vector<core::SecretStore>>> fetch_stores(std::vector<std::string> ids) override {
    auto section = part("stores");
    if (!section) co_return std::unexpected(std::move(section).error());
    auto all = stores_from(kind_, *section);
    if (!all) co_return all;
    std::erase_if(*all, [&](const core::SecretStore& s) { return std::find(ids.begin(), ids.end(), s.account_id) == ids.end(); });
    co_return all;
  }

  asio::awaitable<Result<std::vector<core::Secret>>> fetch_secrets(core::SecretStore store) override {
    // A store's listing may take a while, so that a test can watch syncs overlap.
    if (auto delay = delay_ms("secrets", store.id); delay > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(delay));
      co_await timer.async_wait(asio::use_awaitable);
    }
    auto section = part("secrets");
    if (!section) co_return std::unexpected(std::move(section).error());
    if (!section->is_object() || !section->contains(store.id)) co_return std::vector<core::Secret>{};
    co_return secrets_from(store.id, (*section)[store.id]);
  }

  asio::awaitable<Result<std::vector<core::SecretVersion>>> secret_versions(core::SecretStore store, std::string name) override {
    auto section = part("versions");
    if (!section) co_return std::unexpected(std::move(section).error());
    auto list = entry(*section, store.id, name);
    if (!list) co_return std::unexpected(CoreError::not_found("fixture: no versions of " + name));
    co_return versions_from(*list);
  }

  asio::awaitable<Result<core::SecretValue>> secret_value(core::SecretStore store, std::string name,
                                                          std::optional<std::string> version) override {
    auto section = part("values");
    if (!section) co_return std::unexpected(std::move(section).error());
    auto value = entry(*section, store.id, version ? name + "@" + *version : name);
    if (!value || !value->is_string()) co_return std::unexpected(CoreError::not_found("fixture: no value of " + name));
    co_return core::SecretValue{name, version, value->get<std::string>(), std::nullopt};
  }

 private:
  bool has(core::Capability c) const { return std::find(caps_.begin(), caps_.end(), c) != caps_.end(); }

  // section[store][key], when both are there.
  static std::optional<json> entry(const json& section, const std::string& store, const std::string& key) {
    if (!section.is_object()) return std::nullopt;
    auto s = section.find(store);
    if (s == section.end() || !s->is_object()) return std::nullopt;
    auto e = s->find(key);
    if (e == s->end()) return std::nullopt;
    return *e;
  }

  // "delays": {"<operation>": {"<store id>": milliseconds}}; 0 when none is set.
  int delay_ms(const char* op, const std::string& store) const {
    auto whole = load_fixture(file_);
    if (!whole) return 0;
    auto mine = whole->find(std::string(core::key_text(kind_)));
    if (mine == whole->end() || !mine->is_object()) return 0;
    auto delays = mine->find("delays");
    if (delays == mine->end() || !delays->is_object()) return 0;
    auto ms = entry(*delays, op, store);
    return ms && ms->is_number_integer() ? std::clamp(ms->get<int>(), 0, 30'000) : 0;
  }

  // The provider's member `key`, or the fixture's error for the operation `op` (default: key).
  Result<json> part(const char* key, const char* op = nullptr) const {
    auto whole = load_fixture(file_);
    if (!whole) return std::unexpected(std::move(whole).error());
    auto mine = whole->find(std::string(core::key_text(kind_)));
    if (mine == whole->end() || !mine->is_object())
      return std::unexpected(CoreError::other("fixture: no entry for " + std::string(core::key_text(kind_))));
    if (auto errors = mine->find("errors"); errors != mine->end() && errors->is_object()) {
      if (auto e = errors->find(op ? op : key); e != errors->end() && !e->is_null())
        return std::unexpected(error_from_fixture(*e));
    }
    auto it = mine->find(key);
    if (it == mine->end()) return std::string_view(key) == "secrets" ? json::object() : json::array();
    return *it;
  }

  core::ProviderKind kind_;
  std::filesystem::path file_;
  std::vector<core::Capability> caps_;
};

}  // namespace

Result<json> load_fixture(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(CoreError::other("fixture: cannot read " + file.string()));
  std::stringstream buffer;
  buffer << in.rdbuf();
  json j = json::parse(buffer.str(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object())
    return std::unexpected(CoreError::other("fixture: " + file.string() + " is not a JSON object"));
  return j;
}

CoreError error_from_fixture(const json& error) {
  const std::string kind = error.is_object() ? text(error, "kind") : "";
  const std::string t = error.is_object() ? text(error, "text") : "";
  if (kind == "auth") return CoreError::auth(t);
  if (kind == "forbidden") return CoreError::forbidden(t);
  if (kind == "not_found") return CoreError::not_found(t);
  if (kind == "request") return CoreError::request(t);
  if (kind == "network") return CoreError::network(t);
  if (kind == "cache") return CoreError::cache(core::DbError{1, t});
  return CoreError::other(t);
}

Result<std::vector<core::Account>> accounts_from(core::ProviderKind kind, const json& list) {
  if (auto ok = need_list(list, "accounts"); !ok) return std::unexpected(std::move(ok).error());
  std::vector<core::Account> out;
  for (const auto& a : list)
    out.push_back({kind, text(a, "id"), text(a, "name"), opt_text(a, "tenantId"), flag(a, "isDefault", false)});
  return out;
}

Result<std::vector<core::Resource>> resources_from(core::ProviderKind kind, const json& list) {
  if (auto ok = need_list(list, "resources"); !ok) return std::unexpected(std::move(ok).error());
  std::vector<core::Resource> out;
  for (const auto& r : list) {
    core::Resource res{kind,
                       text(r, "id"),
                       text(r, "name"),
                       text(r, "nativeType"),
                       text(r, "category"),
                       text(r, "accountId"),
                       opt_text(r, "group"),
                       opt_text(r, "region"),
                       tags(r),
                       r};
    out.push_back(std::move(res));
  }
  return out;
}

Result<std::vector<core::SecretStore>> stores_from(core::ProviderKind kind, const json& list) {
  if (auto ok = need_list(list, "stores"); !ok) return std::unexpected(std::move(ok).error());
  std::vector<core::SecretStore> out;
  for (const auto& s : list)
    out.push_back({kind, text(s, "id"), text(s, "name"), text(s, "endpoint"), text(s, "accountId"), 0, std::nullopt});
  return out;
}

Result<std::vector<core::Secret>> secrets_from(const std::string& store_id, const json& list) {
  if (auto ok = need_list(list, "secrets"); !ok) return std::unexpected(std::move(ok).error());
  std::vector<core::Secret> out;
  for (const auto& s : list)
    out.push_back({store_id, text(s, "name"), flag(s, "enabled", true), opt_text(s, "contentType"),
                   opt_time(s, "created"), opt_time(s, "updated"), opt_time(s, "expires"), opt_time(s, "notBefore"),
                   flag(s, "managed", false), tags(s)});
  return out;
}

Result<std::vector<core::SecretVersion>> versions_from(const json& list) {
  if (auto ok = need_list(list, "versions"); !ok) return std::unexpected(std::move(ok).error());
  std::vector<core::SecretVersion> out;
  for (const auto& v : list)
    out.push_back({text(v, "version"), flag(v, "enabled", true), opt_time(v, "created"), opt_time(v, "updated"), opt_time(v, "expires")});
  return out;
}

Result<std::map<core::ProviderKind, core::ProviderHandle>> fixture_registry(const std::filesystem::path& file) {
  auto whole = load_fixture(file);
  if (!whole) return std::unexpected(std::move(whole).error());
  std::map<core::ProviderKind, core::ProviderHandle> registry;
  for (auto kind : {core::ProviderKind::Azure, core::ProviderKind::Aws}) {
    auto it = whole->find(std::string(core::key_text(kind)));
    if (it == whole->end() || !it->is_object()) continue;
    std::vector<core::Capability> caps;
    if (auto c = it->find("capabilities"); c != it->end() && c->is_array()) {
      for (const auto& w : *c) {
        auto cap = w.is_string() ? capability_from(w.get<std::string>()) : std::nullopt;
        if (!cap) return std::unexpected(CoreError::other("fixture: unknown capability in " + std::string(core::key_text(kind))));
        caps.push_back(*cap);
      }
    } else {
      caps = {core::Capability::Inventory, core::Capability::Secrets};
    }
    registry.emplace(kind, std::make_shared<FixtureProvider>(kind, file, std::move(caps)));
  }
  return registry;
}

}  // namespace halvion::e2e

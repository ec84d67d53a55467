// The page's requests through the dispatcher, on the commands that answer from the cache alone and
// on cost_report and run_action, whose provider answers at once from canned rows: the input is a
// command name, a newline and the arguments' JSON text. The cache is a real cache.db in a folder
// of the process's own, holding a few resources, stores, secrets and audit rows; the one provider
// offers log templates, cost rows and actions. Every answer is checked to be a value of JSON, a
// command error or a text, given exactly once.

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <sqlite3.h>

#include "driver.hpp"
#include "halvion/app/dispatcher.hpp"
#include "halvion/app/setup.hpp"
#include "halvion/core/cache/sqlite.hpp"
#include "halvion/core/json_reader.hpp"
#include "support/scratch_dir.hpp"

namespace {

using namespace halvion;

class CannedProvider final : public core::Provider,
                             public core::LogCapability,
                             public core::CostCapability,
                             public core::ActionCapability {
 public:
  core::ProviderKind kind() const override { return core::ProviderKind::Azure; }
  std::string_view name() const override { return "Azure"; }
  std::vector<core::Capability> capabilities() const override {
    return {core::Capability::Logs, core::Capability::Cost, core::Capability::Actions};
  }
  asio::awaitable<core::Result<std::vector<core::Account>>> fetch_accounts() override { co_return unused(); }
  core::LogCapability* as_logs() override { return this; }
  core::CostCapability* as_cost() override { return this; }
  core::ActionCapability* as_actions() override { return this; }

  asio::awaitable<core::Result<std::vector<core::LogSource>>> list_log_sources(std::vector<std::string>) override {
    co_return unused();
  }
  std::vector<core::LogTemplate> log_templates() const override {
    return {{"errors", "Errors", "Failed requests", "workspace", "AppRequests | where Success == false", false},
            {"live", "Live", "Everything, as it comes", "appinsights", "traces", true}};
  }
  asio::awaitable<core::Result<core::LogResult>> query_logs(core::LogSource, std::string, std::string) override {
    co_return unused();
  }
  asio::awaitable<core::Result<core::LogResult>> tail_logs(core::LogSource, std::string, std::string) override {
    co_return unused();
  }
  // Rows on both sides of every period boundary a seed uses, in two currencies, one a NaN: the
  // report must hold together whatever the query cuts out of them.
  asio::awaitable<core::Result<std::vector<core::CostRow>>> query_costs(std::vector<std::string>, core::CostGroupBy,
                                                                         std::string, std::string) override {
    co_return std::vector<core::CostRow>{
        {"2024-04-30", "Storage", "EUR", 3.5},       {"2024-05-01", "Storage", "EUR", 4.25},
        {"2024-05-01", "Compute", "EUR", 120.0},     {"2024-05-15", "Compute", "EUR", 480.0},
        {"2024-05-31", "", "EUR", -2.0},             {"2024-06-01", "Compute", "EUR", 1e308},
        {"2024-05-20", "Network", "USD", 0.0},       {"2024-05-21", "Network", "", std::nan("")},
        {"not a date", "Broken", "EUR", 1.0},        {"2024-02-29", "Compute", "EUR", 7.0}};
  }

  std::vector<core::ActionSpec> resource_actions(const core::Resource& r) const override {
    if (r.category != "compute") return {};
    return {{"restart", "Restart", "Restarts the app", core::ActionRisk::Disruptive, std::nullopt},
            {"scale", "Scale", "Sets the instance count", core::ActionRisk::Safe, core::CountSpec{"Instances", 1, 10, 2}},
            {"keys", "Keys", "Shows the access key", core::ActionRisk::Reveal, std::nullopt}};
  }
  // Restart succeeds, scale fails with a credential in its error (cut from the audit row), and
  // keys reveals a secret.
  asio::awaitable<core::Result<core::ActionOutcome>> run_action(core::Resource, core::ActionSpec action,
                                                                std::optional<std::uint32_t> count) override {
    if (action.id == "scale")
      co_return std::unexpected(core::CoreError::request(
          "conflict at " + std::to_string(count.value_or(0)) + " for AccountName=x;AccountKey=c2VjcmV0;Suffix=y"));
    if (action.id == "keys") co_return core::ActionOutcome{"Key fetched", "primary", "SharedAccessKey=zz=="};
    co_return core::ActionOutcome{"Restarted", std::nullopt, std::nullopt};
  }

 private:
  // The harness dispatches no other task command, so nothing reaches these.
  static std::unexpected<core::CoreError> unused() { return std::unexpected(core::CoreError::other("not used by the harness")); }
};

core::Resource resource(std::string id, std::string name, std::string category, std::string account) {
  core::Resource r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.native_type = "microsoft.web/sites";
  r.category = std::move(category);
  r.account_id = std::move(account);
  r.group = "rg-shop";
  r.region = "westeurope";
  r.tags = {{"env", "prod"}, {"team", "payments"}};
  r.raw = core::JsonText(nlohmann::json::object({{"kind", "app"}}));
  return r;
}

struct World {
  std::shared_ptr<app::AppState> state;
  asio::io_context tasks;  // run on this thread after each task command is dispatched
  std::unique_ptr<app::Dispatcher> dispatcher;
  core::Db own;  // the harness's own connection, to take back the audit rows a run added
};

// The task commands the harness dispatches: their providers answer without waiting.
bool dispatched_as_task(std::string_view name) { return name == "cost_report" || name == "run_action"; }

World& world() {
  static World* w = [] {
    auto* made = new World;
    auto cache = app::open_app_cache(fuzz::scratch_dir());
    if (!cache) std::abort();
    made->state = std::make_shared<app::AppState>(std::move(*cache));
    made->state->providers[core::ProviderKind::Azure] = std::make_shared<CannedProvider>();
    made->state->clock = [] { return core::UnixTime{1'700'000'000}; };
    auto& c = made->state->cache;
    const std::string sub = "00000000-0000-0000-0000-000000000001";
    const std::string site = "/subscriptions/" + sub + "/resourceGroups/rg-shop/providers/Microsoft.Web/sites/shop-api";
    if (!c.replace_inventory({sub}, {resource(site, "shop-api", "compute", sub),
                                     resource(site + "-db", "shop-db", "database", sub)}))
      std::abort();
    core::SecretStore a{core::ProviderKind::Azure, "vault-a", "kv-shop", "https://kv-shop.vault.azure.net/", sub, 0, {}};
    core::SecretStore b{core::ProviderKind::Azure, "vault-b", "kv-shop-dr", "https://kv-shop-dr.vault.azure.net/", sub, 0, {}};
    if (!c.replace_stores({sub}, {a, b})) std::abort();
    auto clock = [] { return core::UnixTime{1'700'000'000}; };
    core::Secret s1{"vault-a", "db-password", true, "text/plain", 1'600'000'000, 1'650'000'000, 1'800'000'000, {}, false, {{"env", "prod"}}};
    core::Secret s2{"vault-a", "api-key", false, {}, {}, {}, {}, {}, true, {}};
    core::Secret s3{"vault-b", "db-password", true, {}, 1'600'000'000, {}, {}, {}, false, {}};
    if (!c.replace_secrets("vault-a", {s1, s2}, clock) || !c.replace_secrets("vault-b", {s3}, clock)) std::abort();
    core::AuditRow row;
    row.at = 1'690'000'000;
    row.account_id = sub;
    row.resource_id = site;
    row.resource_name = "shop-api";
    row.resource_type = "microsoft.web/sites";
    row.action = "restart";
    row.title = "Restart";
    row.ok = true;
    if (!c.insert_audit(row)) std::abort();
    made->dispatcher = std::make_unique<app::Dispatcher>(made->state, made->tasks.get_executor());
    auto own = core::Db::open(fuzz::scratch_dir() / app::kCacheFileName, SQLITE_OPEN_READWRITE);
    if (!own) std::abort();
    made->own = std::move(*own);
    return made;
  }();
  return *w;
}

}  // namespace

void halvion_fuzz_setup() {}

void halvion_fuzz_one(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  const auto nl = input.find('\n');
  std::string name(input.substr(0, nl));
  std::string args(nl == std::string_view::npos ? std::string_view("{}") : input.substr(nl + 1));
  const app::CommandRow* row = app::match_command(name);
  const bool task = row && row->runs_as_task();
  if (task && !dispatched_as_task(name)) return;

  World& w = world();
  int answers = 0;
  std::optional<app::Answer> got;
  w.dispatcher->dispatch(std::move(name), std::move(args), app::Reply([&](app::Answer a) {
                           ++answers;
                           got = std::move(a);
                         }));
  if (task) {
    w.tasks.restart();
    w.tasks.run();
    // Each run leaves its row; the next round starts from the one row the cache was made with.
    if (!w.own.exec("DELETE FROM audit WHERE id > 1")) std::abort();
  }
  if (answers != 1 || !got) fuzz::violated("a command not answered exactly once once its work was done");
  if (*got && !core::parse_strict_json(**got, {.max_depth = 0})) fuzz::violated("an answer that is not JSON");
  if (!*got)
    if (auto* e = std::get_if<app::CommandError>(&got->error()); e && e->kind == "cache")
      fuzz::violated("a request that broke the cache");
}

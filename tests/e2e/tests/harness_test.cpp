/*
 * Checks the fixture-backed providers, the opener's URL rules and the harness server, from single
 * record parsers up to whole commands sent over HTTP. The server tests write a small page and a
 * fixture file to a temporary directory, build the real dispatcher on them, run the server on its
 * own thread and post JSON commands to /ipc. Providers read the fixture file again on later calls,
 * so a test changes what they answer by rewriting that file while the server runs. What the
 * providers can do is settled earlier, when the registry is built in SetUp.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <fmt/format.h>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "halvion/app/dispatcher.hpp"
#include "halvion/app/setup.hpp"
#include "halvion/e2e/fixture_provider.hpp"
#include "halvion/e2e/server.hpp"
#include "halvion/platform/async/runtime.hpp"

namespace halvion::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A directory that lives as long as the object. The process id keeps parallel test processes apart
// and the counter separates instances within one process, giving names that end in -0, -1 and so
// on.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / fmt::format("halvion-e2e-{}-{}", ::getpid(), counter_++);
    // A process id can come round again, so leftovers from an earlier run under the same name are
    // removed first.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed clean-up from throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the whole text is in the file
  // before the caller goes on. Existing content is replaced, which the tests use to change a
  // fixture midway.
  std::ofstream(p, std::ios::binary) << text;
}

// Two Azure accounts with one resource in each, so that filtering by account shows in the results,
// and one AWS account with no capabilities key. Without sign-in the Azure records stay in place
// and just the inventory operation gets an error.
json fixture(bool azure_signed_in) {
  json azure = {
      {"capabilities", {"inventory", "secret_store", "logs"}},
      {"accounts", {{{"id", "sub-1"}, {"name", "Prod"}, {"tenantId", "t-1"}, {"isDefault", true}},
                    {{"id", "sub-2"}, {"name", "Dev"}}}},
      {"resources", {{{"id", "/subscriptions/sub-1/web"}, {"name", "web-app-prod"}, {"nativeType", "microsoft.web/sites"},
                      {"category", "compute"}, {"accountId", "sub-1"}, {"group", "rg"}, {"region", "westeurope"},
                      {"tags", {{"env", "prod"}}}},
                     {{"id", "/subscriptions/sub-2/db"}, {"name", "db-dev"}, {"nativeType", "microsoft.sql/servers"},
                      {"category", "database"}, {"accountId", "sub-2"}}}},
      {"stores", {{{"id", "kv-1"}, {"name", "kv-prod"}, {"endpoint", "https://kv-prod.vault.example"}, {"accountId", "sub-1"}}}},
  };
  if (!azure_signed_in) azure["errors"] = {{"inventory", {{"kind", "auth"}, {"text", "run az login"}}}};
  return {{"azure", azure},
          {"aws", {{"accounts", {{{"id", "dev"}, {"name", "dev"}, {"tenantId", "123456789012"}, {"isDefault", true}}}}}}};
}

template <class T>
T run(asio::awaitable<T> a) {
  asio::thread_pool pool(1);
  auto f = asio::co_spawn(pool, std::move(a), asio::use_future);
  return f.get();
}

TEST(FixtureRecords, ReadTheFieldsAndTolerateMissingOptionals) {
  auto accounts = accounts_from(core::ProviderKind::Aws, json::parse(R"([{"id":"a","name":"A","tenantId":"1","isDefault":true},{"id":"b"}])"));
  ASSERT_TRUE(accounts);
  ASSERT_EQ(accounts->size(), 2u);
  EXPECT_EQ((*accounts)[0].tenant_id, "1");
  EXPECT_TRUE((*accounts)[0].is_default);
  // The second record has just an id, so the tenant is absent, not an empty string, and isDefault
  // counts as false.
  EXPECT_EQ((*accounts)[1].tenant_id, std::nullopt);
  EXPECT_FALSE((*accounts)[1].is_default);
  EXPECT_EQ((*accounts)[1].provider, core::ProviderKind::Aws);

  auto secrets = secrets_from("kv", json::parse(R"([{"name":"db","expires":1700000000,"tags":{"a":"b","n":1}}])"));
  ASSERT_TRUE(secrets);
  // The record has no enabled key; a secret counts as enabled unless told otherwise.
  EXPECT_TRUE((*secrets)[0].enabled);
  EXPECT_EQ((*secrets)[0].expires, 1700000000);
  EXPECT_EQ((*secrets)[0].tags, (core::Tags{{"a", "b"}}));  // a non-text tag value is dropped
}

TEST(FixtureRecords, RefuseWhatIsNotAListOfObjects) {
  // Three wrong shapes: an object where a list belongs, a list whose element is no object, and a
  // bare string.
  for (const char* text : {R"({"id":"a"})", R"([1])", R"("x")"}) {
    auto r = stores_from(core::ProviderKind::Azure, json::parse(text));
    // Has to stop the test on failure, since error() on an expected that holds a value is
    // undefined behaviour.
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind(), "other");
  }
}

TEST(FixtureRecords, ErrorsKeepTheirKind) {
  const std::pair<const char*, const char*> cases[] = {
      {"auth", "auth"}, {"forbidden", "forbidden"}, {"not_found", "not_found"}, {"request", "request"},
      {"network", "network"}, {"cache", "cache"}, {"other", "other"}, {"unknown", "other"}};
  // The kinds map to themselves, except that the unrecognised "unknown" becomes "other".
  for (auto [in, want] : cases)
    EXPECT_EQ(error_from_fixture({{"kind", in}, {"text", "t"}}).kind(), want) << in;
  EXPECT_EQ(error_from_fixture({{"kind", "auth"}, {"text", "run az login"}}).display(), "not signed in: run az login");
}

// One provider object is kept while the file under it changes three times over: first with an
// accounts error, then valid, then broken JSON. The answers can follow only if the provider goes
// back to the file.
TEST(FixtureProvider, ReadsTheFileAgainOnEveryCall) {
  TempDir dir;
  const fs::path file = dir.path() / "fixture.json";
  json f = fixture(true);
  f["azure"]["errors"] = {{"accounts", {{"kind", "network"}, {"text", "offline"}}}};
  write(file, f.dump());

  auto registry = fixture_registry(file);
  ASSERT_TRUE(registry);
  ASSERT_EQ(registry->size(), 2u);
  auto azure = registry->at(core::ProviderKind::Azure);
  EXPECT_EQ(azure->name(), "Azure");
  EXPECT_NE(azure->as_inventory(), nullptr);
  // The fixture gives AWS no capabilities key, so this pair is the default.
  EXPECT_EQ(registry->at(core::ProviderKind::Aws)->capabilities(),
            (std::vector<core::Capability>{core::Capability::Inventory, core::Capability::Secrets}));

  auto failed = run(azure->fetch_accounts());
  ASSERT_FALSE(failed);
  // A network error displays its text alone, unlike an auth error, which gets a "not signed in"
  // prefix.
  EXPECT_EQ(failed.error().display(), "offline");

  write(file, fixture(true).dump());
  auto listed = run(azure->fetch_accounts());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);

  auto resources = run(azure->as_inventory()->fetch_resources({"sub-2"}));
  ASSERT_TRUE(resources);
  ASSERT_EQ(resources->size(), 1u);  // only the asked accounts
  EXPECT_EQ((*resources)[0].name, "db-dev");

  write(file, "{not json");
  // Broken JSON comes back as an error value; an exception would have escaped through run and
  // failed the test.
  EXPECT_FALSE(run(azure->fetch_accounts()));
}

TEST(FixtureProvider, RefusesAnUnknownCapability) {
  TempDir dir;
  write(dir.path() / "f.json", R"({"azure":{"capabilities":["inventory","teleport"]}})");
  // One unknown name refuses the whole registry, even though "inventory" beside it is valid.
  EXPECT_FALSE(fixture_registry(dir.path() / "f.json"));
}

TEST(Opener, AllowsTheShellsPatternsOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"https://portal.azure.example/#resource", true}, {"http://x", true}, {"pellori://cluster/a", true},
      {"mailto:a@b", true}, {"tel:123", true}, {"file:///etc/passwd", false}, {"javascript:alert(1)", false},
      {"ftp://x", false}, {"", false}};
  // Goes through the same manifest grants that the server's router is given, so the table also
  // describes which URLs an open request over /ipc may carry.
  for (auto [url, want] : cases) EXPECT_EQ(opener_allows(url), want) << url;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write(dir_.path() / "dist" / "index.html", "<!doctype html><div id=root></div>");
    write(dir_.path() / "dist" / "assets" / "index-abc.js", "console.log(1)");
    // Lies beside dist, one level above the served root, as the target of the path escape test.
    write(dir_.path() / "secret.txt", "outside");
    write(fixture_file(), initial_fixture().dump());
    auto registry = fixture_registry(fixture_file());
    ASSERT_TRUE(registry);
    auto state = app::setup_state(dir_.path() / "data", [&] { return *registry; });
    ASSERT_TRUE(state);
    dispatcher_ = std::make_shared<app::Dispatcher>(*state, runtime_.executor());
    server_ = std::make_unique<HarnessServer>(dir_.path() / "dist", dispatcher_);
    // Port 0 takes a free port, so test processes do not collide. Binding comes before the thread
    // starts because the client and the policy check need the real number.
    port_ = server_->bind(0);
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen(); });
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    // The listener starts on another thread, so requests are repeated until one gets a response of
    // whatever status. With 200 tries and 10 ms between them the sleeping adds up to about 2
    // seconds at most.
    for (int i = 0; i < 200 && !client_->Get("/"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void TearDown() override {
    // Stopping makes listen return, without which join would block for good. Both guards are
    // needed because TearDown also runs after an assertion in SetUp has failed, when there may be
    // no server or thread yet.
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  // What the providers offer is taken from the fixture when they are made.
  virtual json initial_fixture() const { return fixture(false); }
  fs::path fixture_file() const { return dir_.path() / "fixture.json"; }

  json ipc(const json& request) {
    auto res = client_->Post("/ipc", request.dump(), "application/json");
    // EXPECT and not ASSERT, because ASSERT returns without a value and so needs a void function.
    // A missing response becomes a null value.
    EXPECT_TRUE(res);
    if (!res) return nullptr;
    // The last argument turns parse exceptions off: a body that is not JSON gives a discarded
    // value, and the comparison in the test then fails.
    return json::parse(res->body, nullptr, false);
  }

  // Members are destroyed from the bottom up, so the server and dispatcher go before the runtime
  // whose executor they use, and the directory goes last, after everything that works on files in
  // it.
  TempDir dir_;
  platform::Runtime runtime_{2};
  std::shared_ptr<app::Dispatcher> dispatcher_;
  std::unique_ptr<HarnessServer> server_;
  std::unique_ptr<httplib::Client> client_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(ServerTest, ServesThePageWithThePolicyAndFallsBackToTheDocument) {
  // The third path matches no file and no page, so it shows the fallback to the root document with
  // status 200.
  for (const char* path : {"/", "/index.html", "/resources/deep/route"}) {
    auto res = client_->Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->body, "<!doctype html><div id=root></div>") << path;
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"),
              fmt::format("default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
                          "connect-src ipc: http://127.0.0.1:{}", port_));
  }
  auto js = client_->Get("/assets/index-abc.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_FALSE(js->has_header("Content-Security-Policy"));

  // Checks the body and not the status, so a refusal and a fallback to the page both pass; what
  // counts is that the file outside dist is not returned.
  auto escape = client_->Get("/../secret.txt");
  ASSERT_TRUE(escape);
  EXPECT_NE(escape->body, "outside");
}

TEST_F(ServerTest, AnswersCommandsThroughTheDispatcherAsEnvelopes) {
  json providers = ipc({{"cmd", "providers"}, {"args", json::object()}});
  ASSERT_EQ(providers["ok"], true);
  EXPECT_EQ(providers["value"][0]["kind"], "azure");
  EXPECT_EQ(providers["value"][0]["capabilities"], json({"inventory", "secret_store", "logs"}));

  // Command names are case-sensitive: "Providers" is unknown although "providers" was answered
  // just above.
  json unknown = ipc({{"cmd", "Providers"}, {"args", json::object()}});
  EXPECT_EQ(unknown, json({{"ok", false}, {"error", "Command Providers not found"}}));

  // A number where text is expected is refused with a message that names the argument, so the test
  // looks for the name and leaves the rest of the wording open.
  json bad = ipc({{"cmd", "sync_secrets"}, {"args", {{"storeId", 5}}}});
  ASSERT_EQ(bad["ok"], false);
  ASSERT_TRUE(bad["error"].is_string());
  EXPECT_NE(bad["error"].get<std::string>().find("`storeId`"), std::string::npos);

  // The fixture signs Azure out of inventory; the page receives the command error object.
  json failed = ipc({{"cmd", "sync_inventory"}, {"args", {{"provider", "azure"}, {"accountIds", {"sub-1"}}}}});
  EXPECT_EQ(failed, json({{"ok", false}, {"error", {{"kind", "auth"}, {"message", "not signed in: run az login"}}}}));

  // Signs Azure in by replacing the file. The running server needs no restart, and the same sync
  // now returns 2, one resource from each of the two accounts.
  write(fixture_file(), fixture(true).dump());
  json synced = ipc({{"cmd", "sync_inventory"}, {"args", {{"provider", "azure"}, {"accountIds", {"sub-1", "sub-2"}}}}});
  EXPECT_EQ(synced, json({{"ok", true}, {"value", 2}}));
  // Follows the sync, which has just brought in both resources; of web-app-prod and db-dev, the
  // text "web" matches the first.
  json found = ipc({{"cmd", "search_resources"}, {"args", {{"query", {{"text", "web"}}}}}});
  ASSERT_EQ(found["ok"], true);
  ASSERT_EQ(found["value"].size(), 1u);
  EXPECT_EQ(found["value"][0]["name"], "web-app-prod");
}

TEST_F(ServerTest, AnswersTheShellServicesAsTheShellWould) {
  // A shell service with nothing to return still answers ok, with a null value.
  EXPECT_EQ(ipc({{"cmd", "plugin:clipboard-manager|write_text"}, {"args", {{"text", "detail"}}}}),
            json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(server_->clipboard(), std::vector<std::string>{"detail"});
  EXPECT_EQ(ipc({{"cmd", "plugin:opener|open_url"}, {"args", {{"url", "file:///etc/passwd"}}}}),
            json({{"ok", false}, {"error", "Not allowed to open url file:///etc/passwd"}}));
  // The refusal comes before the server's open_url is reached, so no trace of the URL is recorded.
  EXPECT_TRUE(server_->opened().empty());
  EXPECT_EQ(ipc({{"cmd", "plugin:opener|open_url"}, {"args", {{"url", "pellori://trace/abc"}}}}),
            json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(server_->opened(), std::vector<std::string>{"pellori://trace/abc"});
  EXPECT_EQ(ipc({{"cmd", "plugin:deep-link|get_current"}, {"args", json::object()}}),
            json({{"ok", true}, {"value", nullptr}}));
  // Writing the clipboard is granted and reading it is not; the grants work per command, not per
  // plugin.
  EXPECT_EQ(ipc({{"cmd", "plugin:clipboard-manager|read_text"}, {"args", json::object()}}),
            json({{"ok", false}, {"error", "Command plugin:clipboard-manager|read_text not allowed by ACL"}}));
  json listen = ipc({{"cmd", "plugin:event|listen"}, {"args", {{"event", "deep-link://new-url"}}}});
  EXPECT_TRUE(listen["value"].is_number_integer());
  // Calls the server directly, without HTTP. A malformed body is still answered with an envelope
  // at once, and comparing raw text also fixes the order of the keys.
  EXPECT_EQ(server_->call("not json"), R"({"ok":false,"error":"a request needs a command name in cmd"})");
}

// Adds the cost, trace and action capabilities before SetUp builds the registry, since adding them
// to the file later would be too late. SetUp calls the virtual function on the finished object, so
// this override is the one used.
class FullServerTest : public ServerTest {
 protected:
  json initial_fixture() const override {
    json f = fixture(true);
    f["azure"]["capabilities"] = {"inventory", "secret_store", "logs", "cost", "traces", "actions"};
    return f;
  }
};

// Every capability the page's views use, from the fixture's keys, through the real dispatcher.
TEST_F(FullServerTest, ServesCostsActionsLogsAndTracesFromTheFixture) {
  json f = initial_fixture();
  // A reference into f, so whatever is added through az is part of f.dump() when the file is
  // written, here and again near the end of the test.
  json& az = f["azure"];
  az["logSources"] = json::parse(R"([
    {"id": "/w/prod", "name": "logs-prod", "kind": "workspace", "accountId": "sub-1", "group": "ops"},
    {"id": "/w/dev", "name": "logs-dev", "kind": "workspace", "accountId": "sub-2"}])");
  az["logTemplates"] = json::parse(R"([{"id": "errors", "title": "Errors", "kind": "workspace", "query": "AppExceptions", "live": true}])");
  az["logResults"] = json::parse(R"({"/w/prod": {"columns": [{"name": "TimeGenerated", "type": "datetime"}],
                                                   "rows": [["2024-05-01T10:00:00Z"]], "warning": "partial"}})");
  az["costRows"] = json::parse(R"({
    "service": [{"date": "2024-04-02", "key": "Storage", "currency": "EUR", "cost": 2},
                {"date": "2024-05-02", "key": "Storage", "currency": "EUR", "cost": 5, "accountId": "sub-1"},
                {"date": "2024-05-03", "key": "Compute", "currency": "EUR", "cost": 7, "accountId": "sub-2"},
                {"date": "2024-07-01", "key": "Compute", "currency": "USD", "cost": 100}],
    "tag:env": [{"date": "2024-05-02", "key": "prod", "currency": "EUR", "cost": 1}]})");
  az["actions"] = json::parse(R"({
    "microsoft.web/sites": [{"id": "restart", "title": "Restart", "risk": "disruptive"},
                            {"id": "scale", "title": "Scale out", "count": {"label": "Instances", "min": 1, "max": 5, "current": 2}}],
    "/subscriptions/sub-2/db": [{"id": "connection-string", "title": "Connection string", "risk": "reveal"}]})");
  az["actionOutcomes"] = json::parse(R"({
    "scale": {"message": "Scaled to {count}", "detail": "{count} instances"},
    "connection-string": {"message": "Fetched", "detail": "primary",
                          "secret": "Server=db;User Id=app;Password=Pa55word;"},
    "restart": {"error": {"kind": "request", "text": "409 conflict; AccountKey=abc"}}})");
  az["traces"] = json::parse(R"({"4bf92f3577b34da6a3ce929d0e0e4736": {
      "items": [{"kind": "request", "timeMs": 1000, "id": "r", "parentId": "4bf92f3577b34da6a3ce929d0e0e4736",
                 "name": "GET /", "durationMs": 20, "success": true, "service": "web"},
                {"kind": "dependency", "timeMs": 1005, "id": "d", "parentId": "r", "durationMs": 5, "service": "web"},
                {"kind": "exception", "timeMs": 1010, "parentId": "r", "message": "boom", "severity": 3}],
      "sources": [{"id": "/ai/web", "name": "ai-web", "rows": 3}]}})");
  az["traceSources"] = json::parse(R"([{"id": "/ai/web", "name": "ai-web"}, {"id": "/w/prod", "name": "logs-prod", "error": "forbidden"}])");
  write(fixture_file(), f.dump());
  const json subs = {"sub-1", "sub-2"};

  // Costs: the asked span and accounts only; the grouping picks the rows.
  json cost = ipc({{"cmd", "cost_report"},
                   {"args", {{"provider", "azure"}, {"accountIds", {"sub-1"}},
                             {"query", json::parse(R"({"groupBy": {"kind": "service"},
                                 "current": {"from": "2024-05-01", "to": "2024-05-31"},
                                 "previous": {"from": "2024-04-01", "to": "2024-04-30"}})")}}}});
  ASSERT_EQ(cost["ok"], true) << cost.dump();
  // Of the May rows, 5 belongs to sub-1 and 7 to sub-2, so asking for sub-1 alone leaves 5. The
  // April row names no account and still counts, which gives the previous total of 2.
  EXPECT_EQ(cost["value"]["total"], 5.0);
  EXPECT_EQ(cost["value"]["previousTotal"], 2.0);
  EXPECT_EQ(cost["value"]["groups"].size(), 1u);
  EXPECT_EQ(cost["value"]["warning"], nullptr);  // the USD row lies outside the span
  json tag = ipc({{"cmd", "cost_report"},
                  {"args", {{"provider", "azure"}, {"accountIds", subs},
                            {"query", json::parse(R"({"groupBy": {"kind": "tag", "key": "env"},
                                "current": {"from": "2024-05-01", "to": "2024-05-31"},
                                "previous": {"from": "2024-04-01", "to": "2024-04-30"}})")}}}});
  // Grouping by the tag "env" picks the rows stored under "tag:env", where "prod" is the one key.
  EXPECT_EQ(tag["value"]["groups"][0]["key"], "prod");

  // Actions: the catalogue by resource id before native type; outcomes with the count; a secret
  // to the page only; a failure audited with its error cut.
  ASSERT_EQ(ipc({{"cmd", "sync_inventory"}, {"args", {{"provider", "azure"}, {"accountIds", subs}}}})["ok"], true);
  // Names the resource by id alone, with no provider or accounts, which is why the inventory is
  // synced first.
  json offered = ipc({{"cmd", "resource_actions"}, {"args", {{"resourceId", "/subscriptions/sub-1/web"}}}});
  EXPECT_EQ(offered["value"][1]["count"], json({{"label", "Instances"}, {"min", 1}, {"max", 5}, {"current", 2}}));
  EXPECT_EQ(ipc({{"cmd", "resource_actions"}, {"args", {{"resourceId", "/subscriptions/sub-2/db"}}}})["value"][0]["risk"],
            "reveal");
  // The count of 3 lies within the offered range of 1 to 5 and replaces {count} in both texts of
  // the outcome.
  EXPECT_EQ(ipc({{"cmd", "run_action"},
                 {"args", {{"request", {{"resourceId", "/subscriptions/sub-1/web"}, {"action", "scale"}, {"count", 3}}}}}}),
            json({{"ok", true}, {"value", {{"message", "Scaled to 3"}, {"detail", "3 instances"}}}}));
  json revealed = ipc({{"cmd", "run_action"},
                       {"args", {{"request", {{"resourceId", "/subscriptions/sub-2/db"}, {"action", "connection-string"}}}}}});
  EXPECT_EQ(revealed["value"]["secret"], "Server=db;User Id=app;Password=Pa55word;");
  json refused = ipc({{"cmd", "run_action"},
                      {"args", {{"request", {{"resourceId", "/subscriptions/sub-1/web"}, {"action", "restart"}}}}}});
  // The page gets the full error text, including the part that the audit entry below leaves out.
  EXPECT_EQ(refused["error"], json({{"kind", "request"}, {"message", "request failed: 409 conflict; AccountKey=abc"}}));
  json audit = ipc({{"cmd", "audit_log"}, {"args", json::object()}});
  // Three actions were run, and the failed one counts too; listing the offered actions leaves no
  // entry. The newest comes first: 0 is the restart, 1 the connection string, 2 the scaling.
  ASSERT_EQ(audit["value"].size(), 3u);
  EXPECT_EQ(audit["value"][0]["error"], "request failed: 409 conflict; \u2026");
  EXPECT_EQ(audit["value"][1]["detail"], "primary");
  // Searches the whole dumped log, so the password may not turn up in any field of any entry.
  EXPECT_EQ(audit["value"].dump().find("Pa55word"), std::string::npos);

  // Logs: the asked accounts' sources, the templates, a source's result, an empty tail.
  json sources = ipc({{"cmd", "list_log_sources"}, {"args", {{"provider", "azure"}, {"accountIds", {"sub-1"}}}}});
  ASSERT_EQ(sources["value"].size(), 1u);
  // The fixture source gives no time column, so this value is filled in by default.
  EXPECT_EQ(sources["value"][0]["timeColumn"], "TimeGenerated");
  EXPECT_EQ(ipc({{"cmd", "log_templates"}, {"args", {{"provider", "azure"}}}})["value"][0]["live"], true);
  // Hands back the source object exactly as it was listed, as the page would; its id "/w/prod"
  // selects the stored result.
  json rows = ipc({{"cmd", "query_logs"}, {"args", {{"source", sources["value"][0]}, {"query", "x"}, {"timespan", "P1D"}}}});
  EXPECT_EQ(rows["value"]["rows"], json::parse(R"([["2024-05-01T10:00:00Z"]])"));
  EXPECT_EQ(rows["value"]["warning"], "partial");
  // The tail is empty even though this source has a stored result, so that result serves queries
  // and not tails.
  EXPECT_EQ(ipc({{"cmd", "tail_logs"}, {"args", {{"source", sources["value"][0]}, {"query", "x"}, {"since", "t"}}}})["value"],
            json::parse(R"({"columns": [], "rows": [], "warning": null})"));

  // Traces: found in a traceparent and assembled; an unknown id is an empty trace with the sources.
  json trace = ipc({{"cmd", "find_trace"},
                    {"args", {{"provider", "azure"}, {"accountIds", subs},
                              {"traceId", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}, {"timespan", "P1D"}}}});
  ASSERT_EQ(trace["ok"], true) << trace.dump();
  // Three items make two spans, the request and the dependency; the exception becomes a log entry.
  // The request names the trace id as its parent and so is the root at index 0, to which the
  // dependency and the log both point.
  EXPECT_EQ(trace["value"]["spans"].size(), 2u);
  EXPECT_EQ(trace["value"]["spans"][1]["parent"], 0);
  EXPECT_EQ(trace["value"]["logs"][0]["span"], 0);
  EXPECT_EQ(trace["value"]["sources"][0]["rows"], 3);
  json missing = ipc({{"cmd", "find_trace"},
                      {"args", {{"provider", "azure"}, {"accountIds", subs},
                                {"traceId", "0af7651916cd43dd8448eb211c80319c"}, {"timespan", "P1D"}}}});
  // This id has no stored trace, so there are no spans, and the sources come from the fixture's
  // general list, where the second one carries its own error without failing the command.
  EXPECT_EQ(missing["value"]["spans"], json::array());
  EXPECT_EQ(missing["value"]["sources"][1]["error"], "forbidden");

  // A fixture error for one operation.
  az["errors"] = {{"costs", {{"kind", "forbidden"}, {"text", "no Cost Management reader role"}}}};
  write(fixture_file(), f.dump());
  // The same kind of query that succeeded above now fails, because an error stored under "costs"
  // takes precedence over the cost rows that are still in the file.
  EXPECT_EQ(ipc({{"cmd", "cost_report"},
                 {"args", {{"provider", "azure"}, {"accountIds", subs},
                           {"query", json::parse(R"({"groupBy": {"kind": "service"},
                               "current": {"from": "2024-05-01", "to": "2024-05-31"},
                               "previous": {"from": "2024-04-01", "to": "2024-04-30"}})")}}}})["error"],
            json({{"kind", "forbidden"}, {"message", "permission denied: no Cost Management reader role"}}));
}

}  // namespace
}  // namespace halvion::e2e

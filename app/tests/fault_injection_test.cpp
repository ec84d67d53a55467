// Every statement a sync runs is made to fail in turn, first where it is compiled (SQLite's
// authoriser refuses it) and then where it runs (it is interrupted as it starts), N = 1, 2, ...
// until the sync gets through untouched. After each failure every table must hold exactly the
// rows it held before, the command must answer with its error, and the next sync must succeed.

#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "fakes.hpp"

namespace halvion::app {
namespace {

using core::ProviderKind;
using testing::command_error_of;
using testing::Harness;
using testing::value_of;

// ---- the injector ---------------------------------------------------------------------------

enum class Where { Off, Compile, Run };

struct Injector {
  std::atomic<Where> where{Where::Off};
  std::atomic<long> seen{0};
  std::atomic<long> target{0};
  std::atomic<bool> interrupt_next_check{false};
  std::atomic<bool> fired{false};
  std::atomic<bool> passed_over{false};  // the N-th point was a COMMIT, left to run

  void arm(Where w, long n) {
    seen = 0;
    target = n;
    fired = false;
    passed_over = false;
    interrupt_next_check = false;
    where = w;
  }
  void disarm() { where = Where::Off; }
};

Injector injector;

// Called once for every object a statement being compiled touches: refusing the N-th call
// fails the compile of the statement it belongs to.
int refuse_nth(void*, int, const char*, const char*, const char*, const char*) {
  if (injector.where != Where::Compile) return SQLITE_OK;
  if (++injector.seen != injector.target) return SQLITE_OK;
  injector.fired = true;
  return SQLITE_DENY;
}

// Called as each statement starts running, nested ones (the full-text index's own) included.
// COMMIT is left alone here: interrupting it after it has committed would report a failure of a
// transaction that holds. Its compile is failed by the authoriser instead.
int count_runs(unsigned type, void*, void*, void* sql) {
  if (type != SQLITE_TRACE_STMT || injector.where != Where::Run) return 0;
  if (++injector.seen != injector.target) return 0;
  std::string_view text = static_cast<const char*>(sql);
  if (text.starts_with("COMMIT")) {
    injector.passed_over = true;
    return 0;
  }
  injector.interrupt_next_check = true;
  return 0;
}

int interrupt_armed(void*) {
  if (!injector.interrupt_next_check.exchange(false)) return 0;
  injector.fired = true;
  return 1;
}

int install_hooks(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_set_authorizer(db, refuse_nth, nullptr);
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, count_runs, nullptr);
  sqlite3_progress_handler(db, 1, interrupt_armed, nullptr);
  return SQLITE_OK;
}

// Every connection opened while a test of this file runs gets the hooks; they do nothing unarmed.
class FaultInjection : public ::testing::Test {
 protected:
  void SetUp() override {
    injector.disarm();
    ASSERT_EQ(sqlite3_auto_extension(reinterpret_cast<void (*)()>(install_hooks)), SQLITE_OK);
  }
  void TearDown() override {
    injector.disarm();
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(install_hooks));
  }
};

// ---- fixtures -------------------------------------------------------------------------------

core::Resource resource(std::string id, std::string account, std::string name) {
  core::Resource r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.native_type = "microsoft.web/sites";
  r.category = "compute";
  r.account_id = std::move(account);
  r.group = "rg-main";
  r.region = "westeurope";
  r.tags = {{"env", "prod"}, {"owner", r.name}};
  r.raw = core::JsonText(nlohmann::json::object({{"name", r.name}}));
  return r;
}

core::SecretStore store(std::string id, std::string account) {
  core::SecretStore s;
  s.id = id;
  s.name = "kv-" + id.substr(id.rfind('/') + 1);
  s.endpoint = "https://" + s.name + ".vault.example";
  s.account_id = std::move(account);
  return s;
}

core::Secret secret(std::string name, std::string content_type) {
  core::Secret s;
  s.name = std::move(name);
  s.enabled = true;
  s.content_type = std::move(content_type);
  s.created = 100;
  s.tags = {{"env", "prod"}};
  return s;
}

// Every row of every table, every column, in rowid order.
std::string every_row(Harness& h) {
  std::string all;
  for (const char* table : {"resources", "resources_fts", "secret_stores", "secrets", "secrets_fts", "audit"})
    all += std::string(table) + ": " + h.rows(std::string("SELECT rowid, * FROM ") + table + " ORDER BY rowid") + "\n";
  return all;
}

// The cache as it stands before each injected sync: two accounts' resources, three stores, and
// secrets in two of them.
void put_old_state(Harness& h) {
  h.azure->resources = std::vector<core::Resource>{resource("/r/1", "sub-a", "api"), resource("/r/2", "sub-a", "web"),
                                                   resource("/r/3", "sub-b", "jobs")};
  ASSERT_EQ(value_of(h.call("sync_inventory", R"({"provider":"azure","accountIds":["sub-a","sub-b"]})")), "3");
  h.azure->stores = std::vector<core::SecretStore>{store("/v/keep", "sub-a"), store("/v/drop", "sub-a"),
                                                   store("/v/other", "sub-b")};
  ASSERT_TRUE(h.call("sync_stores", R"({"provider":"azure","accountIds":["sub-a","sub-b"]})"));
  h.azure->secrets = std::vector<core::Secret>{secret("db-password", "text/plain"), secret("api-key", "")};
  ASSERT_EQ(value_of(h.call("sync_secrets", R"({"storeId":"/v/keep"})")), "2");
  ASSERT_EQ(value_of(h.call("sync_secrets", R"({"storeId":"/v/drop"})")), "2");
  core::AuditRow row;
  row.at = 1'700'000'000;
  row.account_id = "sub-a";
  row.resource_id = "/r/1";
  row.resource_name = "api";
  row.resource_type = "microsoft.web/sites";
  row.action = "restart";
  row.title = "Restart";
  row.ok = true;
  ASSERT_TRUE(h.state->cache.insert_audit(row));
  h.clock_value = 1'700'000'500;
}

struct SyncCase {
  const char* name;
  // Sets the provider's next answers; runs the sync; says whether it succeeded.
  std::function<void(Harness&)> prepare;
  std::function<Answer(Harness&)> run;
  // What the successful sync leaves, checked after the retry.
  std::function<void(Harness&, const Answer&)> check_success;
  // Whether an answer reports the failure.
  std::function<bool(const Answer&)> reports_failure = [](const Answer& a) { return !a.has_value(); };
};

std::vector<SyncCase> sync_cases() {
  return {
      {"sync_inventory",
       [](Harness& h) {
         // /r/1 goes, /r/2 changes, /r/4 is new, and /r/3 moves in from the account not synced.
         auto moved = resource("/r/3", "sub-a", "jobs-moved");
         h.azure->resources = std::vector<core::Resource>{resource("/r/2", "sub-a", "web-v2"), resource("/r/4", "sub-a", "new"),
                                                          moved};
       },
       [](Harness& h) { return h.call("sync_inventory", R"({"provider":"azure","accountIds":["sub-a"]})"); },
       [](Harness& h, const Answer& a) {
         EXPECT_EQ(value_of(a), "3");
         EXPECT_EQ(h.rows("SELECT id, name, account_id FROM resources ORDER BY id"),
                   "/r/2,web-v2,sub-a|/r/3,jobs-moved,sub-a|/r/4,new,sub-a");
         EXPECT_EQ(h.rows("SELECT count(*) FROM resources_fts"), "3");
       }},
      {"sync_stores",
       [](Harness& h) {
         h.azure->stores = std::vector<core::SecretStore>{store("/v/keep", "sub-a"), store("/v/new", "sub-a")};
       },
       [](Harness& h) { return h.call("sync_stores", R"({"provider":"azure","accountIds":["sub-a"]})"); },
       [](Harness& h, const Answer& a) {
         EXPECT_TRUE(a.has_value());
         EXPECT_EQ(h.rows("SELECT id FROM secret_stores ORDER BY id"), "/v/keep|/v/new|/v/other");
         EXPECT_EQ(h.rows("SELECT DISTINCT store_id FROM secrets ORDER BY 1"), "/v/keep");
         EXPECT_EQ(h.rows("SELECT DISTINCT store_id FROM secrets_fts ORDER BY 1"), "/v/keep");
       }},
      {"sync_secrets",
       [](Harness& h) {
         h.azure->secrets = std::vector<core::Secret>{secret("api-key", "application/json"), secret("cert", "x-pem")};
       },
       [](Harness& h) { return h.call("sync_secrets", R"({"storeId":"/v/keep"})"); },
       [](Harness& h, const Answer& a) {
         EXPECT_EQ(value_of(a), "2");
         EXPECT_EQ(h.rows("SELECT name, content_type FROM secrets WHERE store_id = '/v/keep' ORDER BY name"),
                   "api-key,application/json|cert,x-pem");
         EXPECT_EQ(h.rows("SELECT synced_at FROM secret_stores WHERE id = '/v/keep'"), "1700000500");
       }},
  };
}

// Runs `attempt` with the N-th point of `where` failing, for N = 1, 2, ... until it goes through
// without the injector firing. Each round starts from a fresh cache in the old state.
template <class Check>
int fail_each_point(Where where, const SyncCase& c, Check check_failed) {
  for (long n = 1;; ++n) {
    Harness h;
    put_old_state(h);
    const std::string before = every_row(h);
    c.prepare(h);
    injector.arm(where, n);
    Answer failed = c.run(h);
    injector.disarm();
    if (!injector.fired) {
      c.check_success(h, failed);
      if (injector.passed_over) continue;
      return static_cast<int>(n - 1);
    }
    if (!c.reports_failure(failed)) {
      // SQLite absorbed this failure (a nested statement it retries): the sync must then hold whole.
      c.check_success(h, failed);
      continue;
    }
    check_failed(n, failed);
    EXPECT_EQ(every_row(h), before) << c.name << ": point " << n << " changed the cache";
    Answer retried = c.run(h);
    c.check_success(h, retried);
    if (::testing::Test::HasFailure() || n > 20000) {
      ADD_FAILURE() << c.name << ": stopped at point " << n;
      return -1;
    }
  }
}

TEST_F(FaultInjection, EverySyncStatementThatFailsLeavesEveryTableAsItWas) {
  for (const auto& c : sync_cases()) {
    for (Where where : {Where::Compile, Where::Run}) {
      const int points = fail_each_point(where, c, [&](long n, const Answer& a) {
        const CommandError e = command_error_of(a);
        EXPECT_EQ(e.kind, "cache") << c.name << " point " << n << ": " << e.message;
        EXPECT_FALSE(e.message.empty());
      });
      // Each sync compiles and runs a good number of statements; a count near zero means the
      // hooks never reached the cache's connections.
      EXPECT_GT(points, 5) << c.name;
      std::cout << c.name << (where == Where::Compile ? " compile" : " run") << ": " << points << " points\n";
    }
  }
}

// run_action through the dispatcher: its statements are the read of the resource and the audit
// row. A failed read answers with the cache error before the provider is asked; a row that cannot
// be written leaves the outcome standing, with the audit failure beside it, for a run that went
// through and for one that failed.
TEST_F(FaultInjection, EveryRunActionStatementThatFailsLeavesEveryTableAsItWas) {
  const std::string request = R"({"request":{"resourceId":"/r/2","action":"scale","count":3}})";
  struct Outcome {
    const char* name;
    core::Result<core::ActionOutcome> outcome;
    const char* audited;  // the row the retried run leaves
  };
  const Outcome outcomes[] = {
      {"run_action ok", core::ActionOutcome{"Scaled", "\u2192 3", std::nullopt},
       "1,restart,1,NULL|2,scale,1,NULL"},
      {"run_action failed", testing::fail_with<core::ActionOutcome>(core::CoreError::request("conflict")),
       "1,restart,1,NULL|2,scale,0,request failed: conflict"},
  };
  for (const Outcome& o : outcomes) {
    SyncCase run{o.name,
                 [&](Harness& h) {
                   h.azure->actions = {core::ActionSpec{"scale", "Scale", "Set the instance count",
                                                        core::ActionRisk::Disruptive, core::CountSpec{"Count", 1, 10, 2}}};
                   h.azure->outcome = o.outcome;
                 },
                 [&](Harness& h) { return h.call("run_action", request); },
                 [&](Harness& h, const Answer& a) {
                   EXPECT_EQ(a.has_value(), o.outcome.has_value()) << command_error_of(a).message;
                   EXPECT_EQ(value_of(a).find("auditError"), std::string::npos);
                   EXPECT_EQ(h.rows("SELECT id, action, ok, error FROM audit ORDER BY id"), o.audited);
                 },
                 // A failed read of the resource, or an outcome that names the audit failure; a
                 // failed run's own error is its answer when the row was written.
                 [](const Answer& a) {
                   if (a) return a->find("auditError") != std::string::npos;
                   const CommandError e = command_error_of(a);
                   return e.kind == "cache" || e.message.find("(not written to Activity") != std::string::npos;
                 }};
    for (Where where : {Where::Compile, Where::Run}) {
      int rows_not_written = 0;
      const int points = fail_each_point(where, run, [&](long n, const Answer& a) {
        if (a || command_error_of(a).kind != "cache") ++rows_not_written;
        if (a) {
          EXPECT_TRUE(nlohmann::json::parse(*a).value("auditError", "").starts_with("cache error: "))
              << o.name << " point " << n << ": " << *a;
          return;
        }
        const CommandError e = command_error_of(a);
        if (e.kind == "cache") return;  // the resource could not be read; nothing was run
        EXPECT_EQ(e.kind, "request") << o.name << " point " << n;
        EXPECT_TRUE(e.message.starts_with("request failed: conflict (not written to Activity: cache error"))
            << o.name << " point " << n << ": " << e.message;
      });
      EXPECT_GT(points, 1) << o.name;
      EXPECT_GT(rows_not_written, 0) << o.name << ": no point reached the audit row";
      std::cout << o.name << (where == Where::Compile ? " compile" : " run") << ": " << points << " points\n";
    }
  }
}

}  // namespace
}  // namespace halvion::app

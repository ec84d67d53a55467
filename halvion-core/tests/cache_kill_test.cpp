// A process killed in the middle of replacing 100 000 resources leaves a cache that opens, passes
// SQLite's integrity check and holds one whole inventory, the old one or the new one.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "cache_test_support.hpp"
#include "halvion/core/cache/cache.hpp"
#include "halvion/core/cache/sqlite.hpp"

namespace halvion::core {
namespace {

// Under the sanitizers every row costs several times as much; the kills stay as many.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kResources = 20'000;
#else
constexpr int kResources = 100'000;
#endif
constexpr int kRuns = 20;

std::vector<Resource> generation(char g) {
  std::vector<Resource> out;
  out.reserve(kResources);
  for (int i = 0; i < kResources; ++i) {
    Resource r;
    r.id = "/subscriptions/sub-a/resourceGroups/rg/providers/Microsoft.Web/sites/site-" + std::to_string(i);
    r.name = std::string("gen") + g + "-site-" + std::to_string(i);
    r.native_type = "microsoft.web/sites";
    r.category = "compute";
    r.account_id = "sub-a";
    r.group = "rg";
    r.region = "westeurope";
    r.tags = {{"gen", std::string(1, g)}};
    r.raw = JsonText(nlohmann::json::object({{"i", i}}));
    out.push_back(std::move(r));
  }
  return out;
}

std::string one_value(Db& db, const char* sql) {
  auto st = db.prepare(sql);
  if (!st) return "error: " + st.error().display();
  auto row = st->step();
  if (!row) return "error: " + row.error().display();
  if (!*row) return "no row";
  if (auto n = st->column_int(0); st->column_type(0) == StorageClass::Integer && n) return std::to_string(*n);
  return st->column_text(0).value_or("NULL");
}

TEST(CacheKill, AKilledSyncLeavesTheOldOrTheNewInventoryWhole) {
  cache_testing::TempDir dir;
  const auto file = dir.path() / "cache.db";
  const std::vector<Resource> gens[2] = {generation('A'), generation('B')};

  // The first inventory, and how long one replacement takes here.
  auto started = std::chrono::steady_clock::now();
  {
    auto cache = Cache::open(file);
    ASSERT_TRUE(cache) << cache.error().display();
    ASSERT_TRUE(cache->replace_inventory({"sub-a"}, gens[0]));
  }
  const auto took = std::chrono::steady_clock::now() - started;
  const auto took_us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();

  std::mt19937_64 random(std::random_device{}());
  int killed_midway = 0;
  for (int run = 0; run < kRuns; ++run) {
    const int next = (run + 1) % 2;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto cache = Cache::open(file);
      bool ok = cache && cache->replace_inventory({"sub-a"}, gens[next]);
      ::_exit(ok ? 0 : 1);
    }
    // Anywhere from the open to a little past the usual end of the write.
    std::uniform_int_distribution<long> when(0, took_us + took_us / 10);
    std::this_thread::sleep_for(std::chrono::microseconds(when(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (WIFSIGNALED(status)) ++killed_midway;
    else ASSERT_EQ(WEXITSTATUS(status), 0) << "run " << run << ": the child's sync failed";

    auto db = Db::open(file, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db) << db.error().display();
    ASSERT_EQ(one_value(*db, "PRAGMA integrity_check"), "ok") << "run " << run;
    EXPECT_EQ(one_value(*db, "SELECT count(*) FROM resources"), std::to_string(kResources)) << "run " << run;
    EXPECT_EQ(one_value(*db, "SELECT count(*) FROM resources_fts"), std::to_string(kResources)) << "run " << run;
    EXPECT_EQ(one_value(*db, "SELECT count(DISTINCT substr(name, 1, 4)) FROM resources"), "1") << "run " << run << ": a mix";
    EXPECT_EQ(one_value(*db, "SELECT count(DISTINCT tags) FROM resources"), "1") << "run " << run;
    // The text index agrees with the rows it indexes.
    EXPECT_EQ(one_value(*db, "SELECT count(*) FROM resources r JOIN resources_fts f ON f.rowid = r.rowid "
                             "WHERE f.name = r.name AND f.id = r.id"),
              std::to_string(kResources))
        << "run " << run;
    auto fts_check = db->exec("INSERT INTO resources_fts(resources_fts) VALUES('integrity-check')");
    ASSERT_TRUE(fts_check) << "run " << run << ": " << fts_check.error().display();
  }
  // A kill that always landed after the commit would prove nothing.
  EXPECT_GT(killed_midway, kRuns / 4);
}

}  // namespace
}  // namespace halvion::core

// The cache's one owner against a real cache.db: its write transactions roll back whole, the audit
// insert, the store lookup, and reads that see only committed transactions and never wait for a
// writer. A connection of the test's own puts rows and triggers in place and reads tables back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cache_test_support.hpp"
#include "halvion/core/cache/cache.hpp"

namespace halvion::core {
namespace {

using cache_testing::must;
using cache_testing::TempDir;
using namespace std::chrono_literals;

Resource resource(std::string id, std::string account, std::string name) {
  Resource r = cache_testing::resource(std::move(id), std::move(name), std::move(account));
  r.group = "rg-main";
  r.region = "westeurope";
  r.tags = {{"env", "prod"}};
  return r;
}

SecretStore store(std::string id, std::string account, std::string name) {
  SecretStore s;
  s.provider = ProviderKind::Azure;
  s.id = std::move(id);
  s.name = std::move(name);
  s.endpoint = "https://" + s.name + ".vault.example";
  s.account_id = std::move(account);
  return s;
}

Secret secret(std::string name) { return cache_testing::secret("whatever-the-provider-says", std::move(name)); }

std::function<UnixTime()> clock_at(UnixTime t) {
  return [t] { return t; };
}

class CacheOwner : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Cache::open(file());
    ASSERT_TRUE(opened) << opened.error().display();
    cache_.emplace(std::move(*opened));
    auto side = Db::open(file(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(side) << side.error().display();
    side_ = std::move(*side);
    must(side_.set_busy_timeout(5000));
  }

  std::filesystem::path file() const { return dir_.path() / "cache.db"; }
  Cache& cache() { return *cache_; }
  void exec(std::string_view sql) { must(side_.exec(sql)); }

  // Every row of `sql`, columns joined by ',' and rows by '|'.
  std::string rows(std::string_view sql) {
    std::string out;
    auto st = side_.prepare(sql);
    if (!st) return "error: " + st.error().display();
    while (true) {
      auto more = st->step();
      if (!more) return "error: " + more.error().display();
      if (!*more) break;
      if (!out.empty()) out += "|";
      for (int i = 0; i < st->column_count(); ++i) {
        if (i) out += ",";
        const auto t = st->column_type(i);
        if (t == StorageClass::Null) out += "NULL";
        else if (t == StorageClass::Integer) out += std::to_string(*st->column_int(i));
        else out += st->column_text(i).value_or("?");
      }
    }
    return out;
  }

  // Everything the write transactions touch, as one comparable text.
  std::string snapshot() {
    return "resources:" + rows("SELECT id, account_id, name, tags, raw FROM resources ORDER BY id") +
           "\nresources_fts:" + rows("SELECT rowid, id, name, tags FROM resources_fts ORDER BY rowid") +
           "\nstores:" + rows("SELECT id, account_id, synced_at FROM secret_stores ORDER BY id") +
           "\nsecrets:" + rows("SELECT store_id, name, enabled FROM secrets ORDER BY store_id, name") +
           "\nsecrets_fts:" + rows("SELECT store_id, name, tags FROM secrets_fts ORDER BY store_id, name") +
           "\naudit:" + rows("SELECT id, action, ok FROM audit ORDER BY id");
  }

  TempDir dir_;
  std::optional<Cache> cache_;
  Db side_;
};

AuditRow audit_row(std::string action, bool ok) {
  AuditRow row;
  row.at = 1'700'000'123;
  row.provider = ProviderKind::Aws;
  row.account_id = "prof-1";
  row.resource_id = "/r/1";
  row.resource_name = "web";
  row.resource_type = "AWS::EC2::Instance";
  row.action = std::move(action);
  row.title = "Scale";
  if (ok) {
    row.ok = true;
    row.detail = "scaled";
  } else {
    row.detail = "\u2192 3";
    row.error = "request failed: \u2026";
  }
  return row;
}

TEST_F(CacheOwner, OpensAReadConnectionOfItsOwnOnTheWalFile) {
  EXPECT_TRUE(cache().reads_apart());
  EXPECT_EQ(rows("PRAGMA journal_mode"), "wal");
}

TEST_F(CacheOwner, AStrayTextRowDoesNotBlockTheInventory) {
  // A text row with no resource behind it, at the rowid the next resource will get.
  exec("INSERT INTO resources_fts (rowid, id, name, native_type, grp, region, tags) "
       "VALUES (1, '/stray', 'stray', 't', NULL, NULL, '')");
  auto n = cache().replace_inventory({"sub-a"}, {resource("/r/1", "sub-a", "one")});
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(rows("SELECT f.id FROM resources_fts f JOIN resources r ON r.rowid = f.rowid"), "/r/1");
}

TEST_F(CacheOwner, RowsAreWrittenInNameOrderUnlessAnIdRepeats) {
  // Names out of order: they are written in name order, each text row at its resource's rowid.
  ASSERT_TRUE(cache().replace_inventory(
      {"sub-a"}, {resource("/r/1", "sub-a", "zeta"), resource("/r/2", "sub-a", "Alpha"), resource("/r/3", "sub-a", "mu")}));
  EXPECT_EQ(rows("SELECT r.name FROM resources r JOIN resources_fts f ON f.rowid = r.rowid AND f.id = r.id "
                 "ORDER BY r.rowid"),
            "Alpha|mu|zeta");
  // An id listed twice: the later record wins even where its name sorts first.
  ASSERT_TRUE(cache().replace_inventory(
      {"sub-a"}, {resource("/r/1", "sub-a", "zeta"), resource("/r/2", "sub-a", "mu"), resource("/r/1", "sub-a", "alpha")}));
  EXPECT_EQ(rows("SELECT r.id, r.name, f.name FROM resources r JOIN resources_fts f ON f.rowid = r.rowid ORDER BY r.id"),
            "/r/1,alpha,alpha|/r/2,mu,mu");
  EXPECT_EQ(rows("SELECT count(*) FROM resources_fts"), "2");
}

TEST_F(CacheOwner, AStatementFailingMidwayRollsBackTheWholeBatch) {
  ASSERT_TRUE(cache().replace_inventory({"sub-a"}, {resource("/r/1", "sub-a", "one"), resource("/r/2", "sub-a", "two")}));
  ASSERT_TRUE(cache().replace_stores({"sub-a"}, {store("/v/1", "sub-a", "one"), store("/v/2", "sub-a", "two")}));
  ASSERT_TRUE(cache().replace_secrets("/v/2", {secret("s")}, clock_at(500)));
  ASSERT_TRUE(cache().insert_audit(audit_row("start", true)));
  const auto before = snapshot();

  // The second row of each batch fails, after the deletes and the first insert have run.
  exec("CREATE TRIGGER boom_r BEFORE INSERT ON resources WHEN NEW.id = '/r/boom' "
       "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;"
       "CREATE TRIGGER boom_v BEFORE INSERT ON secret_stores WHEN NEW.id = '/v/boom' "
       "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;"
       "CREATE TRIGGER boom_s BEFORE INSERT ON secrets WHEN NEW.name = 'boom' "
       "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;"
       "CREATE TRIGGER boom_a BEFORE INSERT ON audit WHEN NEW.action = 'boom' "
       "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
  const std::string refused = "cache error: refused by test";
  auto inventory = cache().replace_inventory({"sub-a"}, {resource("/r/3", "sub-a", "three"), resource("/r/boom", "sub-a", "x")});
  ASSERT_FALSE(inventory);
  EXPECT_EQ(inventory.error().display(), refused);
  auto stores = cache().replace_stores({"sub-a"}, {store("/v/3", "sub-a", "three"), store("/v/boom", "sub-a", "x")});
  ASSERT_FALSE(stores);
  EXPECT_EQ(stores.error().display(), refused);
  auto secrets = cache().replace_secrets("/v/2", {secret("fine"), secret("boom")}, clock_at(900));
  ASSERT_FALSE(secrets);
  EXPECT_EQ(secrets.error().display(), refused);
  auto audit = cache().insert_audit(audit_row("boom", false));
  ASSERT_FALSE(audit);
  EXPECT_EQ(audit.error().display(), refused);
  EXPECT_EQ(snapshot(), before);

  // No transaction was left open: the next batch goes through.
  auto again = cache().replace_secrets("/v/2", {secret("fine")}, clock_at(901));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(rows("SELECT name FROM secrets"), "fine");
}

TEST_F(CacheOwner, ReplaceSecretsStampsTheStoreWithOneReadingOfTheClock) {
  ASSERT_TRUE(cache().replace_stores({"sub-a"}, {store("/v/1", "sub-a", "one"), store("/v/2", "sub-a", "two")}));
  int readings = 0;
  auto n = cache().replace_secrets("/v/1", {secret("a"), secret("b")}, [&] {
    ++readings;
    return UnixTime{1712345678};
  });
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(readings, 1);
  EXPECT_EQ(rows("SELECT id, synced_at FROM secret_stores ORDER BY id"), "/v/1,1712345678|/v/2,NULL");
  // The requested store id is written, whatever the records say.
  EXPECT_EQ(rows("SELECT DISTINCT store_id FROM secrets"), "/v/1");

  // A store that is not cached: its secrets are written, no store is stamped, and it is no error.
  auto unknown = cache().replace_secrets("/v/none", {secret("c")}, clock_at(5));
  ASSERT_TRUE(unknown) << unknown.error().display();
  EXPECT_EQ(rows("SELECT id, synced_at FROM secret_stores ORDER BY id"), "/v/1,1712345678|/v/2,NULL");
}

TEST_F(CacheOwner, ReplaceStoresAnswersEveryCachedStoreFromUnderItsLock) {
  ASSERT_TRUE(cache().replace_stores({"sub-b"}, {store("/v/b", "sub-b", "Beta")}));
  auto listed = cache().replace_stores({"sub-a"}, {store("/v/a", "sub-a", "alpha")});
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "/v/a");
  EXPECT_EQ((*listed)[1].id, "/v/b");
}

TEST_F(CacheOwner, FindStoreIsTheListedStoreByItsExactId) {
  ASSERT_TRUE(cache().replace_stores({"sub-a"}, {store("/v/1", "sub-a", "one"), store("/v/2", "sub-a", "two")}));
  ASSERT_TRUE(cache().replace_secrets("/v/2", {secret("x"), secret("y")}, clock_at(77)));
  auto listed = cache().list_stores();
  ASSERT_TRUE(listed);
  for (const auto& s : *listed) {
    auto found = cache().find_store(s.id);
    ASSERT_TRUE(found) << found.error().display();
    ASSERT_TRUE(*found) << s.id;
    EXPECT_EQ((*found)->id, s.id);
    EXPECT_EQ((*found)->name, s.name);
    EXPECT_EQ((*found)->endpoint, s.endpoint);
    EXPECT_EQ((*found)->account_id, s.account_id);
    EXPECT_EQ((*found)->secret_count, s.secret_count);
    EXPECT_EQ((*found)->synced_at, s.synced_at);
  }
  EXPECT_EQ((*cache().find_store("/v/2"))->secret_count, 2);
  EXPECT_EQ((*cache().find_store("/v/2"))->synced_at, 77);
  for (const char* id : {"/v/none", "/V/1", "/v/1 ", ""}) {
    auto none = cache().find_store(id);
    ASSERT_TRUE(none) << none.error().display();
    EXPECT_FALSE(*none) << id;
  }
}

TEST_F(CacheOwner, InsertAuditWritesOneRowAndAnswersItsId) {
  auto first = cache().insert_audit(audit_row("scale", true));
  auto second = cache().insert_audit(audit_row("scale", false));
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(*first, 1);
  EXPECT_EQ(*second, 2);
  EXPECT_EQ(rows("SELECT at, provider, account_id, resource_id, resource_name, resource_type, action, title, detail, "
                 "ok, error FROM audit ORDER BY id"),
            "1700000123,aws,prof-1,/r/1,web,AWS::EC2::Instance,scale,Scale,scaled,1,NULL|"
            "1700000123,aws,prof-1,/r/1,web,AWS::EC2::Instance,scale,Scale,\u2192 3,0,request failed: \u2026");
  // Read back through the audit list, newest first.
  auto listed = cache().list_audit(std::string("/r/1"), 10);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, 2);
  EXPECT_EQ((*listed)[0].error, "request failed: \u2026");
  EXPECT_EQ((*listed)[1].detail, "scaled");
  EXPECT_EQ((*listed)[1].error, std::nullopt);

  // An id is never handed out twice, even after its row was deleted.
  exec("DELETE FROM audit WHERE id = 2");
  auto third = cache().insert_audit(audit_row("restart", true));
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, 3);
}

TEST_F(CacheOwner, ReadsSeeOnlyCommittedRows) {
  ASSERT_TRUE(cache().replace_inventory({"sub-a"}, {resource("/r/1", "sub-a", "committed")}));
  // Another writer's transaction, open and unfinished.
  exec("BEGIN IMMEDIATE;"
       "INSERT INTO resources (id, provider, name, native_type, category, account_id, tags, raw) "
       "VALUES ('/r/open', 'azure', 'open', 't', 'compute', 'sub-a', '{}', '{}');"
       "INSERT INTO resources_fts (id, name, native_type, tags) VALUES ('/r/open', 'open', 't', '');");
  auto found = cache().search_resources(ResourceQuery{});
  ASSERT_TRUE(found) << found.error().display();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].id, "/r/1");
  auto open = cache().get_resource("/r/open");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().variant, CoreError::Variant::NotFound);

  exec("COMMIT");
  auto after = cache().get_resource("/r/open");
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_EQ(after->name, "open");
}

TEST_F(CacheOwner, AReadDoesNotWaitForAWriteTransaction) {
  ASSERT_TRUE(cache().replace_inventory({"sub-a"}, {resource("/r/old", "sub-a", "old")}));
  // Another writer holds the file's write lock, so the Cache's next write waits inside its
  // transaction (in SQLite's busy wait) with the writer lock held.
  exec("BEGIN IMMEDIATE");
  const auto locks = cache().write_locks_taken();
  auto writing = std::async(std::launch::async, [this] {
    return cache().replace_inventory({"sub-a"}, {resource("/r/new", "sub-a", "new")});
  });
  while (cache().write_locks_taken() == locks) std::this_thread::sleep_for(1ms);

  // Reads answer from the last commit while that write is still held up.
  auto found = cache().search_resources(ResourceQuery{});
  auto stores = cache().list_stores();
  EXPECT_EQ(writing.wait_for(0s), std::future_status::timeout);
  ASSERT_TRUE(found) << found.error().display();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].id, "/r/old");
  EXPECT_TRUE(stores);

  exec("ROLLBACK");
  auto written = writing.get();
  ASSERT_TRUE(written) << written.error().display();
  auto now = cache().search_resources(ResourceQuery{});
  ASSERT_TRUE(now);
  ASSERT_EQ(now->size(), 1u);
  EXPECT_EQ((*now)[0].id, "/r/new");
}

TEST_F(CacheOwner, AReadOfTwoStoresSeesOneCommittedState) {
  // Each commit of the other writer changes both stores together; a read of the pair must never
  // show one store from before a commit and the other from after it.
  exec("INSERT INTO secrets (store_id, name, enabled, content_type, managed, tags) VALUES "
       "('L', 'gen', 1, '0', 0, '{}'), ('R', 'gen', 1, '0', 0, '{}')");
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 1; i <= 300; ++i) {
      const std::string g = std::to_string(i);
      (void)side_.exec("BEGIN IMMEDIATE; UPDATE secrets SET content_type = '" + g + "' WHERE store_id = 'L'; " +
                       "UPDATE secrets SET content_type = '" + g + "' WHERE store_id = 'R'; COMMIT;");
    }
    done = true;
  });
  int reads = 0;
  std::optional<std::string> torn;
  while (!done && !torn) {
    auto pair = cache().secrets_by_name("L", "R");
    if (!pair) {
      torn = pair.error().display();
    } else if (pair->left.at("gen").content_type != pair->right.at("gen").content_type) {
      torn = fmt::format("left {} and right {} after {} reads", *pair->left.at("gen").content_type,
                         *pair->right.at("gen").content_type, reads);
    }
    ++reads;
  }
  writer.join();
  EXPECT_EQ(torn, std::nullopt);
  auto last = cache().secrets_by_name("L", "R");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->left.at("gen").content_type, "300");
}

// Some plans rank rows by each row's place in a name order read for one committed state (read by
// the writer just before its commit). Searching while syncs replace every row, each answer must be
// exactly one state's answer: an order of another state would lose rows or put them out of place.
TEST_F(CacheOwner, SearchesDuringSyncsAnswerOneCommittedStateEach) {
  // Two inventories under the same ids, with the searched words in other rows and names in each:
  // a short word that few names hold (so that a plan ranks them by place rather than walking
  // every name), and a long one that half the rows hold (so that its trigrams' sets are kept for
  // the state they were read at).
  struct Case {
    std::string text;
    std::uint32_t limit;
    std::function<bool(int i, int side)> holds;
    std::string word;
    std::size_t rows;
  };
  const std::vector<Case> cases = {
      {"qz", 500, [](int i, int side) { return i % 97 == side * 13; }, "-qz", 62},
      {"marmot", 2000, [](int i, int side) { return i % 2 == side; }, "-marmot", 2000},
  };
  auto names = [](const std::vector<Resource>& found) {
    std::string out;
    for (const auto& r : found) out += r.name + " ";
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<Resource> inventories[2];
    for (int side = 0; side < 2; ++side) {
      for (int i = 0; i < 6000; ++i) {
        inventories[side].push_back(resource(fmt::format("/r/{}", i), "sub-a",
                                             fmt::format("{}-{:05}{}", side ? "beta" : "alpha", (i * 7919) % 6000,
                                                         c.holds(i, side) ? c.word : "")));
      }
    }
    ResourceQuery query;
    query.text = c.text;
    query.limit = c.limit;
    std::string answers[2];
    for (int side = 0; side < 2; ++side) {
      ASSERT_TRUE(cache().replace_inventory({"sub-a"}, inventories[side]));
      auto found = cache().search_resources(query);
      ASSERT_TRUE(found) << found.error().display();
      ASSERT_EQ(found->size(), c.rows);
      answers[side] = names(*found);
    }

    std::atomic<bool> done{false};
    std::thread syncs([&] {
      for (int i = 0; i < 6; ++i) ASSERT_TRUE(cache().replace_inventory({"sub-a"}, inventories[i % 2]));
      done = true;
    });
    std::optional<std::string> wrong;
    int searches = 0;
    while (!done && !wrong) {
      auto found = cache().search_resources(query);
      ++searches;
      if (!found) {
        wrong = found.error().display();
      } else if (const auto got = names(*found); got != answers[0] && got != answers[1]) {
        wrong = fmt::format("search {}: {}", searches, got);
      }
    }
    syncs.join();
    EXPECT_EQ(wrong, std::nullopt);
    auto last = cache().search_resources(query);
    ASSERT_TRUE(last);
    EXPECT_EQ(names(*last), answers[1]);
  }
}

TEST(CacheWithoutWal, ReadsShareTheWriterConnection) {
  // An in-memory database cannot use WAL, and a second connection would not even see it.
  auto opened = Cache::open("file:halvion-cache-no-wal?mode=memory");
  ASSERT_TRUE(opened) << opened.error().display();
  Cache cache = std::move(*opened);
  EXPECT_FALSE(cache.reads_apart());
  ASSERT_TRUE(cache.replace_inventory({"sub-a"}, {resource("/r/1", "sub-a", "one")}));
  ASSERT_TRUE(cache.replace_stores({"sub-a"}, {store("/v/1", "sub-a", "one")}));
  ASSERT_TRUE(cache.replace_secrets("/v/1", {secret("s")}, clock_at(3)));
  auto found = cache.search_resources(ResourceQuery{});
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(found->size(), 1u);
  auto s = cache.find_store("/v/1");
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->secret_count, 1);
  EXPECT_EQ((*s)->synced_at, 3);
  EXPECT_EQ(cache.secrets_by_name("/v/1", "/v/1")->left.size(), 1u);
}

TEST(CacheOpen, AFileThatIsNoDatabaseFailsWithCache) {
  TempDir dir;
  const auto path = dir.path() / "cache.db";
  std::ofstream(path, std::ios::binary) << std::string(4096, 'z');
  auto opened = Cache::open(path);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().display(), "cache error: file is not a database");
}

}  // namespace
}  // namespace halvion::core

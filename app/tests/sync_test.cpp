// The three syncs against a real cache.db: what each writes, keeps and drops, and that a failure
// anywhere leaves every table as it was.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes.hpp"

namespace halvion::app {
namespace {

using core::ProviderKind;
using testing::command_error_of;
using testing::Harness;
using testing::value_of;

// A resource with fixed group, region and type, so tests vary just the fields they care about.
core::Resource resource(std::string id, std::string account, std::string name, core::Tags tags = {}) {
  core::Resource r;
  r.provider = ProviderKind::Azure;
  r.id = std::move(id);
  r.name = std::move(name);
  r.native_type = "microsoft.web/sites";
  r.category = "compute";
  r.account_id = std::move(account);
  r.group = "rg-main";
  r.region = "westeurope";
  r.tags = std::move(tags);
  // The keys are out of order and the text has spaces. The cache is expected to hold the compact,
  // sorted form {"a":"x","b":[1,2]}.
  r.raw = core::JsonText(nlohmann::json::parse(R"({"b": [1, 2], "a": "x"})"));
  return r;
}

// A store as a provider lists it, with no sync time and no secret count, since those come from the
// cache.
core::SecretStore store(std::string id, std::string account, std::string name) {
  core::SecretStore s;
  s.provider = ProviderKind::Azure;
  s.id = std::move(id);
  s.name = std::move(name);
  // Uses s.name because the parameter has been moved from by now.
  s.endpoint = "https://" + s.name + ".vault.example";
  s.account_id = std::move(account);
  return s;
}

// Leaves the expiry unset, which is stored as NULL, and takes `enabled` as a parameter so that
// both values can be checked in the table.
core::Secret secret(std::string name, bool enabled = true) {
  core::Secret s;
  // Wrong on purpose: the sync must write the id of the store that was requested, not the one in
  // the record.
  s.store_id = "whatever-the-provider-says";
  s.name = std::move(name);
  s.enabled = enabled;
  s.content_type = "text/plain";
  s.created = 100;
  s.updated = 200;
  s.tags = {{"env", "prod"}};
  return s;
}

// Everything the syncs write, as one comparable text.
std::string snapshot(Harness& h) {
  // Includes the rowids of the text rows, so even a delete followed by an identical insert could
  // show up as a change. Sync times are included for the same reason.
  return "resources:" + h.rows("SELECT id, account_id, name, tags, raw FROM resources ORDER BY id") +
         "\nresources_fts:" + h.rows("SELECT rowid, id, name, tags FROM resources_fts ORDER BY rowid") +
         "\nstores:" + h.rows("SELECT id, account_id, synced_at FROM secret_stores ORDER BY id") +
         "\nsecrets:" + h.rows("SELECT store_id, name, enabled FROM secrets ORDER BY store_id, name") +
         "\nsecrets_fts:" + h.rows("SELECT store_id, name, tags FROM secrets_fts ORDER BY store_id, name");
}

// Follows one sync from the provider's answer to the resources table, its text table and the
// search that reads them.
TEST(SyncInventory, WritesRowsAndTextRowsAndAnswersTheCount) {
  Harness h;
  // The first resource has its tags out of order and the second has none, which covers both forms
  // in the two tables.
  h.azure->resources = std::vector{resource("/r/1", "sub-a", "Web One", {{"team", "core"}, {"env", "prod"}}),
                                   resource("/r/2", "sub-a", "web two")};
  EXPECT_EQ(value_of(h.call("sync_inventory", R"({"provider":"azure","accountIds":["sub-a"]})")), "2");
  EXPECT_EQ(h.azure->calls(), std::vector<std::string>{"fetch_resources[sub-a]"});
  // Tags are stored as a JSON object with sorted keys, and {} when there are none.
  EXPECT_EQ(h.rows("SELECT id, provider, tags, raw FROM resources ORDER BY id"),
            R"(/r/1,azure,{"env":"prod","team":"core"},{"a":"x","b":[1,2]}|/r/2,azure,{},{"a":"x","b":[1,2]})");
  // The text table holds tags as key=value words joined by spaces. The last row ends in a comma
  // because its tag text is empty.
  EXPECT_EQ(h.rows("SELECT id, grp, region, tags FROM resources_fts ORDER BY id"),
            "/r/1,rg-main,westeurope,env=prod team=core|/r/2,rg-main,westeurope,");
  // The text rows are found by the search.
  EXPECT_THAT(value_of(h.call("search_resources", R"({"query":{"text":"team=core"}})")), ::testing::HasSubstr("/r/1"));
  // The search must leave out the resource without the tag, so a query that ignored its text would
  // fail here.
  EXPECT_EQ(value_of(h.call("search_resources", R"({"query":{"text":"team=core"}})")).find("/r/2"), std::string::npos);
}

// A sync deletes the rows of the accounts it was asked for and then writes all that the provider
// returned. The test checks both sides of that rule.
TEST(SyncInventory, ReplacesOnlyTheRequestedAccounts) {
  Harness h;
  h.azure->resources = std::vector{resource("/r/a1", "sub-a", "a1"), resource("/r/b1", "sub-b", "b1")};
  ASSERT_EQ(value_of(h.call("sync_inventory", R"({"provider":"azure","accountIds":["sub-a","sub-b"]})")), "2");

  // Re-sync sub-a only; the answer also carries a resource of an account that was not asked for.
  h.azure->resources = std::vector{resource("/r/a2", "sub-a", "a2"), resource("/r/c1", "sub-c", "c1")};
  // The answer is the number of records received, so it also counts the one from sub-c.
  ASSERT_EQ(value_of(h.call("sync_inventory", R"({"provider":"azure","accountIds":["sub-a"]})")), "2");
  // a1 is gone because sub-a was asked for and no longer lists it. b1 stays because sub-b was not
  // asked, and c1 is stored though its account was not requested.
  EXPECT_EQ(h.rows("SELECT id FROM resources ORDER BY id"), "/r/a2|/r/b1|/r/c1");
  EXPECT_EQ(h.rows("SELECT id FROM resources_fts ORDER BY id"), "/r/a2|/r/b1|/r/c1");

  // An empty answer empties the requested account.
  h.azure->resources = std::vector<core::Resource>{};
  // An empty answer counts as a real listing, not as a failure, so a2 is removed. c1 stays, since
  // sub-c is not among the requested accounts.
  EXPECT_EQ(value_of(h.call("sync_inventory", R"({"provider":"azure","accountIds":["sub-a"]})")), "0");
  EXPECT_EQ(h.rows("SELECT id FROM resources ORDER BY id"), "/r/b1|/r/c1");
  EXPECT_EQ(h.rows("SELECT id FROM resources_fts ORDER BY id"), "/r/b1|/r/c1");
}

// An empty list is passed on as it is and the result is stored. It is not taken to mean that there
// is nothing to do.
TEST(SyncInventory, EmptyAccountListStillAsksTheProvider) {
  Harness h;
  h.azure->resources = std::vector{resource("/r/1", "sub-a", "one")};
  EXPECT_EQ(value_of(h.call("sync_inventory", R"({"provider":"azure","accountIds":[]})")), "1");
  EXPECT_EQ(h.azure->calls(), std::vector<std::string>{"fetch_resources[]"});
}

// Ids are unique in the table, but the text table needs its old entry removed whenever a row is
// replaced. Otherwise searches would match names that no longer exist.
TEST(SyncInventory, RepeatedOrMovedIdsLeaveOneRowAndOneTextRow) {
  Harness h;
  // The same id twice in one listing: the later record wins, and only its text stays.
  auto first = resource("/r/1", "sub-a", "first-name");
  auto second = resource("/r/1", "sub-a", "second-name");
  h.azure->resources = std::vector{first, second};
  // Two records were received, so the answer is 2 although one row remains.
  EXPECT_EQ(value_of(h.call("sync_inventory", R"({"provider":"azure","accountIds":["sub-a"]})")), "2");
  EXPECT_EQ(h.rows("SELECT id, name FROM resources"), "/r/1,second-name");
  EXPECT_EQ(h.rows("SELECT id, name FROM resources_fts"), "/r/1,second-name");
  // The first record's text would still match here if its text row had been left behind.
  EXPECT_EQ(value_of(h.call("search_resources", R"({"query":{"text":"first"}})")), "[]");

  // The resource moves to sub-b, which is synced on its own: sub-a's old text must not linger.
  h.azure->resources = std::vector{resource("/r/1", "sub-b", "moved-name")};
  // Clearing sub-b does not touch the old row, which is stored under sub-a. It has to be replaced
  // by its id when the new record is written.
  EXPECT_EQ(value_of(h.call("sync_inventory", R"({"provider":"azure","accountIds":["sub-b"]})")), "1");
  EXPECT_EQ(h.rows("SELECT id, account_id, name FROM resources"), "/r/1,sub-b,moved-name");
  EXPECT_EQ(h.rows("SELECT id, name FROM resources_fts"), "/r/1,moved-name");
  EXPECT_EQ(value_of(h.call("search_resources", R"({"query":{"text":"second"}})")), "[]");
  // A text row belongs to its resource through the rowid. The join finds one pair, so the link
  // still holds after the row was replaced.
  EXPECT_EQ(h.rows("SELECT count(*) FROM resources_fts f JOIN resources r ON r.rowid = f.rowid AND r.id = f.id"), "1");
}

// The provider is asked before the cache is locked for writing, so its failure ends the sync with
// nothing to undo.
TEST(SyncInventory, ProviderFailureLeavesEverythingAndTakesNoLock) {
  Harness h;
  h.azure->resources = std::vector{resource("/r/1", "sub-a", "one")};
  ASSERT_EQ(value_of(h.call("sync_inventory", R"({"provider":"azure","accountIds":["sub-a"]})")), "1");
  const auto before = snapshot(h);
  // The counter is read after the first, successful sync. An unchanged value later means that the
  // failed one did not even take the lock.
  const auto locks = h.state->cache.write_locks_taken();

  h.azure->resources = testing::fail_with<std::vector<core::Resource>>(core::CoreError::forbidden("no reader role"));
  EXPECT_EQ(command_error_of(h.call("sync_inventory", R"({"provider":"azure","accountIds":["sub-a"]})")),
            (CommandError{"forbidden", "permission denied: no reader role"}));
  EXPECT_EQ(h.state->cache.write_locks_taken(), locks);
  EXPECT_EQ(snapshot(h), before);
}

// Stores are matched by id when an account is listed again: known ones keep their secrets and sync
// time, and missing ones go together with their secrets.
TEST(SyncStores, KeepsNewAndDropsStoresWithTheirSecrets) {
  Harness h;
  h.azure->stores = std::vector{store("/v/keep", "sub-a", "keep"), store("/v/drop", "sub-a", "drop"),
                                store("/v/other", "sub-b", "other")};
  ASSERT_TRUE(h.call("sync_stores", R"({"provider":"azure","accountIds":["sub-a","sub-b"]})"));
  // The fake gives the same secrets for any store, so they are set anew before each store is
  // synced.
  h.azure->secrets = std::vector{secret("k1")};
  // This time must come back as the syncedAt of /v/keep after the stores are listed again.
  h.clock_value = 1000;
  ASSERT_EQ(value_of(h.call("sync_secrets", R"({"storeId":"/v/keep"})")), "1");
  h.azure->secrets = std::vector{secret("d1")};
  ASSERT_EQ(value_of(h.call("sync_secrets", R"({"storeId":"/v/drop"})")), "1");

  // sub-a now lists keep and a new store; drop is gone. sub-b is not asked.
  h.azure->stores = std::vector{store("/v/new", "sub-a", "New"), store("/v/keep", "sub-a", "keep")};
  auto answer = h.call("sync_stores", R"({"provider":"azure","accountIds":["sub-a"]})");
  // The answer is read from the cache and covers the stores of all accounts, which is why /v/other
  // of sub-b is in it. /v/keep still has its one secret and its time, and /v/new has neither.
  EXPECT_EQ(value_of(answer),
            R"([{"provider":"azure","id":"/v/keep","name":"keep","endpoint":"https://keep.vault.example",)"
            R"("accountId":"sub-a","secretCount":1,"syncedAt":1000},)"
            R"({"provider":"azure","id":"/v/new","name":"New","endpoint":"https://New.vault.example",)"
            R"("accountId":"sub-a","secretCount":0,"syncedAt":null},)"
            R"({"provider":"azure","id":"/v/other","name":"other","endpoint":"https://other.vault.example",)"
            R"("accountId":"sub-b","secretCount":0,"syncedAt":null}])");
  // d1 went with its store, from the table here and from the text table below.
  EXPECT_EQ(h.rows("SELECT store_id, name FROM secrets ORDER BY name"), "/v/keep,k1");
  EXPECT_EQ(h.rows("SELECT store_id, name FROM secrets_fts ORDER BY name"), "/v/keep,k1");
}

// Two failures, one from the provider and one because gcp has no provider at all. Neither may take
// the write lock or change a row.
TEST(SyncStores, FailuresLeaveTheCacheAsItWas) {
  Harness h;
  h.azure->stores = std::vector{store("/v/1", "sub-a", "one")};
  ASSERT_TRUE(h.call("sync_stores", R"({"provider":"azure","accountIds":["sub-a"]})"));
  const auto before = snapshot(h);
  const auto locks = h.state->cache.write_locks_taken();

  h.azure->stores = testing::fail_with<std::vector<core::SecretStore>>(core::CoreError::network("offline"));
  // A network error shows its text without a prefix, unlike the forbidden and auth errors.
  EXPECT_EQ(command_error_of(h.call("sync_stores", R"({"provider":"azure","accountIds":["sub-a"]})")),
            (CommandError{"network", "offline"}));
  EXPECT_EQ(command_error_of(h.call("sync_stores", R"({"provider":"gcp","accountIds":["sub-a"]})")),
            (CommandError{"other", "gcp is not enabled"}));
  EXPECT_EQ(h.state->cache.write_locks_taken(), locks);
  EXPECT_EQ(snapshot(h), before);
}

// Follows one store through a first sync, an empty one and a new listing of the stores, watching
// its secrets and its sync time.
TEST(SyncSecrets, WritesTheRequestedStoreIdAndStampsTheSyncTime) {
  Harness h;
  h.azure->stores = std::vector{store("/v/1", "sub-a", "one")};
  ASSERT_TRUE(h.call("sync_stores", R"({"provider":"azure","accountIds":["sub-a"]})"));
  h.azure->secrets = std::vector{secret("db-password"), secret("api-key", false)};
  // The stamp comes from the harness clock, so the exact value can be checked in the table.
  h.clock_value = 1'234'567;
  EXPECT_EQ(value_of(h.call("sync_secrets", R"({"storeId":"/v/1"})")), "2");
  // The provider got the store as the cache holds it.
  EXPECT_EQ(h.azure->calls().back(), "fetch_secrets /v/1 synced=none count=0");
  // Every row carries /v/1, not the id the records came with. The disabled secret is stored as 0,
  // and the expiry that was never set as NULL.
  EXPECT_EQ(h.rows("SELECT store_id, name, enabled, content_type, created, updated, expires, tags FROM secrets "
                   "ORDER BY name"),
            R"(/v/1,api-key,0,text/plain,100,200,NULL,{"env":"prod"}|/v/1,db-password,1,text/plain,100,200,NULL,{"env":"prod"})");
  EXPECT_EQ(h.rows("SELECT store_id, name, tags FROM secrets_fts ORDER BY name"),
            "/v/1,api-key,env=prod|/v/1,db-password,env=prod");
  EXPECT_EQ(h.rows("SELECT synced_at FROM secret_stores"), "1234567");

  // An empty listing empties the store and still stamps it.
  h.azure->secrets = std::vector<core::Secret>{};
  // A later time, so the stamp shows that the empty sync wrote it and that it is not left over
  // from the first.
  h.clock_value = 2'000'000;
  EXPECT_EQ(value_of(h.call("sync_secrets", R"({"storeId":"/v/1"})")), "0");
  EXPECT_EQ(h.rows("SELECT count(*) FROM secrets"), "0");
  EXPECT_EQ(h.rows("SELECT count(*) FROM secrets_fts"), "0");
  EXPECT_EQ(h.rows("SELECT synced_at FROM secret_stores"), "2000000");

  // A store listed again keeps its time and its secrets.
  h.azure->secrets = std::vector{secret("again")};
  // The clock has not moved since, so this sync stamps 2000000 again.
  ASSERT_TRUE(h.call("sync_secrets", R"({"storeId":"/v/1"})"));
  // Listing the stores again must update the known row in place. Replacing it with a fresh one
  // would lose the time and could take the secrets along.
  ASSERT_TRUE(h.call("sync_stores", R"({"provider":"azure","accountIds":["sub-a"]})"));
  EXPECT_EQ(h.rows("SELECT synced_at FROM secret_stores"), "2000000");
  EXPECT_EQ(h.rows("SELECT name FROM secrets"), "again");
}

// A store's old secrets are replaced in one transaction, so an insert that fails halfway must
// bring back the old ones.
TEST(SyncSecrets, ADuplicateNameRollsEverythingBack) {
  Harness h;
  h.azure->stores = std::vector{store("/v/1", "sub-a", "one")};
  ASSERT_TRUE(h.call("sync_stores", R"({"provider":"azure","accountIds":["sub-a"]})"));
  h.azure->secrets = std::vector{secret("old")};
  h.clock_value = 500;
  ASSERT_TRUE(h.call("sync_secrets", R"({"storeId":"/v/1"})"));
  const auto before = snapshot(h);

  // "new" and the first "twice" can be inserted before the second "twice" fails, so there is real
  // work to undo.
  h.azure->secrets = std::vector{secret("new"), secret("twice"), secret("twice")};
  // Differs from the first time, so a stamp that escaped the rollback would show in the snapshot.
  h.clock_value = 900;
  auto e = command_error_of(h.call("sync_secrets", R"({"storeId":"/v/1"})"));
  EXPECT_EQ(e.kind, "cache");
  EXPECT_THAT(e.message, ::testing::StartsWith("cache error: "));
  // The word comes from SQLite's message for a broken uniqueness rule, which shows that the table
  // itself refused the second row.
  EXPECT_THAT(e.message, ::testing::HasSubstr("UNIQUE"));
  EXPECT_EQ(snapshot(h), before);
  // The connection is usable afterwards: no transaction was left open.
  EXPECT_TRUE(h.call("list_stores"));
  h.azure->secrets = std::vector{secret("fine")};
  // A later write succeeds as well, which it could not if the failed transaction were still open.
  EXPECT_EQ(value_of(h.call("sync_secrets", R"({"storeId":"/v/1"})")), "1");
}

// The request carries just a store id, and the cached store tells which provider to ask. Without
// that row there is nobody to call.
TEST(SyncSecrets, UnknownStoreFailsBeforeAnyProviderCall) {
  Harness h;
  EXPECT_EQ(command_error_of(h.call("sync_secrets", R"({"storeId":"/v/none"})")),
            (CommandError{"not_found", "not found: secret store /v/none"}));
  EXPECT_TRUE(h.azure->calls().empty());
}

// The store and its secrets are already cached when the provider fails, so a sync that cleared
// them before asking would be caught.
TEST(SyncSecrets, ProviderFailureLeavesTheStoreAsItWas) {
  Harness h;
  h.azure->stores = std::vector{store("/v/1", "sub-a", "one")};
  ASSERT_TRUE(h.call("sync_stores", R"({"provider":"azure","accountIds":["sub-a"]})"));
  h.azure->secrets = std::vector{secret("kept")};
  ASSERT_TRUE(h.call("sync_secrets", R"({"storeId":"/v/1"})"));
  const auto before = snapshot(h);
  h.azure->secrets = testing::fail_with<std::vector<core::Secret>>(core::CoreError::auth("run az login"));
  // The hint from the provider is kept after the fixed prefix, so the user can see what to do.
  EXPECT_EQ(command_error_of(h.call("sync_secrets", R"({"storeId":"/v/1"})")),
            (CommandError{"auth", "not signed in: run az login"}));
  EXPECT_EQ(snapshot(h), before);
}

TEST(Syncs, AGatedSyncDoesNotBlockAMainThreadSearch) {
  Harness h;
  h.azure->resources = std::vector{resource("/r/1", "sub-a", "one")};
  ASSERT_TRUE(h.call("sync_inventory", R"({"provider":"azure","accountIds":["sub-a"]})"));

  // Set after the first sync, which would otherwise be held up by the gate too.
  h.azure->gate = std::make_shared<testing::Gate>();
  h.azure->resources = std::vector{resource("/r/2", "sub-a", "two")};
  auto pending = h.start("sync_inventory", R"({"provider":"azure","accountIds":["sub-a"]})");
  // Makes sure the sync is inside the provider before the search runs, so that the two really
  // overlap.
  ASSERT_TRUE(h.azure->gate->wait_entered(1));

  // The sync is waiting on its provider: the main thread still answers from the cache at once.
  std::optional<Answer> search;
  // Goes to the dispatcher directly, because the test must see whether the reply comes before
  // dispatch returns. The lambda writes to a local variable, which is still alive at that point.
  h.dispatcher->dispatch("search_resources", R"({"query":{"text":""}})", Reply([&](Answer a) { search = a; }));
  // Already set here, so the search answered on this thread without waiting for the sync.
  ASSERT_TRUE(search);
  EXPECT_THAT(value_of(*search), ::testing::HasSubstr("/r/1"));
  // A zero wait just asks for the state: the sync is still pending, so the search did not come
  // after it.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  h.azure->gate->open();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(value_of(pending.get()), "1");
  // /r/1 was visible during the wait and is now replaced, so the old rows stay readable until the
  // new ones are written.
  EXPECT_EQ(h.rows("SELECT id FROM resources"), "/r/2");
}

// A provider whose answer depends on the accounts asked, so several syncs can run side by side.
class PerAccountInventory final : public core::Provider, public core::InventoryCapability {
 public:
  core::ProviderKind kind() const override { return ProviderKind::Azure; }
  std::string_view name() const override { return "Azure"; }
  std::vector<core::Capability> capabilities() const override { return {core::Capability::Inventory}; }
  asio::awaitable<core::Result<std::vector<core::Account>>> fetch_accounts() override {
    co_return std::vector<core::Account>{};
  }
  core::InventoryCapability* as_inventory() override { return this; }
  // The ids are taken by value, so the coroutine holds its own copy for as long as it runs.
  asio::awaitable<core::Result<std::vector<core::Resource>>> fetch_resources(std::vector<std::string> ids) override {
    std::vector<core::Resource> out;
    // Fifty rows for each account, with the account in the id, so syncs of different accounts do
    // not overwrite each other's rows.
    for (const auto& id : ids)
      for (int i = 0; i < 50; ++i) out.push_back(resource("/r/" + id + "/" + std::to_string(i), id, id + "-res"));
    co_return out;
  }
};

TEST(Syncs, ConcurrentSyncsWriteOneAfterTheOther) {
  Harness h;
  // Takes the place of the shared fake before any sync starts. The fake has one answer for all
  // calls and could not tell the accounts apart.
  h.state->providers[ProviderKind::Azure] = std::make_shared<PerAccountInventory>();
  std::vector<std::future<Answer>> pending;
  // Eight syncs are started without waiting for any of them, each for an account of its own.
  for (int i = 0; i < 8; ++i)
    pending.push_back(h.start("sync_inventory", R"({"provider":"azure","accountIds":["acct)" + std::to_string(i) + R"("]})"));
  // Main-thread reads interleave with them and always see whole transactions.
  for (int i = 0; i < 20; ++i) {
    auto n = h.rows("SELECT count(*) FROM resources");
    // A sync writes its 50 rows in one transaction, so a reader sees 0, 50, 100 and so on. A count
    // such as 130 would mean that a half-written sync was visible.
    EXPECT_EQ(std::stoi(n) % 50, 0) << n;
  }
  for (auto& f : pending) {
    // The wait is bounded, so writers that block each other fail the test instead of hanging it.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(value_of(f.get()), "50");
  }
  // 8 accounts with 50 rows each make 400. Fewer would mean that one sync removed or lost the rows
  // of another.
  EXPECT_EQ(h.rows("SELECT count(*) FROM resources"), "400");
  // The text table must grow in step with the resources, also when the writers compete.
  EXPECT_EQ(h.rows("SELECT count(*) FROM resources_fts"), "400");
}

}  // namespace
}  // namespace halvion::app

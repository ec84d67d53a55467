// The read commands, the store comparison, the secret reads, the account listing and the
// pass-through commands, each against a real cache.db and the fake providers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes.hpp"

namespace halvion::app {
namespace {

using core::ProviderKind;
using testing::command_error_of;
using testing::Harness;
using testing::value_of;
using ::testing::HasSubstr;

// The providers are looked up by kind, so the first two checks do not depend on the order in which
// they are listed.
TEST(Providers, ListsEachRegisteredProviderWithItsCapabilities) {
  Harness h;
  auto v = nlohmann::json::parse(value_of(h.call("providers")));
  ASSERT_EQ(v.size(), 2u);
  std::map<std::string, std::string> by_kind;
  for (const auto& p : v) by_kind[p["kind"].get<std::string>()] = p.dump();
  // dump() of a parsed object writes its members in alphabetical order, so capabilities comes
  // first here whatever order the command wrote. The order inside the capabilities array is kept
  // and does count.
  EXPECT_EQ(by_kind["azure"],
            R"({"capabilities":["inventory","secret_store","logs","cost","traces","actions"],"kind":"azure","name":"Azure"})");
  EXPECT_EQ(by_kind["aws"], R"({"capabilities":["inventory","secret_store"],"kind":"aws","name":"AWS"})");
  // Member order as written: kind, name, capabilities.
  EXPECT_THAT(value_of(h.call("providers")), HasSubstr(R"({"kind":"aws","name":"AWS","capabilities":["inventory","secret_store"]})"));
}

TEST(SearchResources, WritesEveryFieldAndAppliesTheLimit) {
  Harness h;
  // Bravo goes in first but is expected second, so the answer does not follow insertion order.
  // Plain byte order of the names would also put Bravo first, since B sorts before a. Its raw
  // column holds text that is no JSON, which has to come out as null instead of failing the
  // search.
  h.exec(R"(INSERT INTO resources VALUES
      ('/r/b', 'aws', 'Bravo', 'AWS::S3::Bucket', 'storage', 'prof', NULL, NULL, '{"k":"v"}', 'not json'),
      ('/r/a', 'azure', 'alpha', 'microsoft.web/sites', 'compute', 'sub', 'rg', 'westeurope', '{}', '{"x":[1,2.5]}'))");
  // The rows are inserted with plain SQL and not through a sync, so the test fills the text index
  // itself; the bucket search below depends on it.
  h.exec(R"(INSERT INTO resources_fts (id, name, native_type, grp, region, tags) VALUES
      ('/r/b', 'Bravo', 'AWS::S3::Bucket', NULL, NULL, 'k=v'),
      ('/r/a', 'alpha', 'microsoft.web/sites', 'rg', 'westeurope', ''))");
  EXPECT_EQ(value_of(h.call("search_resources", R"({"query":{"text":""}})")),
            R"([{"provider":"azure","id":"/r/a","name":"alpha","nativeType":"microsoft.web/sites","category":"compute",)"
            R"("accountId":"sub","group":"rg","region":"westeurope","tags":{},"raw":{"x":[1,2.5]}},)"
            R"({"provider":"aws","id":"/r/b","name":"Bravo","nativeType":"AWS::S3::Bucket","category":"storage",)"
            R"("accountId":"prof","group":null,"region":null,"tags":{"k":"v"},"raw":null}])");
  EXPECT_EQ(nlohmann::json::parse(value_of(h.call("search_resources", R"({"query":{"text":"","limit":1}})"))).size(), 1u);
  // A limit of 0 means no rows; it is not read as "no limit".
  EXPECT_EQ(value_of(h.call("search_resources", R"({"query":{"text":"","limit":0}})")), "[]");
  // The word stands only in the native type AWS::S3::Bucket, not in the name or the tags, so this
  // shows that the native type is searched and that case does not matter.
  EXPECT_THAT(value_of(h.call("search_resources", R"({"query":{"text":"bucket","accountIds":["prof"]}})")),
              HasSubstr("/r/b"));
  EXPECT_EQ(value_of(h.call("search_resources", R"({"query":{"text":"","categories":["network"]}})")), "[]");
}

// Three secrets around a harness clock of 1000000: soon expires 100 seconds after it, gone expired
// 1000 seconds before it, and off is disabled with no expiry. off sits in a second store so that
// the store filter has something to leave out.
class SecretSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    h.clock_value = 1'000'000;
    h.exec(R"(INSERT INTO secrets VALUES
        ('/v/1', 'soon', 1, NULL, 1, 2, 1000100, NULL, 0, '{}'),
        ('/v/1', 'gone', 1, 'text/plain', 1, 2, 999000, NULL, 1, '{"a":"b"}'),
        ('/v/2', 'off', 0, NULL, NULL, 999999, NULL, NULL, 0, '{}'))");
    h.exec(R"(INSERT INTO secrets_fts VALUES ('/v/1','soon',NULL,''), ('/v/1','gone','text/plain','a=b'),
                                             ('/v/2','off',NULL,''))");
  }
  // The query is pasted in as raw JSON. If the command fails, its error text is returned as the
  // single name, so the comparison in the test fails and shows the reason.
  std::vector<std::string> names(const std::string& query) {
    auto a = h.call("search_secrets", R"({"query":)" + query + "}");
    if (!a) return {testing::text_of(a)};
    std::vector<std::string> out;
    for (const auto& s : nlohmann::json::parse(*a)) out.push_back(s["name"].get<std::string>());
    return out;
  }
  Harness h;
};

// Each query sends its own now, and the results have to come out as if it had sent the harness
// clock instead.
TEST_F(SecretSearch, TheClockReplacesThePagesNow) {
  using V = std::vector<std::string>;
  EXPECT_EQ(names(R"({"text":"","status":"expiring","now":0})"), V{"soon"});
  EXPECT_EQ(names(R"({"text":"","status":"expiring","now":12345})"), V{"soon"});
  // At the page's 99999999 soon would have expired too; at the harness clock of 1000000 only gone
  // has.
  EXPECT_EQ(names(R"({"text":"","status":"expired","now":99999999})"), V{"gone"});
  EXPECT_EQ(names(R"({"text":"","status":"disabled","now":0})"), V{"off"});
  // Without a status the disabled and the expired secrets are listed as well, by name and not in
  // the order they were inserted.
  EXPECT_EQ(names(R"({"text":"","now":0})"), (V{"gone", "off", "soon"}));
  EXPECT_EQ(names(R"({"text":"","storeIds":["/v/2"],"now":0})"), V{"off"});
  h.clock_value = 2'000'000;  // now nothing is about to expire, both have
  // The page still sends 1000000, at which soon was found as expiring above, so the empty answer
  // shows that the moved clock decided.
  EXPECT_EQ(names(R"({"text":"","status":"expiring","now":1000000})"), V{});
  EXPECT_EQ(names(R"({"text":"","status":"expired","now":1000000})"), (V{"gone", "soon"}));
}

// The integer columns enabled and managed have to come out as true and false, the stored tags as
// an object, and the missing not-before time as null and not as 0.
TEST_F(SecretSearch, WritesEveryField) {
  EXPECT_EQ(value_of(h.call("search_secrets", R"({"query":{"text":"gone","now":0}})")),
            R"([{"storeId":"/v/1","name":"gone","enabled":true,"contentType":"text/plain","created":1,"updated":2,)"
            R"("expires":999000,"notBefore":null,"managed":true,"tags":{"a":"b"}}])");
}

// Alpha has no secrets and was never synced, yet it must be listed, with a count of 0 and a null
// time. beta is inserted first and expected last, with its two secrets counted.
TEST(ListStores, CountsSecretsAndWritesSyncTimes) {
  Harness h;
  h.exec(R"(INSERT INTO secret_stores VALUES ('/v/b', 'azure', 'beta', 'https://b', 'sub', 77),
                                             ('/v/a', 'aws', 'Alpha', 'sm:eu-west-1', 'prof', NULL))");
  h.exec(R"(INSERT INTO secrets VALUES ('/v/b','x',1,NULL,NULL,NULL,NULL,NULL,0,'{}'),
                                       ('/v/b','y',1,NULL,NULL,NULL,NULL,NULL,0,'{}'))");
  EXPECT_EQ(value_of(h.call("list_stores")),
            R"([{"provider":"aws","id":"/v/a","name":"Alpha","endpoint":"sm:eu-west-1","accountId":"prof",)"
            R"("secretCount":0,"syncedAt":null},{"provider":"azure","id":"/v/b","name":"beta","endpoint":"https://b",)"
            R"("accountId":"sub","secretCount":2,"syncedAt":77}])");
}

TEST(AuditLog, NewestFirstPerResourceWithTheLimit) {
  Harness h;
  std::string sql = "INSERT INTO audit (at, provider, account_id, resource_id, resource_name, resource_type, action, "
                    "title, detail, ok, error) VALUES ";
  // The rows get the times 1000 to 1599 and alternate between two resources: even i goes to
  // /r/even, odd i to /r/odd. They are joined into one INSERT, with a comma before each tuple but
  // the first.
  for (int i = 0; i < 600; ++i) {
    if (i) sql += ",";
    sql += "(" + std::to_string(1000 + i) + ", 'azure', 'sub', '" + (i % 2 ? "/r/odd" : "/r/even") +
           "', 'n', 't', 'restart', 'Restart', NULL, 1, NULL)";
  }
  h.exec(sql);
  // This row comes after the 600 others, so it gets id 601. At time 5000 it is also the newest,
  // which the query with a limit of 1 relies on. Its detail and error hold characters outside
  // ASCII, which have to come back unescaped.
  h.exec("INSERT INTO audit (at, provider, account_id, resource_id, resource_name, resource_type, action, title, "
         "detail, ok, error) VALUES (5000, 'azure', 'sub', '/r/x', 'web', 'microsoft.web/sites', 'scale', 'Scale', "
         "'→ 3', 0, 'request failed: …')");
  auto all = nlohmann::json::parse(value_of(h.call("audit_log")));
  // 601 rows are stored, so 500 is the default cap. An explicit null below behaves like a missing
  // limit.
  EXPECT_EQ(all.size(), 500u);
  EXPECT_EQ(nlohmann::json::parse(value_of(h.call("audit_log", R"({"limit":null})"))).size(), 500u);
  EXPECT_EQ(value_of(h.call("audit_log", R"({"limit":0})")), "[]");
  EXPECT_EQ(value_of(h.call("audit_log", R"({"limit":1})")),
            R"([{"id":601,"at":5000,"provider":"azure","accountId":"sub","resourceId":"/r/x","resourceName":"web",)"
            R"("resourceType":"microsoft.web/sites","action":"scale","title":"Scale","detail":"→ 3","ok":false,)"
            R"("error":"request failed: …"}])");
  auto odd = nlohmann::json::parse(value_of(h.call("audit_log", R"({"resourceId":"/r/odd","limit":5})")));
  // The limit applies after the resource filter. The newest odd row has i = 599 and the time 1599;
  // the next ones are 1597, 1595, 1593 and 1591, so the fifth entry is 1591.
  ASSERT_EQ(odd.size(), 5u);
  EXPECT_EQ(odd[0]["at"], 1599);
  EXPECT_EQ(odd[4]["at"], 1591);
}

// The command is given just an id. The resource has to be in the cache for the provider to be
// asked about it, which is why a row is inserted first.
TEST(ResourceActions, WritesTheProvidersCatalogueForTheCachedResource) {
  Harness h;
  h.exec(R"(INSERT INTO resources VALUES ('/r/web', 'azure', 'web', 'microsoft.web/sites', 'compute', 'sub',
                                          'rg', 'eu', '{}', '{"sku":"S1"}'))");
  // The two actions cover both levels of absence: restart takes no count, so the whole count is
  // null, while scale has one whose current value alone is unknown.
  h.azure->actions = {
      core::ActionSpec{"restart", "Restart", "Restarts the app", core::ActionRisk::Disruptive, std::nullopt},
      core::ActionSpec{"scale", "Scale", "Sets instances", core::ActionRisk::Safe,
                       core::CountSpec{"Instances", 1, 10, std::nullopt}},
  };
  EXPECT_EQ(value_of(h.call("resource_actions", R"({"resourceId":"/r/web"})")),
            R"([{"id":"restart","title":"Restart","description":"Restarts the app","risk":"disruptive","count":null},)"
            R"({"id":"scale","title":"Scale","description":"Sets instances","risk":"safe",)"
            R"("count":{"label":"Instances","min":1,"max":10,"current":null}}])");
  // The fake records its calls, so this also proves that the catalogue was fetched just once.
  EXPECT_EQ(h.azure->calls(), std::vector<std::string>{"resource_actions /r/web"});
}

TEST(LogTemplates, WritesTheCatalogueOrRefuses) {
  Harness h;
  h.azure->templates = {core::LogTemplate{"errors", "Errors", "Failed requests", "app-insights", "requests | where success == false", true}};
  EXPECT_EQ(value_of(h.call("log_templates", R"({"provider":"azure"})")),
            R"([{"id":"errors","title":"Errors","description":"Failed requests","kind":"app-insights",)"
            R"("query":"requests | where success == false","live":true}])");
  // aws is registered in the harness, so the refusal is about its missing logs capability and not
  // about being enabled.
  EXPECT_EQ(command_error_of(h.call("log_templates", R"({"provider":"aws"})")),
            (CommandError{"unsupported", "aws does not support logs"}));
}

// The parameters up to expires are the ones the comparison looks at, apart from the name it
// matches by. The defaulted ones, updated, tags and managed, are there to be varied without
// causing a difference.
core::Secret s(std::string name, bool enabled, std::optional<std::string> ct, std::optional<core::UnixTime> expires,
               core::UnixTime updated = 1, core::Tags tags = {}, bool managed = false) {
  core::Secret x;
  x.name = std::move(name);
  x.enabled = enabled;
  x.content_type = std::move(ct);
  x.expires = expires;
  x.updated = updated;
  x.tags = std::move(tags);
  x.managed = managed;
  return x;
}

// Writes through the cache's own replace_secrets, after making sure that the store row exists; OR
// IGNORE lets the same store be filled twice. A failed ASSERT_TRUE returns from this helper only,
// so the test that called it goes on.
void put_secrets(Harness& h, const std::string& store, const std::vector<core::Secret>& secrets) {
  h.exec("INSERT OR IGNORE INTO secret_stores VALUES ('" + store + "','azure','n','e','a',NULL)");
  auto r = h.state->cache.replace_secrets(store, secrets, [] { return 1; });
  ASSERT_TRUE(r) << r.error().display();
}

// Names match case-sensitively, so Case and case are two one-sided entries. ct-null differs
// because a missing content type is not the same as an empty one, disabled by its flag, and expiry
// by 10 against 11. same and tags-differ count as equal although their update time, managed flag
// or tags are not. The lists are in byte order, which puts Case before b.
TEST(DiffStores, ComparesByNameOnEnabledContentTypeAndExpiry) {
  Harness h;
  put_secrets(h, "L", {s("same", true, "t", 5), s("tags-differ", true, std::nullopt, std::nullopt, 1, {{"a", "1"}}),
                       s("disabled", true, "t", std::nullopt), s("ct-null", true, std::nullopt, std::nullopt),
                       s("expiry", true, "t", 10), s("Case", true, "t", std::nullopt), s("left-only", true, "t", 1),
                       s("b", true, "t", 1)});
  put_secrets(h, "R", {s("same", true, "t", 5, 99, {}, true),
                       s("tags-differ", true, std::nullopt, std::nullopt, 42, {{"a", "2"}}, true),
                       s("disabled", false, "t", std::nullopt), s("ct-null", true, "", std::nullopt),
                       s("expiry", true, "t", 11), s("case", true, "t", std::nullopt), s("a-right", true, "t", 1)});
  EXPECT_EQ(value_of(h.call("diff_stores", R"({"left":"L","right":"R"})")),
            R"({"onlyLeft":["Case","b","left-only"],"onlyRight":["a-right","case"],)"
            R"("changed":["ct-null","disabled","expiry"],"same":2})");
  // Comparing a store with itself is allowed and finds its 8 secrets equal.
  EXPECT_EQ(value_of(h.call("diff_stores", R"({"left":"L","right":"L"})")),
            R"({"onlyLeft":[],"onlyRight":[],"changed":[],"same":8})");
  // Store ids that are not in the cache compare as empty stores and give no error.
  EXPECT_EQ(value_of(h.call("diff_stores", R"({"left":"nope","right":"none"})")),
            R"({"onlyLeft":[],"onlyRight":[],"changed":[],"same":0})");
  // With an unknown left side, the 7 secrets of R land in onlyRight, including the ones that
  // matched or differed before.
  EXPECT_EQ(value_of(h.call("diff_stores", R"({"left":"nope","right":"R"})")),
            R"({"onlyLeft":[],"onlyRight":["a-right","case","ct-null","disabled","expiry","same","tags-differ"],)"
            R"("changed":[],"same":0})");
}

// One known store with a single cached secret. The tests set the fake provider's answers and then
// check both the JSON and the calls that reached the provider.
class SecretReads : public ::testing::Test {
 protected:
  void SetUp() override {
    h.exec(R"(INSERT INTO secret_stores VALUES ('/v/1', 'azure', 'one', 'https://one', 'sub', 42))");
    h.exec(R"(INSERT INTO secrets VALUES ('/v/1','cached',1,NULL,NULL,NULL,NULL,NULL,0,'{}'))");
  }
  Harness h;
};

TEST_F(SecretReads, VersionsKeepTheProvidersOrderAndNulls) {
  h.azure->versions = std::vector{core::SecretVersion{"v2", true, 20, std::nullopt, std::nullopt},
                                  core::SecretVersion{"v1", false, 10, 11, 12}};
  // never-synced is not among the cached secrets, so only the store must be known; the name goes
  // to the provider unchecked. v2 stays before v1 because the answer keeps the provider's order.
  EXPECT_EQ(value_of(h.call("secret_versions", R"({"storeId":"/v/1","name":"never-synced"})")),
            R"([{"version":"v2","enabled":true,"created":20,"updated":null,"expires":null},)"
            R"({"version":"v1","enabled":false,"created":10,"updated":11,"expires":12}])");
  EXPECT_EQ(h.azure->calls(), std::vector<std::string>{"secret_versions /v/1 never-synced"});
  // A secret without versions gives an empty array and not an error.
  h.azure->versions = std::vector<core::SecretVersion>{};
  EXPECT_EQ(value_of(h.call("secret_versions", R"({"storeId":"/v/1","name":"x"})")), "[]");
}

TEST_F(SecretReads, ValueAbsentOrNullVersionAsksForTheCurrentOneAndNothingIsStored) {
  h.azure->value = core::SecretValue{"cached", std::nullopt, "hunter2-value", std::nullopt};
  // A snapshot of the three tables as text, compared again after the reads, so that a write to one
  // of them would show.
  const auto before = h.rows("SELECT * FROM secrets") + h.rows("SELECT * FROM secrets_fts") + h.rows("SELECT * FROM secret_stores");
  EXPECT_EQ(value_of(h.call("secret_value", R"({"storeId":"/v/1","name":"cached"})")),
            R"({"name":"cached","version":null,"value":"hunter2-value","contentType":null})");
  EXPECT_TRUE(h.call("secret_value", R"({"storeId":"/v/1","name":"cached","version":null})"));
  EXPECT_TRUE(h.call("secret_value", R"({"storeId":"/v/1","name":"cached","version":"abc"})"));
  // A missing version and an explicit null reach the provider alike, which the fake records as
  // <current>; only abc is passed on as a version.
  EXPECT_EQ(h.azure->calls(), (std::vector<std::string>{"secret_value /v/1 cached <current>",
                                                        "secret_value /v/1 cached <current>",
                                                        "secret_value /v/1 cached abc"}));
  EXPECT_EQ(h.rows("SELECT * FROM secrets") + h.rows("SELECT * FROM secrets_fts") + h.rows("SELECT * FROM secret_stores"), before);
  // The value is nowhere in the database file.
  EXPECT_EQ(h.rows("SELECT count(*) FROM secrets WHERE tags LIKE '%hunter2%' OR name LIKE '%hunter2%'"), "0");
}

TEST_F(SecretReads, ProviderErrorsPassUnchangedAndUnknownStoresNeverReachIt) {
  // The prefix "permission denied: " in the expected message belongs to the forbidden kind; the
  // command adds nothing of its own.
  h.azure->value = testing::fail_with<core::SecretValue>(core::CoreError::forbidden("get on secret cached"));
  EXPECT_EQ(command_error_of(h.call("secret_value", R"({"storeId":"/v/1","name":"cached"})")),
            (CommandError{"forbidden", "permission denied: get on secret cached"}));
  EXPECT_EQ(command_error_of(h.call("secret_versions", R"({"storeId":"/v/9","name":"cached"})")),
            (CommandError{"not_found", "not found: secret store /v/9"}));
  // Only the secret_value call is counted. The request for /v/9 ended at the store lookup, before
  // a provider could be asked.
  EXPECT_EQ(h.azure->calls().size(), 1u);
}

// One provider's failure must not hide the accounts of the others: the command still succeeds and
// lists the failure as a pair of provider and error.
TEST(ListAccounts, AFailingProviderBecomesAnErrorPair) {
  Harness h;
  h.azure->accounts = testing::fail_with<std::vector<core::Account>>(core::CoreError::auth("run az login"));
  h.aws->accounts = std::vector{core::Account{ProviderKind::Aws, "dev", "dev", std::nullopt, true},
                                core::Account{ProviderKind::Aws, "prod", "prod", "o-123", false}};
  EXPECT_EQ(value_of(h.call("list_accounts")),
            R"({"accounts":[{"provider":"aws","id":"dev","name":"dev","tenantId":null,"isDefault":true},)"
            R"({"provider":"aws","id":"prod","name":"prod","tenantId":"o-123","isDefault":false}],)"
            R"("errors":[["azure",{"kind":"auth","message":"not signed in: run az login"}]]})");

  // Even when both providers fail the call itself succeeds, with no accounts and one pair for each
  // of them.
  h.aws->accounts = testing::fail_with<std::vector<core::Account>>(core::CoreError::other("no config"));
  EXPECT_EQ(value_of(h.call("list_accounts")),
            R"({"accounts":[],"errors":[["azure",{"kind":"auth","message":"not signed in: run az login"}],)"
            R"(["aws",{"kind":"other","message":"no config"}]]})");

  // Having no providers at all is a valid state and gives two empty lists.
  h.state->providers.clear();
  EXPECT_EQ(value_of(h.call("list_accounts")), R"({"accounts":[],"errors":[]})");
}

// The gates hold a fake provider inside its call, so the test can look at how many were asked
// while the first has not answered yet.
TEST(ListAccounts, AsksProvidersOneAfterTheOther) {
  Harness h;
  h.azure->gate = std::make_shared<testing::Gate>();
  h.aws->gate = std::make_shared<testing::Gate>();
  auto pending = h.start("list_accounts");
  // Whichever provider comes first, the second is not asked while the first is held.
  ASSERT_TRUE(h.azure->gate->wait_entered(1, std::chrono::seconds(2)) || h.aws->gate->wait_entered(1));
  // Gives a second request time to arrive, in case both were sent at once; without the pause the
  // count below could be 1 merely because it was read early.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(h.azure->calls().size() + h.aws->calls().size(), 1u);
  // Both gates are opened because the test does not know which provider is being held, and the
  // other one must not block when its turn comes.
  h.azure->gate->open();
  h.aws->gate->open();
  // The time limit turns a command that hangs into a failed test instead of one that waits
  // forever.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(h.azure->calls().size() + h.aws->calls().size(), 2u);
}

TEST(Logs, PassTheSourceAndTextsThroughAndWriteTheResult) {
  Harness h;
  h.azure->sources = std::vector{core::LogSource{ProviderKind::Azure, "/w/1", "ws", "workspace", "sub", std::nullopt,
                                                 std::nullopt, "TimeGenerated"}};
  EXPECT_EQ(value_of(h.call("list_log_sources", R"({"provider":"azure","accountIds":[]})")),
            R"([{"provider":"azure","id":"/w/1","name":"ws","kind":"workspace","accountId":"sub","group":null,)"
            R"("region":null,"timeColumn":"TimeGenerated"}])");
  // The row is built from JSON text, so the number 3 has to come out as an integer, without a
  // decimal point.
  h.azure->log_result = core::LogResult{{{"TimeGenerated", "datetime"}, {"n", "long"}},
                                        {nlohmann::json::parse(R"(["2024-01-01T00:00:00Z", 3])")},
                                        std::nullopt};
  // This source leaves out group and region, which the listing above writes as null, so the page
  // may omit them when it sends a source back.
  const std::string source =
      R"({"provider":"azure","id":"/w/1","name":"ws","kind":"workspace","accountId":"sub","timeColumn":"TimeGenerated"})";
  EXPECT_EQ(value_of(h.call("query_logs", R"({"source":)" + source + R"(,"query":"T | take 1","timespan":"PT1H"})")),
            R"({"columns":[{"name":"TimeGenerated","type":"datetime"},{"name":"n","type":"long"}],)"
            R"("rows":[["2024-01-01T00:00:00Z",3]],"warning":null})");
  h.azure->log_result = testing::fail_with<core::LogResult>(core::CoreError::other("bad timespan"));
  EXPECT_EQ(command_error_of(h.call("tail_logs", R"({"source":)" + source + R"(,"query":"q","since":"x"})")),
            (CommandError{"other", "bad timespan"}));
  // The query, timespan and since texts arrive as they were sent. Even the since value "x" gets to
  // the provider, whose own error is the one reported, so the command does not check it
  // beforehand.
  EXPECT_EQ(h.azure->calls(), (std::vector<std::string>{"list_log_sources[]", "query_logs /w/1 T | take 1 PT1H",
                                                        "tail_logs /w/1 q x"}));
}

TEST(FindTrace, PassesThroughAndWritesTheTrace) {
  Harness h;
  core::Trace t;
  t.trace_id = "abc";
  t.sources = {core::TraceSource{"/ai/1", "ai", 3, std::nullopt}};
  h.azure->trace = t;
  auto v = nlohmann::json::parse(value_of(h.call(
      "find_trace", R"({"provider":"azure","accountIds":["s1","s2"],"traceId":"00-abc-01","timespan":"P1D"})")));
  // The trace id in the answer comes from the provider's trace. The longer form 00-abc-01 from the
  // arguments is passed on unparsed, as the recorded call shows.
  EXPECT_EQ(v["traceId"], "abc");
  EXPECT_EQ(v["sources"][0]["rows"], 3);
  EXPECT_EQ(h.azure->calls(), std::vector<std::string>{"find_trace[s1,s2] 00-abc-01 P1D"});
  h.azure->trace = testing::fail_with<core::Trace>(core::CoreError::not_found("no trace abc"));
  EXPECT_EQ(command_error_of(h.call("find_trace", R"({"provider":"azure","accountIds":[],"traceId":"a","timespan":"P1D"})")),
            (CommandError{"not_found", "not found: no trace abc"}));
}

}  // namespace
}  // namespace halvion::app

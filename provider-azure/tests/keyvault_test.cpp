/*
 * Drives the provider's Key Vault calls against a fake HTTP server and a fake az command, after
 * checking the small text helpers by table. A test queues answers with script(), runs a call to
 * its end with run(), then checks the result and the requests the server recorded. Listing calls
 * follow next links page by page, and one bad page fails the whole call. A vault address is
 * checked before a token is asked for, and a next link before it is requested, so several tests
 * count requests and az calls as well as reading the error.
 */
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "halvion/azure/keyvault.hpp"
#include "halvion/azure/provider.hpp"

using namespace halvion;
using namespace halvion::azure;
using namespace halvion::azure::testing;
using json = nlohmann::json;

TEST(SplitSecretId, TakesTheNameAndVersionAfterSecrets) {
  // With no /secrets/ in the id, the whole text is split at its first slash: the keys URL gives
  // "https:" as the name and the rest, further slashes included, as the version. Where /secrets/
  // occurs twice, the first one counts. An empty version after a trailing slash reads as no
  // version.
  const std::vector<std::pair<std::string, SecretIdParts>> cases = {
      {"https://kv.vault.azure.net/secrets/orders-db", {"orders-db", std::nullopt}},
      {"https://kv.vault.azure.net/secrets/orders-db/0a1b2c", {"orders-db", "0a1b2c"}},
      {"https://kv.vault.azure.net/secrets/orders-db/", {"orders-db", std::nullopt}},
      {"orders-db/v1", {"orders-db", "v1"}},
      {"https://kv.vault.azure.net/keys/k", {"https:", "/kv.vault.azure.net/keys/k"}},
      {"x/secrets/first/v1/secrets/second/v2", {"first", "v1"}},
      {"plain", {"plain", std::nullopt}},
      {"", {"", std::nullopt}},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(split_secret_id(id), want) << id;
}

TEST(CleanPathSegment, KeepsOnlyDashesAndAsciiLettersAndDigits) {
  // Characters are dropped, not replaced or decoded: in "%2F" the percent sign goes and 2F stays.
  // Dots and slashes go too, so a name cannot add path segments or climb out of its own, and a
  // name made up of other characters comes back empty.
  EXPECT_EQ(clean_path_segment("my secret!"), "mysecret");
  EXPECT_EQ(clean_path_segment("a1/b2"), "a1b2");
  EXPECT_EQ(clean_path_segment("../../x?y#z%2F"), "xyz2F");
  EXPECT_EQ(clean_path_segment("Ünïcode-ß-9"), "ncode--9");
  EXPECT_EQ(clean_path_segment("***"), "");
}

// A vault token goes only to a vault: the URI comes from Resource Graph or the cache, the next
// page link from the vault's answer.
TEST(VaultUrlAllowed, HttpsOnAVaultHostOrExactlyTheNamedLoopback) {
  AzureSettings cloud;
  // The suffix .vault.azure.net must end the host itself, with a label before it. Text that merely
  // contains it fails: before an @ it is user info, after # or ? it is fragment or query, and
  // "kvvault.azure.net" lacks the dot. Letter case does not matter and a port may follow.
  const std::vector<std::pair<std::string, bool>> public_cases = {
      {"https://kv.vault.azure.net/secrets?maxresults=25", true},
      {"https://KV.Vault.Azure.NET/secrets", true},
      {"https://kv.vault.azure.net:8443/secrets", true},
      {"http://kv.vault.azure.net/secrets", false},
      {"https://vault.azure.net/secrets", false},
      {"https://evil.example/secrets", false},
      {"https://kv.vault.azure.net.evil.example/", false},
      {"https://kv.vault.azure.net@evil.example/", false},
      {"https://evil.example#.vault.azure.net", false},
      {"https://evil.example?.vault.azure.net", false},
      {"https://kv.vault.azure.net%2eevil.example/", false},
      {"https://kvvault.azure.net/", false},
      {"ftp://kv.vault.azure.net/", false},
      {"/secrets", false},
      {"", false},
      {"http://127.0.0.1:5000/kv", false},
  };
  for (const auto& [url, want] : public_cases) EXPECT_EQ(vault_url_allowed(cloud, url), want) << url;

  AzureSettings loop;
  loop.key_vault_loopback = "http://127.0.0.1:5000";
  const std::vector<std::pair<std::string, bool>> loop_cases = {
      {"http://127.0.0.1:5000/kv1/secrets", true},
      {"http://127.0.0.1:5000", true},
      {"http://127.0.0.1:5001/kv1", false},
      {"http://localhost:5000/kv1", false},
      {"https://127.0.0.1:5000/kv1", false},
      {"https://kv.vault.azure.net/secrets", false},
      {"http://evil.example:5000/", false},
  };
  for (const auto& [url, want] : loop_cases) EXPECT_EQ(vault_url_allowed(loop, url), want) << url;
}

namespace {

// A store whose endpoint is the fake server under /kv1, in a subscription that belongs to
// tenant-1. Each test gets a new fixture, so the request and az records start empty, but within
// one test they add up over its calls.
struct VaultFixture : ::testing::Test {
  FakeCloud cloud{{{"sub-1", "tenant-1"}}};
  core::SecretStore store;
  void SetUp() override {
    store.provider = core::ProviderKind::Azure;
    store.id = "/subscriptions/sub-1/resourceGroups/g/providers/Microsoft.KeyVault/vaults/kv1";
    store.name = "kv1";
    store.endpoint = cloud.fake.url("/kv1");
    store.account_id = "sub-1";
  }
  // Gives an absolute URL on the same server as the store's endpoint, as a next link must be to be
  // followed.
  std::string link(const std::string& path) { return cloud.fake.url(path); }
};

// A discarded value stands for "not given" and leaves nextLink out. Null cannot play that part,
// because a test may want to send "nextLink": null.
std::string list_page(const std::vector<json>& items, const json& next = json(json::value_t::discarded)) {
  json p = {{"value", json(items)}};
  if (!next.is_discarded()) p["nextLink"] = next;
  return p.dump();
}

// Attributes follow the same convention: discarded leaves the member out, which the listing treats
// differently from a null.
json item(const std::string& id, json attributes = json(json::value_t::discarded)) {
  json i = {{"id", id}};
  if (!attributes.is_discarded()) i["attributes"] = attributes;
  return i;
}

}  // namespace

TEST_F(VaultFixture, StoresComeFromVaultRowsWithUsableMembers) {
  auto vault = [](const std::string& name, json uri) {
    json r = {{"id", "/v/" + name}, {"name", name}, {"subscriptionId", "sub-1"}};
    if (!uri.is_discarded()) r["vaultUri"] = uri;
    return r;
  };
  // Seven rows give four stores. The rows with an empty name, no vaultUri and a numeric vaultUri
  // are skipped without an error. Trailing slashes are all cut from the URI, so "/" becomes an
  // empty endpoint and its row is still kept.
  json rows = json::array({vault("one", "https://one.vault.azure.net/"), vault("two", "https://two.vault.azure.net//"),
                           vault("slash", "/"), vault("", "https://empty.vault.azure.net/"),
                           vault("nouri", json(json::value_t::discarded)), vault("number", 5),
                           vault("bare", "https://bare.vault.azure.net")});
  cloud.fake.script({ok_json(json{{"data", rows}}.dump())});
  auto r = run(cloud.provider->fetch_stores({"sub-1"}));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& s : *r) {
    got.emplace_back(s.name, s.endpoint);
    EXPECT_EQ(s.account_id, "sub-1");
    EXPECT_EQ(s.id, "/v/" + s.name);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"one", "https://one.vault.azure.net"},
                                                                    {"two", "https://two.vault.azure.net"},
                                                                    {"slash", ""},
                                                                    {"bare", "https://bare.vault.azure.net"}}));
  auto reqs = cloud.fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(json::parse(reqs[0].body)["query"], kVaultQuery);
}

TEST(FetchStores, ASecondGroupThatFailsLeavesNoStores) {
  FakeCloud cloud({{"a", "T1"}, {"b", "T2"}});
  json row = {{"id", "/v/a"}, {"name", "a"}, {"subscriptionId", "a"}, {"vaultUri", "https://a.vault.azure.net/"}};
  // The subscriptions belong to different tenants, so they take two queries. The first answer
  // holds a usable store, yet the 500 on the second makes the whole call an error and not a
  // partial list.
  cloud.fake.script({ok_json(json{{"data", json::array({row})}}.dump()), Scripted{500, {}, "down", {}}});
  auto r = run(cloud.provider->fetch_stores({"a", "b"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), core::CoreError::request("500 Internal Server Error: down"));
}

TEST_F(VaultFixture, SecretsFollowNextLinksAndMapEveryItem) {
  // The first page's link carries a $skiptoken and must be requested exactly as sent, with nothing
  // added or re-encoded. The null link on the second page ends the listing. The id ending in
  // /managed-one/v9 shows that the version is no part of the name.
  cloud.fake.script({
      ok_json(list_page({item(store.endpoint + "/secrets/plain",
                              {{"created", 100}, {"updated", 200}, {"exp", 300}, {"nbf", 50}}),
                         json{{"id", store.endpoint + "/secrets/managed-one/v9"},
                              {"attributes", {{"enabled", false}}},
                              {"managed", true},
                              {"contentType", "text/plain"},
                              {"tags", {{"b", "2"}, {"a", "1"}}}}},
                        link("/kv1/secrets?maxresults=25&api-version=7.5&$skiptoken=p2"))),
      ok_json(list_page({item(store.endpoint + "/secrets/no-attributes")}, nullptr)),
  });
  auto r = run(cloud.provider->fetch_secrets(store));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(r->size(), 3u);
  const auto& a = (*r)[0];
  EXPECT_EQ(a.store_id, store.id);
  EXPECT_EQ(a.name, "plain");
  EXPECT_TRUE(a.enabled);  // no "enabled" in the attributes
  EXPECT_EQ(a.created, 100);
  EXPECT_EQ(a.updated, 200);
  EXPECT_EQ(a.expires, 300);
  EXPECT_EQ(a.not_before, 50);
  EXPECT_FALSE(a.managed);
  const auto& b = (*r)[1];
  EXPECT_EQ(b.name, "managed-one");
  EXPECT_FALSE(b.enabled);
  EXPECT_TRUE(b.managed);
  EXPECT_EQ(b.content_type, std::optional<std::string>("text/plain"));
  EXPECT_EQ(b.tags, (core::Tags{{"a", "1"}, {"b", "2"}}));
  const auto& c = (*r)[2];
  EXPECT_EQ(c.name, "no-attributes");
  EXPECT_FALSE(c.enabled);  // no attributes at all reads as not enabled
  EXPECT_EQ(c.created, std::nullopt);

  auto reqs = cloud.fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/kv1/secrets?maxresults=25&api-version=7.5");
  EXPECT_EQ(reqs[1].target, "/kv1/secrets?maxresults=25&api-version=7.5&$skiptoken=p2");
  for (const auto& q : reqs) EXPECT_EQ(q.header("Authorization"), "Bearer tok-fake");
  // One az call serves both pages. The tenant in its arguments is the one that the store's
  // account_id, sub-1, maps to.
  ASSERT_EQ(cloud.az.calls().size(), 1u);
  EXPECT_EQ(cloud.az.calls()[0], (std::vector<std::string>{"account", "get-access-token", "--resource",
                                                           "https://vault.azure.net", "--output", "json", "--tenant",
                                                           "tenant-1"}));
}

TEST_F(VaultFixture, PagingEndsOnAnEmptyOrMissingLinkAndAPageWithoutValueAddsNothing) {
  // The first body is written by hand because list_page() always puts in a value member. A page
  // without one still has its link followed, while the empty link on the second page is not: two
  // requests in all.
  cloud.fake.script({ok_json(R"({"nextLink":")" + link("/kv1/p2") + R"("})"),
                     ok_json(list_page({item(store.endpoint + "/secrets/s")}, ""))});
  auto r = run(cloud.provider->fetch_secrets(store));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(cloud.fake.requests().size(), 2u);
}

TEST_F(VaultFixture, AnUnreadablePageFailsTheListing) {
  // Several of these members may be absent but not null: value, attributes, enabled and managed
  // each have a default when left out, yet an explicit null fails the page. An id is required, and
  // created must be an integer.
  const std::vector<std::string> bodies = {
      R"({"value":null})",
      R"({"value":[{"attributes":{}}]})",
      R"({"value":[{"id":null}]})",
      R"({"value":[{"id":"x","tags":{"a":null}}]})",
      R"({"value":[{"id":"x","attributes":{"created":1.5}}]})",
      R"({"value":[{"id":"x","attributes":{"enabled":null}}]})",
      R"({"value":[{"id":"x","managed":null}]})",
      R"({"value":[{"id":"x","attributes":null}]})",
      R"({"value":[],"value":[]})",
      R"({"value":[],"nextLink":7})",
  };
  for (const auto& body : bodies) {
    // The bad body comes second, after a page that yields a secret, so the test also shows that
    // items already read are not returned when a later page fails.
    cloud.fake.script({ok_json(list_page({item(store.endpoint + "/secrets/first")}, link("/kv1/p2"))), ok_json(body)});
    auto r = run(cloud.provider->fetch_secrets(store));
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_EQ(r.error().variant, core::CoreError::Variant::Request) << body;
    EXPECT_TRUE(r.error().text.starts_with("bad response: ")) << r.error().text;
  }
}

// A next link elsewhere would carry the vault token there; one seen before would page forever.
TEST_F(VaultFixture, NextLinksLeaveNeitherTheVaultNorGoRound) {
  // A second server that must receive nothing, checked after the loop.
  FakeAzure elsewhere;
  struct Case {
    std::vector<std::string> links;  // the nextLink of each answer, in turn
    std::size_t requests;
    std::string error;
  };
  const std::string off_host = "bad response: the next page is not on the vault's own host";
  const std::string repeated = "bad response: the vault sent the same next page twice";
  // The request count shows when the link was refused. For p2, p3, p2 the first page, p2 and p3
  // are fetched, and the link in the third answer is already known: 3 requests. In the last case
  // the first page's own address counts as seen, so 1 is enough. The localhost case keeps the
  // endpoint's port, which does not help under another host name.
  const std::vector<Case> cases = {
      {{elsewhere.url("/kv1/p2")}, 1, off_host},
      {{"https://kv1.vault.azure.net/secrets?p=2"}, 1, off_host},
      {{"http://localhost:" + store.endpoint.substr(store.endpoint.rfind(':') + 1)}, 1, off_host},
      {{link("/kv1/p2"), link("/kv1/p2")}, 2, repeated},
      {{link("/kv1/p2"), link("/kv1/p3"), link("/kv1/p2")}, 3, repeated},
      {{link("/kv1/secrets?maxresults=25&api-version=7.5")}, 1, repeated},  // back to the first page
  };
  for (const auto& c : cases) {
    std::vector<Scripted> script;
    for (const auto& l : c.links) script.push_back(ok_json(list_page({item(store.endpoint + "/secrets/s")}, l)));
    // A closing page without a link, so that a link followed by mistake would end in a successful
    // listing and fail the test, not run out of answers.
    script.push_back(ok_json(list_page({})));
    cloud.fake.script(script);
    // The server's record grows over the whole loop, so each case counts from where it began.
    std::size_t before = cloud.fake.requests().size();
    auto r = run(cloud.provider->fetch_secrets(store));
    ASSERT_FALSE(r.has_value()) << c.links.back();
    EXPECT_EQ(r.error(), core::CoreError::request(c.error)) << c.links.back();
    EXPECT_EQ(cloud.fake.requests().size() - before, c.requests) << c.links.back();
  }
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(VaultFixture, AVaultAddressOffTheRuleIsRefusedBeforeAnyToken) {
  FakeAzure elsewhere;
  // With the loopback in force even a real vault host is refused, as are another local port, an
  // empty address and one without a scheme. Listing, versions and value must give the same error,
  // which repeats the endpoint.
  const std::vector<std::string> endpoints = {elsewhere.url("/kv1"), "https://kv1.vault.azure.net", "", "kv1"};
  for (const auto& endpoint : endpoints) {
    core::SecretStore s = store;
    s.endpoint = endpoint;
    auto secrets = run(cloud.provider->fetch_secrets(s));
    auto versions = run(cloud.provider->secret_versions(s, "name"));
    auto value = run(cloud.provider->secret_value(s, "name", std::nullopt));
    const auto want = core::CoreError::other("not a Key Vault address: " + endpoint +
                                             " (sync the secret stores again to refresh it)");
    EXPECT_EQ(secrets.error(), want);
    EXPECT_EQ(versions.error(), want);
    EXPECT_EQ(value.error(), want);
  }
  // Under the public rule a plain-http vault is refused too.
  FakeCloud plain({{"sub-1", "tenant-1"}}, [](AzureSettings& s) { s.key_vault_loopback.reset(); });
  core::SecretStore s = store;
  s.endpoint = "http://kv1.vault.azure.net";
  EXPECT_EQ(run(plain.provider->fetch_secrets(s)).error().text.rfind("not a Key Vault address: ", 0), 0u);

  core::SecretStore aws = store;
  aws.provider = core::ProviderKind::Aws;
  EXPECT_EQ(run(cloud.provider->fetch_secrets(aws)).error(), core::CoreError::other("not an Azure Key Vault"));
  // No token was asked for in any of the refused calls, so the address and the provider kind are
  // checked before az is run.
  EXPECT_EQ(cloud.az.calls().size(), 0u);
  EXPECT_EQ(plain.az.calls().size(), 0u);
  EXPECT_TRUE(cloud.fake.requests().empty());
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(VaultFixture, VersionsComeNewestFirstWithTheirVersionIds) {
  // A null created leaves the member out of the attributes, giving a version with no creation
  // time.
  auto v = [&](const std::string& id, json created) {
    json a = {{"enabled", true}, {"exp", 999}};
    if (!created.is_null()) a["created"] = created;
    return item(store.endpoint + "/secrets/my-secret" + id, a);
  };
  // The newest version, v300, arrives on the second page, so sorting has to wait until all pages
  // are in. By creation time the order is 300, 200, 100, then the two without a time in the order
  // they arrived. The id with no version part is kept, with an empty version.
  cloud.fake.script({ok_json(list_page({v("/v100", 100), v("/none1", nullptr)}, link("/kv1/versions-2"))),
                     ok_json(list_page({v("/v300", 300), v("", 200), v("/none2", nullptr)}))});
  auto r = run(cloud.provider->secret_versions(store, "my secret!"));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  std::vector<std::string> order;
  for (const auto& x : *r) order.push_back(x.version);
  EXPECT_EQ(order, (std::vector<std::string>{"v300", "", "v100", "none1", "none2"}));
  EXPECT_EQ((*r)[0].expires, 999);
  EXPECT_EQ(cloud.fake.requests()[0].target, "/kv1/secrets/mysecret/versions?maxresults=25&api-version=7.5");

  // A name with no usable character leaves an empty path segment. The request is still sent, with
  // two slashes in a row.
  cloud.fake.script({ok_json(list_page({}))});
  ASSERT_TRUE(run(cloud.provider->secret_versions(store, "%%%")).has_value());
  EXPECT_EQ(cloud.fake.requests().back().target, "/kv1/secrets//versions?maxresults=25&api-version=7.5");
}

TEST_F(VaultFixture, ValueAsksForTheCleanPathAndReportsWhatTheVaultSays) {
  struct Case {
    std::optional<std::string> version;
    std::string target;
  };
  // The slash in "a1/b2" is dropped, so the version stays one path segment. Without a version the
  // path ends in a slash.
  const std::vector<Case> cases = {
      {"a1/b2", "/kv1/secrets/mysecret/a1b2?api-version=7.5"},
      {std::nullopt, "/kv1/secrets/mysecret/?api-version=7.5"},
  };
  for (const auto& c : cases) {
    cloud.fake.script({ok_json(json{{"value", "s3cr3t"},
                                    {"id", store.endpoint + "/secrets/MySecret/current1"},
                                    {"contentType", "text/plain"}}
                                   .dump())});
    auto r = run(cloud.provider->secret_value(store, "my secret!", c.version));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // Name and version are taken from the id in the answer, not from the arguments: the call asked
    // for "my secret!" and, in the first case, version a1/b2.
    EXPECT_EQ(r->name, "MySecret");
    EXPECT_EQ(r->version, std::optional<std::string>("current1"));
    EXPECT_EQ(r->value, "s3cr3t");
    EXPECT_EQ(r->content_type, std::optional<std::string>("text/plain"));
    EXPECT_EQ(cloud.fake.requests().back().target, c.target);
  }
}

TEST_F(VaultFixture, AValueNeverReachesAnErrorText) {
  // Each body fails in its own way with the value in it: id missing, id of the wrong type, a
  // duplicate member, text after the document, and an unquoted value. The last two are syntax
  // faults, where a parser's message could easily quote the text near the fault.
  const std::vector<Scripted> answers = {
      ok_json(R"({"value":"SECRETVALUE"})"),
      ok_json(R"({"value":"SECRETVALUE","id":5})"),
      ok_json(R"({"value":"SECRETVALUE","id":"x","value":"SECRETVALUE"})"),
      ok_json(R"({"value":"SECRETVALUE","id":"x"} SECRETVALUE)"),
      ok_json(R"({"value":SECRETVALUE,"id":"x"})"),
  };
  for (const auto& a : answers) {
    cloud.fake.script({a});
    auto r = run(cloud.provider->secret_value(store, "name", std::nullopt));
    ASSERT_FALSE(r.has_value()) << a.body;
    EXPECT_TRUE(r.error().text.starts_with("bad response: ")) << r.error().text;
    EXPECT_EQ(r.error().display().find("SECRETVALUE"), std::string::npos) << r.error().display();
  }
  // An error answer is reported in the vault's own words: a 404 becomes a not_found error with the
  // code and the message joined by a colon.
  cloud.fake.script({Scripted{404, {}, R"({"error":{"code":"SecretNotFound","message":"no such secret"}})", {}}});
  EXPECT_EQ(run(cloud.provider->secret_value(store, "gone", std::nullopt)).error(),
            core::CoreError::not_found("SecretNotFound: no such secret"));
}

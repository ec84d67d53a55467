/*
 * Checks how the Azure provider signs in through the `az` command: running the tool, listing
 * subscriptions, caching access tokens and mapping subscriptions to tenants. The fixture gives a
 * provider a scripted `az`, a settable clock, an environment map and a temporary home folder, so a
 * test decides what the tool prints and what the profile file holds. Tests drive the provider's
 * coroutines with `run`, then compare the result with the recorded `az` calls, since whether the
 * tool ran matters as much as the answer. Listings fill the tenant map that later tenant lookups
 * read, and tokens stay cached per audience and tenant. The last two tests cover the reported
 * capabilities and the default settings.
 */
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "halvion/azure/auth.hpp"
#include "halvion/azure/provider.hpp"

using namespace halvion;
using namespace halvion::azure;
using namespace halvion::azure::testing;

namespace {

// The UTF-8 byte order mark, put before JSON text to check that the profile reader accepts one.
const std::string kBom = "\xEF\xBB\xBF";

// Builds one subscription object as JSON text. `extra` is pasted in before the closing brace, so
// it must start with its own comma: sub("s1", "t1", R"(,"state":"Enabled")") gives
// {"id":"s1","name":"Sub s1","tenantId":"t1","state":"Enabled"}. Nothing is escaped, so ids and
// tenants must not contain quotes or backslashes.
std::string sub(const std::string& id, const std::string& tenant, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","name":"Sub )" + id + R"(","tenantId":")" + tenant + "\"" + extra + "}";
}

// Gives each test its own fake tool, settings and home folder. No profile file exists until a test
// calls `profile`, so without that call a listing goes to `az`.
struct AuthFixture : ::testing::Test {
  FakeAz az;
  TestSettings ts;
  fs::path home = fresh_dir("home");
  std::shared_ptr<AzureProvider> provider;

  // Points HOME in the settings' environment map at the temporary folder before the provider is
  // created, so the real user's Azure profile is not read.
  void SetUp() override {
    (*ts.env)["HOME"] = home.string();
    provider = *AzureProvider::create(ts.make(az.program()));
  }
  void TearDown() override { fs::remove_all(home); }
  void profile(const std::string& text) { write_file(home / ".azure" / "azureProfile.json", text); }
  // Reduces accounts to their ids, keeping order and duplicates, so that one comparison checks
  // filtering and ordering together.
  std::vector<std::string> ids(const std::vector<core::Account>& accounts) {
    std::vector<std::string> out;
    for (const auto& a : accounts) out.push_back(a.id);
    return out;
  }
};

}  // namespace

// The exit status decides first: with code 0, standard output is the result even if standard error
// mentions `az login`. On failure, standard error picks the error kind, and standard output is
// dropped.
TEST_F(AuthFixture, RunAzJudgesTheExitStatusAndStandardError) {
  struct Case {
    std::string out, err;
    int code;
    core::Result<std::string> want;
    std::string display;
  };
  // A failure is an auth error when its text contains `az login` in lower case or an AADSTS code;
  // `AZ LOGIN` in capitals stays an ordinary error. Error text is trimmed at both ends, and a byte
  // that is not valid UTF-8 becomes the replacement character.
  const std::vector<Case> cases = {
      {"[]", "WARNING: Please run \"az login\" to access your accounts.\n", 0, std::string("[]"), ""},
      {"ignored", "  ERROR: Please run 'az login' to setup account.\n", 1,
       std::unexpected(core::CoreError::auth("run `az login` first (ERROR: Please run 'az login' to setup account.)")),
       "not signed in: run `az login` first (ERROR: Please run 'az login' to setup account.)"},
      {"", "AADSTS700082: The refresh token has expired", 2,
       std::unexpected(core::CoreError::auth("run `az login` first (AADSTS700082: The refresh token has expired)")), ""},
      {"", "", 1, std::unexpected(core::CoreError::other("")), ""},
      {"", "\n  something else broke \t\n", 3, std::unexpected(core::CoreError::other("something else broke")), ""},
      {"", "please run AZ LOGIN", 1, std::unexpected(core::CoreError::other("please run AZ LOGIN")), ""},
      {"", "bad \xFF byte", 1, std::unexpected(core::CoreError::other("bad \xEF\xBF\xBD byte")), ""},
  };
  for (const auto& c : cases) {
    az.answer(c.out, c.err, c.code);
    std::vector<std::string> args = {"account", "show"};
    auto r = run(provider->run_az(args));
    EXPECT_EQ(r, c.want) << c.err;
    // An empty `display` skips this check. The successful case depends on that, because its result
    // has no error to read.
    if (!c.display.empty()) {
      EXPECT_EQ(r.error().display(), c.display);
    }
  }
}

TEST_F(AuthFixture, RunAzPassesEveryArgumentLiterally) {
  az.answer("ok");
  // These arguments would be split, expanded or run by a shell. The empty string at the end must
  // also arrive as an argument of its own.
  std::vector<std::string> args = {"a&b", "x|y", "$(touch /tmp/halvion-pwned)", "; ls", "with space", "'\"", ""};
  auto r = run(provider->run_az(args));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(az.calls().size(), 1u);
  EXPECT_EQ(az.calls()[0], args);
  // The file would exist if a shell had expanded the `$(touch ...)` argument.
  EXPECT_FALSE(fs::exists("/tmp/halvion-pwned"));
}

// A program that cannot be found shows up when `az` is run, as an auth error. Creating the
// provider succeeds even with a path that does not exist.
TEST_F(AuthFixture, MissingAzIsAnAuthError) {
  auto p = *AzureProvider::create(ts.make("halvion-no-such-az-program"));
  std::vector<std::string> args = {"account", "list"};
  auto r = run(p->run_az(args));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), core::CoreError::auth("Azure CLI (az) is not installed or not on PATH"));
  // Creating the provider itself needed none of it.
  auto fresh = AzureProvider::create(ts.make("/nonexistent/az"));
  EXPECT_TRUE(fresh.has_value());
}

// A subscription is listed when its state is exactly "Enabled", null or absent. So s2 (Disabled),
// s3 (lower-case enabled) and s6 (Warned) drop out, and unknown fields such as `extra` are
// ignored.
TEST_F(AuthFixture, ProfileFileWithBomListsEnabledSubscriptionsAndFillsTheTenantMap) {
  profile(kBom + R"({"installationId":"x","subscriptions":[)" + sub("s1", "t1", R"(,"state":"Enabled","isDefault":true)") +
          "," + sub("s2", "t1", R"(,"state":"Disabled")") + "," + sub("s3", "t2", R"(,"state":"enabled")") + "," +
          sub("s4", "t2") + "," + sub("s5", "t3", R"(,"state":null)") + "," + sub("s6", "t3", R"(,"state":"Warned")") +
          "," + sub("s1", "t9", R"(,"state":"Enabled","extra":{"x":1})") + "]}");
  auto r = run(provider->load_subscriptions());
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // The repeated s1 stays in the list twice, in file order.
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"s1", "s4", "s5", "s1"}));
  EXPECT_TRUE((*r)[0].is_default);
  EXPECT_FALSE((*r)[1].is_default);
  EXPECT_EQ((*r)[0].name, "Sub s1");
  EXPECT_EQ((*r)[0].tenant_id, "t1");
  EXPECT_EQ((*r)[0].provider, core::ProviderKind::Azure);
  auto map = run(provider->tenant_map_snapshot());
  // The map holds one tenant per id and the later entry wins, so s1 ends at t9 although the first
  // listed account says t1. Filtered subscriptions are not in the map.
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"s1", "t9"}, {"s4", "t2"}, {"s5", "t3"}}));
  // A usable profile file answers the listing without running `az`.
  EXPECT_TRUE(az.calls().empty());
}

// A profile that is malformed, has the wrong shape, repeats a key or has no subscriptions sends
// the listing to `az`. One bad entry spoils the whole file: a missing tenantId or a null isDefault
// is enough. One byte order mark is accepted, two are not.
TEST_F(AuthFixture, UnusableProfileFallsBackToTheAzListing) {
  const std::string listing = "[" + sub("az1", "tz", R"(,"state":"Enabled","cloudName":"AzureCloud")") + "]";
  const std::vector<std::string> profiles = {
      R"({"subscriptions":[]})",
      R"({"installationId":"x"})",
      R"({"subscriptions":[{"id":"s1","name":"n"}]})",  // no tenantId: the whole file is unreadable
      R"({"subscriptions":[{"id":"s1","name":"n","tenantId":"t","isDefault":null}]})",
      R"({"subscriptions": "nope"})",
      R"([])",
      R"({"subscriptions":[], "subscriptions":[]})",
      "not json",
      kBom + kBom + "{}",
  };
  for (const auto& text : profiles) {
    // A new fake tool and provider for each text keep the call count at exactly one per case.
    FakeAz fresh_az;
    fresh_az.answer(listing);
    auto p = *AzureProvider::create(ts.make(fresh_az.program()));
    profile(text);
    auto r = run(p->load_subscriptions());
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().display();
    EXPECT_EQ(ids(*r), (std::vector<std::string>{"az1"})) << text;
    ASSERT_EQ(fresh_az.calls().size(), 1u) << text;
    EXPECT_EQ(fresh_az.calls()[0], (std::vector<std::string>{"account", "list", "--output", "json"}));
  }
}

// Falling back depends on what the file holds before filtering. Here it has one entry, which is
// filtered out, so the empty list is the final answer; an empty `subscriptions` array would go to
// `az` instead.
TEST_F(AuthFixture, OnlyDisabledSubscriptionsGiveAnEmptyListWithoutFallback) {
  profile(R"({"subscriptions":[)" + sub("s1", "t1", R"(,"state":"Disabled")") + "]}");
  auto r = run(provider->load_subscriptions());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(run(provider->tenant_map_snapshot()).empty());
  EXPECT_TRUE(az.calls().empty());
}

// AZURE_CONFIG_DIR wins over USERPROFILE, which wins over HOME. The first names the folder that
// holds the file itself, while the other two have `.azure` appended. Every source holds a
// different id, so the id returned shows which one was read.
TEST_F(AuthFixture, ProfileFolderComesFromTheEnvironment) {
  auto config = fresh_dir("config");
  auto profile_home = fresh_dir("userprofile");
  write_file(profile_home / ".azure" / "azureProfile.json", R"({"subscriptions":[)" + sub("from-userprofile", "t") + "]}");
  write_file(config / "azureProfile.json", R"({"subscriptions":[)" + sub("from-config", "t") + "]}");
  profile(R"({"subscriptions":[)" + sub("from-home", "t") + "]}");
  az.answer("[" + sub("from-az", "t") + "]");

  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{"HOME", home.string()}}, "from-home"},
      {{{"HOME", home.string()}, {"USERPROFILE", profile_home.string()}}, "from-userprofile"},
      {{{"HOME", home.string()}, {"USERPROFILE", profile_home.string()}, {"AZURE_CONFIG_DIR", config.string()}},
       "from-config"},
      // Set to a folder without the file: straight to the tool, whatever else has a profile.
      {{{"USERPROFILE", profile_home.string()}, {"AZURE_CONFIG_DIR", (config / "empty").string()}}, "from-az"},
      {{}, "from-az"},
  };
  for (const auto& c : cases) {
    *ts.env = c.env;
    auto p = *AzureProvider::create(ts.make(az.program()));
    auto r = run(p->load_subscriptions());
    ASSERT_TRUE(r.has_value()) << c.want << ": " << r.error().display();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].id, c.want);
  }
  fs::remove_all(config);
  fs::remove_all(profile_home);
}

// Only a successful listing replaces the tenant map. Output that cannot be parsed and a failed run
// both return an error and keep the earlier entries.
TEST_F(AuthFixture, BadAzListingIsUnexpectedOutputAndLeavesTheMapAlone) {
  profile(R"({"subscriptions":[)" + sub("s1", "t1") + "]}");
  ASSERT_TRUE(run(provider->load_subscriptions()).has_value());
  // With the profile gone, the following listings have to go to `az`.
  fs::remove(home / ".azure" / "azureProfile.json");
  struct Case {
    std::string out;
  };
  // In turn: an entry without tenantId, an object where an array is expected, text after the
  // array, no output at all, and a repeated `id` key.
  for (std::string out : {R"([{"id":"a","name":"n"}])", "{}", "[] trailing", "", R"([{"id":"a","name":"n","tenantId":"t","id":"b"}])"}) {
    az.answer(out);
    auto r = run(provider->load_subscriptions());
    ASSERT_FALSE(r.has_value()) << out;
    EXPECT_EQ(r.error().variant, core::CoreError::Variant::Other);
    EXPECT_TRUE(r.error().text.starts_with("unexpected az output: ")) << r.error().text;
  }
  az.answer("", "ERROR: Please run 'az login' to setup account.", 1);
  auto failed = run(provider->load_subscriptions());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().variant, core::CoreError::Variant::Auth);
  EXPECT_EQ(run(provider->tenant_map_snapshot()), (std::map<std::string, std::string>{{"s1", "t1"}}));
  // An empty array is a valid listing, so unlike the errors above it clears the map.
  az.answer("[]");
  auto empty = run(provider->load_subscriptions());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(run(provider->tenant_map_snapshot()).empty());
}

// Calls through the base class to show that the general account listing gives the same
// subscriptions as `load_subscriptions`.
TEST_F(AuthFixture, FetchAccountsIsTheSubscriptionListing) {
  profile(R"({"subscriptions":[)" + sub("s1", "t1") + "]}");
  core::Provider& base = *provider;
  auto r = run(base.fetch_accounts());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"s1"}));
}

// A token is reused while more than 300 seconds remain. With expiry at now + 3600, it is still
// served at now + 3299 and fetched again at now + 3300.
TEST_F(AuthFixture, AccessTokenCachesUntilFiveMinutesBeforeExpiry) {
  const std::int64_t now = ts.clock->load();
  const std::int64_t expiry = now + 3600;
  az.answer(R"({"accessToken":"tok-A","expires_on":)" + std::to_string(expiry) + R"(,"tokenType":"Bearer"})");
  auto first = run(provider->access_token("https://management.azure.com/", std::nullopt));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(*first, "tok-A");
  // The next answer is set before the cached read, so getting tok-A below proves that `az` did not
  // run again.
  az.answer(R"({"accessToken":"tok-B","expires_on":)" + std::to_string(expiry + 3600) + "}");
  ts.clock->store(expiry - 301);
  EXPECT_EQ(run(provider->access_token("https://management.azure.com/", std::nullopt)), std::string("tok-A"));
  EXPECT_EQ(az.calls().size(), 1u);
  ts.clock->store(expiry - 300);
  EXPECT_EQ(run(provider->access_token("https://management.azure.com/", std::nullopt)), std::string("tok-B"));
  ASSERT_EQ(az.calls().size(), 2u);
  EXPECT_EQ(az.calls()[0], (std::vector<std::string>{"account", "get-access-token", "--resource",
                                                      "https://management.azure.com/", "--output", "json"}));
}

// Without a numeric `expires_on`, whether absent or null, the lifetime counts from the time of the
// fetch: reused at 1499 seconds, fetched again at 1500. The `expiresOn` date string does not
// affect this.
TEST_F(AuthFixture, TokenWithoutExpiryIsKeptFor1500Seconds) {
  for (std::string expires : {"", R"(,"expires_on":null)"}) {
    FakeAz fresh_az;
    TestSettings t;
    auto p = *AzureProvider::create(t.make(fresh_az.program()));
    fresh_az.answer(R"({"accessToken":"tok","expiresOn":"2026-12-16 05:00:00.000000")" + expires + "}");
    const std::int64_t start = t.clock->load();
    ASSERT_TRUE(run(p->access_token("aud", std::nullopt)).has_value());
    t.clock->store(start + 1499);
    ASSERT_TRUE(run(p->access_token("aud", std::nullopt)).has_value());
    EXPECT_EQ(fresh_az.calls().size(), 1u) << expires;
    t.clock->store(start + 1500);
    ASSERT_TRUE(run(p->access_token("aud", std::nullopt)).has_value());
    EXPECT_EQ(fresh_az.calls().size(), 2u) << expires;
  }
}

// Four requests need three runs: the third repeats the audience and tenant of the first and comes
// from the cache. A request without a tenant has its own entry and passes no `--tenant` argument.
TEST_F(AuthFixture, TenantIsPartOfTheKeyAndTheLastTwoArguments) {
  az.answer(R"({"accessToken":"tok","expires_on":1900000000})");
  ASSERT_TRUE(run(provider->access_token("aud", std::string("tenant-1"))).has_value());
  ASSERT_TRUE(run(provider->access_token("aud", std::nullopt)).has_value());
  ASSERT_TRUE(run(provider->access_token("aud", std::string("tenant-1"))).has_value());
  ASSERT_TRUE(run(provider->access_token("other-aud", std::string("tenant-1"))).has_value());
  auto calls = az.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"account", "get-access-token", "--resource", "aud", "--output", "json",
                                                 "--tenant", "tenant-1"}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"account", "get-access-token", "--resource", "aud", "--output", "json"}));
  EXPECT_EQ(calls[2].back(), "tenant-1");
  EXPECT_EQ(run(provider->token_cache_size()), 3u);
}

// `expires_on` must be a whole JSON number, so a quoted or fractional value is rejected, as are a
// missing token, trailing text and a repeated key. None of these results is cached.
TEST_F(AuthFixture, BadTokenOutputOrFailedRunLeavesTheCacheAlone) {
  struct Case {
    std::string out, err;
    int code;
    core::CoreError::Variant variant;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {R"({"accessToken":"tok-SECRET","expires_on":"1900000000"})", "", 0, core::CoreError::Variant::Other,
       "unexpected az output: "},
      {R"({"accessToken":"tok-SECRET","expires_on":1900000000.5})", "", 0, core::CoreError::Variant::Other,
       "unexpected az output: "},
      {R"({"expires_on":1900000000})", "", 0, core::CoreError::Variant::Other, "unexpected az output: "},
      {R"({"accessToken":"tok-SECRET"} {})", "", 0, core::CoreError::Variant::Other, "unexpected az output: "},
      {R"({"accessToken":"tok-SECRET","accessToken":"tok-SECRET"})", "", 0, core::CoreError::Variant::Other,
       "unexpected az output: "},
      {"", "ERROR: Please run 'az login' to setup account.", 1, core::CoreError::Variant::Auth, "run `az login` first"},
  };
  for (const auto& c : cases) {
    az.answer(c.out, c.err, c.code);
    auto r = run(provider->access_token("aud", std::nullopt));
    ASSERT_FALSE(r.has_value()) << c.out;
    EXPECT_EQ(r.error().variant, c.variant) << c.out;
    EXPECT_TRUE(r.error().text.starts_with(c.prefix)) << r.error().text;
    // The rejected output contains the token, so the error message must not quote it.
    EXPECT_EQ(r.error().display().find("SECRET"), std::string::npos) << r.error().display();
  }
  EXPECT_EQ(run(provider->token_cache_size()), 0u);
}

// Callers for one key while `az` runs wait for that one run and share its token.
TEST_F(AuthFixture, ConcurrentCallersShareOneAzRun) {
  az.answer(R"({"accessToken":"shared","expires_on":1900000000})");
  // Slows the first run so that the other callers arrive while it is still in progress.
  az.sleep_first("0.3");
  auto tokens = run([p = provider]() -> asio::awaitable<std::vector<std::string>> {
    platform::JoinSet<std::string> set(co_await asio::this_coro::executor);
    // Six tasks ask for the same audience and tenant. Each holds its own shared pointer, which
    // keeps the provider alive until it finishes.
    for (int i = 0; i < 6; ++i)
      set.spawn([p]() -> asio::awaitable<std::string> {
        auto t = co_await p->access_token("aud", std::string("T"));
        // A failed call becomes the text "error", which makes the comparison below fail instead of
        // being lost.
        co_return t ? *t : "error";
      });
    std::vector<std::string> out;
    while (auto t = co_await set.next()) out.push_back(*t);
    co_return out;
  });
  // Tasks may finish in any order, which does not matter because all six values must be equal.
  EXPECT_EQ(tokens, std::vector<std::string>(6, "shared"));
  EXPECT_EQ(az.calls().size(), 1u);
}

// Once the map has entries, an id missing from it is reported as having no tenant, without an
// error and without another listing.
TEST_F(AuthFixture, TenantLookupListsOnlyWhenTheMapIsEmpty) {
  profile(R"({"subscriptions":[)" + sub("a", "T") + "," + sub("c", "T") + "," + sub("d", "U") + "]}");
  auto first = run(provider->tenant_of("a"));  // empty map: reads the profile first
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, std::optional<std::string>("T"));
  fs::remove(home / ".azure" / "azureProfile.json");  // no further listing may happen
  // Any listing from here on would fail, so the successes below show that the map alone answered.
  az.answer("", "should not run", 1);
  auto unknown = run(provider->tenant_of("b"));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(*unknown, std::nullopt);
  // Ids keep their input order and duplicates within a group, so T gets a, c, a. The unknown b
  // goes into a group without a tenant.
  auto groups = run(provider->group_by_tenant({"a", "b", "c", "d", "a"}));
  ASSERT_TRUE(groups.has_value());
  std::vector<TenantGroup> sorted = *groups;
  // Sorted because the test does not rely on the order of groups. An empty optional sorts before
  // any value, which puts the group without a tenant first.
  std::sort(sorted.begin(), sorted.end(), [](const auto& x, const auto& y) { return x.tenant_id < y.tenant_id; });
  EXPECT_EQ(sorted, (std::vector<TenantGroup>{{std::nullopt, {"b"}}, {"T", {"a", "c", "a"}}, {"U", {"d"}}}));
  EXPECT_TRUE(az.calls().empty());
  auto none = run(provider->group_by_tenant({}));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// There is no profile file here, so the lookup has to list through `az`. The failure leaves the
// map empty, which is why the second lookup tries again.
TEST_F(AuthFixture, TenantLookupPassesOnAListingFailure) {
  az.answer("", "ERROR: Please run 'az login' to setup account.", 1);
  auto r = run(provider->tenant_of("a"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().variant, core::CoreError::Variant::Auth);
  auto g = run(provider->group_by_tenant({"a", "b"}));
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error(), r.error());
  // One run for `tenant_of` and one for `group_by_tenant`, although the latter was given two ids.
  EXPECT_EQ(az.calls().size(), 2u);  // stopped at the first error
}

TEST(AzureProviderObject, ReportsItselfAsAllSixCapabilities) {
  TestSettings ts;
  auto p = *AzureProvider::create(ts.make());
  using C = core::Capability;
  // Repeated to check that asking does not change the answers.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(p->capabilities(), (std::vector<C>{C::Inventory, C::Secrets, C::Logs, C::Cost, C::Traces, C::Actions}));
    core::Provider& base = *p;
    EXPECT_EQ(base.kind(), core::ProviderKind::Azure);
    EXPECT_EQ(base.name(), "Azure");
    // Each accessor must return the provider object itself, seen through the matching base class,
    // and not a separate helper object.
    EXPECT_EQ(base.as_inventory(), static_cast<core::InventoryCapability*>(p.get()));
    EXPECT_EQ(base.as_secrets(), static_cast<core::SecretCapability*>(p.get()));
    EXPECT_EQ(base.as_logs(), static_cast<core::LogCapability*>(p.get()));
    EXPECT_EQ(base.as_cost(), static_cast<core::CostCapability*>(p.get()));
    EXPECT_EQ(base.as_traces(), static_cast<core::TraceCapability*>(p.get()));
    EXPECT_EQ(base.as_actions(), static_cast<core::ActionCapability*>(p.get()));
  }
  std::vector<std::string> json;
  for (auto c : p->capabilities()) json.emplace_back(core::json_text(c));
  // The JSON names are separate from the enumerator names: `Secrets` is written as "secret_store".
  EXPECT_EQ(json, (std::vector<std::string>{"inventory", "secret_store", "logs", "cost", "traces", "actions"}));
}

TEST(AzureSettingsDefaults, ArePublicCloudAndTheRealMachine) {
  auto s = with_defaults({});
  EXPECT_EQ(s.user_agent, "halvion-desk/1.0.1");
  EXPECT_EQ(s.az_command, std::vector<std::string>{"az"});
  EXPECT_TRUE(s.resource_manager_audience.starts_with("https://management.azure.com"));
  // Asserted, not just expected, because `now` and `getenv` are called below.
  ASSERT_TRUE(s.getenv && s.now && s.sleep);
  EXPECT_GT(s.now(), 1'600'000'000);
  setenv("HALVION_AZURE_TEST_VAR", "v", 1);
  // The default lookup reads the real process environment and tells an unset variable apart by
  // returning no value.
  EXPECT_EQ(s.getenv("HALVION_AZURE_TEST_VAR"), std::optional<std::string>("v"));
  EXPECT_EQ(s.getenv("HALVION_AZURE_TEST_UNSET"), std::nullopt);
}

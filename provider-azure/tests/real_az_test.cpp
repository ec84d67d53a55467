// A few runs of the real `az`, with no network (a fresh network namespace where we may make
// one), a private configuration folder and telemetry off. Each run takes seconds: keep few.

#include <cstdlib>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "halvion/azure/auth.hpp"
#include "halvion/azure/response_json.hpp"
#include "halvion/azure/provider.hpp"

using namespace halvion;
using namespace halvion::azure;
using namespace halvion::azure::testing;

namespace {

bool have(const char* program) {
  std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

struct RealAz : ::testing::Test {
  FakeAzure fake;  // stands in for Resource Manager: nothing should reach it
  fs::path dir = fresh_dir("realaz");
  TestSettings ts;
  std::shared_ptr<AzureProvider> provider;

  void SetUp() override {
    if (!have("az")) GTEST_SKIP() << "az is not installed";
    (*ts.env)["AZURE_CONFIG_DIR"] = dir.string();
    AzureSettings s = ts.make("az");
    if (std::system("unshare -n true >/dev/null 2>&1") == 0) s.az_command = {"unshare", "-n", "az"};
    s.resource_manager_endpoint = fake.url("");
    s.az_environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir.string(),
                                                "AZURE_CONFIG_DIR=" + dir.string(),
                                                "AZURE_CORE_COLLECT_TELEMETRY=false", "LANG=C.UTF-8"};
    provider = *AzureProvider::create(std::move(s));
  }
  void TearDown() override { fs::remove_all(dir); }
};

}  // namespace

// Nothing signed in: the listing falls back to `az account list`, which answers [] (and a
// warning we ignore), and the profile az leaves behind starts with a byte order mark.
TEST_F(RealAz, FreshFolderListsNoSubscriptions) {
  auto r = run(provider->load_subscriptions());
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_TRUE(r->empty());
  std::string written = read_text(dir / "azureProfile.json");
  ASSERT_TRUE(written.starts_with("\xEF\xBB\xBF")) << written;
  auto again = run(provider->load_subscriptions());
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_TRUE(again->empty());
}

// What az prints for a hand-made profile reads as our subscription list: the Enabled one only.
TEST_F(RealAz, ListingOfAHandMadeProfileReads) {
  write_file(dir / "azureProfile.json",
             R"({"installationId":"00000000-0000-0000-0000-000000000001","subscriptions":[
  {"id":"11111111-1111-1111-1111-111111111111","name":"On","state":"Enabled","tenantId":"aaaaaaaa-0000-0000-0000-000000000001",
   "isDefault":true,"environmentName":"AzureCloud","user":{"name":"someone@example.invalid","type":"user"}},
  {"id":"22222222-2222-2222-2222-222222222222","name":"Off","state":"Disabled","tenantId":"aaaaaaaa-0000-0000-0000-000000000002",
   "isDefault":false,"environmentName":"AzureCloud","user":{"name":"someone@example.invalid","type":"user"}}]})");
  std::vector<std::string> args = {"account", "list", "--output", "json"};
  auto out = run(provider->run_az(args));
  ASSERT_TRUE(out.has_value()) << out.error().display();
  auto doc = parse_response_json(utf8::replace_invalid(*out));
  ASSERT_TRUE(doc.has_value()) << doc.error();
  auto subs = read_subscription_list(*doc);
  ASSERT_TRUE(subs.has_value()) << subs.error();
  ASSERT_EQ(subs->size(), 1u);
  EXPECT_EQ((*subs)[0].id, "11111111-1111-1111-1111-111111111111");
  EXPECT_EQ((*subs)[0].name, "On");
  EXPECT_EQ((*subs)[0].tenant_id, "aaaaaaaa-0000-0000-0000-000000000001");
  EXPECT_TRUE((*subs)[0].is_default);
  EXPECT_EQ((*subs)[0].state, std::optional<std::string>("Enabled"));
}

TEST_F(RealAz, TokenWhenNotSignedInAsksForLogin) {
  auto r = run(provider->access_token("https://management.azure.com/", std::nullopt));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().variant, core::CoreError::Variant::Auth) << r.error().display();
  EXPECT_TRUE(r.error().text.starts_with("run `az login` first (")) << r.error().text;
  EXPECT_EQ(run(provider->token_cache_size()), 0u);
}

// The inventory asks the real az for a token before it sends anything: signed in nowhere, it
// ends with the sign-in hint and Resource Graph never hears of it.
TEST_F(RealAz, InventoryWhenNotSignedInSendsNothing) {
  auto r = run(provider->fetch_resources({"11111111-1111-1111-1111-111111111111"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().variant, core::CoreError::Variant::Auth) << r.error().display();
  EXPECT_TRUE(r.error().display().starts_with("not signed in: run `az login` first (")) << r.error().display();
  EXPECT_TRUE(fake.requests().empty());
}

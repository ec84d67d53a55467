/*
 * Holds the manifest to its literal values and checks that the shell's configuration carries them
 * on. The grants are tried through their own matching functions, with allowed and refused examples
 * side by side. The remaining tests build the manifest on its separate thread and fetch pages
 * through the configured asset callback, so they also cover the path from the embedded table to
 * the shell.
 */
#include <gtest/gtest.h>

#include "halvion/desk/manifest.hpp"

namespace halvion::desk {
namespace {

TEST(Manifest, IdentityAndWindow) {
  const Manifest m = generate_context(embedded_assets());
  EXPECT_EQ(m.product_name, "Halvion Desk");
  EXPECT_EQ(m.identifier, "dev.halviondesk.app");
  // The manifest copies this from kVersion, so a version change has to be made here as well.
  EXPECT_EQ(m.version, "1.0.1");
  EXPECT_EQ(m.description, "Fast desktop explorer for Azure, AWS and GCP");
  EXPECT_EQ(m.package_name, "halvion-desk");
  EXPECT_EQ(m.window.label, "main");
  EXPECT_EQ(m.window.title, "Halvion Desk");
  EXPECT_EQ(m.window.page, "index.html");
  EXPECT_EQ(m.window.width, 1280);
  EXPECT_EQ(m.window.height, 820);
  EXPECT_EQ(m.window.min_width, 900);
  EXPECT_EQ(m.window.min_height, 560);
  EXPECT_EQ(m.deep_link_schemes, std::vector<std::string>{"halviondesk"});
  EXPECT_EQ(m.plugin_settings_json, R"({"deep-link":{"desktop":{"schemes":["halviondesk"]}}})");
  EXPECT_EQ(m.content_security_policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src ipc:");
}

TEST(Manifest, GrantsOnlyTheServicesThePageUses) {
  const Manifest m = generate_context(embedded_assets());
  struct Case {
    const char* command;
    bool allowed;
  };
  // Several refused commands share a plug-in with a granted one, such as read_text beside
  // write_text, so a grant that covered a whole plug-in would fail here.
  const Case cases[] = {
      {"plugin:clipboard-manager|write_text", true},
      {"plugin:opener|open_url", true},
      {"plugin:deep-link|get_current", true},
      {"plugin:event|listen", true},
      {"plugin:event|unlisten", true},
      {"plugin:window|internal_toggle_maximize", true},
      {"plugin:clipboard-manager|read_text", false},
      {"plugin:deep-link|register", false},
      {"plugin:deep-link|unregister", false},
      {"plugin:opener|reveal_item_in_dir", false},
      {"plugin:window|set_size", false},
      {"plugin:window|maximize", false},
      {"plugin:window|start_dragging", false},
      {"plugin:webview|internal_toggle_devtools", false},
  };
  for (const auto& c : cases) EXPECT_EQ(m.grants.allows_command(c.command), c.allowed) << c.command;
}

TEST(Manifest, OpenerScopes) {
  const Manifest m = generate_context(embedded_assets());
  // Compares the order too, not just the set of scopes.
  EXPECT_EQ(m.grants.open_url_scopes, (std::vector<std::string>{"pellori://*", "mailto:*", "tel:*", "http://*", "https://*"}));
  struct Case {
    const char* url;
    bool allowed;
  };
  // The upper-case HTTPS row shows that schemes are matched by case. The program's own halviondesk
  // scheme is refused as well: it is registered for incoming links but is not among the opener's
  // scopes.
  const Case cases[] = {
      {"https://portal.azure.com/#@tenant/resource/subscriptions/x", true},
      {"https://console.aws.amazon.com/secretsmanager/home?region=eu-west-1", true},
      {"http://localhost:3000", true},
      {"pellori://cluster/prod", true},
      {"pellori://trace/0af7651916cd43dd", true},
      {"mailto:ops@example.com", true},
      {"tel:+4912345", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"halviondesk://trace/abc", false},
      {"ftp://example.com", false},
      {"HTTPS://example.com", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(m.grants.allows_url(c.url), c.allowed) << c.url;
}

// The thread's stack and hand-over must not change the result, so fields from both ways of
// building are compared.
TEST(Manifest, BuiltOnItsThreadLikeDirectly) {
  auto on_thread = make_context_on_thread(embedded_assets());
  ASSERT_TRUE(on_thread.has_value()) << on_thread.error();
  const Manifest direct = make_context(embedded_assets());
  EXPECT_EQ(on_thread->identifier, direct.identifier);
  EXPECT_EQ(on_thread->grants.commands, direct.grants.commands);
  // The table holds views of the embedded data, so comparing the sizes shows that the view came
  // through the thread's slot intact.
  EXPECT_EQ(on_thread->assets.assets.size(), direct.assets.assets.size());
}

TEST(Manifest, ShellConfigServesTheTable) {
  const Manifest m = generate_context(embedded_assets());
  const shell::ShellConfig c = shell_config(m);
  EXPECT_EQ(c.identifier, "dev.halviondesk.app");
  EXPECT_EQ(c.window.min_width, 900);
  EXPECT_EQ(c.content_security_policy, m.content_security_policy);
  // Stops the test if no callback was set, before the calls below use it.
  ASSERT_TRUE(c.assets);
  // "/" is no stored key, so this goes through the fallbacks to the index page.
  auto page = c.assets("/");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->content_type, "text/html");
  EXPECT_NE(page->bytes.find("<title>Fixture</title>"), std::string::npos);
  // shell_config leaves automation off; run is what switches it on.
  EXPECT_FALSE(c.automation);
  // The window's icon is the logo the page shows.
  auto logo = c.assets("/logo.svg");
  ASSERT_TRUE(logo.has_value());
  // The icon was unpacked while the manifest was built and the logo is unpacked again on request;
  // both must give the same bytes.
  EXPECT_EQ(c.window_icon, logo->bytes);
  EXPECT_NE(c.window_icon.find("<svg"), std::string::npos);
}

}  // namespace
}  // namespace halvion::desk

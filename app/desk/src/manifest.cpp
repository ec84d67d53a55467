#include "halvion/desk/manifest.hpp"

#include <cstring>
#include <optional>

#include <pthread.h>

#include <fmt/format.h>

#include "halvion/version.hpp"

namespace halvion::desk {

Manifest generate_context(AssetTable assets) {
  Manifest m;
  m.product_name = "Halvion Desk";
  m.identifier = "dev.halviondesk.app";
  m.version = std::string(kVersion);
  m.description = "Fast desktop explorer for Azure, AWS and GCP";
  m.package_name = "halvion-desk";
  m.window = shell::WindowSpec{
      .label = "main", .title = "Halvion Desk", .page = "index.html",
      .width = 1280, .height = 820, .min_width = 900, .min_height = 560};
  // The bridge is the web view's script-message channel, which has no origin of its own, so
  // connect-src names no loopback endpoint.
  m.content_security_policy =
      "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src ipc:";
  m.deep_link_schemes = {"halviondesk"};
  m.plugin_settings_json = R"({"deep-link":{"desktop":{"schemes":["halviondesk"]}}})";
  // Only the shell services the page uses: writing (never reading) the clipboard, opening a URL,
  // the current deep link, the deep-link event subscription, and the maximise toggle that a
  // double-click on the top bar's drag region sends (no other window command).
  m.grants.commands = {
      "plugin:clipboard-manager|write_text",
      "plugin:opener|open_url",
      "plugin:deep-link|get_current",
      "plugin:event|listen",
      "plugin:event|unlisten",
      std::string(shell::kToggleMaximizeCommand),
  };
  // The command scope first, then the opener's global scope.
  m.grants.open_url_scopes = {"pellori://*", "mailto:*", "tel:*", "http://*", "https://*"};
  m.assets = assets;
  // The window's icon is the page's logo, so the window carries it under any program name.
  if (const EmbeddedAsset* logo = assets.find(kWindowIconAsset))
    if (auto bytes = unpack(*logo)) m.window_icon = std::move(*bytes);
  return m;
}

Manifest make_context(AssetTable assets) { return generate_context(assets); }

namespace {

struct ContextSlot {
  AssetTable assets;
  std::optional<Manifest> manifest;
};

}  // namespace

std::expected<Manifest, std::string> make_context_on_thread(AssetTable assets) {
  ContextSlot slot{assets, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread{};
  if (rc == 0)
    rc = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
          auto* s = static_cast<ContextSlot*>(data);
          s->manifest.emplace(make_context(s->assets));
          return nullptr;
        },
        &slot);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
  pthread_join(thread, nullptr);
  if (!slot.manifest) return std::unexpected(std::string("the generated application context failed while it was created"));
  return std::move(*slot.manifest);
}

shell::ShellConfig shell_config(const Manifest& m) {
  shell::ShellConfig c;
  c.identifier = m.identifier;
  c.window = m.window;
  c.asset_scheme = "halvion";
  c.content_security_policy = m.content_security_policy;
  c.deep_link_schemes = m.deep_link_schemes;
  c.grants = m.grants;
  c.window_icon = m.window_icon;
  c.assets = [table = m.assets](std::string_view path) { return lookup_asset(table, path); };
  return c;
}

}  // namespace halvion::desk

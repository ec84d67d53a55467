// The GTK 3 + WebKitGTK side of the shell: everything that touches a GTK or WebKit type lives here.

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <optional>

#include <unistd.h>

#include <fmt/format.h>
#include <gio/gdesktopappinfo.h>
#include <glib-unix.h>
#include <sys/stat.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "halvion/shell/file_modes.hpp"
#include "halvion/shell/instance.hpp"
#include "halvion/shell/paths.hpp"
#include "halvion/shell/shell.hpp"
#include "halvion/shell/web_process_env.hpp"

namespace halvion::shell {

namespace {

using nlohmann::json;

// Used for deep links, which come from another process's arguments: bytes that are not UTF-8 are
// replaced, since dump would otherwise throw inside a GLib callback.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Runs fn on the main thread: at once when called there, else from the main loop.
void on_main_thread(std::function<void()> fn) {
  // The copy lives on the heap because the call may run after this function has returned; GLib's
  // destroy callback deletes it once the source is done. fn must therefore own, or hold references
  // to, what it uses.
  auto* owned = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      owned, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// With HALVION_SHELL_TIMING=1, the wall-clock time of the first answered page request goes to
// stderr once, for start-up measurements.
void report_first_answer() {
  // A plain bool is enough because the caller runs on the main thread. It is set before the
  // environment is read, so later answers return at once whether or not timing is on.
  static bool reported = false;
  if (reported) return;
  reported = true;
  const char* flag = std::getenv("HALVION_SHELL_TIMING");
  if (!flag || std::string_view(flag) != "1") return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  fmt::print(stderr, "halvion-shell: first answer at {} ms\n", ms.count());
}

// Without compositing (WebKit turns hardware acceleration off when it has no way to show
// composited layers, as with WEBKIT_DISABLE_DMABUF_RENDERER=1), a view transition crashes the
// view as soon as it starts. Turning the feature off leaves the page without
// document.startViewTransition, so it takes its plain cross-fade instead.
void disable_view_transitions_without_compositing(WebKitSettings* settings) {
  if (webkit_settings_get_hardware_acceleration_policy(settings) != WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER) return;
  // The list is ours to release; the features taken from it are borrowed and must not be used
  // after the unref below.
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (std::string_view(webkit_feature_get_identifier(feature)) == "ViewTransitions")
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
  }
  webkit_feature_list_unref(features);
}

// Injected into every page of the shell's: a double-click on an element that carries the drag-region
// marker, or on a bare part of one (not on a control inside it), asks for the maximise toggle.
constexpr const char* kDragRegionScript = R"js((() => {
  const controls = 'button, a, input, select, textarea, label, [role="button"]';
  document.addEventListener('dblclick', (e) => {
    const target = e.target instanceof Element ? e.target : null;
    if (e.button !== 0 || !target || !target.closest('[data-drag-region]') || target.closest(controls)) return;
    e.preventDefault();
    window.webkit.messageHandlers.ipc.postMessage({cmd: 'plugin:window|internal_toggle_maximize', args: {}});
  }, true);
})();)js";

// The icon sizes a window manager picks from (task bar, title bar, switcher).
constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 128, 256};

// The icon drawn at each size, or an empty list when the image cannot be read.
GList* icon_list(const std::string& image) {
  GList* icons = nullptr;
  for (int size : kIconSizes) {
    // The stream borrows the image's bytes, so the string must outlive it. Each size needs a new
    // stream, as the one before has been read to its end.
    GInputStream* stream = g_memory_input_stream_new_from_data(image.data(), static_cast<gssize>(image.size()), nullptr);
    // TRUE keeps the proportions: an image twice as wide as high comes out as 64x32 for size 64.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream_at_scale(stream, size, size, TRUE, nullptr, nullptr);
    g_object_unref(stream);
    // An image that fails at one size is not tried at the next; the icons drawn so far are still
    // returned.
    if (!pixbuf) break;
    icons = g_list_append(icons, pixbuf);
  }
  return icons;
}

// Answers a script message; the reply value is built in the message's own JavaScript context.
class WebKitReplySink final : public ReplySink {
 public:
  // Takes its own references to the context and the reply, since the answer may come long after
  // the signal handler that received them has returned.
  WebKitReplySink(JSCValue* message, WebKitScriptMessageReply* reply)
      : context_(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))),
        reply_(webkit_script_message_reply_ref(reply)) {}

  // Covers a sink dropped without an answer. The last owner may be on another thread, so the
  // references are released on the main thread; after send both pointers are null and nothing is
  // left to do.
  ~WebKitReplySink() override {
    JSCContext* context = std::exchange(context_, nullptr);
    WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
    if (context || reply)
      on_main_thread([context, reply] {
        if (reply) webkit_script_message_reply_unref(reply);
        if (context) g_object_unref(context);
      });
  }

  void send(std::string envelope) override {
    // Taking the pointers out makes the first send the one that counts: a second finds null and
    // returns, and the destructor has nothing to release twice.
    JSCContext* context = std::exchange(context_, nullptr);
    WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
    if (!context || !reply) return;
    // Captures the two pointers and the text but not the sink, which may be destroyed before the
    // main loop gets to this. The references taken in the constructor are given up at its end.
    on_main_thread([context, reply, envelope = std::move(envelope)] {
      JSCValue* value = jsc_value_new_from_json(context, envelope.c_str());
      // Text that does not parse leaves an exception on the page's context. It is cleared so that
      // it does not linger there, and the page gets an error envelope instead of waiting for an
      // answer.
      if (!value || jsc_context_get_exception(context)) {
        jsc_context_clear_exception(context);
        if (value) g_object_unref(value);
        value = jsc_value_new_from_json(context, error_text_envelope("the answer was not valid JSON").c_str());
      }
      webkit_script_message_reply_return_value(reply, value);
      report_first_answer();
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

 private:
  // Both are owned references until send or the destructor takes them; afterwards both are null.
  JSCContext* context_;
  WebKitScriptMessageReply* reply_;
};

struct Connection;

// Joins the window, the page and the bridge: the hooks see it as AppHandle, the router as
// ShellServices. GTK, WebKit and GLib callbacks get it as a bare pointer, so it must stay at one
// address and outlive the main loop. Calls come in the order run makes them: link and guard,
// build_window, run_setup, watch_instances.
class Shell final : public AppHandle, public ShellServices {
 public:
  // The router gets copies of the grants and the invoke hook, taken from the members and not from
  // the moved-from parameters. This works because config_ and hooks_ are declared before router_.
  Shell(ShellConfig config, Hooks hooks)
      : config_(std::move(config)), hooks_(std::move(hooks)), router_(config_.grants, *this, hooks_.invoke) {
    origin_ = config_.asset_scheme + "://localhost";
  }

  void set_deep_link(std::optional<std::string> link) {
    // Held as a list of one, the form the page receives. A start without a link leaves the value
    // empty, which get_current answers as null.
    if (link) current_deep_link_ = std::vector<std::string>{*link};
  }
  void adopt_guard(InstanceGuard guard) { guard_.emplace(std::move(guard)); }

  void build_window();
  // A missing setup hook counts as success.
  std::expected<void, std::string> run_setup() { return hooks_.setup ? hooks_.setup(*this) : std::expected<void, std::string>{}; }
  void watch_instances();

  // AppHandle
  bool has_window(std::string_view label) const override { return window_ && label == config_.window.label; }
  void unminimize(std::string_view label) override {
    if (has_window(label)) gtk_window_deiconify(GTK_WINDOW(window_));
  }
  void set_focus(std::string_view label) override {
    if (has_window(label)) gtk_window_present(GTK_WINDOW(window_));
  }
  void emit(std::string_view event, std::string_view payload_json) override;

  // ShellServices
  void write_clipboard_text(const std::string& text) override;
  std::expected<void, std::string> open_url(const std::string& url) override;
  std::optional<std::vector<std::string>> current_deep_link() const override { return current_deep_link_; }
  void toggle_maximize() override {
    // A request may still arrive after the window was destroyed; window_ is null by then.
    if (!window_) return;
    if (gtk_window_is_maximized(GTK_WINDOW(window_))) gtk_window_unmaximize(GTK_WINDOW(window_));
    else gtk_window_maximize(GTK_WINDOW(window_));
  }

  void handle_instance_message(const InstanceMessage& message);

 private:
  bool is_own_uri(const char* uri) const {
    if (!uri) return false;
    std::string_view u(uri);
    return u == origin_ || (u.starts_with(origin_) && u.size() > origin_.size() && u[origin_.size()] == '/');
  }

  void load_icon();
  static void serve_asset(WebKitURISchemeRequest* request, gpointer self);
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession*, gpointer self);
  static gboolean on_listen_ready(gint fd, GIOCondition, gpointer self);

  // Keep config_ and hooks_ ahead of router_: members are initialised in this order and the router
  // copies from both.
  ShellConfig config_;
  Hooks hooks_;
  BridgeRouter router_;
  std::string origin_;
  // Neither pointer is an owned reference. The destroy handler sets both to null, and the methods
  // test them before use.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::optional<std::vector<std::string>> current_deep_link_;
  std::optional<InstanceGuard> guard_;
};

// One later start's hand-over while it is being read. The watch callback owns it: it closes fd and
// deletes the struct when reading ends. The shell is borrowed.
struct Connection {
  Shell* shell;
  int fd;
  MessageReader reader;
};

void Shell::build_window() {
  WebKitWebContext* context = webkit_web_context_get_default();
  // The scheme has to be registered before the first page is loaded from it. No destroy callback
  // is given, as the shell is not owned by the context.
  webkit_web_context_register_uri_scheme(context, config_.asset_scheme.c_str(), &Shell::serve_asset, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure, so 'self' and module scripts work; CORS-enabled, since module scripts and fonts load in CORS mode.
  webkit_security_manager_register_uri_scheme_as_secure(security, config_.asset_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config_.asset_scheme.c_str());
  if (config_.automation) {
    // Must come before the view is built, which is then marked as controlled by automation.
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(&Shell::on_automation_started), this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The name ipc appears three times and has to agree: here, in the signal's detail below, and in
  // the page's messageHandlers.ipc.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "ipc", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::ipc", G_CALLBACK(&Shell::on_message), this);
  // Added at document start in the top frame only, so the listener is in place before the page's
  // own scripts run and frames inside the page do not get it.
  WebKitUserScript* drag_region = webkit_user_script_new(kDragRegionScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, drag_region);
  webkit_user_script_unref(drag_region);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  disable_view_transitions_without_compositing(settings);

  // The context, the content manager and the automation flag can be given only at construction, so
  // all that belongs to them is prepared above.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                       "settings", settings, "is-controlled-by-automation",
                                       config_.automation ? TRUE : FALSE, nullptr));
  // The view holds its own references to both now.
  g_object_unref(content);
  g_object_unref(settings);
  // Connected before the load below, so the first navigation already passes through decide_policy.
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Shell::decide_policy), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), config_.window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), config_.window.width, config_.window.height);
  load_icon();
  // The minimum is for the page's area, so it goes on the view rather than the frame.
  gtk_widget_set_size_request(GTK_WIDGET(view_), config_.window.min_width, config_.window.min_height);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Closing the window ends the program: the pointers are cleared first, so answers and events
  // still under way find no window, then gtk_main returns in run.
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<Shell*>(self)->window_ = nullptr;
                     static_cast<Shell*>(self)->view_ = nullptr;
                     gtk_main_quit();
                   }),
                   this);
  webkit_web_view_load_uri(view_, (origin_ + "/" + config_.window.page).c_str());
  gtk_widget_show_all(window_);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}

// The window's own icon, not one looked up by the program's name: the name can be anything. It is
// drawn on a worker thread, since loading the image reader and drawing take longer than the page
// should wait for its window; the window takes the icon once it is ready.
void Shell::load_icon() {
  if (config_.window_icon.empty()) return;
  // This callback runs on the main thread, where the task was created, so it may touch GTK. The
  // window can have been closed while the worker was drawing, hence the test of window_.
  GTask* task = g_task_new(nullptr, nullptr, [](GObject*, GAsyncResult* result, gpointer self_ptr) {
    auto* self = static_cast<Shell*>(self_ptr);
    auto* icons = static_cast<GList*>(g_task_propagate_pointer(G_TASK(result), nullptr));
    if (icons && self->window_) gtk_window_set_icon_list(GTK_WINDOW(self->window_), icons);
    // GTK keeps its own references to the icons, so the list is freed whether or not it was used;
    // a null list is fine here.
    g_list_free_full(icons, g_object_unref);
  }, this);
  // The worker reads a copy of the image that belongs to the task, so it shares no data with the
  // shell.
  g_task_set_task_data(task, new std::string(config_.window_icon), [](gpointer p) { delete static_cast<std::string*>(p); });
  g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer image, GCancellable*) {
    // The function passed along frees the icons if the task ends without anyone collecting its
    // result.
    g_task_return_pointer(t, icon_list(*static_cast<std::string*>(image)),
                          [](gpointer icons) { g_list_free_full(static_cast<GList*>(icons), g_object_unref); });
  });
  // The running task keeps itself alive; this drops only the reference held here.
  g_object_unref(task);
}

void Shell::serve_asset(WebKitURISchemeRequest* request, gpointer self_ptr) {
  auto* self = static_cast<Shell*>(self_ptr);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string path = raw_path && *raw_path ? raw_path : "/";
  // Starts out as a failure, so a request for another host and a configuration without a lookup
  // end in the same not-found answer as an unknown path.
  std::expected<Asset, std::string> asset = std::unexpected(fmt::format("asset not found: {}", path));
  if (self->is_own_uri(uri) && self->config_.assets) asset = self->config_.assets(path);
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, asset.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The asset's bytes are moved to the heap and handed to WebKit without another copy. The GBytes
  // owns the string and deletes it when the last reader is done, which may be after this function
  // returns.
  auto* bytes_owner = new std::string(std::move(asset->bytes));
  const auto size = static_cast<gint64>(bytes_owner->size());
  GBytes* bytes = g_bytes_new_with_free_func(bytes_owner->data(), bytes_owner->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, bytes_owner);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
  // Tested as a prefix, so text/html; charset=utf-8 gets the policy too.
  if (asset->content_type.starts_with("text/html") && !self->config_.content_security_policy.empty())
    soup_message_headers_append(headers, "Content-Security-Policy", self->config_.content_security_policy.c_str());
  // The response takes over the headers, which is why they are not released below with the other
  // objects.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// TRUE tells WebKit that the decision was made here, FALSE leaves it to WebKit's default. The
// application's own pages load in place and all other navigation in the view is ignored, even when
// the link is handed to the system.
gboolean Shell::decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                              gpointer self_ptr) {
  auto* self = static_cast<Shell*>(self_ptr);
  // Has to come before the cast below: a response decision is not a navigation decision.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const guint modifiers = webkit_navigation_action_get_modifiers(action);
  // Ctrl or Shift makes even a link to an own page count as a new window. Such a link is ignored,
  // and since its scheme is not among kLinkSchemes it opens nowhere.
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                          (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
  if (!new_window && (self->is_own_uri(uri) || g_strcmp0(uri, "about:blank") == 0)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // A link the user opened in a new window (target _blank, Ctrl or Shift) goes to the system's
  // handler, within the opener's scopes; the page never creates windows.
  if (new_window && uri && webkit_navigation_action_is_user_gesture(action)) {
    // Null when the text has no scheme; the loop then matches nothing.
    g_autofree char* scheme = g_uri_parse_scheme(uri);
    static constexpr const char* kLinkSchemes[] = {"http", "https", "mailto", "tel"};
    for (const char* s : kLinkSchemes)
      if (scheme && g_ascii_strcasecmp(scheme, s) == 0) {
        // The outcome is dropped because no page request is waiting for it, unlike with the opener
        // command.
        if (self->config_.grants.allows_url(uri)) (void)self->open_url(uri);
        break;
      }
  }
  return TRUE;
}

gboolean Shell::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer self_ptr) {
  auto* self = static_cast<Shell*>(self_ptr);
  // Made first, so that the refusal and the routed request answer through the same object. It may
  // outlive this call when a command answers later.
  Responder responder(std::make_unique<WebKitReplySink>(value, reply));
  // Judged by the address the view shows when the message arrives. A view without an address fails
  // as well, since is_own_uri refuses null.
  if (!self->view_ || !self->is_own_uri(webkit_web_view_get_uri(self->view_))) {
    responder.reject_text("requests are accepted from the application's own page only");
    return TRUE;
  }
  g_autofree char* text = jsc_value_to_json(value, 0);
  // A value with no JSON form, such as undefined, gives null here; the empty text then fails to
  // parse and the router rejects it.
  self->router_.route(text ? text : "", std::move(responder));
  // TRUE tells WebKit that the message is handled, even if its reply is still to come.
  return TRUE;
}

void Shell::write_clipboard_text(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  // Asks the desktop's clipboard manager to keep the text, which would otherwise be lost when the
  // program ends.
  gtk_clipboard_store(clipboard);
}

std::expected<void, std::string> Shell::open_url(const std::string& url) {
  // The system's handler for the URL, started directly: never through a shell. It gets the
  // user's environment, without what the program set for its web view.
  GAppLaunchContext* context = g_app_launch_context_new();
  for (const std::string& name : web_process_only_variables()) g_app_launch_context_unsetenv(context, name.c_str());
  GError* error = nullptr;
  gboolean ok = FALSE;
  // A handler started as a child of ours gets the user's own file-creation mask back, not ours.
  std::string scheme = url.substr(0, url.find(':'));
  GAppInfo* info = g_app_info_get_default_for_uri_scheme(scheme.c_str());
  if (info && G_IS_DESKTOP_APP_INFO(info)) {
    // A one-element list on the stack, enough because it is needed only during the call. GList
    // holds mutable pointers, hence the cast.
    GList uris{const_cast<char*>(url.c_str()), nullptr, nullptr};
    // Runs in the child before the handler's program starts, so this process's own mask stays as
    // it is. It captures nothing, as it must convert to a plain C function pointer.
    auto restore_mask = [](gpointer) { ::umask(user_file_mode_mask()); };
    ok = g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(info), &uris, context, G_SPAWN_SEARCH_PATH,
                                                   restore_mask, nullptr, nullptr, nullptr, &error);
  } else {
    // Taken when there is no handler or it is not a desktop-file one; GLib then makes its own
    // attempt and supplies the error text.
    ok = g_app_info_launch_default_for_uri(url.c_str(), context, &error);
  }
  if (info) g_object_unref(info);
  g_object_unref(context);
  if (!ok) {
    // A failed launch need not have set an error, so there is a text for that case.
    std::string reason = error ? error->message : "no handler";
    if (error) g_error_free(error);
    return std::unexpected(std::move(reason));
  }
  return {};
}

void Shell::emit(std::string_view event, std::string_view payload_json) {
  if (!view_) return;
  GVariantBuilder builder;
  // The keys of this dictionary become the names of the script function's arguments, so event and
  // payload must match the script below.
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  // The copies give GLib the terminated strings it needs; a string_view promises no terminator.
  g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(std::string(event).c_str()));
  g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(std::string(payload_json).c_str()));
  // Values travel as arguments, never as script text.
  webkit_web_view_call_async_javascript_function(
      view_, "if (typeof window.__ipcEmit === 'function') window.__ipcEmit(event, JSON.parse(payload));", -1,
      g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        // Nobody waits for an event's outcome, so a failure in the page is dropped. The finish
        // call is still needed to take and release the result.
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) g_object_unref(value);
        if (error) g_error_free(error);
      },
      nullptr);
}

void Shell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self_ptr) {
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                     // A session that asks for a view gets the existing one, so it drives the
                     // window the user would see.
                     return static_cast<Shell*>(self)->view_;
                   }),
                   self_ptr);
}

void Shell::handle_instance_message(const InstanceMessage& message) {
  if (auto link = deep_link_from_args(message.args, config_.deep_link_schemes)) {
    // Stored before it is sent: a page that has not installed its handler yet misses the event but
    // can still ask for the link with get_current. The payload is a JSON array holding one link.
    current_deep_link_ = std::vector<std::string>{*link};
    emit(kDeepLinkEvent, dump(json(*current_deep_link_)));
  }
  // Called with or without a link, so a plain second start can still bring the window forward.
  if (hooks_.on_second_instance) hooks_.on_second_instance(*this, message.args, message.cwd);
}

gboolean Shell::on_listen_ready(gint, GIOCondition, gpointer self_ptr) {
  auto* self = static_cast<Shell*>(self_ptr);
  // guard_ has a value here, since watch_instances adds this watch only when it does.
  int fd = self->guard_->accept_peer();
  // A failed accept concerns one peer; the watch stays for the next.
  if (fd < 0) return G_SOURCE_CONTINUE;
  auto* connection = new Connection{self, fd, {}};
  // Each peer gets its own watch and its message is read as it arrives, so a slow sender does not
  // hold up the window.
  g_unix_fd_add(
      fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      [](gint, GIOCondition, gpointer data) -> gboolean {
        auto* c = static_cast<Connection*>(data);
        auto status = c->reader.read_from(c->fd);
        // The connection stays open while the message is incomplete. With any other status it ends
        // here, and the message is acted on only if it is complete and can be decoded.
        if (status == MessageReader::Status::More) return G_SOURCE_CONTINUE;
        if (status == MessageReader::Status::Done)
          if (auto message = decode_message(c->reader.text())) c->shell->handle_instance_message(*message);
        ::close(c->fd);
        // Nothing uses the struct after this, because returning G_SOURCE_REMOVE ends the watch
        // that held it.
        delete c;
        return G_SOURCE_REMOVE;
      },
      connection);
  return G_SOURCE_CONTINUE;
}

void Shell::watch_instances() {
  // Runs after setup, so on_second_instance is not called for a program whose setup failed or has
  // not run yet.
  if (guard_ && guard_->listen_fd() >= 0) g_unix_fd_add(guard_->listen_fd(), G_IO_IN, &Shell::on_listen_ready, this);
}

std::string current_dir() {
  char buffer[PATH_MAX];
  // Empty when the directory cannot be read, for example because it was removed.
  return ::getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

}  // namespace

int run(ShellConfig config, Hooks hooks, std::vector<std::string> args) {
  auto dir = config.instance_dir.empty() ? instance_dir(config.identifier)
                                         : std::expected<std::filesystem::path, std::string>(config.instance_dir);
  if (!dir) {
    fmt::print(stderr, "error while running the application: {}\n", dir.error());
    return 1;
  }
  // Comes before any GTK call, so a later start hands over and ends without opening the display.
  auto guard = InstanceGuard::acquire(*dir);
  if (!guard) {
    fmt::print(stderr, "error while running the application: {}\n", guard.error());
    return 1;
  }
  if (guard->role() == InstanceGuard::Role::Secondary) {
    // Hand over and end; an unreachable first process ends this one the same way.
    guard->send({current_dir(), args}, std::chrono::seconds(2));
    return 0;
  }

  // Must be read before config is moved into the shell on the next line.
  auto first_link = deep_link_from_args(args, config.deep_link_schemes);
  auto shell = std::make_unique<Shell>(std::move(config), std::move(hooks));
  shell->set_deep_link(std::move(first_link));
  // The shell holds the guard from here on, so it lives as long as the shell does.
  shell->adopt_guard(std::move(*guard));
  if (!args.empty()) {
    g_autofree char* base = g_path_get_basename(args[0].c_str());
    // Set before GTK starts, which derives the window's class from it. GLib keeps its own copy, so
    // base may be freed at the end of the block.
    g_set_prgname(base);
  }
  // No arguments are handed to GTK: the program has no command-line options of its own.
  if (!gtk_init_check(nullptr, nullptr)) {
    fmt::print(stderr, "error while running the application: cannot open the display\n");
    return 1;
  }
  shell->build_window();
  // On failure the function returns before the main loop starts, and the shell and its guard are
  // destroyed on the way out.
  if (auto ok = shell->run_setup(); !ok) {
    fmt::print(stderr, "Failed to setup app: error encountered during setup hook: {}\n", ok.error());
    return 1;
  }
  shell->watch_instances();
  // Blocks until the window's destroy handler quits the loop; the shell stays alive until then
  // because it is a local of this function.
  gtk_main();
  return 0;
}

}  // namespace halvion::shell

/*
 * Builds the GTK window and its webview and joins them to the rest of the shell through signal
 * callbacks, which get the Impl as their data pointer. A request for a page file is answered from
 * the embedded assets; a script message is paired with a Responder and then either held or routed
 * to the bridge. Answers and events go back through the default main context, because the webview
 * belongs to the main thread. Messages queue up until open_bridge is called after create. The
 * window and view pointers turn null when the window is destroyed, so work that runs later, such
 * as run_script, has to check them.
 */
#include "shell/gtk/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "shell/assets.hpp"

namespace tolvane::shell {

namespace {

// Has to agree with the scheme in bridge::kOwnOrigin: addresses are built from that constant,
// while the request handler is registered under this one.
constexpr const char* kScheme = "tolvane";

// The slash is added here, so the file name comes without one: "index.html" gives the origin
// followed by "/index.html".
std::string own_page_uri(const std::string& file) { return std::string(bridge::kOwnOrigin) + "/" + file; }

// substr clamps the length, so a text shorter than the prefix compares unequal instead of being
// read past its end.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// GTK, WebKit and queued jobs hold the address of this object as a raw pointer, so it must stay in
// one place and outlive them.
struct MainWindow::Impl {
  Context context;
  AppHandle app;
  Options options;
  bridge::InvokeHandler invoke;
  // Made once for each window. The injected script, the routing of messages and the event scripts
  // all use this one set and so agree with each other.
  bridge::Keys keys;

  // Main thread only; null once the window is gone.
  GtkWidget* window = nullptr;
  // Not an owned reference: the window holds the view as its child.
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  bool first_answer_seen = false;

  // Messages of the page that arrived before the setup had run.
  struct HeldMessage {
    std::string text;
    // Taken when the message arrives, so that a navigation during the wait does not change the
    // origin it is routed with.
    bridge::Origin origin;
    std::shared_ptr<Responder> responder;
  };
  // Goes from false to true in open_bridge and is not set back.
  bool bridge_open = false;
  std::vector<HeldMessage> held;

  Impl(Context c, AppHandle a, Options o, bridge::InvokeHandler i)
      : context(std::move(c)), app(std::move(a)), options(std::move(o)), invoke(std::move(i)), keys(bridge::make_keys()) {}

  // --- serving the page ---------------------------------------------------

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    // WebKit waits until the request is finished, so each way out of this handler makes exactly
    // one finish call, with an error or with a response.
    auto* self = static_cast<Impl*>(data);
    // Only the program's own origin is served.
    const gchar* uri = webkit_uri_scheme_request_get_uri(request);
    if (!bridge::is_own_page(uri ? uri : "")) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not the program's own origin");
      webkit_uri_scheme_request_finish_error(request, error);
      // The request does not take the error over, so it is freed here.
      g_error_free(error);
      return;
    }
    const gchar* path = webkit_uri_scheme_request_get_path(request);
    auto served = assets::serve(self->context.assets, path ? path : "");
    if (!served) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, served.error().c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // Read before the move below, after which served->bytes no longer holds the content.
    auto size = static_cast<gint64>(served->bytes.size());
    // The body is not copied again: the string moves to the heap, the GBytes points into it, and
    // the free function deletes it with the last reference. That can be after this handler has
    // returned, since the stream still reads from it.
    auto* owned = new std::string(std::move(served->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    std::string content_type(served->content_type);
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    // The policy governs documents, so it is sent with HTML only; it then covers what that
    // document loads.
    if (served->is_html) {
      soup_message_headers_append(headers, "Content-Security-Policy", self->context.config.csp.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // --- the script bridge --------------------------------------------------

  struct PendingReply {
    // Carries one answer from the answering thread to finish_reply, which releases the reply and
    // the context and deletes the struct.
    Impl* self;
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    std::string text;
  };

  static gboolean finish_reply(gpointer data) {
    auto* pending = static_cast<PendingReply*>(data);
    // A script value belongs to a context, so the answer is created in the one its message came
    // from.
    JSCValue* value = jsc_value_new_string(pending->js, pending->text.c_str());
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->js);
    Impl* self = pending->self;
    // A rejected command counts as answered too. The flush brings the line out at once even when
    // standard output is a pipe and therefore block-buffered.
    if (self->options.startup_trace && !self->first_answer_seen) {
      self->first_answer_seen = true;
      std::printf("[shell] first command answered\n");
      std::fflush(stdout);
    }
    delete pending;
    // Removes the source after one run; a second run would use the deleted struct.
    return G_SOURCE_REMOVE;
  }

  // Makes a Responder for one message of the page, then routes or holds the message. TRUE tells
  // WebKit that the reply is given from here, possibly after this handler has returned, which is
  // why the reply object is referenced first.
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* self = static_cast<Impl*>(data);
    webkit_script_message_reply_ref(reply);
    // jsc_value_get_context lends its result, so a reference is taken to keep the context until
    // finish_reply has made the value in it.
    JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    // The reply may come from any thread; it is always finished on the main
    // thread, and exactly once (the responder sees to that).
    auto responder = std::make_shared<Responder>([self, reply, js](bool ok, std::string json) {
      auto* pending = new PendingReply{self, reply, js, bridge::reply_text(ok, json)};
      // Runs finish_reply directly when called on the thread that owns the main context, and
      // otherwise queues it for the event loop.
      g_main_context_invoke(nullptr, finish_reply, pending);
    });
    // A message that is not a string goes on as an empty text. It keeps its responder, so the
    // page's promise is still settled. g_strdup lets both cases be released with g_free.
    gchar* raw = jsc_value_is_string(message) ? jsc_value_to_string(message) : g_strdup("");
    std::string text(raw);
    g_free(raw);
    // The origin comes from the view's address at this moment, not from anything the message says;
    // without a view it is empty.
    const gchar* page = self->view ? webkit_web_view_get_uri(self->view) : nullptr;
    bridge::Origin origin{page ? page : "", self->context.config.window.label};
    if (!self->bridge_open) {
      // The responder has to wait along with its message: dropping the last reference would answer
      // the call with an error at once.
      self->held.push_back({std::move(text), std::move(origin), std::move(responder)});
      return TRUE;
    }
    self->route(text, origin, std::move(responder));
    return TRUE;
  }

  // Used by on_script_message and open_bridge alike, so a message that waited is treated like one
  // that goes straight through.
  void route(const std::string& text, const bridge::Origin& origin, std::shared_ptr<Responder> responder) {
    bridge::route_message(app, context.config, keys, text, origin, std::move(responder), invoke);
  }

  static gboolean run_script(gpointer data) {
    auto* job = static_cast<std::pair<Impl*, std::string>*>(data);
    // The view is looked up when the job runs, not when it is queued: an event queued just before
    // the window closes finds null here and is dropped.
    if (WebKitWebView* view = job->first->view) {
      // With no callback given, the script's result and any error it throws are ignored.
      webkit_web_view_evaluate_javascript(view, job->second.data(), static_cast<gssize>(job->second.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    }
    delete job;
    return G_SOURCE_REMOVE;
  }

  // --- keeping the page on its own origin ---------------------------------

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    // TRUE means that the decision has been made here; FALSE leaves it to WebKit's default
    // handling.
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        // A "mailto:" link, for example, matches none of the tests below and is ignored, while an
        // https link in the main frame passes here and is stopped at its response.
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const gchar* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string_view uri = raw ? raw : "";
        // Frames of the embed hosts load over https (the page's security
        // policy decides which); a main-frame load of such a link is stopped
        // at its response below. Every other kind of link is refused here
        // (a frame refused about:blank keeps the empty document it has).
        if (bridge::is_own_page(uri) || starts_with(uri, "https://") || starts_with(uri, "http://") ||
            uri == "about:srcdoc") {
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      // A link that asks for a window of its own, such as one with target="_blank", is dropped, as
      // the program has a single webview.
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        const gchar* raw = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response_decision));
        // Both conditions are needed: a foreign document in an embedded frame falls through to
        // WebKit's default, and only one that would replace the program's page is stopped.
        if (webkit_response_policy_decision_is_main_frame_main_resource(response_decision) &&
            !bridge::is_own_page(raw ? raw : "")) {
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
        return FALSE;
      }
      default:
        return FALSE;
    }
  }

  // A load stopped by the policy above leaves the page as it was, without
  // WebKit's error page.
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer) {
    // TRUE marks the failure as handled. A policy stop and a cancelled load are claimed here;
    // other failures return FALSE and get WebKit's error page.
    return g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
           g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
  }

  // Should the main frame ever commit a page that is not the program's own
  // (a load that no policy decision above stopped), the program's page loads
  // again.
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // From the commit on, the view's address is that of the new document; before it, the load can
    // still be redirected or stopped.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    const gchar* uri = webkit_web_view_get_uri(view);
    if (!bridge::is_own_page(uri ? uri : "")) {
      // The address is built on the program's own origin, so this load is meant to pass the test
      // above when it commits, and the reload does not repeat.
      webkit_web_view_load_uri(view, own_page_uri(self->context.config.window.url).c_str());
    }
  }

  // A null return refuses the view that window.open asks for.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  // Follows window.close() in the page. Destroying the window emits "destroy", so
  // on_window_destroyed has cleared both pointers by the time this returns.
  static void on_close(WebKitWebView*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->window) gtk_widget_destroy(self->window);
  }

  // Reached whichever way the window ends: by the user, by on_close or by MainWindow::destroy. The
  // view is destroyed with its parent, so both pointers are cleared together.
  static void on_window_destroyed(GtkWidget*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->window = nullptr;
    self->view = nullptr;
  }

  // --- WebDriver ----------------------------------------------------------

  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
    // The session asks for a view and gets the existing one, so that WebDriver drives the
    // program's real page instead of an empty new one.
    return static_cast<Impl*>(data)->view;
  }

  // Connected only when options.automation is set. It names the program to the session and
  // prepares the answer to the session's request for a view.
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->context.config.identity.name.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), self);
  }

  // --- building -----------------------------------------------------------

  WebKitWebContext* make_web_context() {
    WebKitWebsiteDataManager* data_manager = nullptr;
    // The page's local and session storage live under the data directory,
    // so that they survive restarts; without one they last for the run.
    if (auto dir = app.app_data_dir()) {
      std::string data_dir = (*dir / "webview").string();
      // The cache goes under the user's cache directory, apart from the stored data, so that
      // clearing it loses none of the page's storage. The identifier keeps it separate from other
      // programs' caches.
      std::string cache_dir = (std::filesystem::path(g_get_user_cache_dir()) / app.identity().identifier / "webview").string();
      data_manager = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                                     cache_dir.c_str(), nullptr);
    } else {
      data_manager = webkit_website_data_manager_new_ephemeral();
    }
    WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data_manager);
    // The context holds its own reference to the data manager.
    g_object_unref(data_manager);
    // The cache model with the least memory use. The page comes from embedded files, so cached
    // copies would save no network load.
    webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // Has to be registered before the view loads its first address, which build does as its last
    // step.
    webkit_web_context_register_uri_scheme(ctx, kScheme, on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
    // Makes the page a secure context, as an https page is, which some web interfaces require. The
    // next call lets requests that follow the CORS rules, such as fetch, use the scheme.
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    if (options.automation) {
      // Works together with "is-controlled-by-automation" in build: the context must allow
      // automation and the view must be created for it, so both follow the same option.
      webkit_web_context_set_automation_allowed(ctx, TRUE);
      g_signal_connect(ctx, "automation-started", G_CALLBACK(on_automation_started), this);
    }
    return ctx;
  }

  WebKitUserContentManager* make_content_manager() {
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    std::string source = bridge::script(keys, context.config);
    std::string own = std::string(bridge::kOwnOrigin) + "/*";
    // The null ends the list. Together with TOP_FRAME it limits the script to the program's own
    // pages in the main frame, so an embedded frame does not receive the script made with the
    // keys.
    const gchar* allow[] = {own.c_str(), nullptr};
    // Injected at document start, before the page's own scripts run, so they can count on the
    // bridge being there.
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    // The part after "::" is the signal's detail and selects messages sent to this handler name.
    // Connecting comes before registering, so that no message arrives without a receiver.
    std::string signal = "script-message-with-reply-received::" + std::string(bridge::kHandlerName);
    g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_script_message), this);
    std::string handler(bridge::kHandlerName);
    // The null world name stands for the page's own script world, in which the injected script
    // runs as well.
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, handler.c_str(), nullptr);
    return manager;
  }

  // The order matters. The context and the content manager can be given to the view only at its
  // creation, so they are made first; the signals are connected before the load at the end, so
  // that its policy decision and its commit are not missed.
  void build(GtkApplication* application) {
    web_context = make_web_context();
    WebKitUserContentManager* content = make_content_manager();
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // The page is text, forms and at most one embedded player: drawn
    // without GL it looks the same, and the web process keeps no GL context
    // or buffers (the GL library itself stays loaded). With a 100,000-rating
    // store that is about 90 MiB less over a session (the window benchmark,
    // under Xvfb's software GL).
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                        content, "settings", settings, "is-controlled-by-automation",
                                        options.automation ? TRUE : FALSE, nullptr));
    // The view holds its own references to the settings and the content manager.
    g_object_unref(settings);
    g_object_unref(content);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view, "close", G_CALLBACK(on_close), this);

    const WindowConfig& wc = context.config.window;
    window = gtk_application_window_new(application);
    gtk_window_set_title(GTK_WINDOW(window), wc.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), wc.width, wc.height);
    // The bytes are not copied, so the pixels have to stay in place, unchanged, while the icon is
    // in use.
    GBytes* icon_bytes = g_bytes_new_static(context.icon_rgba.data(), context.icon_rgba.size());
    // Four channels of eight bits with no padding between rows: an icon 32 pixels wide has rows of
    // 128 bytes.
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(icon_bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                static_cast<int>(context.icon_width),
                                                static_cast<int>(context.icon_height),
                                                static_cast<int>(context.icon_width * 4));
    g_bytes_unref(icon_bytes);
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), this);
    // The container takes over the view's floating reference; from here on the window owns the
    // view.
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    webkit_web_view_load_uri(view, own_page_uri(wc.url).c_str());
  }
};

MainWindow::MainWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MainWindow::~MainWindow() = default;

std::shared_ptr<MainWindow> MainWindow::create(GtkApplication* application, const Context& context,
                                               const AppHandle& app, const Options& options,
                                               bridge::InvokeHandler invoke) {
  // The Impl gets its own copies of the context and the options. The pointer that build gives to
  // the signals stays valid afterwards, since moving the unique_ptr does not move the object.
  auto impl = std::make_unique<Impl>(context, app, options, std::move(invoke));
  impl->build(application);
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<MainWindow>(new MainWindow(std::move(impl)));
}

// A second call does nothing, because the "destroy" signal has set the pointer to null.
void MainWindow::destroy() {
  if (impl_->window) gtk_widget_destroy(impl_->window);
}

void MainWindow::open_bridge() {
  // The flag is set first, so that a message arriving while the loop runs is routed and not added
  // to a list that nobody reads again.
  impl_->bridge_open = true;
  // Moving the list out empties the member, so a repeated call routes nothing twice.
  auto held = std::move(impl_->held);
  for (auto& m : held) impl_->route(m.text, m.origin, std::move(m.responder));
}

// The script text is made on the caller's thread; running it is left to the main context, where
// run_script deletes the job.
void MainWindow::deliver_event(const std::string& event, const std::string& payload_json) {
  auto* job = new std::pair<Impl*, std::string>(impl_.get(), bridge::event_script(impl_->keys, event, payload_json));
  g_main_context_invoke(nullptr, Impl::run_script, job);
}

Status MainWindow::open_with_default(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    // GLib normally sets the error when it returns false; the fixed text covers the case where it
    // does not.
    std::string text = error ? error->message : "no application opens this link";
    if (error) g_error_free(error);
    return fail(text);
  }
  return {};
}

Status MainWindow::write_clipboard_text(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  // Asks the clipboard manager to keep the text, so that it can still be pasted after the program
  // has ended. Neither call reports a result, hence the plain success below.
  gtk_clipboard_store(clipboard);
  return {};
}

void MainWindow::present_main_window() {
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<Impl*>(data);
        // Tested inside the job, because the window may be destroyed between queuing and running.
        if (self->window) {
          gtk_window_deiconify(GTK_WINDOW(self->window));
          gtk_window_present(GTK_WINDOW(self->window));
        }
        return G_SOURCE_REMOVE;
      },
      impl_.get());
}

// Returns nullopt both when the window is gone and when the question is unknown; the plugin
// handler treats either as a command it does not handle.
std::optional<Json> MainWindow::window_query(std::string_view what) {
  GtkWidget* w = impl_->window;
  if (w == nullptr) return std::nullopt;
  GtkWindow* win = GTK_WINDOW(w);
  // Null until the window is realized, which the is_minimized test allows for.
  GdkWindow* gdk = gtk_widget_get_window(w);
  int scale = gtk_widget_get_scale_factor(w);
  // GTK measures in logical pixels and the page is given device pixels: 800 by 600 at scale 2
  // becomes 1600 by 1200.
  auto size_of = [scale](int width, int height) { return Json{{"width", width * scale}, {"height", height * scale}}; };
  if (what == "title") return Json(gtk_window_get_title(win) ? gtk_window_get_title(win) : "");
  if (what == "is_focused") return Json(static_cast<bool>(gtk_window_is_active(win)));
  if (what == "is_minimized") return Json(gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED));
  if (what == "is_maximized") return Json(static_cast<bool>(gtk_window_is_maximized(win)));
  if (what == "is_visible") return Json(static_cast<bool>(gtk_widget_is_visible(w)));
  if (what == "scale_factor") return Json(scale);
  if (what == "inner_size") {
    GtkAllocation a;
    // The view needs no null test of its own, as it is cleared together with the window, which was
    // checked above.
    gtk_widget_get_allocation(GTK_WIDGET(impl_->view), &a);
    return size_of(a.width, a.height);
  }
  if (what == "outer_size") {
    int width = 0, height = 0;
    gtk_window_get_size(win, &width, &height);
    return size_of(width, height);
  }
  return std::nullopt;
}

}  // namespace tolvane::shell

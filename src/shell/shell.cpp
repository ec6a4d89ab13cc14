/*
 * Hosts the front end in a GTK window with a WebKit view that loads embedded assets from the
 * application scheme, and carries the traffic between the page, the shell and the core. Page
 * messages enter through on_message, are parsed and handed to dispatch, which applies the ACL and
 * sends them either to answer_shell_request or to the core; each reply is a PendingReply answered
 * once and delivered on the main thread. Events travel the other way: emit posts to the main loop
 * and deliver fans the payload out to native listeners and page callbacks. Shell::create must run
 * on the GTK thread after GTK is initialised, and run ties logging, GTK start-up, the main loop
 * and the process's end together.
 */
#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include "app/logging.hpp"
#include "assets/resolver.hpp"
#include "monitoring/tray.hpp"
#include "shell/acl.hpp"
#include "shell/bridge_script.hpp"
#include "shell/context.hpp"
#include "shell/requests.hpp"
#include "shell/tray.hpp"

namespace qm::shell {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "quillmetric_lib::shell";

auto logger() { return qm::log(kTarget); }

// Runs the boxed task once; G_SOURCE_REMOVE makes the source one-shot, and GLib then calls
// free_main_task to delete the box.
gboolean run_main_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_main_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

bool is_app_origin(std::string_view uri) {
  const std::string_view origin = kOrigin;
  // Only the end of the string or a '/' may follow the origin, so the origin followed by extra
  // host characters, or directly by '?' or '#', does not match.
  return uri.starts_with(origin) && (uri.size() == origin.size() || uri[origin.size()] == '/');
}

// The raw, still percent-encoded path of an address on the application origin; nothing for
// any other origin. The path is taken as it stands: decoding is the resolver's business, and a
// malformed escape must still reach it.
std::optional<std::string_view> app_origin_path(std::string_view uri) {
  const std::string_view origin = kOrigin;
  if (!uri.starts_with(origin)) return std::nullopt;
  const std::string_view rest = uri.substr(origin.size());
  // For example origin + "/app/index.html?x=1#top" gives "/app/index.html", and the bare origin
  // gives an empty path.
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return std::nullopt;
  return rest.substr(0, rest.find_first_of("?#"));
}

bool is_external_link_scheme(std::string_view uri) {
  return uri.starts_with("http://") || uri.starts_with("https://") || uri.starts_with("mailto:") ||
         uri.starts_with("tel:");
}


// One IPC message's reply. Answered exactly once: the first answer wins, and a message whose
// handler forgot to answer is answered with an error when its last owner lets go.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  // Because handlers hold the reply through shared_ptr, this runs when the last holder lets go, so
  // a message that nobody answered still gets an error.
  ~PendingReply() {
    if (!answered_.load()) answer(error_text("The command ended without an answer."));
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // Thread-safe; WebKit is touched only on the main thread.
  void answer(std::string envelope) {
    // exchange makes the check and the mark one atomic step, so exactly one of several racing
    // threads gets through.
    if (answered_.exchange(true)) {
      logger()->warn("a command answered twice; the second answer was dropped");
      return;
    }
    // The task takes over the references taken in the constructor and releases them after
    // returning the value, so they stay valid even if this object is gone before the task runs.
    post_to_main([reply = reply_, context = context_, envelope = std::move(envelope)] {
      JSCValue* value = jsc_value_new_string(context, envelope.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
};


// The thread that runs GTK: the one that built the shell.
std::thread::id& gtk_thread() {
  // A default-constructed id matches no thread, so until Shell::create records the GTK thread,
  // on_main always posts.
  static std::thread::id id;
  return id;
}

// Runs `task` inline on the GTK thread, and from any other thread posts it to the GTK loop
// (never runs it on the calling thread, even while nobody iterates the loop).
void on_main(std::function<void()> task) {
  if (std::this_thread::get_id() == gtk_thread()) {
    task();
    return;
  }
  // An idle source is used instead of post_to_main because g_main_context_invoke_full runs the
  // task at once when the caller owns the default context.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_main_task, new std::function<void()>(std::move(task)), free_main_task);
}

}  // namespace

[[noreturn]] void end_process(int code) {
  // Loggers and C streams are flushed by hand because _Exit skips destructors and atexit handlers,
  // so nothing buffered would otherwise reach the log file.
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(nullptr);
  std::_Exit(code);
}

void post_to_main(std::function<void()> task) {
  // This may run the task immediately when the calling thread owns the default main context;
  // otherwise it is queued on that loop.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_main_task, new std::function<void()>(std::move(task)),
                             free_main_task);
}

// Owned through shared_ptr so that work posted to the main loop captures weak_from_this and does
// nothing once the Impl is gone; the GTK and WebKit callbacks receive the raw pointer as user
// data.
struct Shell::Impl final : AppHandle, std::enable_shared_from_this<Impl> {
  struct NativeListener {
    std::uint64_t id;
    std::string event;
    std::function<void(const std::string&)> handler;
  };
  struct PageListener {
    std::int64_t id;
    std::string event;
    std::int32_t handler;
  };

  ShellContext context;
  UriLauncher launch;
  std::function<void(int)> end;
  std::unique_ptr<Core> core;
  fs::path data_folder;

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content = nullptr;

  // Readable from any thread.
  std::atomic<bool> window_alive{false};
  std::atomic<bool> tray_alive{false};

  // Main thread only.
  std::unique_ptr<TrayIndicator> tray;
  std::unique_ptr<ThemeWatcher> theme_watcher;
  std::vector<NativeListener> native_listeners;
  std::vector<PageListener> page_listeners;
  // Ids start at 1, only ever increase and are never reused, so a stale id cannot remove a newer
  // listener.
  std::uint64_t next_native_id = 1;
  std::int64_t next_page_id = 1;

  ~Impl() override {
    // The window is destroyed below while the Impl is still intact, so on_destroy runs with this
    // and clears the window, view and page listeners.
    core.reset();  // stops the core's workers while the handle is still whole
    tray.reset();
    theme_watcher.reset();
    if (window) gtk_widget_destroy(window);
    if (content) {
      // Disconnecting first keeps WebKit from calling on_message with a pointer that is about to
      // dangle.
      g_signal_handlers_disconnect_by_data(content, this);
      g_object_unref(content);
    }
    if (web_context) g_object_unref(web_context);
  }

  // ---- AppHandle -------------------------------------------------------------------------

  void emit(std::string_view event, std::string payload_json) override {
    // Posting even from the main thread makes delivery always asynchronous, and the weak pointer
    // drops events that arrive after the Impl is gone.
    post_to_main([weak = weak_from_this(), event = std::string(event), payload = std::move(payload_json)] {
      if (auto self = weak.lock()) self->deliver(event, payload);
    });
  }
  std::expected<void, std::string> open_url(const std::string& url) override { return launch(url); }
  std::expected<void, std::string> reveal_file(const fs::path& file) override {
    return shell::reveal_file(file, launch);
  }
  std::expected<void, std::string> show_notification(const std::string& title, const std::string& body) override {
    return shell::show_notification(title, body);
  }
  void listen(std::string_view event, std::function<void(const std::string&)> handler) override {
    on_main([weak = weak_from_this(), event = std::string(event), handler = std::move(handler)]() mutable {
      if (auto self = weak.lock()) self->native_listeners.push_back({self->next_native_id++, event, std::move(handler)});
    });
  }
  void refresh_tray() override {
    if (core) qm::refresh_tray(*this, core->state());
  }
  bool show_main_window() override {
    // True means the window was alive when checked; the task that raises it may still find it gone
    // and do nothing.
    if (!window_alive.load()) return false;
    on_main([weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self || !self->window) return;
      gtk_window_deiconify(GTK_WINDOW(self->window));
      gtk_widget_show(self->window);
      gtk_window_present(GTK_WINDOW(self->window));
    });
    return true;
  }
  std::optional<WindowTheme> main_window_theme() override {
    if (!window_alive.load()) return std::nullopt;
    // Stays empty off the GTK thread until a theme handler has created the watcher.
    std::optional<WindowTheme> theme;
    // Read where GTK lives; from elsewhere the watcher's last value stands in.
    if (std::this_thread::get_id() == gtk_thread()) {
      theme = gtk_window_theme(gtk_settings_get_default());
    } else if (theme_watcher) {
      theme = theme_watcher->current();
    }
    return theme;
  }
  bool on_main_window_theme_changed(std::function<void(WindowTheme)> handler) override {
    if (!window_alive.load()) return false;
    on_main([weak = weak_from_this(), handler = std::move(handler)]() mutable {
      auto self = weak.lock();
      if (!self) return;
      // The watcher is created lazily by the first handler and then shared by all later ones.
      if (!self->theme_watcher) self->theme_watcher = std::make_unique<ThemeWatcher>();
      self->theme_watcher->add(std::move(handler));
    });
    return true;
  }
  std::expected<void, std::string> create_tray(const TrayIconImage& icon, const std::string& tooltip, TrayMenu menu,
                                               std::function<void(const std::string&)> on_menu_item) override {
    // Created once, during start-up on the main thread.
    if (std::this_thread::get_id() != gtk_thread()) return std::unexpected("the tray icon must be created on the main thread");
    if (tray) return std::unexpected("the tray icon is already registered");
    auto folder = tray_icon_dir([](const std::string& why) { logger()->warn("{}", why); });
    if (!folder) return std::unexpected(folder.error());
    auto made = TrayIndicator::create(*folder, icon, tooltip, menu, std::move(on_menu_item));
    if (!made) return std::unexpected(made.error());
    tray = std::move(*made);
    // Set only after the tray is stored, so other threads see true only once the setters below can
    // reach a tray.
    tray_alive = true;
    return {};
  }
  bool has_tray() override { return tray_alive.load(); }
  std::expected<void, std::string> set_tray_menu(TrayMenu menu) override {
    if (!tray_alive.load()) return std::unexpected("the tray icon is not registered");
    on_main([weak = weak_from_this(), menu = std::move(menu)] {
      if (auto self = weak.lock(); self && self->tray) self->tray->set_menu(menu);
    });
    return {};
  }
  std::expected<void, std::string> set_tray_tooltip(std::optional<std::string> tooltip) override {
    if (!tray_alive.load()) return std::unexpected("the tray icon is not registered");
    on_main([weak = weak_from_this(), tooltip = std::move(tooltip)] {
      if (auto self = weak.lock(); self && self->tray) self->tray->set_tooltip(tooltip);
    });
    return {};
  }
  std::expected<void, std::string> set_tray_icon(const TrayIconImage& icon) override {
    if (!tray_alive.load()) return std::unexpected("the tray icon is not registered");
    // On the GTK thread the swap's own result is returned; from elsewhere success is returned at
    // once and a later failure is only logged.
    if (std::this_thread::get_id() == gtk_thread()) return tray->set_icon(icon);
    on_main([weak = weak_from_this(), icon] {
      auto self = weak.lock();
      if (!self || !self->tray) return;
      if (auto set = self->tray->set_icon(icon); !set) logger()->warn("could not swap the tray icon: {}", set.error());
    });
    return {};
  }
  void exit(int code) override { end(code); }
  std::expected<fs::path, std::string> app_data_dir() override { return data_dir(); }
  std::expected<fs::path, std::string> app_log_dir() override { return log_dir(); }
  std::expected<fs::path, std::string> downloads_dir() override { return shell::downloads_dir(); }

  // ---- events ----------------------------------------------------------------------------

  void deliver(const std::string& event, const std::string& payload) {
    // accept validates without building a tree, and a payload that fails reaches neither native
    // nor page listeners.
    if (!json::accept(payload)) {
      logger()->warn("dropped the event {}: its payload is not JSON", event);
      return;
    }
    // The matching handlers are copied out first so that a handler which adds or removes listeners
    // cannot invalidate the loop.
    std::vector<std::function<void(const std::string&)>> handlers;
    for (const auto& l : native_listeners) {
      if (l.event == event) handlers.push_back(l.handler);
    }
    for (auto& h : handlers) h(payload);

    if (!view) return;
    const std::string name = json(event).dump();
    for (const auto& l : page_listeners) {
      if (l.event != event) continue;
      // The event name is JSON-quoted and the validated payload spliced in; for event sync:done,
      // listener id 3 and payload {"n":1} this gives
      // {"event":"sync:done","id":3,"payload":{"n":1}}.
      const std::string message = fmt::format(R"({{"event":{},"id":{},"payload":{}}})", name, l.id, payload);
      GVariantDict args;
      g_variant_dict_init(&args, nullptr);
      // The handler id and message travel as named arguments of the called function, not as text
      // spliced into the script.
      g_variant_dict_insert(&args, "handler", "i", l.handler);
      g_variant_dict_insert(&args, "message", "s", message.c_str());
      webkit_web_view_call_async_javascript_function(view, "window.__quillmetricBridge.deliver(handler, message);",
                                                     -1, g_variant_dict_end(&args), nullptr, nullptr, nullptr,
                                                     nullptr, nullptr);
    }
  }

  // ---- IPC -------------------------------------------------------------------------------

  bool page_is_local() const {
    if (!view) return false;
    const char* uri = webkit_web_view_get_uri(view);
    return uri && is_app_origin(uri);
  }

  void dispatch(const std::string& cmd, const json& args, const std::shared_ptr<PendingReply>& reply) {
    // A dotted name is one of the shell's own requests and needs a grant for this window's label;
    // a name without a dot goes to the core.
    if (cmd.find('.') != std::string::npos) {
      if (auto allowed = acl::check_command(context.permissions, cmd, context.config.window.label, page_is_local());
          !allowed) {
        reply->answer(error_text(allowed.error()));
        return;
      }
      shell_request(cmd, args, *reply);
      return;
    }
    // The application's own commands need no grant, but only pages of the application
    // origin reach them.
    if (!page_is_local()) {
      reply->answer(error_text(fmt::format("Command {} not allowed by ACL", cmd)));
      return;
    }
    if (!core) {
      // Reached when the shell was created without a make_core hook.
      reply->answer(error_text(fmt::format("state not managed for field `state` on command `{}`", cmd)));
      return;
    }
    // The responder holds its own reference to the reply, keeping it alive until the core answers;
    // if the core drops the responder unanswered, the reply's destructor answers with an error.
    IpcResponder respond = [reply](IpcResponse response) {
      reply->answer(response.ok ? ok_envelope(response.json) : error_envelope(response.json));
    };
    // The arguments are serialized back to text, and false from invoke means the core knows no
    // such command.
    if (!core->invoke(cmd, args.dump(), std::move(respond))) {
      reply->answer(error_text(fmt::format("Command {} not found", cmd)));
    }
  }

  // The shell's own requests that the front end makes. Runs on the main thread.
  void shell_request(const std::string& cmd, const json& args, PendingReply& reply) {
    ShellRequestHooks hooks;
    // The hooks capture this raw, which holds because answer_shell_request calls them before
    // shell_request returns.
    hooks.listen = [this](const std::string& event, std::int32_t handler) {
      const std::int64_t id = next_page_id++;
      page_listeners.push_back({id, event, handler});
      return id;
    };
    hooks.unlisten = [this](const std::string& event, std::int64_t id) {
      // Both id and event must match, so an id paired with the wrong event name removes nothing.
      std::erase_if(page_listeners, [&](const PageListener& l) { return l.id == id && l.event == event; });
    };
    hooks.open_url = [this](const std::string& url) -> std::expected<void, std::string> {
      // Only the URI's syntax is checked here; the opener's scope was checked earlier by
      // answer_shell_request.
      if (!g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr)) {
        return std::unexpected(fmt::format("Not allowed to open url {}", url));
      }
      if (auto opened = launch(url); !opened) {
        logger()->warn("cannot open {}: {}", url, opened.error());
        return std::unexpected(fmt::format("Failed to open url {}: {}", url, opened.error()));
      }
      return {};
    };
    hooks.toggle_maximize = [this] {
      if (!window) return;
      if (gtk_window_is_maximized(GTK_WINDOW(window))) {
        gtk_window_unmaximize(GTK_WINDOW(window));
      } else {
        gtk_window_maximize(GTK_WINDOW(window));
      }
    };
    reply.answer(answer_shell_request(context, cmd, args, hooks));
  }

  // ---- GTK and WebKit callbacks ------------------------------------------------------------

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    // The reply wrapper is made before any check so that each way out below answers the page.
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    // While the Impl is being destroyed the weak pointer no longer locks, so the page is told the
    // program is closing.
    auto self = static_cast<Impl*>(data)->weak_from_this().lock();
    if (!self) {
      pending->answer(error_text("Quillmetric is closing."));
      return TRUE;
    }
    if (!jsc_value_is_string(value)) {
      pending->answer(error_text("malformed IPC message"));
      return TRUE;
    }
    gchar* raw = jsc_value_to_string(value);
    // Malformed or too deeply nested text becomes a null value, which fails the object check
    // below.
    json message = shell::parse_page_json(raw).value_or(json());
    g_free(raw);
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
      pending->answer(error_text("malformed IPC message"));
      return TRUE;
    }
    // An absent args becomes an empty object; a present one is passed on whatever its type.
    json args = message.value("args", json::object());
    self->dispatch(message["cmd"].get<std::string>(), args, pending);
    return TRUE;
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<assets::ResolvedAsset> asset;
    // Addresses on any other origin never reach the resolver and are answered as not found.
    if (auto path = app_origin_path(uri)) {
      asset = assets::resolve_asset(*self->context.assets, *path, self->context.config.csp);
    }
    if (!asset) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s was not found", uri);
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // The bytes are moved into a heap string owned by the GBytes, whose free function deletes it
    // when WebKit releases its last reference to the stream.
    auto* bytes_owner = new std::string(std::move(asset->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(bytes_owner->data(), bytes_owner->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, bytes_owner);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, std::string(asset->content_type).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", std::string(asset->content_type).c_str());
    // A Content-Security-Policy header is sent only when the resolver supplies a policy for this
    // asset.
    if (asset->csp) soup_message_headers_append(headers, "Content-Security-Policy", asset->csp->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // Only this function's own references are dropped here; WebKit keeps what it still needs.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Returning FALSE leaves response decisions to WebKit's default handling.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Only top-level navigations to the application origin proceed; a new-window request is
    // refused even for that origin.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_origin(uri)) return FALSE;

    webkit_policy_decision_ignore(decision);
    // A link the user clicked with the primary button (without Alt or Meta) goes to the
    // system's handler; every other way off the application origin is simply refused.
    const guint modifiers = webkit_navigation_action_get_modifiers(action);
    // Button 1 is the primary button; GDK_MOD1_MASK usually stands for Alt.
    const bool user_link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                           webkit_navigation_action_get_mouse_button(action) == 1 &&
                           !(modifiers & (GDK_MOD1_MASK | GDK_META_MASK));
    if (user_link && is_external_link_scheme(uri)) {
      if (auto opened = self->launch(uri); !opened) logger()->warn("cannot open {}: {}", uri, opened.error());
    } else {
      logger()->info("refused to navigate to {}", uri);
    }
    return TRUE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // On commit the new document replaces the old one, so callback ids the old page registered
    // could never be delivered again.
    if (event == WEBKIT_LOAD_COMMITTED) self->page_listeners.clear();  // the old page's callbacks are gone
    if (event == WEBKIT_LOAD_FINISHED) logger()->info("the front end has loaded");
  }

  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
    logger()->warn("cannot load {}: {}", uri, error ? error->message : "unknown error");
    return FALSE;
  }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
    logger()->error("the web process ended unexpectedly (reason {})", static_cast<int>(reason));
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    // Runs when the window is destroyed, whether by the user or by the Impl's destructor, so the
    // cleared pointers keep later calls from reaching a dead widget.
    auto* self = static_cast<Impl*>(data);
    self->window = nullptr;
    self->window_alive = false;
    self->view = nullptr;
    self->page_listeners.clear();
    if (self->core) logger()->info("the main window was closed");
    // Quitting only inside gtk_main lets the window be destroyed outside the loop without error.
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  // ---- construction ------------------------------------------------------------------------

  std::expected<void, std::string> build_window() {
    auto data = data_dir();
    // Without the data folder the call fails before any WebKit or GTK object is made.
    if (!data) return std::unexpected(data.error());
    data_folder = *data;

    // Website data lives under the data folder and its cache under the cache folder, both in a
    // webview subfolder.
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", (data_folder / "webview").c_str(), "base-cache-directory",
        (web_cache_dir() / "webview").c_str(), nullptr);
    web_context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    // The scheme handler receives the raw Impl pointer, and the web context holding it is released
    // in the destructor.
    webkit_web_context_register_uri_scheme(web_context, kScheme, on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    // Registering the scheme as secure and CORS-enabled lets its pages be treated as a secure
    // context and take part in CORS.
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    content = webkit_user_content_manager_new();
    // The detailed signal name limits the callback to messages sent to this handler name.
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + kMessageHandlerName).c_str(),
                     G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandlerName, nullptr);
    const std::string pattern = std::string(kOrigin) + "/*";
    // The bridge script is injected only into the top frame of pages whose address is on the
    // application origin.
    const gchar* allow[] = {pattern.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    WebKitSettings* settings = webkit_settings_new_with_settings(
        "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
        "enable-back-forward-navigation-gestures", FALSE, nullptr);
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                        content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

    const WindowConfig& cfg = context.config.window;
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window, cfg.label.c_str());
    gtk_window_set_role(GTK_WINDOW(window), cfg.label.c_str());
    gtk_window_set_title(GTK_WINDOW(window), cfg.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), cfg.width, cfg.height);
    GdkGeometry hints{};
    hints.min_width = cfg.min_width;
    hints.min_height = cfg.min_height;
    // GDK_HINT_MIN_SIZE makes GTK honour only the minimum size set in the hints.
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window), cfg.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), cfg.decorations);
    set_icon();
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
    gtk_widget_show_all(window);
    // Set last, so other threads see the window as alive only once it is fully built and shown.
    window_alive = true;
    logger()->info("the main window is open");
    return {};
  }

  void set_icon() {
    // An empty icon means no icon is set, and a decode failure also leaves the desktop's default.
    if (context.window_icon_png.empty()) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return;
    if (gdk_pixbuf_loader_write(loader, context.window_icon_png.data(), context.window_icon_png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) {
        gtk_window_set_default_icon(icon);
        gtk_window_set_icon(GTK_WINDOW(window), icon);
      }
    } else {
      // The loader is still closed after a failed write before it is released.
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }
};

Shell::Shell(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Shell::~Shell() = default;

std::expected<std::unique_ptr<Shell>, std::string> Shell::create(ShellOptions options) {
  // Recorded first so that on_main called from make_core or the window set-up runs inline on this
  // thread.
  gtk_thread() = std::this_thread::get_id();
  auto impl = std::make_shared<Impl>();
  // Without an exit hook, exit ends the whole process through end_process.
  impl->end = options.exit ? std::move(options.exit) : std::function<void(int)>([](int code) { end_process(code); });
  impl->context = generate_context_on_thread(assets::embedded_assets());
  impl->launch = options.launch_uri ? std::move(options.launch_uri) : UriLauncher(launch_default_for_uri);
  if (auto built = impl->build_window(); !built) {
    return std::unexpected(fmt::format("error while running Quillmetric: {}", built.error()));
  }
  // The set-up hook runs before the page can send its first message.
  if (options.make_core) {
    auto core = options.make_core(*impl);
    // If the core cannot be made, the Impl is released here and its destructor destroys the window
    // just built.
    if (!core) return std::unexpected(core.error());
    impl->core = std::move(*core);
  }
  // The start address is the application origin, a slash and the configured path.
  const std::string start = fmt::format("{}/{}", kOrigin, impl->context.config.window.url);
  webkit_web_view_load_uri(impl->view, start.c_str());
  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

GtkWidget* Shell::window() const { return impl_->window; }
WebKitWebView* Shell::web_view() const { return impl_->view; }
WebKitUserContentManager* Shell::content_manager() const { return impl_->content; }
AppHandle& Shell::handle() { return *impl_; }
bool Shell::window_open() const { return impl_->window != nullptr; }

// Unlike AppHandle::listen this writes the list directly, so it belongs on the GTK thread like
// every other use of native_listeners.
std::uint64_t Shell::listen(std::string event, std::function<void(const std::string&)> handler) {
  const std::uint64_t id = impl_->next_native_id++;
  impl_->native_listeners.push_back({id, std::move(event), std::move(handler)});
  return id;
}

void Shell::unlisten(std::uint64_t id) {
  // An unknown id removes nothing.
  std::erase_if(impl_->native_listeners, [&](const Impl::NativeListener& l) { return l.id == id; });
}

int run(ShellOptions options) {
  // The log file comes first, so that everything after it can log.
  if (auto dir = log_dir()) {
    // When the log folder cannot be found no log file is opened and nothing is printed; only a
    // failure to open the file is reported.
    if (auto opened = qm::init_logging(*dir); !opened) std::fprintf(stderr, "cannot open the log file: %s\n", opened.error().c_str());
  }
  route_glib_logs();
  init_notifications();
  // The default launcher is also chosen in Shell::create; this covers callers that reach it
  // through run.
  if (!options.launch_uri) options.launch_uri = launch_default_for_uri;

  // gtk_init_check fails instead of aborting when no display can be opened.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("error while running Quillmetric: cannot open the display\n", stderr);
    return 1;
  }
  auto shell = Shell::create(std::move(options));
  if (!shell) {
    std::fprintf(stderr, "%s\n", shell.error().c_str());
    return 1;
  }
  gtk_main();
  // The main window was closed: the same end as the tray's quit. Nothing is shut down
  // explicitly; background work ends with the process.
  (void)shell->release();
  end_process(0);
}

}  // namespace qm::shell

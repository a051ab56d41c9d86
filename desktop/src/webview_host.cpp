#include "desktop/src/webview_host.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/core/secret.hpp"
#include "desktop/src/application.hpp"
#include "desktop/src/page_gate.hpp"
#include "desktop/src/page_message.hpp"

// Last: the X headers' macros (Status, None, …) would otherwise reach the
// program's own headers.
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace quillmarsh::desktop {
namespace {

constexpr const char* kMessageChannel = "quillmarsh";

// Injected into the top frame before any page script: the one global the
// page knows. Each call carries an id; its answer comes back through the
// answer function as {"ok":true,"value":...} or {"ok":false,"error":...},
// and events arrive through the delivery function, which only reaches
// handlers this page registered itself. The window runs both as scripts in
// the page, as it runs events: it makes no JavaScript value of its own.
// The ids start at a random name of this page, so that an answer meant for
// a page the window showed before (its process ended and it was loaded
// again) settles no call of this one.
constexpr std::string_view kBridgeScript = R"JS((() => {
  "use strict";
  if (window.__QUILLMARSH_BRIDGE__ !== undefined) return;
  const channel = window.webkit.messageHandlers.quillmarsh;
  const handlers = new Map();
  const waiting = new Map();
  const page = Array.from(crypto.getRandomValues(new Uint32Array(4)), (n) => n.toString(16).padStart(8, "0")).join("");
  let calls = 0;
  const call = (command, args) =>
    new Promise((settle) => {
      const id = page + ":" + String(++calls);
      waiting.set(id, settle);
      channel.postMessage(JSON.stringify({ id, cmd: command, args: args === undefined ? {} : args }));
    }).then((text) => {
      const answer = JSON.parse(text);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  const answer = (id, text) => {
    const settle = waiting.get(id);
    if (settle === undefined) return;
    waiting.delete(id);
    settle(text);
  };
  const bridge = Object.freeze({
    invoke(command, args) {
      return call(String(command), args);
    },
    listen(event, handler) {
      return call("plugin:event|listen", { event: String(event), handler: 0 }).then((id) => {
        handlers.set(id, handler);
        return id;
      });
    },
    unlisten(event, id) {
      handlers.delete(id);
      call("plugin:event|unlisten", { event: String(event), eventId: id }).catch(() => {});
    },
  });
  const deliver = (id, payloadText) => {
    const handler = handlers.get(id);
    if (handler === undefined) return;
    try { handler(JSON.parse(payloadText)); } catch (_) { /* a failing handler stays the page's own */ }
  };
  Object.defineProperty(window, "__QUILLMARSH_BRIDGE__", { value: bridge, writable: false, configurable: false });
  Object.defineProperty(window, "__quillmarshDeliver", { value: deliver, writable: false, configurable: false });
  Object.defineProperty(window, "__quillmarshAnswer", { value: answer, writable: false, configurable: false });
  // Tells the window once the page has painted what it rendered, so that the
  // loading state can step aside for it.
  const painted = window.webkit.messageHandlers.quillmarshPainted;
  const settle = () => requestAnimationFrame(() => requestAnimationFrame(() => painted.postMessage("")));
  const watch = () => {
    const root = document.getElementById("root");
    if (root === null || root.childElementCount > 0) settle();
    else requestAnimationFrame(watch);
  };
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", watch, { once: true });
  else watch();
})();)JS";

constexpr const char* kPaintedChannel = "quillmarshPainted";

// Shown over the webview from the moment the window appears until the page
// has painted: the gate's colours and the product name, so the person never
// sees a blank white window while the web engine starts.
constexpr const char* kLoadingStyle = R"CSS(
#quillmarsh-loading {
  background-image: linear-gradient(160deg, #e6f6f7 0%, #d9eef5 50%, #e2f3ec 100%);
}
#quillmarsh-loading-title {
  color: #192d42;
  font-size: 22px;
  font-weight: 800;
}
#quillmarsh-loading-spinner {
  color: #0e5d84;
}
)CSS";

// The loading state waits this long after the page finished loading for its
// first paint; a page that never renders is then shown as it is.
constexpr guint kLoadingFallbackMs = 4000;

GtkWidget* loading_state_widget() {
  static GtkCssProvider* provider = [] {
    GtkCssProvider* made = gtk_css_provider_new();
    gtk_css_provider_load_from_data(made, kLoadingStyle, -1, nullptr);
    return made;
  }();
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  GtkWidget* frame = gtk_event_box_new();
  gtk_widget_set_name(frame, "quillmarsh-loading");
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 14);
  gtk_widget_set_halign(column, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(column, GTK_ALIGN_CENTER);
  GtkWidget* title = gtk_label_new("Quillmarsh");
  gtk_widget_set_name(title, "quillmarsh-loading-title");
  GtkWidget* spinner = gtk_spinner_new();
  gtk_widget_set_name(spinner, "quillmarsh-loading-spinner");
  gtk_widget_set_size_request(spinner, 28, 28);
  gtk_spinner_start(GTK_SPINNER(spinner));
  gtk_box_pack_start(GTK_BOX(column), title, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), spinner, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(frame), column);
  return frame;
}

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

class GtkMainWindow final : public MainWindow {
 public:
  explicit GtkMainWindow(GtkWindow* window) : window_(window) {}

  Outcome<void> show() override {
    gtk_widget_show_all(GTK_WIDGET(window_));
    return {};
  }
  Outcome<void> unminimize() override {
    gtk_window_deiconify(window_);
    return {};
  }
  Outcome<void> focus() override {
    gtk_window_present(window_);
    return {};
  }
  Outcome<std::optional<Monitor>> current_monitor() override {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window_));
    if (surface == nullptr) return std::optional<Monitor>();
    return describe(gdk_display_get_monitor_at_window(gtk_widget_get_display(GTK_WIDGET(window_)), surface));
  }
  Outcome<std::optional<Monitor>> primary_monitor() override {
    return describe(gdk_display_get_primary_monitor(gtk_widget_get_display(GTK_WIDGET(window_))));
  }
  // The frame's extents once the window system has sized and framed the
  // window, else the size the window asked for. Just after the window is
  // shown, a window manager may not have configured it yet: its surface
  // then reads a pixel or two wide, and a window centred by that size stood
  // with its top-left corner at the monitor's middle, half off the screen.
  Outcome<WindowSize> outer_size() override {
    int width = 0;
    int height = 0;
    gtk_window_get_size(window_, &width, &height);
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window_));
    if (surface != nullptr) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(surface, &frame);
      if (frame.width >= width && frame.height >= height) {
        width = frame.width;
        height = frame.height;
      }
    }
    return WindowSize{static_cast<std::uint32_t>(std::max(width, 0)), static_cast<std::uint32_t>(std::max(height, 0))};
  }
  Outcome<void> move_to(WindowPosition position) override {
    gtk_window_move(window_, position.x, position.y);
    return {};
  }

 private:
  static std::optional<Monitor> describe(GdkMonitor* monitor) {
    if (monitor == nullptr) return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    return Monitor{area.x, area.y, static_cast<std::uint32_t>(std::max(area.width, 0)),
                   static_cast<std::uint32_t>(std::max(area.height, 0))};
  }
  GtkWindow* window_;
};

// The default window icon: the product icon of the web build at 32 x 32. A
// build without it keeps the toolkit's default.
void set_window_icon(GtkWindow* window, const ApplicationContext& context) {
  for (const EmbeddedAsset& asset : context.assets) {
    if (!asset.path.starts_with("/assets/app-icon-")) continue;
    auto icon = get_asset(asset.path);
    if (!icon) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    gdk_pixbuf_loader_set_size(loader, 32, 32);
    const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon->bytes.data()),
                                                 icon->bytes.size(), nullptr);
    if (gdk_pixbuf_loader_close(loader, nullptr) && written) {
      if (GdkPixbuf* pixels = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, pixels);
    }
    g_object_unref(loader);
    return;
  }
}

}  // namespace

void post_to_event_loop(std::function<void()> work) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)),
                             delete_posted);
}

struct WebviewHost::Impl {
  WebviewHost& host;
  const ApplicationContext& context;
  const CommandTable& table;
  CommandEnvironment& environment;
  PageProbe* probe;

  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* loading = nullptr;
  guint loading_fallback = 0;
  bool painted = false;
  // Whether the page has painted since it was last loaded after its process
  // ended (or since the start).
  bool painted_since_reload = true;
  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::unique_ptr<GtkMainWindow> main_window;
  PageEvents events;
  // The window's surface while it is realized, watched for the window
  // system taking it away.
  GdkWindow* watched_surface = nullptr;
  bool watching_surface = false;
  // The window system destroyed the window's surface from outside (another
  // program destroyed it, as a close that bypasses the window manager does):
  // nothing of the window can be drawn or taken down through it any more.
  bool surface_taken = false;

  Impl(WebviewHost& h, const ApplicationContext& c, const CommandTable& t, CommandEnvironment& e, PageProbe* p)
      : host(h), context(c), table(t), environment(e), probe(p) {}

  // ---- the embedded assets under the own scheme ----------------------------

  static void serve(WebKitURISchemeRequest* request, gpointer) {
    const gchar* uri = webkit_uri_scheme_request_get_uri(request);
    const std::string prefix = std::string(kAppOrigin) + "/";
    const bool own_origin = uri != nullptr && std::string_view(uri).starts_with(prefix);
    // Another origin under the scheme is answered like a missing file.
    const gchar* path = own_origin ? webkit_uri_scheme_request_get_path(request) : nullptr;
    AssetResponse answer = asset_response(path != nullptr ? path : "");

    GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), answer.reason.c_str());
    webkit_uri_scheme_response_set_content_type(response, answer.media_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // Only the own origin may be shown; every other navigation, and every new
  // window, is refused.
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    // The page is one document for the whole run: there is nothing to go
    // back or forward to, and a reload would drop what the person has typed.
    const WebKitNavigationType kind = webkit_navigation_action_get_navigation_type(action);
    if (kind == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD || kind == WEBKIT_NAVIGATION_TYPE_RELOAD) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri == nullptr || !std::string_view(uri).starts_with(std::string(kAppOrigin) + "/")) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (event == WEBKIT_LOAD_STARTED) self->events.clear();
    if (event == WEBKIT_LOAD_FINISHED && self->loading != nullptr && self->loading_fallback == 0) {
      self->loading_fallback = g_timeout_add(kLoadingFallbackMs, +[](gpointer owner) {
        auto* impl = static_cast<Impl*>(owner);
        impl->loading_fallback = 0;
        impl->end_loading_state();
        return G_SOURCE_REMOVE;
      }, self);
    }
    if (event == WEBKIT_LOAD_FINISHED && self->probe != nullptr) self->probe->page_loaded(view);
  }

  static void on_painted(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->end_loading_state();
    self->painted_since_reload = true;
    if (self->painted) return;
    self->painted = true;
    if (self->probe != nullptr && self->view != nullptr) self->probe->page_painted(self->view);
  }

  void end_loading_state() {
    if (loading_fallback != 0) {
      g_source_remove(loading_fallback);
      loading_fallback = 0;
    }
    if (loading == nullptr) return;
    gtk_widget_destroy(loading);
    loading = nullptr;
  }

  // The page's own process can end under the window (the engine crashed in
  // its graphics driver, or the system ended it for memory): the window
  // would stay frozen on what it last showed, or blank, with every control
  // dead. The page is loaded again, as at start, and asks the backend for
  // its state afresh; what the person had typed but not sent is lost, which
  // the line on standard error says. A page that ends again before it has
  // painted anything is not loaded a third time: the engine cannot show it.
  static void page_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                           : "was ended";
    const bool again = self->painted_since_reload;
    std::fprintf(stderr, "quillmarsh-desktop: the page's process %s; %s\n", why,
                 again ? "the page is loaded again, and what was typed in it is lost"
                       : "it ended again before showing anything, so the page is not loaded again");
    if (self->probe != nullptr) self->probe->page_process_ended(why);
    if (!again) return;
    self->painted_since_reload = false;
    webkit_web_view_load_uri(view, self->context.index_url.c_str());
  }

  // No browser menu: its entries (back, forward, reload, open in a new
  // window) mean nothing for the one page of this window.
  static gboolean no_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;
  }

  bool local_content() const {
    const gchar* uri = webkit_web_view_get_uri(view);
    return uri != nullptr && std::string_view(uri).starts_with(std::string(kAppOrigin) + "/");
  }

  // ---- page calls ------------------------------------------------------------

  // A page call. Its answer is run in the page as a script, on the event
  // loop, as events are: the window makes no JavaScript value of its own.
  // Answered through the toolkit's message replies, each answer was a
  // string value made in a JavaScript engine of the window's own (or in the
  // toolkit's, which it lets go after ten seconds without messages), beside
  // the toolkit's on the window's thread; the window then died now and
  // then, the engine's allocator finding a free of memory it did not hold,
  // most readily when a rejected request and a link brought answers close
  // together, and otherwise at a later collection of the engine's heap.
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    JSCValue* message = webkit_javascript_result_get_js_value(result);
    std::optional<PageMessage> call;
    if (message != nullptr && jsc_value_is_string(message)) {
      gchar* raw = jsc_value_to_string(message);
      call = read_page_message(raw == nullptr ? "" : raw);
      // A call may carry a typed secret: its text is cleared before it is
      // released (the reader moved the arguments out of its parsed copy).
      if (raw != nullptr) secure_clear(raw, std::strlen(raw));
      g_free(raw);
    }
    // A call without its id cannot be answered: the page's bridge always
    // names its calls, so such a message came from no call of the bridge.
    if (!call || call->id.empty()) return;
    // The backend command's name, once the call is read and routed there.
    auto backend_command = std::make_shared<std::string>();
    auto answer = [self, id = std::move(call->id), probe = self->probe, backend_command](bool ok,
                                                                                         std::string json_text) {
      post_to_event_loop([self, id, ok, text = std::move(json_text), probe, backend_command] {
        if (!ok && probe != nullptr && !backend_command->empty()) probe->command_refused(*backend_command, text);
        self->evaluate({answer_script(id, ok, text)});
      });
    };
    auto resolver = std::make_shared<Resolver>(std::move(answer));
    self->handle_call(std::move(call->command), std::move(call->arguments), resolver, *backend_command);
  }

  void handle_call(std::string command, json::Value arguments, const std::shared_ptr<Resolver>& resolver,
                   std::string& backend_command) {
    switch (admit_page_call(command, context.window.label, local_content())) {
      case PageCallRoute::refused:
        resolver->reject(not_allowed_by_acl(command));
        return;
      case PageCallRoute::framework: {
        auto result = framework_command(command, arguments);
        if (result) {
          resolver->succeed(std::move(result->text));
        } else {
          resolver->reject(result.error().message);
        }
        return;
      }
      case PageCallRoute::backend: {
        if (probe != nullptr) {
          probe->command_called(command);
          backend_command = command;
        }
        Invocation invocation{command, std::move(arguments), context.window.label, resolver};
        if (!table.dispatch(std::move(invocation), environment)) resolver->reject(command_not_found(command));
        return;
      }
    }
  }

  // The framework commands the page may call that mean something here; the
  // rest of the admitted list answers with a fixed refusal.
  Outcome<JsonText> framework_command(const std::string& command, const json::Value& args) {
    const std::string_view name = std::string_view(command).substr(std::string_view("plugin:").size());
    if (name == "event|listen") return events.listen(args);
    if (name == "event|unlisten") return events.unlisten(args);
    if (name == "event|emit" || name == "event|emit_to") {
      auto scripts = events.emit(args);
      if (!scripts) return unexpected(scripts.error());
      evaluate(*scripts);
      return json_null();
    }
    if (name == "app|name") return json_string(context.product_name);
    if (name == "app|version") return json_string(context.version);
    if (name == "app|identifier") return json_string(context.identifier);
    if (name == "app|supports_multiple_windows") return json_tree(json::Value(false));

    GtkWidget* widget = GTK_WIDGET(window);
    GdkWindow* surface = gtk_widget_get_window(widget);
    const GdkWindowState state = surface != nullptr ? gdk_window_get_state(surface) : GdkWindowState{};
    const int scale = gtk_widget_get_scale_factor(widget);
    auto size_value = [scale](int width, int height) {
      json::Value::Object size;
      size.emplace("width", json::Value(static_cast<std::int64_t>(width) * scale));
      size.emplace("height", json::Value(static_cast<std::int64_t>(height) * scale));
      return json_tree(json::Value(std::move(size)));
    };
    if (name == "window|title") return json_string(gtk_window_get_title(window) ? gtk_window_get_title(window) : "");
    if (name == "window|is_visible") return json_tree(json::Value(static_cast<bool>(gtk_widget_get_visible(widget))));
    if (name == "window|is_focused") return json_tree(json::Value(static_cast<bool>(gtk_window_is_active(window))));
    if (name == "window|is_maximized") return json_tree(json::Value(static_cast<bool>(gtk_window_is_maximized(window))));
    if (name == "window|is_minimized") return json_tree(json::Value((state & GDK_WINDOW_STATE_ICONIFIED) != 0));
    if (name == "window|is_fullscreen") return json_tree(json::Value((state & GDK_WINDOW_STATE_FULLSCREEN) != 0));
    if (name == "window|is_resizable") return json_tree(json::Value(static_cast<bool>(gtk_window_get_resizable(window))));
    if (name == "window|is_decorated") return json_tree(json::Value(static_cast<bool>(gtk_window_get_decorated(window))));
    if (name == "window|is_closable" || name == "window|is_maximizable" || name == "window|is_minimizable" ||
        name == "window|is_enabled") {
      return json_tree(json::Value(true));
    }
    if (name == "window|is_always_on_top") return json_tree(json::Value(false));
    if (name == "window|scale_factor") return json_tree(json::Value(static_cast<double>(scale)));
    if (name == "window|inner_size") {
      return size_value(gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget));
    }
    if (name == "window|outer_size") {
      auto outer = main_window->outer_size();
      return size_value(static_cast<int>(outer->width), static_cast<int>(outer->height));
    }
    // Where the window stands on the screen, frame included, and the monitor
    // it is on, as the window system gives them.
    if (name == "window|outer_position") {
      GdkRectangle frame{};
      if (surface != nullptr) gdk_window_get_frame_extents(surface, &frame);
      json::Value::Object position;
      position.emplace("x", json::Value(static_cast<std::int64_t>(frame.x) * scale));
      position.emplace("y", json::Value(static_cast<std::int64_t>(frame.y) * scale));
      return json_tree(json::Value(std::move(position)));
    }
    if (name == "window|current_monitor") {
      auto monitor = main_window->current_monitor();
      if (!monitor) return unexpected(monitor.error());
      if (!monitor->has_value()) return json_null();
      json::Value::Object position;
      position.emplace("x", json::Value(static_cast<std::int64_t>((*monitor)->x) * scale));
      position.emplace("y", json::Value(static_cast<std::int64_t>((*monitor)->y) * scale));
      json::Value::Object size;
      size.emplace("width", json::Value(static_cast<std::int64_t>((*monitor)->width) * scale));
      size.emplace("height", json::Value(static_cast<std::int64_t>((*monitor)->height) * scale));
      json::Value::Object described;
      described.emplace("position", json::Value(std::move(position)));
      described.emplace("size", json::Value(std::move(size)));
      described.emplace("scaleFactor", json::Value(static_cast<double>(scale)));
      return json_tree(json::Value(std::move(described)));
    }
    if (name == "window|internal_toggle_maximize") {
      if (gtk_window_is_maximized(window)) {
        gtk_window_unmaximize(window);
      } else {
        gtk_window_maximize(window);
      }
      return json_null();
    }
    return fail("Command " + command + " is not available in this desktop host");
  }

  // ---- teardown ----------------------------------------------------------------

  // Every handler this window connected, let go of before the window and
  // the engine go: nothing of the page reaches this host while they are
  // taken down.
  void disconnect_all() {
    if (loading_fallback != 0) g_source_remove(loading_fallback);
    loading_fallback = 0;
    stop_watching_surface();
    if (content != nullptr) {
      g_signal_handlers_disconnect_by_data(content, this);
      webkit_user_content_manager_unregister_script_message_handler(content, kMessageChannel);
      webkit_user_content_manager_unregister_script_message_handler(content, kPaintedChannel);
    }
    if (view != nullptr) g_signal_handlers_disconnect_by_data(view, this);
    if (window != nullptr) g_signal_handlers_disconnect_by_data(window, this);
  }

  static void surface_made(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->watched_surface = gtk_widget_get_window(widget);
#ifdef GDK_WINDOWING_X11
    if (self->watched_surface != nullptr && GDK_IS_X11_WINDOW(self->watched_surface) && !self->watching_surface) {
      gdk_window_add_filter(nullptr, &Impl::window_system_event, self);
      self->watching_surface = true;
    }
#endif
  }

  static void surface_gone(GtkWidget*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->stop_watching_surface();
    self->watched_surface = nullptr;
  }

  void stop_watching_surface() {
    if (!watching_surface) return;
#ifdef GDK_WINDOWING_X11
    gdk_window_remove_filter(nullptr, &Impl::window_system_event, this);
#endif
    watching_surface = false;
  }

#ifdef GDK_WINDOWING_X11
  // The window's surface destroyed by another program (the X server tells
  // of it after the fact): the toolkit would warn of it and then take the
  // window down through the surface it no longer has, each of its widgets
  // still tied to the surface's frame clock failing its checks on the way.
  // The window is done with instead: what it connected is let go of, the
  // requests the toolkit still makes of the vanished surface before the loop
  // ends are not errors (the trap is never taken down: the program ends
  // next), the loop ends as it does when the person closes the window, and
  // nothing is taken down through the surface.
  static GdkFilterReturn window_system_event(GdkXEvent* raw, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const auto* event = static_cast<const XEvent*>(raw);
    if (event->type != DestroyNotify) return GDK_FILTER_CONTINUE;
    if (self->surface_taken) return GDK_FILTER_REMOVE;
    if (self->watched_surface == nullptr || event->xdestroywindow.window != GDK_WINDOW_XID(self->watched_surface)) {
      return GDK_FILTER_CONTINUE;
    }
    self->take_surface();
    return GDK_FILTER_REMOVE;
  }

  void take_surface() {
    surface_taken = true;
    gdk_x11_display_error_trap_push(gdk_window_get_display(watched_surface));
    // The filter stays in place for the destroyed surface's children.
    const bool watching = watching_surface;
    watching_surface = false;
    disconnect_all();
    watching_surface = watching;
    main_window.reset();
    if (gtk_main_level() > 0) gtk_main_quit();
  }
#endif

  // ---- events ------------------------------------------------------------------

  void evaluate(const std::vector<std::string>& scripts) {
    if (view == nullptr) return;
    for (const std::string& script : scripts) {
      webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  }
};

WebviewHost::WebviewHost(ActivationStates& states, const ApplicationContext& context, const CommandTable& table,
                         CommandEnvironment& environment, PageProbe* probe)
    : states_(states), impl_(std::make_unique<Impl>(*this, context, table, environment, probe)) {}

WebviewHost::~WebviewHost() {
  Impl& impl = *impl_;
  // A surface the window system took away leaves nothing to take down
  // through it: the widgets and the engine end with the program.
  if (impl.surface_taken) {
    impl.stop_watching_surface();
    return;
  }
  impl.disconnect_all();
  if (impl.window != nullptr) gtk_widget_destroy(GTK_WIDGET(impl.window));
  if (impl.content != nullptr) g_object_unref(impl.content);
  if (impl.web_context != nullptr) g_object_unref(impl.web_context);
}

Outcome<void> WebviewHost::create() {
  Impl& impl = *impl_;
  const WindowConfig& config = impl.context.window;

  impl.web_context = webkit_web_context_new();
  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(impl.web_context, scheme.c_str(), &Impl::serve, &impl, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl.web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  impl.content = webkit_user_content_manager_new();
  const std::string bridge(kBridgeScript);
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(impl.content, script);
  webkit_user_script_unref(script);
  g_signal_connect(impl.content, "script-message-received::quillmarsh", G_CALLBACK(&Impl::on_message), &impl);
  if (!webkit_user_content_manager_register_script_message_handler(impl.content, kMessageChannel)) {
    return fail("the page channel could not be registered");
  }
  g_signal_connect(impl.content, "script-message-received::quillmarshPainted", G_CALLBACK(&Impl::on_painted), &impl);
  if (!webkit_user_content_manager_register_script_message_handler(impl.content, kPaintedChannel)) {
    return fail("the page channel could not be registered");
  }
  if (impl.probe != nullptr) impl.probe->prepare(impl.content);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  impl.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.web_context,
                                           "user-content-manager", impl.content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_signal_connect(impl.view, "decide-policy", G_CALLBACK(&Impl::decide_policy), &impl);
  g_signal_connect(impl.view, "load-changed", G_CALLBACK(&Impl::load_changed), &impl);
  g_signal_connect(impl.view, "context-menu", G_CALLBACK(&Impl::no_context_menu), &impl);
  g_signal_connect(impl.view, "web-process-terminated", G_CALLBACK(&Impl::page_process_ended), &impl);

  impl.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(impl.window, config.title.c_str());
  gtk_window_set_default_size(impl.window, static_cast<gint>(config.width), static_cast<gint>(config.height));
  GdkGeometry limits{};
  limits.min_width = static_cast<gint>(config.min_width);
  limits.min_height = static_cast<gint>(config.min_height);
  gtk_window_set_geometry_hints(impl.window, nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(impl.window, config.resizable ? TRUE : FALSE);
  gtk_window_set_position(impl.window, GTK_WIN_POS_CENTER);
  gtk_window_set_role(impl.window, config.label.c_str());
  GtkWidget* layers = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(layers), GTK_WIDGET(impl.view));
  impl.loading = loading_state_widget();
  gtk_overlay_add_overlay(GTK_OVERLAY(layers), impl.loading);
  gtk_container_add(GTK_CONTAINER(impl.window), layers);
  g_signal_connect(impl.window, "realize", G_CALLBACK(&Impl::surface_made), &impl);
  g_signal_connect(impl.window, "unrealize", G_CALLBACK(&Impl::surface_gone), &impl);
  // The window closed (by the person, or its program): its handlers go
  // before its widgets and the page's view are taken down after it.
  g_signal_connect(impl.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<Impl*>(data);
                     self->disconnect_all();
                     self->loading = nullptr;
                     self->window = nullptr;
                     self->view = nullptr;
                     self->watched_surface = nullptr;
                     self->main_window.reset();
                     if (gtk_main_level() > 0) gtk_main_quit();
                   }),
                   &impl);
  impl.main_window = std::make_unique<GtkMainWindow>(impl.window);
  set_window_icon(impl.window, impl.context);

  webkit_web_view_load_uri(impl.view, impl.context.index_url.c_str());
  return {};
}

MainWindow* WebviewHost::main_window() { return impl_->main_window.get(); }

Outcome<void> WebviewHost::emit(std::string_view event, const json::Value& payload) {
  // Delivered on the event loop, in the order raised.
  post_to_event_loop([impl = impl_.get(), name = std::string(event), value = payload] {
    impl->evaluate(impl->events.deliveries(name, value));
  });
  return {};
}

}  // namespace quillmarsh::desktop

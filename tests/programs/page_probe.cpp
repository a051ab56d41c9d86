// Test builds only: the desktop program with a probe in its page. It runs
// exactly like quillmarsh-desktop, and once the page has loaded it runs the
// given script inside it; the script reports what it saw through the
// "qmprobe" channel, one line "probe: <message>" on standard output per message, and ends the
// program with the message "done". A message beginning with "!" asks the
// probe for something the page cannot do itself:
//   "!right-click"        a secondary click at the middle of the window;
//   "!count-menus"        reports "popup-menus:<n>", the menus open on screen;
//   "!snapshot:<file>"    writes what the window shows as PNG, then calls the
//                         page's window.__qmprobeResume(ok);
//   "!read:<file>"        calls the page's window.__qmprobeResume with the
//                         file's text ("" when there is none), for what a
//                         test hands the page while it runs;
//   "!rerun-on-reload"    runs the script again, once, when the page next
//                         loads (a step that reloads the whole page), with
//                         window.__qmprobeReloaded set to true;
//   "!close"              asks the window to close, as the window manager's
//                         close does (the program then ends as it does when
//                         the person closes it);
//   "!destroy-surface"    destroys the window's surface from another
//                         connection to the display, as a program that
//                         closes windows past the window manager does;
//   "!end-page-process"   ends the page's own process, as a crash of the
//                         engine would (the window then loads the page
//                         again);
//   "!confirm:yes|no"     how the person answers the page's confirmation
//                         dialogs (window.confirm) from then on; each one
//                         shown is reported as "dialog:<its question>".
//                         Until told, the person declines.
// The page's first paint is reported as "first-paint"; a script that cannot
// run is reported as "script-error:<what the engine says>" and ends the
// program, as does the end of the page's process ("page-process-ended:<why>")
// unless the script asked to run again on a reload.
// With QM_PROBE_STANDARD_ERROR naming a file, everything the program writes
// on its standard error goes there, for a test that reads the program's
// own apart from the stack's.
//
//   quillmarsh-desktop-probe <script.js> [the program's arguments...]
//   quillmarsh-desktop-probe <quillmarsh:// link>
//   quillmarsh-desktop-probe <file.quillmarsh-private-object>
// Installed as an installation's desktop, the probe is also started the way
// the desktop is on a link (by the broker helper, or the system) or on a
// private-object carrier (by the system, for the file a person opens): with
// the link or the carrier alone it is the plain program, with no script.

#include <fcntl.h>
#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/activation_links.hpp"
#include "desktop/src/application.hpp"
#include "desktop/src/entry.hpp"
#include "desktop/src/manual_update.hpp"

// Last: the X headers' macros (Status, None, …) would otherwise reach the
// program's own headers.
#include <gdk/gdkx.h>

namespace {

class ScriptProbe final : public quillmarsh::desktop::PageProbe {
 public:
  explicit ScriptProbe(std::string script) : script_(std::move(script)) {}

  void prepare(void* content_manager) override {
    auto* manager = static_cast<WebKitUserContentManager*>(content_manager);
    g_signal_connect(manager, "script-message-received::qmprobe", G_CALLBACK(&ScriptProbe::on_message), this);
    webkit_user_content_manager_register_script_message_handler(manager, "qmprobe");
  }

  void page_painted(void*) override {
    std::printf("probe: first-paint\n");
    std::fflush(stdout);
    painted_ = true;
    if (done_waits_for_paint_) finish();
  }

  // Each backend command the page called, one name a line, appended to the
  // file QM_PROBE_COMMAND_LOG names: which commands the real-window runs
  // reach.
  void command_called(const std::string& command) override {
    const char* log = std::getenv("QM_PROBE_COMMAND_LOG");
    if (log != nullptr && *log != '\0') std::ofstream(log, std::ios::app) << command << '\n';
  }

  // Each refusal a backend command answered with, "<command>: <answer>" a
  // line, appended to the file QM_PROBE_REFUSAL_LOG names: the page shows
  // only its own fixed sentence, so a run that fails reports these beside it.
  void command_refused(const std::string& command, const std::string& answer) override {
    const char* log = std::getenv("QM_PROBE_REFUSAL_LOG");
    if (log != nullptr && *log != '\0') std::ofstream(log, std::ios::app) << command << ": " << answer << '\n';
  }

  // The page's process ended: the run's script died with it. A script that
  // asked to run again on a reload goes on in the page the window loads
  // again; any other run ends here, saying why, rather than waiting out its
  // limit in silence.
  void page_process_ended(const std::string& why) override {
    std::printf("probe: page-process-ended:%s\n", why.c_str());
    std::fflush(stdout);
    if (!rerun_) finish();
  }

  void page_loaded(void* web_view) override {
    if (view_ == nullptr) {
      g_signal_connect(web_view, "script-dialog", G_CALLBACK(&ScriptProbe::on_dialog), this);
    }
    view_ = static_cast<WebKitWebView*>(web_view);
    std::string script;
    if (!started_) {
      script = script_;
    } else if (rerun_) {
      script = "window.__qmprobeReloaded = true;\n" + script_;
    } else {
      return;
    }
    started_ = true;
    rerun_ = false;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, &ScriptProbe::script_ran, this);
  }

 private:
  // A script that does not parse, or throws before its first wait, would
  // otherwise leave the test waiting out its whole limit in silence: it is
  // reported, and the program ends as on "done".
  static void script_ran(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value != nullptr) g_object_unref(value);
    if (error == nullptr) return;
    // A result that cannot be handed back (a promise, say) is no failure.
    if (!g_error_matches(error, WEBKIT_JAVASCRIPT_ERROR, WEBKIT_JAVASCRIPT_ERROR_SCRIPT_FAILED)) {
      g_error_free(error);
      return;
    }
    std::printf("probe: script-error:%s\n", error->message);
    std::fflush(stdout);
    g_error_free(error);
    gtk_main_quit();
  }

  // A confirmation dialog answered as the person was told to answer it;
  // any other kind is left to the engine.
  static gboolean on_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
    std::printf("probe: dialog:%s\n", webkit_script_dialog_get_message(dialog));
    std::fflush(stdout);
    webkit_script_dialog_confirm_set_confirmed(dialog, static_cast<ScriptProbe*>(data)->confirm_ ? TRUE : FALSE);
    return TRUE;
  }

  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    if (text != nullptr && text[0] == '!') {
      static_cast<ScriptProbe*>(data)->act(text + 1);
      g_free(text);
      return;
    }
    const bool done = text != nullptr && std::string(text) == "done";
    auto* self = static_cast<ScriptProbe*>(data);
    // A script can end before the page's first paint is reported on a busy
    // machine (the report waits two animation frames); "done" waits for it,
    // within a bound, so every run reads the paint before the end.
    if (done && !self->painted_) {
      g_free(text);
      if (self->done_waits_for_paint_) return;
      self->done_waits_for_paint_ = true;
      g_timeout_add_seconds(20, +[](gpointer probe) {
        static_cast<ScriptProbe*>(probe)->finish();
        return G_SOURCE_REMOVE;
      }, self);
      return;
    }
    std::printf("probe: %s\n", text != nullptr ? text : "");
    std::fflush(stdout);
    g_free(text);
    if (done) gtk_main_quit();
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    std::printf("probe: done\n");
    std::fflush(stdout);
    gtk_main_quit();
  }

  void act(std::string_view request) {
    if (request == "right-click" && view_ != nullptr) {
      // A secondary button press and release at the middle of the page,
      // handed to the view as the toolkit hands it a real one.
      GtkWidget* widget = GTK_WIDGET(view_);
      GdkWindow* surface = gtk_widget_get_window(widget);
      GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(widget)));
      const double x = gtk_widget_get_allocated_width(widget) / 2.0;
      const double y = gtk_widget_get_allocated_height(widget) / 2.0;
      for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        event->button.window = GDK_WINDOW(g_object_ref(surface));
        event->button.send_event = TRUE;
        event->button.time = GDK_CURRENT_TIME;
        event->button.x = x;
        event->button.y = y;
        event->button.button = 3;
        gdk_event_set_device(event, pointer);
        gtk_widget_event(widget, event);
        gdk_event_free(event);
      }
    } else if (request == "count-menus") {
      int menus = 0;
      GList* windows = gtk_window_list_toplevels();
      for (GList* item = windows; item != nullptr; item = item->next) {
        GtkWidget* window = GTK_WIDGET(item->data);
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
        if (gtk_widget_get_visible(window) && child != nullptr && GTK_IS_MENU(child)) ++menus;
      }
      g_list_free(windows);
      std::printf("probe: popup-menus:%d\n", menus);
      std::fflush(stdout);
    } else if (request == "close" && view_ != nullptr) {
      // As the window manager's close does: the window is asked to close,
      // and closes as it would for the person.
      GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view_));
      if (GTK_IS_WINDOW(window)) gtk_window_close(GTK_WINDOW(window));
    } else if (request == "destroy-surface" && view_ != nullptr) {
      GdkWindow* surface = gtk_widget_get_window(gtk_widget_get_toplevel(GTK_WIDGET(view_)));
      Display* other = surface != nullptr && GDK_IS_X11_WINDOW(surface) ? XOpenDisplay(nullptr) : nullptr;
      if (other != nullptr) {
        XDestroyWindow(other, GDK_WINDOW_XID(surface));
        XSync(other, False);
        XCloseDisplay(other);
      }
    } else if (request == "end-page-process" && view_ != nullptr) {
      webkit_web_view_terminate_web_process(view_);
    } else if (request == "rerun-on-reload") {
      rerun_ = true;
    } else if (request == "confirm:yes" || request == "confirm:no") {
      confirm_ = request == "confirm:yes";
    } else if (request.starts_with("read:") && view_ != nullptr) {
      std::ifstream in(std::string(request.substr(5)), std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      resume(js_text(text));
    } else if (request.starts_with("snapshot:") && view_ != nullptr) {
      snapshot_file_ = std::string(request.substr(9));
      webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                   &ScriptProbe::snapshot_taken, this);
    }
  }

  static void snapshot_taken(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<ScriptProbe*>(data);
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
    bool ok = false;
    if (surface != nullptr) {
      ok = cairo_surface_write_to_png(surface, self->snapshot_file_.c_str()) == CAIRO_STATUS_SUCCESS;
      cairo_surface_destroy(surface);
    }
    self->resume(ok ? "true" : "false");
  }

  // Hands `value` (JavaScript) to the page's waiting window.__qmprobeResume.
  void resume(const std::string& value) {
    const std::string call = "window.__qmprobeResume && window.__qmprobeResume(" + value + ");";
    webkit_web_view_evaluate_javascript(view_, call.c_str(), static_cast<gssize>(call.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  // `text` as a JavaScript string literal; every byte outside printable
  // ASCII, and the quote and backslash, written as an escape.
  static std::string js_text(const std::string& text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : text) {
      if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
        out += static_cast<char>(c);
      } else {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
      }
    }
    return out + "\"";
  }

  std::string script_;
  bool started_ = false;
  bool rerun_ = false;
  bool confirm_ = false;
  bool painted_ = false;
  bool done_waits_for_paint_ = false;
  bool finished_ = false;
  WebKitWebView* view_ = nullptr;
  std::string snapshot_file_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: quillmarsh-desktop-probe <script.js> [arguments...]\n", stderr);
    return 2;
  }
  const bool plain_start = argc == 2 && (std::string_view(argv[1]).starts_with("quillmarsh://") ||
                                       quillmarsh::desktop::is_carrier_candidate(argv[1]));
  std::string script;
  if (!plain_start) {
    std::ifstream in(argv[1], std::ios::binary);
    script.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ScriptProbe probe{std::move(script)};
  if (const char* errors = std::getenv("QM_PROBE_STANDARD_ERROR"); errors != nullptr && *errors != '\0') {
    const int file = ::open(errors, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (file >= 0) {
      ::dup2(file, STDERR_FILENO);
      ::close(file);
    }
  }

  std::vector<std::string> args{argv[0]};
  for (int i = plain_start ? 1 : 2; i < argc; ++i) args.emplace_back(argv[i]);
  auto decision = quillmarsh::desktop::settle_command_line(args, quillmarsh::desktop::verify_manual_update_receipt);
  if (decision.exit_code) {
    std::fputs(decision.standard_error.c_str(), stderr);
    return *decision.exit_code;
  }
  const int code = quillmarsh::desktop::run_desktop_application(args, std::move(decision.activations),
                                                           {plain_start ? nullptr : &probe});
  // As the program itself: no static is destroyed under a running command.
  std::fflush(nullptr);
  std::_Exit(code);
}

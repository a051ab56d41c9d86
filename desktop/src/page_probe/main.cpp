// Test builds only: the desktop program with a probe in its page. It runs
// exactly like quillmarsh-desktop, and once the page has loaded it runs the
// given script inside it; the script reports what it saw through the
// "qmprobe" channel, one line "probe: <message>" on standard output per message, and ends the
// program with the message "done".
//
//   quillmarsh-desktop-probe <script.js> [the program's arguments...]

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "desktop/src/application.hpp"
#include "desktop/src/entry.hpp"
#include "desktop/src/manual_update.hpp"

namespace {

class ScriptProbe final : public quillmarsh::desktop::PageProbe {
 public:
  explicit ScriptProbe(std::string script) : script_(std::move(script)) {}

  void prepare(void* content_manager) override {
    auto* manager = static_cast<WebKitUserContentManager*>(content_manager);
    g_signal_connect(manager, "script-message-received::qmprobe", G_CALLBACK(&ScriptProbe::on_message), nullptr);
    webkit_user_content_manager_register_script_message_handler(manager, "qmprobe");
  }

  void page_loaded(void* web_view) override {
    if (started_) return;
    started_ = true;
    webkit_web_view_evaluate_javascript(static_cast<WebKitWebView*>(web_view), script_.c_str(),
                                        static_cast<gssize>(script_.size()), nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  }

 private:
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    std::printf("probe: %s\n", text != nullptr ? text : "");
    std::fflush(stdout);
    const bool done = text != nullptr && std::string(text) == "done";
    g_free(text);
    if (done) gtk_main_quit();
  }

  std::string script_;
  bool started_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: quillmarsh-desktop-probe <script.js> [arguments...]\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  ScriptProbe probe{std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())};

  std::vector<std::string> args{argv[0]};
  for (int i = 2; i < argc; ++i) args.emplace_back(argv[i]);
  auto decision = quillmarsh::desktop::settle_command_line(args, quillmarsh::desktop::verify_manual_update_receipt);
  if (decision.exit_code) {
    std::fputs(decision.standard_error.c_str(), stderr);
    return *decision.exit_code;
  }
  return quillmarsh::desktop::run_desktop_application(args, std::move(decision.activations), {&probe});
}

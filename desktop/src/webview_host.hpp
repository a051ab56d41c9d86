#pragma once

// The window "main" and its webview on GTK 3 and WebKitGTK: the page is
// served from the embedded asset table under the program's own secure scheme
// with its content security policy, reaches the backend through one script
// message channel (every call passes the page gate first), and receives
// application events. Everything here runs on the GTK event loop; other
// threads reach it through post().

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/src/activation.hpp"
#include "desktop/src/application_context.hpp"
#include "desktop/src/command_dispatch.hpp"

namespace quillmarsh::desktop {

class PageProbe;

// Runs `work` on the GTK event loop (from any thread).
void post_to_event_loop(std::function<void()> work);

class WebviewHost final : public DesktopShell {
 public:
  WebviewHost(ActivationStates& states, const ApplicationContext& context, const CommandTable& table,
              CommandEnvironment& environment, PageProbe* probe);
  ~WebviewHost() override;
  WebviewHost(const WebviewHost&) = delete;
  WebviewHost& operator=(const WebviewHost&) = delete;

  // Creates the window and its webview (not shown yet) and starts loading
  // the index page. Requires GTK to be initialised.
  Outcome<void> create();

  ActivationStates& states() override { return states_; }
  MainWindow* main_window() override;
  Outcome<void> emit(std::string_view event, const json::Value& payload) override;

  struct Impl;

 private:
  ActivationStates& states_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmarsh::desktop

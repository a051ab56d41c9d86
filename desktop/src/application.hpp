#pragma once

// Builds and runs the desktop application: the single-instance channel, the
// eight activation states with their start-up values, the set-up hook, the
// command handler, the application context, and the window event loop.

#include <functional>
#include <string>
#include <vector>

#include "desktop/src/entry.hpp"

namespace quillmarsh::desktop {

// Test builds only: drives the loaded page. The pointers are the host's
// WebKitUserContentManager and WebKitWebView, kept opaque here so that no
// window-system header leaks into the program's other parts.
class PageProbe {
 public:
  virtual ~PageProbe() = default;
  // On the event loop, before the page loads.
  virtual void prepare(void* user_content_manager) = 0;
  // On the event loop, each time the page finished loading.
  virtual void page_loaded(void* web_view) = 0;
  // On the event loop, once: the page has painted what it first rendered
  // and the loading state is gone.
  virtual void page_painted(void* web_view) = 0;
  // On the event loop, each backend command the page calls, before it runs.
  virtual void command_called(const std::string& /*command*/) {}
  // On the event loop, each refusal a backend command answers with, as the
  // page receives it (a run that fails can tell what the backend said).
  virtual void command_refused(const std::string& /*command*/, const std::string& /*answer*/) {}
  // On the event loop, when the page's process ended under the window
  // (`why`: "crashed", "exceeded its memory limit" or "was ended"), before
  // the window loads the page again.
  virtual void page_process_ended(const std::string& /*why*/) {}
};

// Only test builds pass anything here: a probe that drives the loaded page.
struct ApplicationOptions {
  PageProbe* probe = nullptr;
};

// Runs until the event loop ends; gives the process's exit code.
int run_desktop_application(const std::vector<std::string>& args, StartupActivations activations,
                            ApplicationOptions options);

}  // namespace quillmarsh::desktop

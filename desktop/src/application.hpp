#pragma once

// Builds and runs the desktop application: the single-instance channel, the
// eight activation states with their start-up values, the set-up hook, the
// command handler, the application context, and the window event loop.

#include <functional>
#include <string>
#include <vector>

#include "desktop/src/entry.hpp"

namespace quillmarsh::desktop {

class PageProbe;

// Only test builds pass anything here: a probe that drives the loaded page.
struct ApplicationOptions {
  PageProbe* probe = nullptr;
};

// Runs until the event loop ends; gives the process's exit code.
int run_desktop_application(const std::vector<std::string>& args, StartupActivations activations,
                            ApplicationOptions options);

}  // namespace quillmarsh::desktop

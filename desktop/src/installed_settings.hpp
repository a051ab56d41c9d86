#pragma once

// What the desktop takes from its installation's settings at start-up that
// the programs it starts depend on: the settings themselves, read once
// beside this program, and who answers the approvals of its helpers.

#include <string>

#include "base/core/result.hpp"
#include "core/installation/installation_settings.hpp"
#include "quillmarsh/platform/authentication_agent.hpp"

namespace quillmarsh::desktop {

// This program's own path, as the system names its running image.
Outcome<std::string> own_executable_path();

// The installation's settings beside this program; a failure where this
// program's path or the file cannot be read.
Outcome<installation::InstallationSettings> installed_settings();

// `ask` (the desktop's own dialog) answers the approvals of the helpers
// this program starts: its agent registers for each helper's process
// before the helper may ask, so no other program of the person's can.
// Whether a helper may begin where that agent cannot register is the
// installation's: not where the key guard holds the helpers' keys (or the
// settings cannot be read). An empty `ask` ends it, once the window has
// gone: a helper that would need it is then refused.
void answer_helper_approvals(platform::PasswordAsker ask,
                             const Outcome<installation::InstallationSettings>& installed);

}  // namespace quillmarsh::desktop

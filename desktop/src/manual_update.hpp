#pragma once

// The manual-update verification mode's one call into the installation
// records: verify the update against the installed product and give the
// receipt as compact JSON, or the reason it was refused.

#include <string>

#include "base/core/result.hpp"
#include "desktop/src/entry.hpp"

namespace quillmarsh::desktop {

Outcome<std::string> verify_manual_update_receipt(const ManualUpdatePaths& paths);

}  // namespace quillmarsh::desktop

#pragma once

// The contact-point feature's command group (the table lists it beside the
// groups of command_groups.hpp).

#include <vector>

#include "desktop/src/command_dispatch.hpp"

namespace quillmarsh::desktop {

std::vector<CommandEntry> contact_point_commands();

}  // namespace quillmarsh::desktop

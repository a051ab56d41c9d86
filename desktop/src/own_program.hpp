#pragma once

// The program file this window was started from. An upgrade of the
// installation puts new programs in place while an open window keeps running
// the old one, whose answers the new services and helpers no longer take as
// the installation's; what it fails at from then on cannot be mended by
// trying again, only by starting Quillmarsh again.

#include <string_view>

namespace quillmarsh::desktop {

inline constexpr std::string_view kProgramUpgraded =
    "Quillmarsh was upgraded while this window was open: close this window and start Quillmarsh again.";

// Notes which file this process runs: once, as the program starts. Without
// it (a program of the tests that runs commands) nothing is ever replaced.
void note_own_program_file();

// Whether the file noted is no longer the one at its path (another was put
// there, or it was taken away).
bool own_program_file_replaced();

}  // namespace quillmarsh::desktop

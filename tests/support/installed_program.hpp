#pragma once

// Installs a built program the way the release installs it: stripped, with
// its debug information in "<name>.debug" beside it, which the stripped file
// names. The installation pins the stripped file.

#include <filesystem>

namespace quillmarsh::testing {

// Writes `installed` (owner-only, executable) and `installed` + ".debug"
// from `built`; throws std::runtime_error when the split fails.
void install_program(const std::filesystem::path& built, const std::filesystem::path& installed);

}  // namespace quillmarsh::testing

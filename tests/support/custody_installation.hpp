#pragma once

// An installed desktop whose foreground program is the custody command
// runner, beside the real custody helper, for the tests and benchmarks that
// start the helper as the installed desktop does.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::testing {

// Lays out `dir`: install/ (readable by all) holding the command runner as
// quillmarsh-desktop and the custody helper, both copied from `bin_dir`,
// with the custody policy that pins both and the settings naming the TPM
// `tcti`; and the owner-only state/, local/ and home/. With `strip_debug`
// the two programs are installed without their debug information, as the
// package installs them (what their digests cover, and what is read to
// take them). Gives the installed runner; none when this process's
// container identity cannot be read or a program cannot be stripped.
std::optional<std::filesystem::path> install_custody_runner(const std::filesystem::path& dir,
                                                            const std::filesystem::path& bin_dir,
                                                            std::string_view identity, const std::string& tcti,
                                                            bool strip_debug = false);

}  // namespace quillmarsh::testing

#pragma once

#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "core/custody/custody_wire.hpp"

namespace quillmarsh::custody_helper {

inline constexpr std::string_view kFailurePrefix = custody::kCustodyHelperFailurePrefix;
inline constexpr std::string_view kLoaderVariableRefused =
    "the custody helper does not run with a dynamic loader variable in its environment";
inline constexpr std::string_view kNotSealed = "the custody helper could not seal its memory off";
inline constexpr std::string_view kNotOwnGroup =
    "the custody helper does not run as its own group (it must be installed set-group-ID to it, and started "
    "without no-new-privileges, tracing or a nosuid mount), so its keys stay closed";

// The program: "--stdio-one-use" alone runs the one-request server; every
// other command line the protected P-256 mode. Gives the exit code; a
// failure is one line on standard error.
int run_custody_helper(const std::vector<std::string>& args);

// The key storage, presence relay and randomness of an installed helper:
// the TPM named by the installation's settings, keys in the user's local
// data folder, approvals asked of the installed desktop.
Outcome<void> install_default_vault_services();

}  // namespace quillmarsh::custody_helper

#pragma once

#include <cstdio>

namespace quillmarsh::p256_helper {

inline constexpr const char* kUnavailableLine =
    "Quillmarsh protected Keystead helper failed: Linux protected Keystead helper is unavailable "
    "on this platform\n";

// Writes the one unavailable line to `err` and gives the process exit code.
int report_protected_helper_unavailable(std::FILE* err = stderr);

}  // namespace quillmarsh::p256_helper

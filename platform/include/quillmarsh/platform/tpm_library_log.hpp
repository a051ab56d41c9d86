#pragma once

namespace quillmarsh::platform {

// Turns off the TPM library's own warning and error lines on standard error,
// so a TPM failure reaches a person only in the program's own words. Every
// program that may reach the TPM calls it first thing in main, while it has
// one thread (the library reads its setting from the environment); later
// calls do nothing.
void silence_tpm_library_log();

}  // namespace quillmarsh::platform

#pragma once

// The one error type of the operating-system layer. Callers branch on the
// case and map it to their own fixed sentence; `sentence()` is the layer's
// own wording (the operating system's text when the failure came from a
// system call), for the places whose message carries "the platform's error".

#include <string>

#include "base/core/result.hpp"

namespace quillmarsh::platform {

enum class PlatformErrc {
  os_error,          // a system call failed for a reason with no case of its own
  not_found,         // no such file, folder, pipe server or process
  already_exists,    // create-once or no-replace target already present
  is_link,           // a symbolic link where the layer never follows one
  not_directory,     // a folder was expected
  not_regular_file,  // a plain file was expected
  too_large,         // over the caller's byte bound
  busy,              // lock held elsewhere, pipe server busy or already running
  access_denied,     // the system refused access
  timed_out,         // a deadline passed
  closed,            // the other end closed before the operation completed
  invalid_argument,  // the caller passed something the layer refuses
  invalid_data,      // the system answered with something unusable
  untrusted_owner,   // a folder owned by someone other than the user or root
  untrusted_write,   // a folder others than its owner may write to
  replaced,          // a process image no longer matches the file at its path
  another_account,   // a person's folder made for an earlier account of the same uid
};

struct PlatformError {
  PlatformErrc code = PlatformErrc::os_error;
  int os_error = 0;  // errno, when a system call reported the failure
  // A sentence of the failure's own, naming what the code and errno cannot
  // (the folder that is too long, say); empty for most failures.
  std::string detail;

  std::string sentence() const;
  friend bool operator==(const PlatformError&, const PlatformError&) = default;
};

// The case's own wording, without any system error text.
const char* platform_errc_text(PlatformErrc code);

template <class T>
using PlatformResult = Result<T, PlatformError>;

inline unexpected<PlatformError> platform_failure(PlatformErrc code, int os_error = 0) {
  return unexpected<PlatformError>(PlatformError{code, os_error, {}});
}

}  // namespace quillmarsh::platform

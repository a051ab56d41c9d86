/*
 * Turns raw errno values into the platform's own error codes and any error into text a person can
 * read. Callers branch on the code, as the lock retry does on busy, while the errno kept beside it
 * supplies the more exact wording. Neither direction keeps state.
 */
#include "quillmarsh/platform/error.hpp"

#include <cerrno>
#include <system_error>

#include "platform/linux/unique_fd.hpp"

namespace quillmarsh::platform {

const char* platform_errc_text(PlatformErrc code) {
  switch (code) {
    case PlatformErrc::os_error: return "operating system call failed";
    case PlatformErrc::not_found: return "not found";
    case PlatformErrc::already_exists: return "already exists";
    case PlatformErrc::is_link: return "path is a symbolic link";
    case PlatformErrc::not_directory: return "not a directory";
    case PlatformErrc::not_regular_file: return "not a regular file";
    case PlatformErrc::too_large: return "exceeds the size bound";
    case PlatformErrc::busy: return "busy";
    case PlatformErrc::access_denied: return "access denied";
    case PlatformErrc::timed_out: return "timed out";
    case PlatformErrc::closed: return "closed by the other end";
    case PlatformErrc::invalid_argument: return "invalid argument";
    case PlatformErrc::invalid_data: return "invalid data from the system";
    case PlatformErrc::untrusted_owner: return "owned by an untrusted user";
    case PlatformErrc::untrusted_write: return "writable by untrusted users";
    case PlatformErrc::replaced: return "process image was replaced";
    case PlatformErrc::another_account: return "made for another account of the same uid";
  }
  // A value that matches no case above still gets text, so the result is never null.
  return "operating system call failed";
}

// The most specific source wins: detail, then the errno's message, then the code's text. ENOSPC
// maps to os_error with no detail, so it reads as the system's own message for ENOSPC.
std::string PlatformError::sentence() const {
  if (!detail.empty()) return detail;
  // Zero means no errno was recorded; its message would describe success.
  if (os_error != 0) return std::generic_category().message(os_error);
  return platform_errc_text(code);
}

namespace linux_impl {

PlatformError error_from_errno(int err) {
  PlatformErrc code = PlatformErrc::os_error;
  switch (err) {
    case ENOENT: code = PlatformErrc::not_found; break;
    case EEXIST: code = PlatformErrc::already_exists; break;
    // open with O_NOFOLLOW reports a link as the last component this way.
    case ELOOP: code = PlatformErrc::is_link; break;
    case ENOTDIR: code = PlatformErrc::not_directory; break;
    case EISDIR: code = PlatformErrc::not_regular_file; break;
    case EACCES:
    case EPERM: code = PlatformErrc::access_denied; break;
    // On Linux EAGAIN has the same value, so it lands here too.
    case EWOULDBLOCK: code = PlatformErrc::busy; break;
    case ETIMEDOUT: code = PlatformErrc::timed_out; break;
    case EPIPE:
    case ECONNRESET: code = PlatformErrc::closed; break;
    case EFBIG: code = PlatformErrc::too_large; break;
    case EINVAL:
    case ENAMETOOLONG: code = PlatformErrc::invalid_argument; break;
    default: break;
  }
  return PlatformError{code, err, {}};
}

}  // namespace linux_impl
}  // namespace quillmarsh::platform

/*
 * Establishes that the process which started the helper is the installed foreground program.
 * verify_custody_caller obtains the parent's identity and passes it to
 * verify_custody_caller_identity, which compares path, image digest and container with the policy,
 * in that order. CallerImageWarmUp can hash the parent's image ahead of time, but it decides
 * nothing.
 */
#include "custody-helper/src/caller_check.hpp"

#include <algorithm>
#include <system_error>

#include "base/encoding/hex.hpp"
#include "core/custody/cng_keys.hpp"
#include "quillmarsh/platform/app_container.hpp"

namespace quillmarsh::custody_helper {

namespace {
// 1073741824 bytes. The warm-up and the check use the same limit.
constexpr std::size_t kMaxImageBytes = std::size_t{1} << 30;
// Shared by several mismatches, so the text does not tell whether path, image or container was at
// fault.
constexpr std::string_view kNotForeground = "Windows custody caller identity is not the exact foreground installation";
}  // namespace

Outcome<std::vector<std::string>> caller_app_container_sid_sha256(const platform::ProcessIdentity& caller) {
  auto containers = platform::process_app_containers(caller);
  if (!containers) return fail("Windows custody caller token is unavailable");
  return custody::app_container_sid_digests(*containers, "Windows custody caller AppContainer is unavailable",
                                            "Windows custody caller AppContainer is invalid");
}

Outcome<void> verify_custody_caller_identity(const custody::WindowsCustodyPolicy& policy,
                                             const platform::ProcessIdentity& caller) {
  if (caller.executable_path().empty()) return fail("Windows custody caller executable is unavailable");
  auto foreground = custody::find_custody_component(policy, custody::kForegroundRole);
  if (!foreground) return unexpected(foreground.error());
  auto installed = platform::canonical_path(foreground->path);
  if (!installed) return fail(std::string(kNotForeground));
  // The path is compared before the image is hashed, so a different program is refused without
  // reading its whole file.
  if (!platform::same_path(caller.executable_path(), *installed)) return fail(std::string(kNotForeground));
  auto digest = caller.executable_sha256(kMaxImageBytes);
  if (!digest) {
    // An image replaced meanwhile counts as a wrong caller, not as a read error.
    if (digest.error().code == platform::PlatformErrc::replaced) return fail(std::string(kNotForeground));
    return fail("Windows custody component is unreadable");
  }
  if (lower_hex_encode(*digest) != foreground->sha256) return fail(std::string(kNotForeground));
  auto containers = caller_app_container_sid_sha256(caller);
  if (!containers) return unexpected(containers.error());
  // One matching digest is enough, at any position in the list.
  if (std::find(containers->begin(), containers->end(), policy.appContainerSidSha256) == containers->end()) {
    return fail(std::string(kNotForeground));
  }
  return {};
}

CallerImageWarmUp::CallerImageWarmUp() {
  try {
    thread_ = std::thread([] {
      // The result is dropped on purpose: a failure here is not reported, and the later check
      // meets it on its own.
      if (auto caller = platform::parent_process_identity()) (void)caller->executable_sha256(kMaxImageBytes);
    });
  } catch (const std::system_error&) {
  }
}

void CallerImageWarmUp::finish() {
  // The guard allows finish to be called early and again by the destructor. Joining is required,
  // since destroying a joinable std::thread ends the program.
  if (thread_.joinable()) thread_.join();
}

Outcome<void> verify_custody_caller(const custody::WindowsCustodyPolicy& policy) {
  auto caller = platform::parent_process_identity();
  if (!caller) {
    if (caller.error().code == platform::PlatformErrc::not_found) {
      return fail("Windows custody caller identity is unavailable");
    }
    return fail("Windows custody caller process is unavailable");
  }
  return verify_custody_caller_identity(policy, *caller);
}

}  // namespace quillmarsh::custody_helper

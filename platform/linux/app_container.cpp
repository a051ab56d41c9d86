#include "quillmarsh/platform/app_container.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/linux/internal.hpp"

namespace quillmarsh::platform {

PlatformResult<FolderSecurity> folder_security(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int e = errno;
    return platform_failure(e == ENOENT || e == ENOTDIR ? PlatformErrc::not_found : PlatformErrc::os_error, e);
  }
  FolderSecurity out;
  out.kind = S_ISDIR(st.st_mode) ? FileKind::directory
             : S_ISLNK(st.st_mode) ? FileKind::symlink
             : S_ISREG(st.st_mode) ? FileKind::regular
                                   : FileKind::other;
  out.owner_uid = st.st_uid;
  out.group_gid = st.st_gid;
  out.mode = st.st_mode & 07777;
  return out;
}

std::string group_identity_text(std::uint32_t gid) { return "S-1-22-2-" + std::to_string(gid); }

// The real gid: the person's own group even in a program installed
// set-group-ID to a group of its own (whose effective gid serves only the key
// guard's binding of that program's keys).
std::string current_app_container_identity() { return group_identity_text(static_cast<std::uint32_t>(::getgid())); }

PlatformResult<std::string> linux_impl::parse_app_container_identity(std::string_view status) {
  // Real, effective, saved and file-system gid: the real one counts, the
  // person's own group whatever group a set-group-ID program runs with.
  const auto gid = proc_line_number(status, "Gid", 0);
  if (!gid || *gid > UINT32_MAX) return platform_failure(PlatformErrc::invalid_data);
  return group_identity_text(static_cast<std::uint32_t>(*gid));
}

PlatformResult<std::string> process_app_container_identity(int pid) {
  if (pid <= 0) return platform_failure(PlatformErrc::invalid_argument);
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return platform_failure(PlatformErrc::not_found);
  std::stringstream text;
  text << status.rdbuf();
  return linux_impl::parse_app_container_identity(text.str());
}

}  // namespace quillmarsh::platform

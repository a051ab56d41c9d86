#include "quillmarsh/platform/app_container.hpp"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <mutex>
#include <set>

#include "platform/linux/internal.hpp"
#include "platform/linux/unique_fd.hpp"

namespace quillmarsh::platform {

using linux_impl::errno_failure;
using linux_impl::UniqueFd;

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

PlatformResult<std::string> program_app_container_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno_failure(errno);
  if (!S_ISREG(st.st_mode)) return platform_failure(PlatformErrc::not_regular_file);
  return group_identity_text(static_cast<std::uint32_t>(st.st_gid));
}

PlatformResult<AppContainers> current_app_containers() {
  // The image's group, not the process's: every person runs the
  // installation's programs with their own groups, and a program installed
  // set-group-ID keeps its container whether or not the bit took effect.
  auto application = program_app_container_identity("/proc/self/exe");
  if (!application) return unexpected(application.error());
  return AppContainers{std::move(*application), group_identity_text(static_cast<std::uint32_t>(::getgid()))};
}

PlatformResult<AppContainers> process_app_containers(const ProcessIdentity& process) {
  std::ifstream status("/proc/" + std::to_string(process.pid()) + "/status");
  if (!status) return platform_failure(PlatformErrc::not_found);
  std::stringstream text;
  text << status.rdbuf();
  auto person = linux_impl::parse_app_container_identity(text.str());
  if (!person) return unexpected(person.error());
  return AppContainers{group_identity_text(process.executable_group()), std::move(*person)};
}

PlatformResult<std::string> linux_impl::parse_app_container_identity(std::string_view status) {
  // Real, effective, saved and file-system gid: the real one is the
  // person's own group whatever group a set-group-ID program runs with.
  const auto gid = proc_line_number(status, "Gid", 0);
  if (!gid || *gid > UINT32_MAX) return platform_failure(PlatformErrc::invalid_data);
  return group_identity_text(static_cast<std::uint32_t>(*gid));
}

PlatformResult<std::string> user_state_folder(const std::string& state_root) {
  struct stat root {};
  if (::lstat(state_root.c_str(), &root) != 0) return errno_failure(errno);
  if (S_ISLNK(root.st_mode)) return platform_failure(PlatformErrc::is_link);
  if (!S_ISDIR(root.st_mode)) return platform_failure(PlatformErrc::not_directory);
  // One person's state folder: theirs, or their own group's (an
  // installation for that person alone).
  const uid_t user = ::getuid();
  if (root.st_uid == user || root.st_gid == ::getgid()) return state_root;
  const std::string folder = join_path(state_root, std::to_string(user));
  // Only the container's group may add to a shared state folder, or open it
  // to flush it; this program runs as that group, though its files are
  // otherwise its user's group's. The change is this thread's alone, and
  // undone at once. The person's folder is flushed in the shared one
  // whether made now or found (its maker may have been killed before its
  // flush), once per process, before anything is written in it.
  static std::mutex lock;
  static std::set<std::string> flushed;
  {
    const std::lock_guard hold(lock);
    if (!flushed.contains(folder)) {
      const auto previous = static_cast<gid_t>(::setfsgid(::getegid()));
      int failure = 0;
      if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) failure = errno;
      if (failure == 0) {
        UniqueFd parent(::open(state_root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!parent.valid() || ::fsync(parent.get()) != 0) failure = errno;
      }
      (void)::setfsgid(previous);
      if (failure != 0) return errno_failure(failure);
      flushed.insert(folder);
    }
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return errno_failure(errno);
  if (S_ISLNK(st.st_mode)) return platform_failure(PlatformErrc::is_link);
  if (!S_ISDIR(st.st_mode)) return platform_failure(PlatformErrc::not_directory);
  if (st.st_uid != user) return platform_failure(PlatformErrc::untrusted_owner);
  if ((st.st_mode & 022) != 0) return platform_failure(PlatformErrc::untrusted_write);
  return folder;
}

}  // namespace quillmarsh::platform

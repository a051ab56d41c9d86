#pragma once

// The stand-in for an app container and for a protected folder's access
// list.
//
// An app container is the application's, the same for every person who runs
// it. Here the installation places its sensitive programs in it: it gives
// their files its group (a group with no members, which no person can give
// a file of their own), and a process runs in the container of the group
// its running image file belongs to, whoever runs it; an installation for
// every person names that container. A process also runs in its person's
// own container, their real group, which an installation for one person
// alone may name instead (as such installations always have). Its identity
// text is "S-1-22-2-" followed by the decimal gid (the group form beside the
// user form "S-1-22-1-<uid>"), so it keeps the identifier text form and a
// digest of its binary form can be pinned by the installation the same way
// on every system.
//
// A folder's security is its owner, its group and its mode bits, read from
// the entry itself (a link is never followed): the owner holds the owner's
// write right, the group bit is the one write entry for the folder's group
// (a POSIX access list that grants more shows in the group bits, which then
// hold its mask), and the others bit is a write entry for everyone.

#include <cstdint>
#include <string>

#include "quillmarsh/platform/error.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/peer_identity.hpp"

namespace quillmarsh::platform {

struct FolderSecurity {
  FileKind kind = FileKind::other;
  std::uint32_t owner_uid = 0;
  std::uint32_t group_gid = 0;
  std::uint32_t mode = 0;  // permission bits (07777)
};

// The entry itself; not_found when absent.
PlatformResult<FolderSecurity> folder_security(const std::string& path);

// "S-1-22-2-<gid>".
std::string group_identity_text(std::uint32_t gid);
// The two containers a process runs in, as identity texts.
struct AppContainers {
  std::string application;  // the group of its running image file
  std::string person;       // its real group
};
// This process's.
PlatformResult<AppContainers> current_app_containers();
// An identified process's: the group its image file had when the process
// was identified, and its real group as the system reports it (not_found
// when the process is gone).
PlatformResult<AppContainers> process_app_containers(const ProcessIdentity& process);
// The container a program started from the file at `path` runs in (for the
// installation that pins it).
PlatformResult<std::string> program_app_container_identity(const std::string& path);

// Where this process's user keeps their state in a protected state folder.
// A state folder is one user's when that user owns it or it is that user's
// own group's (an installation for one person): then it is the folder
// itself. Any other state folder (root's and the installation's group's,
// for an installation that every person of the computer uses) holds one
// folder per user, named by the decimal uid: made 0700 where it is missing, as the
// container's group (the one group that may write the shared folder; the
// caller runs as it), flushed in the shared folder once per process, and
// taken only when it is a folder, not a link, of this user's
// (untrusted_owner otherwise) that neither its group nor others may write
// (untrusted_write). A shared folder that does not exist is not_found.
PlatformResult<std::string> user_state_folder(const std::string& state_root);

}  // namespace quillmarsh::platform

#pragma once

// The stand-in for an app container and for a protected folder's access
// list.
//
// The sensitive programs of an installation run under one dedicated group;
// that group is their container. Its identity text is "S-1-22-2-" followed by
// the decimal gid (the group form beside the user form "S-1-22-1-<uid>"), so
// it keeps the identifier text form and a digest of its binary form can be
// pinned by the installation the same way on every system.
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
// The container of this process: its real group (a program installed
// set-group-ID keeps its user's container; its own group serves only the
// key guard's binding of its keys).
std::string current_app_container_identity();
// The container of another process, by its real group as the system
// reports it; not_found when the process is gone.
PlatformResult<std::string> process_app_container_identity(int pid);

}  // namespace quillmarsh::platform

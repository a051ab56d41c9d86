#pragma once

// Files and folders as the rest of the system needs them. Nothing here
// follows a symbolic link at the final component unless its name says so:
// a link stands where another system has a reparse point, and a file a
// person can place is never read through one. Reads are bounded: at most
// max + 1 bytes are ever read, so a file that grows during the read is still
// refused.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/buffers/room_bytes.hpp"
#include "base/core/secret.hpp"
#include "base/crypto/hash.hpp"
#include "base/time/utc_time.hpp"
#include "quillmarsh/platform/error.hpp"

namespace quillmarsh::platform {

using Bytes = std::vector<std::uint8_t>;

enum class FileKind { regular, directory, symlink, other };

struct FileStatus {
  FileKind kind = FileKind::other;
  std::uint64_t size = 0;
  std::uint32_t owner_uid = 0;
  std::uint32_t mode = 0;  // permission bits only (07777)
  // The last change of its content, as the file system keeps it.
  UtcTime modified{};
};

// Whether a read or hash may pass through a link at the final component.
enum class Links { refuse, follow };

// ---- status and reading ----------------------------------------------------

// The entry itself, never what a link points at. not_found when absent.
PlatformResult<FileStatus> file_status(const std::string& path);
// What the path leads to, links followed.
PlatformResult<FileStatus> file_status_following_links(const std::string& path);

// The whole of a regular file of at most max_bytes: too_large above that,
// is_link for a link (with Links::refuse), not_regular_file for anything else.
// Callers that name each step in their own failures are told which failed.
enum class FileReadStep : std::uint8_t {
  open,     // the file could not be opened
  inspect,  // its metadata could not be read, or showed no regular file of the bound
  read,     // its bytes could not be read, or went past the bound
};
PlatformResult<Bytes> read_file(const std::string& path, std::size_t max_bytes, Links links = Links::refuse,
                                FileReadStep* failed_step = nullptr);
// The same into `out`, reusing the room it has: a caller that reads a file
// again and again keeps one buffer instead of taking a new one from the heap
// each time. On failure `out` is empty; its room stays.
PlatformResult<void> read_file_into(const std::string& path, std::size_t max_bytes, Bytes& out,
                                    Links links = Links::refuse, FileReadStep* failed_step = nullptr);
// The same into bytes that grow without being zeroed first (the read writes
// every byte the result holds).
PlatformResult<void> read_file_into(const std::string& path, std::size_t max_bytes, RoomBytes& out,
                                    Links links = Links::refuse, FileReadStep* failed_step = nullptr);
// The same into a buffer cleared on release, for key material.
PlatformResult<SecretBytes> read_secret_file(const std::string& path, std::size_t max_bytes,
                                             Links links = Links::refuse);

using Sha256Digest = crypto::Sha256Digest;

// SHA-256 of a regular file's whole content, streamed in pieces; the same
// bound and link rules as read_file.
PlatformResult<Sha256Digest> file_sha256(const std::string& path, std::size_t max_bytes, Links links = Links::refuse);

// ---- writing ---------------------------------------------------------------

// A new file that must not exist yet (already_exists otherwise, also for a
// link of that name), written whole and flushed to the device. A failed write
// removes the partial file.
PlatformResult<void> create_file_once(const std::string& path, std::span<const std::uint8_t> bytes,
                                      std::uint32_t mode = 0600);

// A new file that appears whole or not at all: the bytes go to an unnamed
// file in the target's folder, are flushed, and only then is that file
// linked in under the target's name, which never replaces anything there (a
// file or a link of that name: already_exists). Whatever fails, nothing is
// left at the target and no temporary file stays behind. On a file system
// without unnamed files the bytes go to a named temporary
// ("<target>.<32 hex>.tmp"), which a crash can leave: the next write of the
// same target takes such leftovers away, unless another write in the folder
// is under way at that moment.
// Callers that name each step in their own failures are told which failed.
enum class CreateWholeStep : std::uint8_t {
  create,  // the file could not be made, or its name was taken
  write,   // its bytes could not be written or flushed
};
PlatformResult<void> create_file_whole(const std::string& path, std::span<const std::uint8_t> bytes,
                                       std::uint32_t mode = 0600, CreateWholeStep* failed_step = nullptr);

// For a writer whose files were once created at their name first and filled
// after (so that a crash could leave an empty or cut copy there): takes away
// the file at path when it is a cut copy of `bytes` -- a regular file of
// this user holding a proper beginning of them, the empty file included --
// so that the write can be made whole. A whole file, a longer or different
// one, a link or any other kind stays, and so does a copy another remover
// is taking away at that moment. True when the name no longer holds the
// copy that was found (this call or another took it away): the caller
// creates its file again; false when what stands there is to be judged by
// the caller's own rules.
PlatformResult<bool> remove_unfinished_copy(const std::string& path, std::span<const std::uint8_t> bytes);

// Replaces target in one step: the bytes go to a temporary file of this write
// alone in the target's folder (unnamed while it is written), are flushed, and
// the temporary file is renamed over the target, then the folder is flushed.
// Whatever happens, the target holds either its old or its new content, and
// of concurrent writers that all succeed the last rename wins whole; on
// failure the temporary file is removed. Callers that name each step of the
// write in their own failures are told which step failed.
enum class DurableWriteStep : std::uint8_t {
  create,   // the temporary file could not be made
  write,    // its bytes could not be written or flushed
  replace,  // it could not be moved over the target, or the folder flushed
};
PlatformResult<void> write_file_durably(const std::string& target, std::span<const std::uint8_t> bytes,
                                        std::uint32_t mode = 0600, DurableWriteStep* failed_step = nullptr);
// The same write in two steps, for a writer that looks at something once
// more between them: staging writes and flushes the temporary file and
// replaces nothing; `commit` moves it over the target and flushes the folder
// (its failures are the replace step's). A staged file dropped uncommitted
// leaves the target as it was and no temporary file behind.
class StagedFile {
 public:
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();
  // Once; a staged file that failed to commit is dropped.
  PlatformResult<void> commit(DurableWriteStep* failed_step = nullptr);

 private:
  friend PlatformResult<StagedFile> stage_file_durably(const std::string&, std::span<const std::uint8_t>,
                                                       std::uint32_t, DurableWriteStep*);
  StagedFile(int fd, std::string target, std::string temp) noexcept;
  void drop() noexcept;
  int fd_ = -1;
  std::string target_;
  std::string temp_;  // empty while the file is unnamed
};
PlatformResult<StagedFile> stage_file_durably(const std::string& target, std::span<const std::uint8_t> bytes,
                                              std::uint32_t mode = 0600, DurableWriteStep* failed_step = nullptr);
// Whether `name` is the name of a temporary file that write_file_durably
// (or create_file_whole, on a file system without unnamed files) gives a
// write of the file named `target_name` in the same folder:
// "<target_name>.<32 lowercase hex digits>.tmp". A crash between its naming
// and its rename leaves it behind.
bool is_durable_write_temporary(std::string_view name, std::string_view target_name);

// Adds bytes at the end of the regular file at path, created with mode when
// absent. The file is opened once, never through a link (is_link), and the
// open file itself is checked: a regular file (not_regular_file) of this
// user (untrusted_owner). When the file would grow past max_bytes nothing is
// written (too_large).
PlatformResult<void> append_to_file(const std::string& path, std::span<const std::uint8_t> bytes,
                                    std::uint64_t max_bytes, std::uint32_t mode = 0600);

// Moves from over to, refusing (already_exists) when to is present.
PlatformResult<void> rename_no_replace(const std::string& from, const std::string& to);
// Moves from over to, replacing whatever file or link to names, and flushes
// the folder: for a writer that keeps a whole copy under a name of its own
// until it is put in place.
PlatformResult<void> rename_replacing(const std::string& from, const std::string& to);

// Removes a file or a link (never what it points at). not_found when absent.
PlatformResult<void> remove_file(const std::string& path);

// ---- folders ---------------------------------------------------------------

// Every folder a store uses is made through this: one folder level, and
// its parent is flushed before the answer, so that the folder's entry is as
// durable as anything later flushed inside it (a folder whose entry a crash
// takes back takes the files in it along). A folder of this user found
// standing is flushed so too, once per process (its maker may have been
// killed between its mkdir and the flush), before the first durable write
// this process makes anywhere, which fails if that flush does: a process
// that only reads pays no flush for it. After that, and for another user's
// folder, it costs the one mkdir and a look at it. True when it was made,
// false when something of that name stood there already (whatever its
// kind). A folder this call made whose parent cannot be flushed is taken
// away again and the failure told, so that a retry makes it (and flushes)
// anew.
PlatformResult<bool> make_folder(const std::string& path, std::uint32_t mode = 0700);
// That flush made now, of every folder make_folder found standing so far: for
// a program whose first durable write is waited on (a service's first change
// after its start), so that write pays for no folder but its own. A folder
// that cannot be flushed stays found, and the next durable write tries again
// (and fails if it still cannot).
PlatformResult<void> flush_found_folders();

// One folder level; already_exists when the entry is present.
PlatformResult<void> create_directory(const std::string& path, std::uint32_t mode = 0700);
// The folder and its missing ancestors; an existing folder is fine, a link or
// a file in the way is not.
PlatformResult<void> create_directories(const std::string& path, std::uint32_t mode = 0700);

struct DirectoryEntry {
  std::string name;
  FileKind kind = FileKind::other;  // never symlink: links are left out
};

// The folder's entries in byte order of their names, without "." and "..",
// and without links. The folder itself must not be a link.
// Callers that name each step in their own failures are told which failed.
enum class ListStep : std::uint8_t {
  open,  // the folder could not be opened for enumeration
  next,  // advancing to the next entry failed
};
PlatformResult<std::vector<DirectoryEntry>> list_directory(const std::string& path, ListStep* failed_step = nullptr);

// Removes the regular files of this user in folder whose names `matches`
// says are to go (links, folders and other kinds stay), and how many went.
// For a store sweeping what its own interrupted writes left, under the lock
// its writes take: nothing else may be removed by it.
template <class Matches>
PlatformResult<std::size_t> remove_files_named(const std::string& folder, Matches&& matches);

// A folder opened once, with no link anywhere on its path, for a step that
// must look and write in that very folder whatever is done to the path
// meanwhile (a folder on it swapped for a link to another): root's steps in
// a person's folder. Everything after the open is relative to the
// descriptor; its owner, group and mode are the open folder's own.
class HeldFolder {
 public:
  HeldFolder(HeldFolder&& other) noexcept;
  HeldFolder& operator=(HeldFolder&& other) noexcept;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  ~HeldFolder();
  int fd() const noexcept { return fd_; }
  // The path it was opened by.
  const std::string& path() const noexcept { return path_; }
  std::uint32_t owner_uid() const noexcept { return owner_uid_; }
  std::uint32_t group_gid() const noexcept { return group_gid_; }
  std::uint32_t mode() const noexcept { return mode_; }  // permission bits (07777)
  // Where the folder is now, as the kernel names its descriptor.
  PlatformResult<std::string> where() const;
  // Whether its path, opened anew the same way, still leads to this very
  // folder (false where it leads to another, or nowhere).
  PlatformResult<bool> still_at_its_path() const;

 private:
  friend PlatformResult<HeldFolder> hold_folder(const std::string& path);
  friend PlatformResult<HeldFolder> hold_folder_in(const HeldFolder& parent, std::string_view name);
  HeldFolder(int fd, std::string path) noexcept;
  PlatformResult<void> read_status();
  int fd_ = -1;
  std::string path_;
  std::uint32_t owner_uid_ = 0, group_gid_ = 0, mode_ = 0;
  std::uint64_t device_ = 0, inode_ = 0;
};
// An absolute path (invalid_argument otherwise): is_link where a link stands
// anywhere on it, not_directory where it leads to something else than a
// folder, not_found where nothing is there.
PlatformResult<HeldFolder> hold_folder(const std::string& path);
// The entry `name` of a held folder (".." its parent), the same way.
PlatformResult<HeldFolder> hold_folder_in(const HeldFolder& parent, std::string_view name);

// The owner and mode check that stands in for an access-list check: the entry
// must be a folder (is_link / not_directory otherwise), owned by root or by
// this process's user (untrusted_owner), and neither its group nor others may
// write to it (untrusted_write). A POSIX ACL that lets another user write
// shows in the group bits, which then hold the ACL mask.
PlatformResult<void> check_private_folder(const std::string& path);

// ---- paths -----------------------------------------------------------------

// The path with every link and "."/".." resolved; the file must exist.
PlatformResult<std::string> canonical_path(const std::string& path);

// The platform's path rules. Absolute means rooted at "/". Paths compare
// exactly on this system: the comparison key is the text itself.
bool is_absolute_path(std::string_view path);
std::string path_comparison_key(std::string_view path);
bool same_path(std::string_view a, std::string_view b);

// base joined with name by one "/" (none added when base ends with one).
std::string join_path(std::string_view base, std::string_view name);
// The final component (empty when the path ends with "/" or is empty) and the
// path without it (empty when there is no parent component).
std::string_view path_file_name(std::string_view path);
std::string_view path_parent(std::string_view path);

namespace files_detail {
// Removes the file when it is a regular file of this user; true when it went.
bool remove_own_regular_file(const std::string& path);
}  // namespace files_detail

template <class Matches>
PlatformResult<std::size_t> remove_files_named(const std::string& folder, Matches&& matches) {
  auto entries = list_directory(folder);
  if (!entries) return unexpected(entries.error());
  std::size_t removed = 0;
  for (const auto& entry : *entries) {
    if (entry.kind != FileKind::regular || !matches(std::string_view(entry.name))) continue;
    if (files_detail::remove_own_regular_file(join_path(folder, entry.name))) ++removed;
  }
  return removed;
}

}  // namespace quillmarsh::platform

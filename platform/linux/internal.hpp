#pragma once

// Functions the Linux files share with each other, not part of the interface.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/secret.hpp"
#include "quillmarsh/platform/app_container.hpp"
#include "quillmarsh/platform/byte_stream.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/key_guard.hpp"
#include "quillmarsh/platform/peer_identity.hpp"
#include "platform/linux/unique_fd.hpp"

namespace quillmarsh::platform::linux_impl {

// The C library's declarations of these lack C linkage in this release, so
// the system calls are made directly.
inline int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
inline int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// SHA-256 of everything readable from fd (from offset 0), bounded.
PlatformResult<Sha256Digest> sha256_of_fd(int fd, std::size_t max_bytes);

// SHA-256 of an opened regular file whose fstat is st, bounded (too_large
// above max_bytes); a file that has not changed since it was last hashed is
// not read again (image_digest.cpp says when that holds).
PlatformResult<Sha256Digest> sha256_of_opened_file(int fd, const struct stat& st, std::size_t max_bytes);
// The same for a running image, as the kernel described it when its process
// was identified.
PlatformResult<Sha256Digest> sha256_of_opened_file(int fd, const ProcessIdentity::ImageFile& image,
                                                   std::size_t max_bytes);
// How many times sha256_of_opened_file had to read a file, for tests.
std::uint64_t file_digests_computed();

// The identity of process pid, given a pidfd that refers to it; the pidfd
// proves afterwards that what was read belongs to that very process. A uid
// learnt from the kernel at connection time is used when given.
PlatformResult<ProcessIdentity> identify_process(int pid, int pidfd, std::optional<std::uint32_t> uid);

// What the texts of a peer's /proc/<pid> folder say; the command name in
// them is the process's own choice. The start time in clock ticks since boot
// from "stat" (field 22, counted after the name's closing parenthesis, since
// the name may hold spaces and parentheses); the effective uid from the
// "Uid:" line of "status".
std::optional<std::uint64_t> parse_process_start_time(std::string_view stat);
PlatformResult<std::uint32_t> parse_effective_uid(std::string_view status);
// The group identity text of the real gid, from the "Gid:" line of
// "status".
PlatformResult<std::string> parse_app_container_identity(std::string_view status);
// The account of that name and uid whose home folder is `home` (an absolute
// path; links followed), as person_account tells it from the account
// database's entry.
PlatformResult<PersonAccount> account_with_home(std::string name, std::uint32_t uid, const char* home);

// The number at `index` (0 for the first) on the "<name>:" line of a /proc
// text made of such lines ("status", "fdinfo/<fd>"); none when that line or
// that number is missing or is not a whole number. Only a line's start
// counts, so a command name holding "Uid:" is never taken for the field.
std::optional<std::uint64_t> proc_line_number(std::string_view text, std::string_view name, std::size_t index);

// One request frame of a key guard client (four bytes of length,
// little-endian, then 1 to 64 KiB of body), whole before the deadline,
// however the bytes come; none otherwise.
std::optional<SecretBytes> read_key_guard_request(ByteStream& stream, std::chrono::steady_clock::time_point deadline);

// Steps of the key guard that read names a caller or a person gives it.
// program_of_name: the program of the guard's settings a requested key name
// is kept for, the first whose prefix begins it; none for a key of no
// program's. is_key_folder_name: an entry of a uid's folder that is one of
// its key folders, "tpm" (the user's own) or "tpm-group-" and a group's
// number of 1 to 10 digits.
const KeyGuardSettings::ProgramKeys* program_of_name(const KeyGuardSettings& settings, std::string_view name);
bool is_key_folder_name(std::string_view name);

// The key guard's administrator commands, root's look over the persons'
// folders at an upgrade. is_person_folder: the entry `name` of the shared
// custody state folder is a person's folder, named by the decimal uid of its
// owner (as the helper makes it), a folder and not a link; `st` then holds
// it. shell_word: a word as a shell reads it back, quoted where it holds
// anything a shell takes otherwise. uid_names: the entries' names that are
// uids (decimal, no leading zero, at most 4294967294), in their order.
bool is_person_folder(const HeldFolder& shared, const std::string& name, struct stat& st);
std::string shell_word(std::string_view word);
std::vector<std::uint32_t> uid_names(const std::vector<std::string>& names);

// A descriptor (close-on-exec, the caller's to close) of the file this
// process started its child `pid` from with spawn_program_file, while that
// child has not been reaped and `pidfd` names that very child; -1 otherwise.
// Such a child is known by the file it was started from even when it keeps
// its /proc entry from its own user (a non-dumpable process).
int started_child_image(int pid, int pidfd);

// Work to do once this process's child `pid` has ended and before it is
// reaped: the child is still there then (ended, its pid its own), so what
// another party keeps for that very process, such as an authentication
// agent the authority holds for it, can be given back while that party can
// still tell whose it is. The work runs once, on the thread that reaps the
// child; a token names it. forget_before_reaping drops it unrun, or waits
// for a run already under way.
std::uint64_t run_before_reaping(pid_t pid, std::function<void()> work);
void forget_before_reaping(std::uint64_t token);

// "<target>.<32 random hex digits>.tmp", as a durable write names its
// temporary file (is_durable_write_temporary tells one).
PlatformResult<std::string> unique_temporary_name(const std::string& target);

// hold_folder's open where openat2 is not there (an older kernel, or a
// system-call filter that refuses it): one component at a time from the
// root, none a link. A descriptor of the folder, or the failure as
// hold_folder names it.
PlatformResult<UniqueFd> open_folder_walking(const std::string& path);

// Creates a private folder (0700) when missing, then requires it private.
PlatformResult<void> ensure_private_folder(const std::string& path);

// The address to bind or connect a Unix socket at `path`, an absolute path
// of any length. The kernel takes at most 107 bytes of path in an address,
// and a runtime or temporary folder can be longer than that leaves room for:
// a longer path is reached through a descriptor of its folder, as
// /proc/self/fd/<n>/<name>, which the kernel resolves to that very folder.
// The descriptor is held for as long as the address is, so the address is
// used while it lives. A folder that does not exist is not_found; a path that
// cannot be reached either way fails with a sentence naming its folder and
// the bound.
class UnixSocketAddress {
 public:
  static PlatformResult<UnixSocketAddress> of(const std::string& path);

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address_); }
  socklen_t size() const { return sizeof address_; }
  // Whether the path went through its folder's descriptor.
  bool through_folder() const { return folder_.valid(); }

 private:
  sockaddr_un address_{};
  UniqueFd folder_;
};

}  // namespace quillmarsh::platform::linux_impl

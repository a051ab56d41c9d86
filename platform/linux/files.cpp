#include "quillmarsh/platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/core/bounded_memo.hpp"
#include "platform/linux/internal.hpp"
#include "platform/linux/unique_fd.hpp"

namespace quillmarsh::platform {

using linux_impl::errno_failure;
using linux_impl::UniqueFd;

namespace {

constexpr std::size_t kChunk = 64 * 1024;

FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::regular;
  if (S_ISDIR(mode)) return FileKind::directory;
  if (S_ISLNK(mode)) return FileKind::symlink;
  return FileKind::other;
}

FileStatus status_of(const struct stat& st) {
  const auto modified = UtcTime::from_parts(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
  return FileStatus{kind_of(st.st_mode), static_cast<std::uint64_t>(st.st_size), st.st_uid,
                    static_cast<std::uint32_t>(st.st_mode & 07777), modified.value_or(UtcTime{})};
}

// Opens a regular file for reading. O_NONBLOCK keeps a FIFO placed at the
// path from blocking the open; the kind check refuses it right after.
PlatformResult<UniqueFd> open_regular_for_read(const std::string& path, Links links, struct stat& st) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (links == Links::refuse) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd.valid()) return errno_failure(errno);
  if (::fstat(fd.get(), &st) != 0) return errno_failure(errno);
  if (!S_ISREG(st.st_mode)) return platform_failure(PlatformErrc::not_regular_file);
  return fd;
}

ssize_t read_retrying(int fd, void* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

// Reads into `out`, whose room is reused; on failure `out` holds no bytes
// of the file's (only its room is kept).
template <class Buffer>
PlatformResult<void> read_bounded_into(const std::string& path, std::size_t max_bytes, Links links, Buffer& out,
                                       FileReadStep* failed_step = nullptr) {
  out.resize(0);
  FileReadStep ignored{};
  FileReadStep& step = failed_step != nullptr ? *failed_step : ignored;
  step = FileReadStep::open;
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (links == Links::refuse) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd.valid()) return errno_failure(errno);
  step = FileReadStep::inspect;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno_failure(errno);
  if (!S_ISREG(st.st_mode)) return platform_failure(PlatformErrc::not_regular_file);
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return platform_failure(PlatformErrc::too_large);
  step = FileReadStep::read;
  // Read at most max + 1 bytes: one byte past the bound is enough to know the
  // file grew beyond it.
  const std::size_t limit = max_bytes == SIZE_MAX ? SIZE_MAX : max_bytes + 1;
  out.resize(std::min<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, limit));
  std::size_t total = 0;
  for (;;) {
    if (total == out.size()) {
      if (out.size() >= limit) break;
      out.resize(std::min(limit, out.size() + std::max(kChunk, out.size() / 2)));
    }
    ssize_t got = read_retrying(fd.get(), out.data() + total, out.size() - total);
    if (got < 0) {
      const int e = errno;
      out.resize(0);
      return errno_failure(e);
    }
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
  }
  if (total > max_bytes) {
    out.resize(0);
    return platform_failure(PlatformErrc::too_large);
  }
  out.resize(total);
  return {};
}

template <class Buffer>
PlatformResult<Buffer> read_bounded(const std::string& path, std::size_t max_bytes, Links links,
                                    FileReadStep* failed_step = nullptr) {
  Buffer out;
  if (auto read = read_bounded_into(path, max_bytes, links, out, failed_step); !read) return unexpected(read.error());
  return out;
}

PlatformResult<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return errno_failure(errno);
    }
    if (put == 0) return errno_failure(EIO);
    done += static_cast<std::size_t>(put);
  }
  return {};
}

std::string parent_or_dot(std::string_view path) {
  std::string_view parent = path_parent(path);
  return parent.empty() ? std::string(".") : std::string(parent);
}

}  // namespace

// "<target>.<32 random hex digits>.tmp": unique per write, so concurrent
// writers never share a temporary file.
PlatformResult<std::string> linux_impl::unique_temporary_name(const std::string& target) {
  std::array<std::uint8_t, 16> raw{};
  std::size_t got = 0;
  while (got < raw.size()) {
    const ssize_t n = ::getrandom(raw.data() + got, raw.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_failure(errno);
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = target + ".";
  for (auto b : raw) {
    name.push_back(kHex[b >> 4]);
    name.push_back(kHex[b & 0xF]);
  }
  return name + ".tmp";
}

namespace {

using linux_impl::unique_temporary_name;

// The folders whose entries this process has flushed in their parents: by
// path, device, inode and birth time (where the file system keeps one), so
// that a folder taken away and made again, whose inode number may be the
// old one's, is flushed again. Never destroyed: a thread still at work as
// the process ends may make a folder.
using FolderKey = std::tuple<std::string, std::uint64_t, std::uint64_t, std::int64_t, std::uint32_t>;
// Nothing for a folder of another user (a system folder above a store's):
// its entry is its owner's to keep.
std::optional<FolderKey> own_folder_key(const std::string& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_UID | STATX_BTIME, &st) != 0 ||
      st.stx_uid != ::geteuid())
    return std::nullopt;
  const bool born = (st.stx_mask & STATX_BTIME) != 0;
  return FolderKey{path, (std::uint64_t{st.stx_dev_major} << 32) | st.stx_dev_minor, st.stx_ino,
                   born ? st.stx_btime.tv_sec : 0, born ? st.stx_btime.tv_nsec : 0};
}
BoundedMemo<FolderKey, bool>& flushed_folders() {
  static auto* folders = new BoundedMemo<FolderKey, bool>(4096);
  return *folders;
}

// Folders of this user found standing whose entries this process has not
// flushed yet, in the order they were found. Taken while `lock` is held;
// never destroyed, as above.
struct FoundFolders {
  std::mutex lock;
  std::vector<std::string> paths;
};
FoundFolders& found_folders() {
  static auto* found = new FoundFolders;
  return *found;
}

PlatformResult<void> fsync_parent_of(std::string_view path) {
  UniqueFd dir(::open(parent_or_dot(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return errno_failure(errno);
  if (::fsync(dir.get()) != 0) return errno_failure(errno);
  return {};
}

PlatformResult<void> fsync_folder_of(std::string_view path) {
  // Whatever this flush makes durable lies in folders this process uses:
  // those found standing are made durable in their parents first.
  if (auto found = flush_found_folders(); !found) return found;
  return fsync_parent_of(path);
}

}  // namespace

PlatformResult<FileStatus> file_status(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno_failure(errno);
  return status_of(st);
}

PlatformResult<FileStatus> file_status_following_links(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno_failure(errno);
  return status_of(st);
}

PlatformResult<Bytes> read_file(const std::string& path, std::size_t max_bytes, Links links,
                                FileReadStep* failed_step) {
  return read_bounded<Bytes>(path, max_bytes, links, failed_step);
}

PlatformResult<void> read_file_into(const std::string& path, std::size_t max_bytes, Bytes& out, Links links,
                                    FileReadStep* failed_step) {
  return read_bounded_into(path, max_bytes, links, out, failed_step);
}

PlatformResult<void> read_file_into(const std::string& path, std::size_t max_bytes, RoomBytes& out, Links links,
                                    FileReadStep* failed_step) {
  return read_bounded_into(path, max_bytes, links, out, failed_step);
}

PlatformResult<SecretBytes> read_secret_file(const std::string& path, std::size_t max_bytes, Links links) {
  return read_bounded<SecretBytes>(path, max_bytes, links);
}

// Each durable write calls this before it tells of success, so a folder
// whose maker was killed between its mkdir and that flush holds nothing a
// write has acknowledged unless its entry is durable too.
PlatformResult<void> flush_found_folders() {
  auto& found = found_folders();
  std::lock_guard hold(found.lock);
  while (!found.paths.empty()) {
    const std::string& path = found.paths.front();
    // One gone since, or no longer this user's, has no entry of ours to keep.
    const auto key = own_folder_key(path);
    if (key && !flushed_folders().find(*key)) {
      // One that cannot be flushed stays found: the next flush tries again.
      if (auto flushed = fsync_parent_of(path); !flushed) return flushed;
      flushed_folders().remember(*key, true);
    }
    found.paths.erase(found.paths.begin());
  }
  return {};
}

namespace linux_impl {

// Streams a descriptor through SHA-256, refusing more than max_bytes.
PlatformResult<Sha256Digest> sha256_of_fd(int fd, std::size_t max_bytes) {
  crypto::Sha256 hash;
  std::vector<std::uint8_t> chunk(kChunk);
  std::uint64_t total = 0;
  for (;;) {
    ssize_t got = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(total));
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno_failure(errno);
    }
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
    if (total > max_bytes) return platform_failure(PlatformErrc::too_large);
    hash.update(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(got)));
  }
  return hash.finish();
}

}  // namespace linux_impl

// A file unchanged since it was last hashed in this process (same device,
// inode, size and timestamps) is not read again.
PlatformResult<Sha256Digest> file_sha256(const std::string& path, std::size_t max_bytes, Links links) {
  struct stat st {};
  auto fd = open_regular_for_read(path, links, st);
  if (!fd) return unexpected(fd.error());
  return linux_impl::sha256_of_opened_file(fd->get(), st, max_bytes);
}

PlatformResult<void> create_file_once(const std::string& path, std::span<const std::uint8_t> bytes,
                                      std::uint32_t mode) {
  // O_EXCL with O_CREAT also refuses a dangling link of that name.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777));
  if (!fd.valid()) return errno_failure(errno);
  auto undo = [&](PlatformError e) -> PlatformResult<void> {
    fd.reset();
    ::unlink(path.c_str());
    return unexpected(e);
  };
  if (::fchmod(fd.get(), mode & 07777) != 0) return undo(linux_impl::error_from_errno(errno));
  if (auto w = write_all(fd.get(), bytes); !w) return undo(w.error());
  if (::fsync(fd.get()) != 0) return undo(linux_impl::error_from_errno(errno));
  fd.reset();
  return fsync_folder_of(path);
}

PlatformResult<void> create_file_whole(const std::string& path, std::span<const std::uint8_t> bytes,
                                       std::uint32_t mode, CreateWholeStep* failed_step) {
  CreateWholeStep ignored{};
  CreateWholeStep& step = failed_step != nullptr ? *failed_step : ignored;
  step = CreateWholeStep::create;
  if (path_file_name(path).empty()) return platform_failure(PlatformErrc::invalid_argument);
  const std::string folder = parent_or_dot(path);
  UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode & 07777));
  std::string temp;
  // Held shared while a named temporary of this write exists.
  UniqueFd folder_hold;
  if (!fd.valid()) {
    if (errno != EOPNOTSUPP && errno != EISDIR) return errno_failure(errno);
    // Without unnamed files the bytes go to a named temporary first, which a
    // crash leaves behind in a folder no store sweeps (the carriers', the
    // evidence's, a backup's). So each write of this name takes away what
    // an earlier one of it left: only when no other write in the folder
    // holds it (a live write's temporary is never taken), and only this
    // name's temporaries, regular files of this user.
    folder_hold = UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_hold.valid()) return errno_failure(errno);
    if (::flock(folder_hold.get(), LOCK_EX | LOCK_NB) == 0) {
      const std::string name(path_file_name(path));
      (void)remove_files_named(folder, [&](std::string_view entry) { return is_durable_write_temporary(entry, name); });
    }
    while (::flock(folder_hold.get(), LOCK_SH) != 0) {
      if (errno != EINTR) return errno_failure(errno);
    }
    auto unique = unique_temporary_name(path);
    if (!unique) return unexpected(unique.error());
    temp = std::move(*unique);
    fd = UniqueFd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777));
    if (!fd.valid()) return errno_failure(errno);
  }
  auto undo = [&](PlatformError e) -> PlatformResult<void> {
    fd.reset();
    if (!temp.empty()) ::unlink(temp.c_str());
    return unexpected(e);
  };
  step = CreateWholeStep::write;
  if (::fchmod(fd.get(), mode & 07777) != 0) return undo(linux_impl::error_from_errno(errno));
  if (auto w = write_all(fd.get(), bytes); !w) return undo(w.error());
  if (::fsync(fd.get()) != 0) return undo(linux_impl::error_from_errno(errno));
  // link never replaces: an entry of that name, a link included, fails it.
  // It is the exclusive creation of the name.
  step = CreateWholeStep::create;
  int linked = temp.empty() ? ::linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd.get())).c_str(), AT_FDCWD,
                                       path.c_str(), AT_SYMLINK_FOLLOW)
                            : ::link(temp.c_str(), path.c_str());
  if (linked != 0) return undo(linux_impl::error_from_errno(errno));
  if (!temp.empty()) ::unlink(temp.c_str());
  fd.reset();
  // Success is reported only once the name is durable; a name that might not
  // survive is taken back rather than reported as written.
  step = CreateWholeStep::write;
  if (auto flushed = fsync_folder_of(path); !flushed) {
    ::unlink(path.c_str());
    return flushed;
  }
  return {};
}

PlatformResult<bool> remove_unfinished_copy(const std::string& path, std::span<const std::uint8_t> bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return true;
    return false;
  }
  struct stat st {};
  const auto cut_copy_kind = [&](const struct stat& s) {
    return S_ISREG(s.st_mode) && s.st_uid == ::geteuid() && static_cast<std::uint64_t>(s.st_size) < bytes.size();
  };
  if (::fstat(fd.get(), &st) != 0 || !cut_copy_kind(st)) return false;
  // One remover at a time, and none waits: a writer that finds another
  // already at it judges the file as it stands (a second writer that comes
  // after finds the name gone or holding another file, and its create tells
  // which).
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    return errno_failure(errno);
  }
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) {
    if (errno == ENOENT) return true;
    return errno_failure(errno);
  }
  if (named.st_dev != st.st_dev || named.st_ino != st.st_ino) return true;
  if (::fstat(fd.get(), &st) != 0 || !cut_copy_kind(st)) return false;
  const auto size = static_cast<std::size_t>(st.st_size);
  std::vector<std::uint8_t> held(size);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd.get(), held.data() + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  if (!std::equal(held.begin(), held.end(), bytes.begin())) return false;
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return true;
    return errno_failure(errno);
  }
  return true;
}

bool is_durable_write_temporary(std::string_view name, std::string_view target_name) {
  constexpr std::size_t kDigits = 32;
  constexpr std::string_view kSuffix = ".tmp";
  if (target_name.empty() || name.size() != target_name.size() + 1 + kDigits + kSuffix.size()) return false;
  if (!name.starts_with(target_name) || name[target_name.size()] != '.' || !name.ends_with(kSuffix)) return false;
  const std::string_view digits = name.substr(target_name.size() + 1, kDigits);
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

namespace files_detail {

bool remove_own_regular_file(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return ::unlink(path.c_str()) == 0;
}

}  // namespace files_detail

StagedFile::StagedFile(int fd, std::string target, std::string temp) noexcept
    : fd_(fd), target_(std::move(target)), temp_(std::move(temp)) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), target_(std::move(other.target_)), temp_(std::move(other.temp_)) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    drop();
    fd_ = std::exchange(other.fd_, -1);
    target_ = std::move(other.target_);
    temp_ = std::move(other.temp_);
  }
  return *this;
}

StagedFile::~StagedFile() { drop(); }

void StagedFile::drop() noexcept {
  if (fd_ < 0) return;
  ::close(std::exchange(fd_, -1));
  // An unnamed file goes with its last descriptor; a named one is removed.
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

PlatformResult<void> StagedFile::commit(DurableWriteStep* failed_step) {
  if (failed_step != nullptr) *failed_step = DurableWriteStep::replace;
  if (fd_ < 0) return platform_failure(PlatformErrc::closed);
  if (temp_.empty()) {
    // Give the written file a name of its own, then move that name over the
    // target: rename needs a name, and a shared one would let two writers
    // swap each other's files.
    auto unique = unique_temporary_name(target_);
    if (!unique) {
      drop();
      return unexpected(unique.error());
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, unique->c_str(), AT_SYMLINK_FOLLOW) != 0) {
      const int err = errno;
      drop();
      return errno_failure(err);
    }
    temp_ = std::move(*unique);
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    drop();
    return errno_failure(err);
  }
  temp_.clear();
  ::close(std::exchange(fd_, -1));
  // The new name is only durable once the folder is flushed too.
  return fsync_folder_of(target_);
}

PlatformResult<StagedFile> stage_file_durably(const std::string& target, std::span<const std::uint8_t> bytes,
                                              std::uint32_t mode, DurableWriteStep* failed_step) {
  DurableWriteStep ignored{};
  DurableWriteStep& step = failed_step != nullptr ? *failed_step : ignored;
  step = DurableWriteStep::create;
  if (path_file_name(target).empty()) return platform_failure(PlatformErrc::invalid_argument);
  const std::string folder = parent_or_dot(target);
  // An unnamed file in the target's folder: a crash before it is named leaves
  // nothing behind, and no other writer can reach or replace it.
  UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode & 07777));
  std::string temp;
  if (!fd.valid()) {
    if (errno != EOPNOTSUPP && errno != EISDIR) return errno_failure(errno);
    // A file system without unnamed files: a name no other writer picks.
    auto unique = unique_temporary_name(target);
    if (!unique) return unexpected(unique.error());
    temp = std::move(*unique);
    fd = UniqueFd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777));
    if (!fd.valid()) return errno_failure(errno);
  }
  // From here a failure drops the staged file, which removes what it made.
  StagedFile staged(fd.release(), target, std::move(temp));
  if (::fchmod(staged.fd_, mode & 07777) != 0) return errno_failure(errno);
  step = DurableWriteStep::write;
  if (auto w = write_all(staged.fd_, bytes); !w) return unexpected(w.error());
  if (::fsync(staged.fd_) != 0) return errno_failure(errno);
  return staged;
}

PlatformResult<void> write_file_durably(const std::string& target, std::span<const std::uint8_t> bytes,
                                        std::uint32_t mode, DurableWriteStep* failed_step) {
  auto staged = stage_file_durably(target, bytes, mode, failed_step);
  if (!staged) return unexpected(staged.error());
  return staged->commit(failed_step);
}

PlatformResult<void> append_to_file(const std::string& path, std::span<const std::uint8_t> bytes,
                                    std::uint64_t max_bytes, std::uint32_t mode) {
  // O_NONBLOCK keeps a FIFO placed at the path from blocking the open.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                     mode & 07777));
  if (!fd.valid()) {
    // A FIFO without a reader (ENXIO) is no file to append to either.
    if (errno == ENXIO) return platform_failure(PlatformErrc::not_regular_file);
    return errno_failure(errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno_failure(errno);
  if (!S_ISREG(st.st_mode)) return platform_failure(PlatformErrc::not_regular_file);
  if (st.st_uid != ::geteuid()) return platform_failure(PlatformErrc::untrusted_owner);
  if (static_cast<std::uint64_t>(st.st_size) + bytes.size() > max_bytes)
    return platform_failure(PlatformErrc::too_large);
  return write_all(fd.get(), bytes);
}

PlatformResult<void> rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return errno_failure(errno);
  if (auto f = fsync_folder_of(to); !f) return f;
  if (parent_or_dot(from) != parent_or_dot(to)) return fsync_folder_of(from);
  return {};
}

PlatformResult<void> rename_replacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_failure(errno);
  if (auto f = fsync_folder_of(to); !f) return f;
  if (parent_or_dot(from) != parent_or_dot(to)) return fsync_folder_of(from);
  return {};
}

PlatformResult<void> remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return errno_failure(errno);
  return {};
}

PlatformResult<bool> make_folder(const std::string& path, std::uint32_t mode) {
  if (::mkdir(path.c_str(), mode & 07777) != 0) {
    if (errno != EEXIST) return errno_failure(errno);
    // Found, not made: its maker (this user's) may have been killed between
    // its mkdir and the flush, which leaves an entry a power cut can still
    // take with everything later flushed inside. So its parent is flushed
    // as a making would, once per process, before the first flush this
    // process makes (the first thing it writes durably): a process that only
    // reads, and so makes nothing durable, pays no flush for it.
    if (path_parent(path) == path) return false;  // the root has no parent to hold it
    const auto key = own_folder_key(path);
    if (!key || flushed_folders().find(*key)) return false;
    auto& found = found_folders();
    std::lock_guard hold(found.lock);
    if (std::find(found.paths.begin(), found.paths.end(), path) == found.paths.end()) found.paths.push_back(path);
    return false;
  }
  if (auto flushed = fsync_folder_of(path); !flushed) {
    ::rmdir(path.c_str());
    return unexpected(flushed.error());
  }
  if (auto key = own_folder_key(path)) flushed_folders().remember(std::move(*key), true);
  return true;
}

PlatformResult<void> create_directory(const std::string& path, std::uint32_t mode) {
  auto made = make_folder(path, mode);
  if (!made) return unexpected(made.error());
  if (!*made) return platform_failure(PlatformErrc::already_exists);
  return {};
}

PlatformResult<void> create_directories(const std::string& path, std::uint32_t mode) {
  if (path.empty()) return platform_failure(PlatformErrc::invalid_argument);
  std::size_t pos = 0;
  for (;;) {
    pos = path.find('/', pos + 1);
    std::string prefix = path.substr(0, pos);
    if (!prefix.empty() && prefix != "/") {
      auto made = make_folder(prefix, mode);
      if (!made) return unexpected(made.error());
      if (!*made) {
        struct stat st {};
        if (::stat(prefix.c_str(), &st) != 0) return errno_failure(errno);
        if (!S_ISDIR(st.st_mode)) return platform_failure(PlatformErrc::not_directory);
      }
    }
    if (pos == std::string::npos) return {};
  }
}

PlatformResult<std::vector<DirectoryEntry>> list_directory(const std::string& path, ListStep* failed_step) {
  ListStep ignored{};
  ListStep& step = failed_step != nullptr ? *failed_step : ignored;
  step = ListStep::open;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // With O_DIRECTORY a link is reported as "not a directory"; name it.
    int err = errno;
    struct stat st {};
    if (err == ENOTDIR && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return platform_failure(PlatformErrc::is_link);
    return errno_failure(err);
  }
  struct CloseDir {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::fdopendir(fd));
  if (!dir) {
    int err = errno;
    ::close(fd);
    return errno_failure(err);
  }
  std::vector<DirectoryEntry> entries;
  step = ListStep::next;
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(dir.get());
    if (ent == nullptr) {
      if (errno != 0) return errno_failure(errno);
      break;
    }
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    FileKind kind = FileKind::other;
    switch (ent->d_type) {
      case DT_REG: kind = FileKind::regular; break;
      case DT_DIR: kind = FileKind::directory; break;
      case DT_LNK: kind = FileKind::symlink; break;
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(::dirfd(dir.get()), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        kind = kind_of(st.st_mode);
        break;
      }
      default: break;
    }
    if (kind == FileKind::symlink) continue;
    entries.push_back(DirectoryEntry{std::move(name), kind});
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return entries;
}

PlatformResult<void> check_private_folder(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno_failure(errno);
  if (S_ISLNK(st.st_mode)) return platform_failure(PlatformErrc::is_link);
  if (!S_ISDIR(st.st_mode)) return platform_failure(PlatformErrc::not_directory);
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return platform_failure(PlatformErrc::untrusted_owner);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return platform_failure(PlatformErrc::untrusted_write);
  return {};
}

// The file is opened (without being read) and the kernel names what was
// opened: three system calls, where resolving the path a component at a time
// takes one or more per component. Without /proc it is resolved that way.
PlatformResult<std::string> canonical_path(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd.valid()) return errno_failure(errno);
  char link[PATH_MAX + 1];
  const std::string self_fd = "/proc/self/fd/" + std::to_string(fd.get());
  const ssize_t n = ::readlink(self_fd.c_str(), link, PATH_MAX);
  if (n > 0 && link[0] == '/') {
    // A file removed since it was opened is named "... (deleted)"; only a
    // name so ending can be one, so only then is the file asked whether it
    // still has a name.
    const std::string_view text(link, static_cast<std::size_t>(n));
    struct stat st {};
    if (text.ends_with(" (deleted)") && ::fstat(fd.get(), &st) == 0 && st.st_nlink == 0) {
      return platform_failure(PlatformErrc::not_found, ENOENT);
    }
    return std::string(text);
  }
  struct Free {
    void operator()(char* p) const noexcept { std::free(p); }
  };
  std::unique_ptr<char, Free> resolved(::realpath(path.c_str(), nullptr));
  if (!resolved) return errno_failure(errno);
  return std::string(resolved.get());
}

bool is_absolute_path(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string path_comparison_key(std::string_view path) { return std::string(path); }

bool same_path(std::string_view a, std::string_view b) { return path_comparison_key(a) == path_comparison_key(b); }

std::string join_path(std::string_view base, std::string_view name) {
  std::string out(base);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string_view path_file_name(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view path_parent(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

// ---- a folder held open ------------------------------------------------------

namespace {

// What failed an open of a path's component that must be a folder and no
// link: a link (the kernel's O_NOFOLLOW and O_DIRECTORY answers do not tell
// one apart from a file) or anything else the errno says.
unexpected<PlatformError> component_failure(int at, const char* name, int err) {
  struct stat st {};
  if ((err == ENOTDIR || err == ELOOP) && ::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return platform_failure(PlatformErrc::is_link, ELOOP);
  return errno_failure(err);
}

constexpr int kHeldFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

PlatformResult<UniqueFd> linux_impl::open_folder_walking(const std::string& path) {
  if (!is_absolute_path(path)) return platform_failure(PlatformErrc::invalid_argument);
  UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at.valid()) return errno_failure(errno);
  std::vector<std::string> parts;
  for (std::size_t start = 1; start <= path.size();) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    if (slash > start && path.compare(start, slash - start, ".") != 0) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  if (parts.empty()) {
    UniqueFd root(::open("/", kHeldFlags));
    if (!root.valid()) return errno_failure(errno);
    return root;
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    UniqueFd next(::openat(at.get(), parts[i].c_str(), last ? kHeldFlags : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return component_failure(at.get(), parts[i].c_str(), errno);
    at = std::move(next);
  }
  return at;
}

HeldFolder::HeldFolder(int fd, std::string path) noexcept : fd_(fd), path_(std::move(path)) {}

HeldFolder::HeldFolder(HeldFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      owner_uid_(other.owner_uid_),
      group_gid_(other.group_gid_),
      mode_(other.mode_),
      device_(other.device_),
      inode_(other.inode_) {}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    owner_uid_ = other.owner_uid_;
    group_gid_ = other.group_gid_;
    mode_ = other.mode_;
    device_ = other.device_;
    inode_ = other.inode_;
  }
  return *this;
}

HeldFolder::~HeldFolder() {
  if (fd_ >= 0) ::close(fd_);
}

PlatformResult<void> HeldFolder::read_status() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return errno_failure(errno);
  if (!S_ISDIR(st.st_mode)) return platform_failure(PlatformErrc::not_directory);
  owner_uid_ = st.st_uid;
  group_gid_ = st.st_gid;
  mode_ = static_cast<std::uint32_t>(st.st_mode & 07777);
  device_ = st.st_dev;
  inode_ = st.st_ino;
  return {};
}

PlatformResult<std::string> HeldFolder::where() const {
  char link[PATH_MAX + 1];
  const std::string self_fd = "/proc/self/fd/" + std::to_string(fd_);
  const ssize_t n = ::readlink(self_fd.c_str(), link, PATH_MAX);
  if (n <= 0) return errno_failure(n < 0 ? errno : EIO);
  return std::string(link, static_cast<std::size_t>(n));
}

PlatformResult<bool> HeldFolder::still_at_its_path() const {
  auto again = hold_folder(path_);
  if (!again) {
    const auto code = again.error().code;
    if (code == PlatformErrc::not_found || code == PlatformErrc::is_link || code == PlatformErrc::not_directory)
      return false;
    return unexpected(again.error());
  }
  return again->device_ == device_ && again->inode_ == inode_;
}

PlatformResult<HeldFolder> hold_folder(const std::string& path) {
  if (!is_absolute_path(path)) return platform_failure(PlatformErrc::invalid_argument);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(kHeldFlags);
  how.resolve = RESOLVE_NO_SYMLINKS;
  UniqueFd fd(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
  if (!fd.valid()) {
    const int err = errno;
    // No openat2 here (an older kernel, a filter): the walk does the same.
    if (err == ENOSYS || err == EPERM) {
      auto walked = linux_impl::open_folder_walking(path);
      if (!walked) return unexpected(walked.error());
      fd = std::move(*walked);
    } else if (err == ENOTDIR) {
      // A file on the way, or a link at the end: the walk tells which.
      auto walked = linux_impl::open_folder_walking(path);
      if (!walked) return unexpected(walked.error());
      return errno_failure(ENOTDIR);
    } else {
      return errno_failure(err);
    }
  }
  HeldFolder held(fd.release(), path);
  if (auto st = held.read_status(); !st) return unexpected(st.error());
  return held;
}

PlatformResult<HeldFolder> hold_folder_in(const HeldFolder& parent, std::string_view name) {
  const std::string entry(name);
  if (entry.empty() || entry.find('/') != std::string::npos) return platform_failure(PlatformErrc::invalid_argument);
  UniqueFd fd(::openat(parent.fd(), entry.c_str(), kHeldFlags));
  if (!fd.valid()) return component_failure(parent.fd(), entry.c_str(), errno);
  std::string path = entry == ".." ? std::string(path_parent(parent.path())) : join_path(parent.path(), entry);
  HeldFolder held(fd.release(), std::move(path));
  if (auto st = held.read_status(); !st) return unexpected(st.error());
  return held;
}

}  // namespace quillmarsh::platform

// SHA-256 of opened files, remembered per file identity.
//
// A caller's executable is hashed on every connection in both directions, and
// the programs are megabytes long, so hashing dominated each request. A file
// is identified here by its device, inode, size, change time and modification
// time: a replaced file has a new inode, and any write to a file moves its
// change time, which no unprivileged process can set back. One gap remains:
// timestamps advance in clock ticks, so a write in the same tick as the one
// recorded would leave them unchanged. A digest is therefore remembered only
// when the file last changed well before the hashing began (the same rule
// git applies to its index), and only when the file did not change while it
// was read.

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <tuple>

#include "base/core/bounded_memo.hpp"
#include "platform/linux/internal.hpp"

namespace quillmarsh::platform::linux_impl {

namespace {

// Longer than any file-system timestamp granularity (FAT: two seconds).
constexpr std::int64_t kSettledSeconds = 3;
constexpr std::size_t kMaxRemembered = 64;

struct FileKey {
  std::uint64_t device, inode, size;
  std::int64_t change_sec, change_nsec, modify_sec, modify_nsec;
  auto tie() const { return std::tie(device, inode, size, change_sec, change_nsec, modify_sec, modify_nsec); }
  friend bool operator<(const FileKey& a, const FileKey& b) { return a.tie() < b.tie(); }
  friend bool operator==(const FileKey& a, const FileKey& b) { return a.tie() == b.tie(); }
};

FileKey key_of(const struct stat& st) {
  return FileKey{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                 static_cast<std::uint64_t>(st.st_size), st.st_ctim.tv_sec, st.st_ctim.tv_nsec,
                 st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// Every miss is followed by hashing the file, so the misses count the
// digests computed. Never destroyed: a peer may still be checked at exit, by
// a thread still running or by the destructor of another static.
BoundedMemo<FileKey, Sha256Digest>& remembered() {
  static auto* digests = new BoundedMemo<FileKey, Sha256Digest>(kMaxRemembered);
  return *digests;
}

std::int64_t now_seconds() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

PlatformResult<Sha256Digest> sha256_of_file_known_as(int fd, const FileKey& key, std::size_t max_bytes) {
  if (key.size > max_bytes) return platform_failure(PlatformErrc::too_large);
  if (auto known = remembered().find(key)) return *known;
  const std::int64_t began = now_seconds();
  auto digest = sha256_of_fd(fd, max_bytes);
  if (!digest) return digest;
  struct stat after {};
  const bool settled = key.change_sec + kSettledSeconds < began && key.modify_sec + kSettledSeconds < began;
  if (settled && ::fstat(fd, &after) == 0 && key_of(after) == key) remembered().remember(key, *digest);
  return digest;
}

}  // namespace

PlatformResult<Sha256Digest> sha256_of_opened_file(int fd, const struct stat& st, std::size_t max_bytes) {
  return sha256_of_file_known_as(fd, key_of(st), max_bytes);
}

PlatformResult<Sha256Digest> sha256_of_opened_file(int fd, const ProcessIdentity::ImageFile& image,
                                                   std::size_t max_bytes) {
  return sha256_of_file_known_as(fd,
                                 FileKey{image.device, image.inode, image.size, image.change_sec, image.change_nsec,
                                         image.modify_sec, image.modify_nsec},
                                 max_bytes);
}

std::uint64_t file_digests_computed() { return remembered().misses(); }

}  // namespace quillmarsh::platform::linux_impl

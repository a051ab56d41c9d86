#include "quillmarsh/platform/peer_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <string>
#include <utility>

#include "platform/linux/internal.hpp"
#include "platform/linux/unique_fd.hpp"

namespace quillmarsh::platform {

using linux_impl::errno_failure;
using linux_impl::UniqueFd;

ProcessIdentity::ProcessIdentity(Parts parts) noexcept
    : pid_(parts.pid),
      uid_(parts.uid),
      user_identity_(user_identity_text(parts.uid)),
      executable_path_(std::move(parts.executable_path)),
      image_fd_(parts.image_fd),
      image_(parts.image) {}

ProcessIdentity::ProcessIdentity(ProcessIdentity&& other) noexcept
    : pid_(other.pid_),
      uid_(other.uid_),
      user_identity_(std::move(other.user_identity_)),
      executable_path_(std::move(other.executable_path_)),
      image_fd_(std::exchange(other.image_fd_, -1)),
      image_(other.image_) {}

ProcessIdentity& ProcessIdentity::operator=(ProcessIdentity&& other) noexcept {
  if (this != &other) {
    if (image_fd_ >= 0) ::close(image_fd_);
    pid_ = other.pid_;
    uid_ = other.uid_;
    user_identity_ = std::move(other.user_identity_);
    executable_path_ = std::move(other.executable_path_);
    image_fd_ = std::exchange(other.image_fd_, -1);
    image_ = other.image_;
  }
  return *this;
}

ProcessIdentity::~ProcessIdentity() {
  if (image_fd_ >= 0) ::close(image_fd_);
}

// An image file unchanged since it was last hashed (same device, inode, size
// and timestamps) is not read again: the service and its clients check each
// other on every connection.
PlatformResult<Sha256Digest> ProcessIdentity::executable_sha256(std::size_t max_bytes) const {
  if (image_fd_ < 0) return platform_failure(PlatformErrc::closed);
  return linux_impl::sha256_of_opened_file(image_fd_, image_, max_bytes);
}

PlatformResult<std::uint64_t> ProcessIdentity::executable_size() const {
  if (image_fd_ < 0) return platform_failure(PlatformErrc::closed);
  return image_.size;
}

std::string user_identity_text(std::uint32_t uid) { return "S-1-22-1-" + std::to_string(uid); }

std::string current_user_identity() { return user_identity_text(::geteuid()); }

namespace {

// A small /proc text file, read whole (it is far below this bound). The one
// read here ("status") is made whole at the first read, which hands out as
// much of the text as the buffer takes: a read that returns less than it
// asked for has reached the end, and no second read is made to be told so.
PlatformResult<std::string> read_proc_text(const char* path) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return errno_failure(errno);
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno_failure(errno);
    }
    text.append(buf, static_cast<std::size_t>(got));
    if (text.size() > (1u << 16)) return platform_failure(PlatformErrc::invalid_data);
    if (static_cast<std::size_t>(got) < sizeof buf) break;
  }
  return text;
}

PlatformResult<std::uint32_t> effective_uid_of(const std::string& proc) {
  auto status = read_proc_text((proc + "/status").c_str());
  if (!status) return unexpected(status.error());
  return linux_impl::parse_effective_uid(*status);
}

}  // namespace

namespace linux_impl {

std::optional<std::uint64_t> proc_line_number(std::string_view text, std::string_view name, std::size_t index) {
  std::size_t at = 0;
  while (!(text.substr(at).starts_with(name) && text.substr(at + name.size()).starts_with(':'))) {
    at = text.find('\n', at);
    if (at == std::string_view::npos) return std::nullopt;
    ++at;
  }
  std::string_view line = text.substr(at + name.size() + 1);
  line = line.substr(0, line.find('\n'));
  constexpr std::string_view kGap = " \t";
  for (std::size_t i = 0;; ++i) {
    const std::size_t start = line.find_first_not_of(kGap);
    if (start == std::string_view::npos) return std::nullopt;
    line.remove_prefix(start);
    const std::string_view number = line.substr(0, line.find_first_of(kGap));
    if (i == index) {
      std::uint64_t value = 0;
      const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
      if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
      return value;
    }
    line.remove_prefix(number.size());
  }
}

// The "Uid:" line holds the real, effective, saved and file-system uid.
PlatformResult<std::uint32_t> parse_effective_uid(std::string_view status) {
  const auto uid = proc_line_number(status, "Uid", 1);
  if (!uid || *uid > UINT32_MAX) return platform_failure(PlatformErrc::invalid_data);
  return static_cast<std::uint32_t>(*uid);
}

PlatformResult<ProcessIdentity> identify_process(int pid, int pidfd, std::optional<std::uint32_t> uid) {
  if (pid <= 0) return platform_failure(PlatformErrc::invalid_data);
  // Each file is opened by its /proc path, with no folder opened for them:
  // the pid cannot name another process while the pidfd's process lives,
  // and that is checked after the last of these reads.
  const std::string proc = "/proc/" + std::to_string(pid);
  // A child this process started from a checked file is known by that
  // file; it may have sealed its /proc entry off (non-dumpable). Any other
  // process: opening "exe" opens the image file itself, whatever has become
  // of its path since; a process of another user is refused here by the
  // kernel.
  UniqueFd image(linux_impl::started_child_image(pid, pidfd));
  if (!image.valid()) {
    image.reset(::open((proc + "/exe").c_str(), O_RDONLY | O_CLOEXEC));
    if (!image.valid()) return errno == ENOENT ? platform_failure(PlatformErrc::not_found, ESRCH) : errno_failure(errno);
  }

  if (!uid) {
    auto found = effective_uid_of(proc);
    if (!found) return unexpected(found.error());
    uid = *found;
  }
  // Still alive now means the pid was never reused in between, so every
  // read above came from the process the pidfd names.
  if (linux_impl::pidfd_send_signal(pidfd, 0) != 0) return platform_failure(PlatformErrc::not_found, errno);

  char link[PATH_MAX + 1];
  const std::string self_fd = "/proc/self/fd/" + std::to_string(image.get());
  ssize_t n = ::readlink(self_fd.c_str(), link, PATH_MAX);
  if (n <= 0) return errno_failure(n < 0 ? errno : EIO);
  std::string path(link, static_cast<std::size_t>(n));
  // The image must still be the file at its path: a deleted or replaced
  // executable cannot be matched against an installed one.
  struct stat running {}, named {};
  if (::fstat(image.get(), &running) != 0) return errno_failure(errno);
  if (running.st_nlink == 0 || path.front() != '/' || ::stat(path.c_str(), &named) != 0 ||
      named.st_dev != running.st_dev || named.st_ino != running.st_ino)
    return platform_failure(PlatformErrc::replaced);
  if (!S_ISREG(running.st_mode)) return platform_failure(PlatformErrc::not_regular_file);

  const ProcessIdentity::ImageFile file{static_cast<std::uint64_t>(running.st_dev),
                                        static_cast<std::uint64_t>(running.st_ino),
                                        static_cast<std::uint64_t>(running.st_size),
                                        running.st_ctim.tv_sec,
                                        running.st_ctim.tv_nsec,
                                        running.st_mtim.tv_sec,
                                        running.st_mtim.tv_nsec,
                                        static_cast<std::uint32_t>(running.st_gid)};
  return ProcessIdentity(ProcessIdentity::Parts{pid, *uid, std::move(path), image.release(), file});
}

}  // namespace linux_impl

PlatformResult<ProcessIdentity> current_process_identity() {
  const int pid = static_cast<int>(::getpid());
  UniqueFd pidfd(linux_impl::pidfd_open(pid));
  if (!pidfd.valid()) return errno_failure(errno);
  return linux_impl::identify_process(pid, pidfd.get(), static_cast<std::uint32_t>(::geteuid()));
}

PlatformResult<ProcessIdentity> parent_process_identity() {
  const pid_t parent = ::getppid();
  if (parent <= 1) return platform_failure(PlatformErrc::not_found);
  UniqueFd pidfd(linux_impl::pidfd_open(parent));
  if (!pidfd.valid()) return platform_failure(PlatformErrc::not_found, errno);
  // Had the parent ended before the pidfd was taken, this process would
  // already have been handed to a reaper.
  if (::getppid() != parent) return platform_failure(PlatformErrc::not_found);
  return linux_impl::identify_process(static_cast<int>(parent), pidfd.get(), std::nullopt);
}

}  // namespace quillmarsh::platform

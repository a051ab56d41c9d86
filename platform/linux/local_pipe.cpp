#include "quillmarsh/platform/local_pipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "base/core/bounded_memo.hpp"
#include "base/crypto/hash.hpp"
#include "platform/linux/internal.hpp"
#include "platform/linux/unique_fd.hpp"
#include "quillmarsh/platform/files.hpp"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace quillmarsh::platform {

using linux_impl::errno_failure;
using linux_impl::UniqueFd;

namespace {

using Clock = std::chrono::steady_clock;

struct PipePaths {
  std::string folder;
  std::string socket;
  std::string lock;
};

// Without a runtime folder from the session the pipes live in a folder of
// this user's own in the temporary folder. Anyone can create names there, so
// the folder is taken only when it is exactly what this user would have made:
// a real folder, not a link, owned by this user, with mode 0700.
std::string fallback_runtime_folder_path() {
  const char* temp = std::getenv("TMPDIR");
  const std::string base = temp != nullptr && is_absolute_path(temp) ? temp : "/tmp";
  return join_path(base, "quillmarsh-runtime-" + std::to_string(::geteuid()));
}

PlatformResult<std::string> fallback_runtime_folder() {
  const std::string folder = fallback_runtime_folder_path();
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno_failure(errno);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return errno_failure(errno);
  if (S_ISLNK(st.st_mode)) return platform_failure(PlatformErrc::is_link);
  if (!S_ISDIR(st.st_mode)) return platform_failure(PlatformErrc::not_directory);
  if (st.st_uid != ::geteuid()) return platform_failure(PlatformErrc::untrusted_owner);
  if ((st.st_mode & 07777) != 0700) return platform_failure(PlatformErrc::untrusted_write);
  return folder;
}

// The file name a pipe name stands for depends on that name alone, and a
// client connects to the same few pipes again and again: each name is
// hashed once. Bounded, should a process name many pipes. Never destroyed:
// a pipe may still be reached at exit, by a thread still running or by the
// destructor of another static, after this file's statics have gone.
std::string pipe_file_stem(std::string_view pipe_name) {
  constexpr std::size_t kMaxRemembered = 16;
  static auto* stems = new BoundedMemo<std::string, std::string>(kMaxRemembered);
  return stems->get_or_make(pipe_name, [pipe_name] {
    const auto digest = crypto::sha256(pipe_name);
    return crypto::to_hex(std::span<const std::uint8_t>(digest.data(), 16));
  });
}

PlatformResult<PipePaths> pipe_paths(std::string_view pipe_name) {
  auto runtime = pipe_runtime_folder();
  if (!runtime) return unexpected(runtime.error());
  const std::string stem = pipe_file_stem(pipe_name);
  PipePaths paths;
  paths.folder = join_path(join_path(*runtime, "quillmarsh"), "pipes");
  paths.socket = join_path(paths.folder, stem + ".sock");
  paths.lock = join_path(paths.folder, stem + ".lock");
  return paths;
}

PlatformResult<ucred> peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return errno_failure(errno);
  return cred;
}

}  // namespace

namespace linux_impl {

PlatformResult<void> ensure_private_folder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno_failure(errno);
  return check_private_folder(path);
}

PlatformResult<UnixSocketAddress> UnixSocketAddress::of(const std::string& path) {
  UnixSocketAddress made;
  made.address_.sun_family = AF_UNIX;
  constexpr std::size_t kBound = kUnixSocketAddressBound;
  static_assert(kBound == sizeof made.address_.sun_path - 1);
  const auto fill = [&made](std::string_view text) {
    std::memcpy(made.address_.sun_path, text.data(), text.size());
  };
  if (path.empty()) return platform_failure(PlatformErrc::invalid_argument);
  if (path.size() <= kBound) {
    fill(path);
    return made;
  }
  const std::string folder(path_parent(path));
  const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
  const auto unreachable = [&] {
    PlatformError error{PlatformErrc::invalid_argument, 0, {}};
    error.detail = "a Unix socket in the folder " + folder + " cannot be addressed: its path passes the kernel's bound of " +
                   std::to_string(kBound) + " bytes, even through /proc/self/fd";
    return unexpected<PlatformError>(std::move(error));
  };
  if (folder.empty() || name.empty()) return unreachable();
  made.folder_.reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!made.folder_.valid()) return errno == ENOENT ? errno_failure(ENOENT) : unreachable();
  const std::string through = "/proc/self/fd/" + std::to_string(made.folder_.get());
  const std::string via = through + "/" + std::string(name);
  // Without /proc the descriptor's name leads nowhere.
  struct stat st {};
  if (via.size() > kBound || ::stat(through.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return unreachable();
  fill(via);
  return made;
}

}  // namespace linux_impl

std::string pipe_runtime_folder_name() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return runtime == nullptr || *runtime == '\0' ? fallback_runtime_folder_path() : std::string(runtime);
}

PlatformResult<std::string> pipe_runtime_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return fallback_runtime_folder();
  if (!is_absolute_path(runtime)) return platform_failure(PlatformErrc::invalid_argument);
  return std::string(runtime);
}

PlatformResult<std::string> pipe_socket_path(std::string_view pipe_name) {
  auto paths = pipe_paths(pipe_name);
  if (!paths) return unexpected(paths.error());
  return paths->socket;
}

PlatformResult<PipeConnection::Credentials> PipeConnection::credentials() const {
  if (credentials_) return *credentials_;
  auto cred = peer_credentials(stream_.native_handle());
  if (!cred) return unexpected(cred.error());
  return Credentials{static_cast<int>(cred->pid), static_cast<std::uint32_t>(cred->uid)};
}

PlatformResult<ProcessIdentity> PipeConnection::peer() const {
  const int fd = stream_.native_handle();
  auto cred = credentials();
  if (!cred) return unexpected(cred.error());
  if (cred->pid <= 0) return platform_failure(PlatformErrc::invalid_data);
  // The kernel's pidfd of the peer names the very process that connected;
  // older kernels lack it, and then the pid is opened, which a pid reuse
  // in between could mislead only if the peer had already exited.
  int raw = -1;
  socklen_t len = sizeof raw;
  UniqueFd pidfd;
  // The peer has ended (ESRCH): its pid may already belong to another
  // process, so it is not looked up again. Any other failure to make the
  // pidfd (out of descriptors or memory) is this process's own, and says
  // nothing of the peer.
  const auto pidfd_failure = [](int err) {
    return err == ESRCH ? platform_failure(PlatformErrc::not_found, err) : errno_failure(err);
  };
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &raw, &len) == 0) {
    if (raw < 0) return platform_failure(PlatformErrc::not_found);
    pidfd.reset(raw);
  } else if (errno != ENOPROTOOPT) {
    return pidfd_failure(errno);
  } else {
    pidfd.reset(linux_impl::pidfd_open(cred->pid));
    if (!pidfd.valid()) return pidfd_failure(errno);
  }
  return linux_impl::identify_process(cred->pid, pidfd.get(), cred->uid);
}

PlatformResult<std::string> PipeConnection::peer_user_identity() const {
  auto cred = credentials();
  if (!cred) return unexpected(cred.error());
  return user_identity_text(cred->uid);
}

PlatformResult<PipeConnection> connect_pipe(std::string_view pipe_name, const ConnectPolicy& policy) {
  auto paths = pipe_paths(pipe_name);
  if (!paths) return unexpected(paths.error());
  const auto deadline = Clock::now() + policy.deadline;
  for (;;) {
    PlatformErrc outcome = PlatformErrc::not_found;
    // A pipe folder someone else could have placed or opened is refused at
    // once, as an access refusal, before anything is sent to its socket.
    if (auto folder = check_private_folder(paths->folder); !folder) {
      if (folder.error().code != PlatformErrc::not_found) return platform_failure(PlatformErrc::access_denied);
    } else if (auto addr = linux_impl::UnixSocketAddress::of(paths->socket); !addr) {
      // The folder went between its check and here: no server, as below.
      if (addr.error().code != PlatformErrc::not_found) return unexpected(addr.error());
    } else {
      UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (!fd.valid()) return errno_failure(errno);
      if (::connect(fd.get(), addr->get(), addr->size()) == 0)
        return PipeConnection(
            ByteStream(fd.release(), ByteStream::Kind::socket, policy.timeouts, ByteStream::Mode::own_made_nonblocking));
      switch (errno) {
        case ENOENT:
        case ECONNREFUSED: outcome = PlatformErrc::not_found; break;  // no server, or one that died
        case EAGAIN: outcome = PlatformErrc::busy; break;             // the server's queue is full
        case EINTR: continue;
        case EACCES:
        case EPERM: return platform_failure(PlatformErrc::access_denied, errno);
        default: return errno_failure(errno);
      }
    }
    if (Clock::now() >= deadline) {
      return platform_failure(outcome == PlatformErrc::busy ? PlatformErrc::timed_out : PlatformErrc::not_found);
    }
    std::this_thread::sleep_for(policy.pause);
  }
}

PipeServer::PipeServer(int listen_fd, int lock_fd, int ready_fd, std::string socket_path) noexcept
    : listen_fd_(listen_fd), lock_fd_(lock_fd), ready_fd_(ready_fd), socket_path_(std::move(socket_path)) {}

PipeServer::PipeServer(PipeServer&& other) noexcept
    : listen_fd_(std::exchange(other.listen_fd_, -1)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      ready_fd_(std::exchange(other.ready_fd_, -1)),
      disarmed_(other.disarmed_),
      taken_(other.taken_),
      taking_(std::move(other.taking_)),
      free_places_(std::exchange(other.free_places_, std::nullopt)),
      last_taken_at_(other.last_taken_at_),
      queue_backlog_(other.queue_backlog_),
      own_uid_(other.own_uid_),
      socket_path_(std::move(other.socket_path_)) {}

PipeServer& PipeServer::operator=(PipeServer&& other) noexcept {
  if (this != &other) {
    close();
    listen_fd_ = std::exchange(other.listen_fd_, -1);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
    ready_fd_ = std::exchange(other.ready_fd_, -1);
    disarmed_ = other.disarmed_;
    taken_ = other.taken_;
    taking_ = std::move(other.taking_);
    free_places_ = std::exchange(other.free_places_, std::nullopt);
    last_taken_at_ = other.last_taken_at_;
    queue_backlog_ = other.queue_backlog_;
    own_uid_ = other.own_uid_;
    socket_path_ = std::move(other.socket_path_);
  }
  return *this;
}

PipeServer::~PipeServer() { close(); }

void PipeServer::close() noexcept {
  if (listen_fd_ >= 0) {
    // Only the lock holder ever binds this path, so the socket is ours.
    ::unlink(socket_path_.c_str());
    ::close(std::exchange(listen_fd_, -1));
  }
  if (ready_fd_ >= 0) ::close(std::exchange(ready_fd_, -1));
  if (lock_fd_ >= 0) ::close(std::exchange(lock_fd_, -1));
}

PlatformResult<PipeServer> PipeServer::listen(std::string_view pipe_name, int connect_queue) {
  return open(pipe_name, static_cast<std::size_t>(std::max(connect_queue, 1)));
}

PlatformResult<PipeServer> PipeServer::listen_with_places(std::string_view pipe_name, std::size_t places) {
  auto server = open(pipe_name, std::max<std::size_t>(places, 1));
  if (server) server->free_places_ = static_cast<std::int64_t>(std::min<std::size_t>(places, INT_MAX));
  return server;
}

void PipeServer::keep_queue_at_free_places() noexcept {
  // Linux sets a listening socket's queue again in place; connections it
  // holds stay. Should it fail, the queue stays as it was, which the next
  // change of the places sets again.
  const int backlog = static_cast<int>(std::clamp<std::int64_t>(*free_places_, 1, INT_MAX) - 1);
  if (backlog != queue_backlog_ && ::listen(listen_fd_, backlog) == 0) queue_backlog_ = backlog;
}

void PipeServer::take_places(std::int64_t count) noexcept {
  if (!free_places_) return;
  *free_places_ -= count;
  keep_queue_at_free_places();
}

void PipeServer::free_places(std::size_t count) {
  if (!taking_ || !free_places_ || count == 0) return;
  std::lock_guard hold(*taking_);
  take_places(-static_cast<std::int64_t>(std::min<std::size_t>(count, INT_MAX)));
}

PlatformResult<PipeServer> PipeServer::open(std::string_view pipe_name, std::size_t queue) {
  auto paths = pipe_paths(pipe_name);
  if (!paths) return unexpected(paths.error());
  if (auto f = linux_impl::ensure_private_folder(std::string(path_parent(paths->folder))); !f) return unexpected(f.error());
  if (auto f = linux_impl::ensure_private_folder(paths->folder); !f) return unexpected(f.error());
  auto addr = linux_impl::UnixSocketAddress::of(paths->socket);
  if (!addr) return unexpected(addr.error());

  UniqueFd lock(::open(paths->lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (!lock.valid()) return errno_failure(errno);
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return platform_failure(PlatformErrc::busy);
    return errno_failure(errno);
  }
  // Holding the lock, any socket file here was left by a server that died.
  if (::unlink(paths->socket.c_str()) != 0 && errno != ENOENT) return errno_failure(errno);

  // The listening socket never blocks: a connection another waiter took
  // first sends this one back to waiting instead of holding it in accept.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return errno_failure(errno);
  if (::bind(fd.get(), addr->get(), addr->size()) != 0) return errno_failure(errno);
  // A Unix socket's queue holds one connection more than its backlog.
  const int backlog = static_cast<int>(std::min<std::size_t>(queue, INT_MAX) - 1);
  UniqueFd ready;
  epoll_event armed{};
  armed.events = EPOLLIN | EPOLLONESHOT;
  armed.data.fd = fd.get();
  if (::chmod(paths->socket.c_str(), 0600) != 0 || ::listen(fd.get(), backlog) != 0 ||
      !(ready = UniqueFd(::epoll_create1(EPOLL_CLOEXEC))).valid() ||
      ::epoll_ctl(ready.get(), EPOLL_CTL_ADD, fd.get(), &armed) != 0) {
    int err = errno;
    ::unlink(paths->socket.c_str());
    return errno_failure(err);
  }
  PipeServer server(fd.release(), lock.release(), ready.release(), paths->socket);
  server.taking_ = std::make_unique<std::mutex>();
  server.queue_backlog_ = backlog;
  server.own_uid_ = static_cast<std::uint32_t>(::geteuid());
  return server;
}

PlatformResult<PipeConnection> PipeServer::accept(std::optional<std::chrono::milliseconds> wait,
                                                  StreamTimeouts timeouts, std::uint64_t* place,
                                                  Clock::time_point* taken_at, const TakingWatch* watch) {
  if (listen_fd_ < 0) return platform_failure(PlatformErrc::closed);
  std::optional<Clock::time_point> deadline;
  if (wait) deadline = Clock::now() + *wait;
  // Arms the epoll set for its next single wake-up.
  const auto arm = [this] {
    epoll_event armed{};
    armed.events = EPOLLIN | EPOLLONESHOT;
    armed.data.fd = listen_fd_;
    if (::epoll_ctl(ready_fd_, EPOLL_CTL_MOD, listen_fd_, &armed) == 0) return true;
    std::atomic_ref<bool>(disarmed_).store(true);
    return false;
  };
  for (;;) {
    bool woken = false;
    if (deadline) {
      // Looked at once more when the wait has passed, so that a zero wait
      // still takes a connection that waits already.
      const auto left = std::max<std::int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count(), 0);
      pollfd p{listen_fd_, POLLIN, 0};
      int n = ::poll(&p, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
      if (n < 0 && errno != EINTR) return errno_failure(errno);
      if (n <= 0) {
        if (Clock::now() >= *deadline) return platform_failure(PlatformErrc::timed_out);
        continue;
      }
    } else {
      // Without a bound the wait is in the epoll set, whose waiters the
      // kernel wakes last come, first served, one per arming: a worker free
      // again serves the next connection while its caches are warm, and no
      // other waiter is woken for it.
      if (std::atomic_ref<bool>(disarmed_).exchange(false) && !arm()) return errno_failure(errno);
      epoll_event ready{};
      const int n = ::epoll_wait(ready_fd_, &ready, 1, -1);
      if (n < 0 && errno != EINTR) return errno_failure(errno);
      if (n <= 0) continue;
      woken = true;
    }
    // One connection at a time leaves the queue and is counted, so the
    // count tells each its order among the connects. With places, its place
    // is taken before it leaves: the queue is one shorter first, and no
    // connect made meanwhile takes the place it frees there. Only that is
    // done while no other connection can leave: the rest of the accept is
    // this connection's alone.
    std::unique_lock taking(*taking_);
    take_places(1);
    UniqueFd fd(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    const int accept_error = errno;
    std::uint64_t before = 0;
    Clock::time_point stamp;
    if (fd.valid()) {
      before = std::atomic_ref<std::uint64_t>(taken_).fetch_add(1);
      // Stamped while no other connection can leave the queue, each later
      // than the one before, whatever the clock's resolution.
      last_taken_at_ = std::max(Clock::now(), last_taken_at_ + std::chrono::nanoseconds(1));
      stamp = last_taken_at_;
      if (watch != nullptr && watch->taken) watch->taken(before);
    } else {
      take_places(-1);
    }
    taking.unlock();
    // Armed again once this connection has left the queue: one still
    // queued behind it wakes the next waiter at once. Should arming fail,
    // the next unbounded accept of this server arms it before it waits.
    if (woken) (void)arm();
    if (!fd.valid()) {
      if (accept_error == EINTR || accept_error == EAGAIN || accept_error == ECONNABORTED) continue;
      return errno_failure(accept_error);
    }
    // Access for this server's user only: another user's process (root
    // included) is dropped before a byte is read or written, and its place
    // is free again.
    auto cred = peer_credentials(fd.get());
    if (!cred || cred->uid != own_uid_) {
      fd.reset();
      if (watch != nullptr && watch->dropped) watch->dropped(before);
      if (free_places_) free_places();
      continue;
    }
    if (taken_at != nullptr) *taken_at = stamp;
    if (place != nullptr) *place = before;
    const PipeConnection::Credentials peer{static_cast<int>(cred->pid), static_cast<std::uint32_t>(cred->uid)};
    return PipeConnection(ByteStream(fd.release(), ByteStream::Kind::socket, timeouts, ByteStream::Mode::own_made_nonblocking),
                          peer);
  }
}

std::uint64_t PipeServer::taken() const noexcept {
  return std::atomic_ref<std::uint64_t>(taken_).load();
}

bool PipeServer::connection_waiting(std::chrono::milliseconds wait) const {
  if (listen_fd_ < 0) return false;
  // A listening socket reads ready while a connection waits in its queue.
  pollfd p{listen_fd_, POLLIN, 0};
  const auto bound = std::clamp<std::int64_t>(wait.count(), 0, INT_MAX);
  int n = 0;
  do {
    n = ::poll(&p, 1, static_cast<int>(bound));
  } while (n < 0 && errno == EINTR);
  return n > 0 && (p.revents & POLLIN) != 0;
}

}  // namespace quillmarsh::platform

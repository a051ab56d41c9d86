#include "quillmarsh/platform/byte_stream.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <utility>

#include "platform/linux/unique_fd.hpp"

namespace quillmarsh::platform {

namespace {

using Clock = std::chrono::steady_clock;

std::optional<Clock::time_point> deadline_after(const std::optional<std::chrono::milliseconds>& timeout) {
  if (!timeout) return std::nullopt;
  return Clock::now() + *timeout;
}

// Waits until fd is ready for events or the deadline passes.
PlatformResult<void> wait_ready(int fd, short events, const std::optional<Clock::time_point>& deadline) {
  for (;;) {
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return platform_failure(PlatformErrc::timed_out);
      wait_ms = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, wait_ms);
    if (n > 0) return {};  // readiness, hang-up or error: the next call tells which
    if (n < 0 && errno != EINTR) return linux_impl::errno_failure(errno);
  }
}

// A write to a pipe whose reader has gone raises SIGPIPE; block it for this
// thread during the write and swallow the one the write caused.
ssize_t write_pipe_without_sigpipe(int fd, const void* data, std::size_t size) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigemptyset(&pending);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t put = ::write(fd, data, size);
  int err = errno;
  if (put < 0 && err == EPIPE && !was_pending) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = err;
  return put;
}

PlatformError stream_error(int err) {
  if (err == EPIPE || err == ECONNRESET) return PlatformError{PlatformErrc::closed, err, {}};
  return linux_impl::error_from_errno(err);
}

}  // namespace

ByteStream::ByteStream(int fd, Kind kind, StreamTimeouts timeouts, Mode mode) noexcept
    : fd_(fd), kind_(kind), mode_(mode), timeouts_(timeouts) {
  if (fd_ >= 0 && mode_ == Mode::own_nonblocking) {
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  }
}

ByteStream::ByteStream(ByteStream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), kind_(other.kind_), mode_(other.mode_), timeouts_(other.timeouts_) {}

ByteStream& ByteStream::operator=(ByteStream&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    kind_ = other.kind_;
    mode_ = other.mode_;
    timeouts_ = other.timeouts_;
  }
  return *this;
}

ByteStream::~ByteStream() { close(); }

void ByteStream::close() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void ByteStream::close_write() noexcept {
  if (fd_ < 0) return;
  if (kind_ == Kind::socket) {
    ::shutdown(fd_, SHUT_WR);
  } else {
    close();
  }
}

bool ByteStream::peer_has_gone() const noexcept {
  if (fd_ < 0) return true;
  // Asked for nothing, poll still reports a hang-up and an error. A socket
  // hangs up once its peer has closed it (or shut down both ways), not when
  // the peer has only ended its writing (POLLRDHUP) and still waits to read
  // what it asked for.
  pollfd watched{fd_, 0, 0};
  int ready = 0;
  do {
    ready = ::poll(&watched, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready > 0 && (watched.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

PlatformResult<void> ByteStream::write_all(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return platform_failure(PlatformErrc::closed);
  const auto deadline = deadline_after(timeouts_.write);
  const bool shared = mode_ == Mode::shared_blocking;
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A blocking descriptor is only written once it is ready, and then with
    // no more than a pipe is sure to take without waiting.
    if (shared) {
      if (auto ready = wait_ready(fd_, POLLOUT, deadline); !ready) return ready;
    }
    const std::size_t chunk = shared ? std::min<std::size_t>(bytes.size() - done, PIPE_BUF) : bytes.size() - done;
    ssize_t put = kind_ == Kind::socket ? ::send(fd_, bytes.data() + done, chunk, MSG_NOSIGNAL | MSG_DONTWAIT)
                                        : write_pipe_without_sigpipe(fd_, bytes.data() + done, chunk);
    if (put > 0) {
      done += static_cast<std::size_t>(put);
      continue;
    }
    if (put == 0) return platform_failure(PlatformErrc::closed);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return unexpected(stream_error(errno));
    if (auto ready = wait_ready(fd_, POLLOUT, deadline); !ready) return ready;
  }
  return {};
}

PlatformResult<void> ByteStream::read_exact(std::span<std::uint8_t> bytes) {
  if (fd_ < 0) return platform_failure(PlatformErrc::closed);
  const auto deadline = deadline_after(timeouts_.read);
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (mode_ == Mode::shared_blocking) {
      if (auto ready = wait_ready(fd_, POLLIN, deadline); !ready) return unexpected(ready.error());
    }
    ssize_t got = ::read(fd_, bytes.data() + done, bytes.size() - done);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
      continue;
    }
    if (got == 0) return platform_failure(PlatformErrc::closed);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return unexpected(stream_error(errno));
    if (auto ready = wait_ready(fd_, POLLIN, deadline); !ready) return unexpected(ready.error());
  }
  return {};
}

PlatformResult<std::size_t> ByteStream::read_some(std::span<std::uint8_t> bytes) {
  if (fd_ < 0) return platform_failure(PlatformErrc::closed);
  const auto deadline = deadline_after(timeouts_.read);
  for (;;) {
    if (mode_ == Mode::shared_blocking) {
      if (auto ready = wait_ready(fd_, POLLIN, deadline); !ready) return unexpected(ready.error());
    }
    ssize_t got = ::read(fd_, bytes.data(), bytes.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return unexpected(stream_error(errno));
    if (auto ready = wait_ready(fd_, POLLIN, deadline); !ready) return unexpected(ready.error());
  }
}

}  // namespace quillmarsh::platform

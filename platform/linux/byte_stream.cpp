#include "quillmarsh/platform/byte_stream.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <utility>
#include <vector>

#include "platform/linux/unique_fd.hpp"

namespace quillmarsh::platform {

namespace {

using Clock = std::chrono::steady_clock;

std::optional<Clock::time_point> deadline_after(const std::optional<std::chrono::milliseconds>& timeout) {
  if (!timeout) return std::nullopt;
  return Clock::now() + *timeout;
}

// The earlier of a call's own deadline and the stream's.
std::optional<Clock::time_point> earlier(const std::optional<Clock::time_point>& a,
                                         const std::optional<Clock::time_point>& b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// Waits until fd is ready for events or the deadline passes; once it has
// passed, only looks (what is ready already is still taken).
PlatformResult<void> wait_ready(int fd, short events, const std::optional<Clock::time_point>& deadline) {
  for (;;) {
    int wait_ms = -1;
    bool last_look = false;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      last_look = left <= 0;
      wait_ms = last_look ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, wait_ms);
    if (n > 0) return {};  // readiness, hang-up or error: the next call tells which
    if (n < 0 && errno != EINTR) return linux_impl::errno_failure(errno);
    if (n == 0 && last_look) return platform_failure(PlatformErrc::timed_out);
  }
}

// A write to a pipe whose reader has gone raises SIGPIPE: it is blocked for
// this thread while a whole write runs, and the one a write caused is
// swallowed before the thread's mask is given back.
class SigpipeHeld {
 public:
  SigpipeHeld() noexcept {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_set_);
  }
  ~SigpipeHeld() {
    const int err = errno;
    if (raised_ && !was_pending_) {
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_set_, nullptr);
    errno = err;
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;
  // A write failed with EPIPE, which raised the signal.
  void note(ssize_t put, int err) noexcept {
    if (put < 0 && err == EPIPE) raised_ = true;
  }

 private:
  sigset_t pipe_set_, old_set_;
  bool was_pending_ = false;
  bool raised_ = false;
};

// The pieces of one write still to go, as the vector a gathering write
// takes; `limit` cuts one call to at most that many bytes.
class Pieces {
 public:
  explicit Pieces(std::span<const std::span<const std::uint8_t>> pieces) {
    iov_.reserve(pieces.size());
    for (const auto& p : pieces) {
      if (!p.empty()) iov_.push_back(iovec{const_cast<std::uint8_t*>(p.data()), p.size()});
    }
  }
  bool done() const noexcept { return first_ == iov_.size(); }
  // Runs `write(iov, count)` over the pieces left, at most `limit` bytes of
  // them, and gives its result.
  template <class Write>
  ssize_t write(std::size_t limit, Write&& write_call) {
    std::size_t k = first_, total = 0;
    while (k < iov_.size() && total + iov_[k].iov_len < limit) total += iov_[k++].iov_len;
    const std::size_t count = std::min<std::size_t>(k - first_ + (k < iov_.size() ? 1 : 0), IOV_MAX);
    std::size_t kept = 0;
    if (k < iov_.size() && count == k - first_ + 1) {
      kept = iov_[k].iov_len;
      iov_[k].iov_len = limit - total;
    }
    const ssize_t put = write_call(iov_.data() + first_, static_cast<int>(count));
    if (kept != 0) iov_[k].iov_len = kept;
    return put;
  }
  void advance(std::size_t put) noexcept {
    while (put > 0) {
      iovec& v = iov_[first_];
      if (put >= v.iov_len) {
        put -= v.iov_len;
        ++first_;
      } else {
        v.iov_base = static_cast<std::uint8_t*>(v.iov_base) + put;
        v.iov_len -= put;
        put = 0;
      }
    }
  }

 private:
  std::vector<iovec> iov_;
  std::size_t first_ = 0;
};

bool is_fifo(int fd) noexcept {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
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
    : fd_(std::exchange(other.fd_, -1)),
      kind_(other.kind_),
      mode_(other.mode_),
      timeouts_(other.timeouts_),
      read_deadline_(other.read_deadline_) {}

ByteStream& ByteStream::operator=(ByteStream&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    kind_ = other.kind_;
    mode_ = other.mode_;
    timeouts_ = other.timeouts_;
    read_deadline_ = other.read_deadline_;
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
  const std::span<const std::uint8_t> one[] = {bytes};
  return write_all_of(one);
}

PlatformResult<void> ByteStream::write_all_of(std::span<const std::span<const std::uint8_t>> pieces) {
  if (fd_ < 0) return platform_failure(PlatformErrc::closed);
  const auto deadline = deadline_after(timeouts_.write);
  Pieces left(pieces);
  if (left.done()) return {};
  if (kind_ == Kind::socket) {
    while (!left.done()) {
      const ssize_t put = left.write(SSIZE_MAX, [&](const iovec* iov, int count) {
        msghdr message{};
        message.msg_iov = const_cast<iovec*>(iov);
        message.msg_iovlen = static_cast<std::size_t>(count);
        return ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      });
      if (put > 0) {
        left.advance(static_cast<std::size_t>(put));
        continue;
      }
      if (put == 0) return platform_failure(PlatformErrc::closed);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return unexpected(stream_error(errno));
      if (auto ready = wait_ready(fd_, POLLOUT, deadline); !ready) return ready;
    }
    return {};
  }
  SigpipeHeld held;
  // A descriptor shared with other processes stays blocking, so a blocking
  // write must never wait past the deadline. A pipe takes a write that does
  // not wait (RWF_NOWAIT) of as much as it has room for; where the kernel
  // offers no such write, or the descriptor is not a pipe, each write
  // follows a wait for readiness and is no more than a pipe is sure to take
  // then without waiting.
  const bool shared = mode_ == Mode::shared_blocking;
  bool no_wait = shared && is_fifo(fd_);
  while (!left.done()) {
    const bool piecewise = shared && !no_wait;
    if (piecewise) {
      if (auto ready = wait_ready(fd_, POLLOUT, deadline); !ready) return ready;
    }
    const ssize_t put = left.write(piecewise ? PIPE_BUF : SSIZE_MAX, [&](const iovec* iov, int count) {
      return no_wait ? ::pwritev2(fd_, iov, count, -1, RWF_NOWAIT) : ::writev(fd_, iov, count);
    });
    const int err = errno;
    held.note(put, err);
    if (put > 0) {
      left.advance(static_cast<std::size_t>(put));
      continue;
    }
    if (put == 0) return platform_failure(PlatformErrc::closed);
    if (err == EINTR) continue;
    if (no_wait && (err == EOPNOTSUPP || err == EINVAL || err == ENOSYS)) {
      no_wait = false;
      continue;
    }
    if (err != EAGAIN && err != EWOULDBLOCK) return unexpected(stream_error(err));
    if (auto ready = wait_ready(fd_, POLLOUT, deadline); !ready) return ready;
  }
  return {};
}

PlatformResult<void> ByteStream::read_exact(std::span<std::uint8_t> bytes) {
  if (fd_ < 0) return platform_failure(PlatformErrc::closed);
  const auto deadline = earlier(deadline_after(timeouts_.read), read_deadline_);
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
  const auto deadline = earlier(deadline_after(timeouts_.read), read_deadline_);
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

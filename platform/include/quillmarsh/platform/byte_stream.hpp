#pragma once

// One end of a local byte stream: a connected pipe socket, or a pipe to or
// from a child process. Every read and write call is bounded by the stream's
// timeout for its direction (a whole read_exact or write_all gets at most
// that long), so a silent or stalled peer is cut off instead of holding the
// caller. Writing to a peer that has gone is an error (closed), never a
// signal that ends the process.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "quillmarsh/platform/error.hpp"

namespace quillmarsh::platform {

struct StreamTimeouts {
  // nullopt: wait without bound.
  std::optional<std::chrono::milliseconds> read;
  std::optional<std::chrono::milliseconds> write;
};

class ByteStream {
 public:
  enum class Kind { socket, pipe };

  // Whether the stream may switch its descriptor to non-blocking mode. A
  // descriptor shared with other processes (this process's own standard
  // streams) is left as it is: the stream then writes to a pipe only what
  // the pipe takes without waiting, and waits for room in between (where
  // the system cannot write so, and to anything else, it waits for
  // readiness before each call and writes at most one pipe buffer's worth). A
  // descriptor made non-blocking as it was created (SOCK_NONBLOCK) is taken
  // as it is (own_made_nonblocking), with no call to set what is set.
  enum class Mode { own_nonblocking, shared_blocking, own_made_nonblocking };

  ByteStream() = default;
  // Takes ownership of the descriptor.
  ByteStream(int fd, Kind kind, StreamTimeouts timeouts = {}, Mode mode = Mode::own_nonblocking) noexcept;
  ByteStream(ByteStream&& other) noexcept;
  ByteStream& operator=(ByteStream&& other) noexcept;
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;
  ~ByteStream();

  bool is_open() const noexcept { return fd_ >= 0; }
  void set_timeouts(StreamTimeouts timeouts) noexcept { timeouts_ = timeouts; }
  StreamTimeouts timeouts() const noexcept { return timeouts_; }
  // A moment no read waits past, whatever its timeout leaves, for a stream
  // whose reads together are due by then (a request due within a bound of
  // its connection's coming, however late it is read): a read past it
  // still takes the bytes that wait already, and fails (timed_out) only
  // where it would have to wait for more. nullopt: the timeouts alone.
  void set_read_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) noexcept {
    read_deadline_ = deadline;
  }

  // All bytes, or closed / timed_out / os_error.
  PlatformResult<void> write_all(std::span<const std::uint8_t> bytes);
  // The pieces one after the other, as one write_all of them joined, without
  // joining them: each system call takes as many of them as it can.
  PlatformResult<void> write_all_of(std::span<const std::span<const std::uint8_t>> pieces);
  // Exactly bytes.size() bytes; closed when the stream ends first.
  PlatformResult<void> read_exact(std::span<std::uint8_t> bytes);
  // Whatever is available (at least one byte), or 0 at the end of the stream.
  PlatformResult<std::size_t> read_some(std::span<std::uint8_t> bytes);

  // Ends this side's writing so the peer reads the end of the stream; a
  // socket stays open for reading.
  void close_write() noexcept;
  void close() noexcept;

  // Whether the peer has gone: closed its end or reset the connection, so it
  // can no longer read what is sent. A peer that has only ended its writing
  // (close_write) still reads, and has not gone. Looks without waiting and
  // takes nothing that is waiting to be read. A closed stream has no peer.
  bool peer_has_gone() const noexcept;

  // The descriptor, for the layer's own use (peer credentials).
  int native_handle() const noexcept { return fd_; }

 private:
  int fd_ = -1;
  Kind kind_ = Kind::socket;
  Mode mode_ = Mode::own_nonblocking;
  StreamTimeouts timeouts_;
  std::optional<std::chrono::steady_clock::time_point> read_deadline_;
};

}  // namespace quillmarsh::platform

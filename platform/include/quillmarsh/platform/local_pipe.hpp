#pragma once

// Local pipes between the programs of one user: the account-service pipe,
// the broker pipe and the desktop's single-instance channel.
//
// A pipe is a Unix stream socket in <runtime folder>/quillmarsh/pipes/
// (folders 0700, socket 0600; the runtime folder is $XDG_RUNTIME_DIR or a
// private fallback, see pipe_runtime_folder), named by the first 16 bytes of the SHA-256 of
// the pipe name in lowercase hex, since a full pipe name does not fit a
// socket address. Only one server serves a name: it holds an exclusive lock
// on a sibling ".lock" file for its whole life, so a second server is
// refused (busy) and a socket left by a server that died is replaced.
//
// The server accepts only processes of its own user: a connection from
// another uid is closed before a byte is exchanged. Both ends can learn the
// identity of the process at the other end (`peer`).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quillmarsh/platform/byte_stream.hpp"
#include "quillmarsh/platform/error.hpp"
#include "quillmarsh/platform/peer_identity.hpp"

namespace quillmarsh::platform {

// The kernel takes at most kUnixSocketAddressBound bytes of path in a Unix
// socket's address. A longer path is reached through a descriptor of its
// folder, as /proc/self/fd/<n>/<name>: any path of at most
// kUnixSocketPathBound bytes whose socket name (its last step) is at most
// kUnixSocketNameBound bytes, whatever the descriptor's number.
inline constexpr std::size_t kUnixSocketAddressBound = 107;
inline constexpr std::size_t kUnixSocketPathBound = 4095;
inline constexpr std::size_t kUnixSocketNameBound =
    kUnixSocketAddressBound - (sizeof "/proc/self/fd/2147483647/" - 1);

// Bounds for every read and write of a pipe connection unless the caller
// sets others on its stream.
inline constexpr StreamTimeouts kDefaultPipeTimeouts{std::chrono::seconds(30), std::chrono::seconds(30)};

class PipeConnection {
 public:
  explicit PipeConnection(ByteStream stream) noexcept : stream_(std::move(stream)) {}
  // A connection whose peer's process and user the kernel already told when
  // it was accepted: they are not asked for again.
  struct Credentials {
    int pid;
    std::uint32_t uid;
  };
  PipeConnection(ByteStream stream, Credentials peer) noexcept : stream_(std::move(stream)), credentials_(peer) {}
  ByteStream& stream() noexcept { return stream_; }
  // The process at the other end: for a server the client, for a client the
  // server that created the pipe. It must still be running: not_found once
  // it has ended.
  PlatformResult<ProcessIdentity> peer() const;
  // The user of the other end as the kernel recorded it when the connection
  // was made; still known after that process has ended, so a peer that
  // writes and leaves can be checked by user alone.
  PlatformResult<std::string> peer_user_identity() const;

 private:
  PlatformResult<Credentials> credentials() const;

  ByteStream stream_;
  std::optional<Credentials> credentials_;
};

// The folder the pipe folders live in: $XDG_RUNTIME_DIR (invalid_argument
// when it is not absolute); without it, "quillmarsh-runtime-<uid>" in
// $TMPDIR (when absolute) or /tmp, made with mode 0700 when missing and
// refused unless it is a real folder of this user with mode exactly 0700
// (is_link, not_directory, untrusted_owner, untrusted_write).
PlatformResult<std::string> pipe_runtime_folder();
// The folder pipe_runtime_folder looks at, unchecked: for naming it to the
// person when it is refused.
std::string pipe_runtime_folder_name();

// Where the socket of a pipe name lives, below the runtime folder.
PlatformResult<std::string> pipe_socket_path(std::string_view pipe_name);

struct ConnectPolicy {
  std::chrono::milliseconds deadline{5000};  // covers the connection phase only
  std::chrono::milliseconds pause{10};       // between attempts
  StreamTimeouts timeouts = kDefaultPipeTimeouts;
};

// Connects, retrying while no server serves the name or the server's queue
// is full, until the deadline. Outcomes: not_found (no server appeared),
// timed_out (a server was there but stayed busy), access_denied (at once,
// without retrying: the socket or its folder refuses this user), os_error.
PlatformResult<PipeConnection> connect_pipe(std::string_view pipe_name, const ConnectPolicy& policy = {});

class PipeServer {
 public:
  // How many connections made and not yet accepted the system holds for a
  // server by default: clients that connect while the server is busy wait
  // there rather than being turned away.
  static constexpr int kDefaultConnectQueue = 32;

  // busy when another server already serves the name. connect_queue: how
  // many connections made and not yet accepted the system holds (at least
  // one); a client connecting past them is refused and retries within its
  // own deadline (connect_pipe).
  static PlatformResult<PipeServer> listen(std::string_view pipe_name, int connect_queue = kDefaultConnectQueue);
  // A server that admits `places` connections at a time: those made and not
  // yet accepted, and those accepted whose places are not yet freed again
  // (free_places).
  // The system's queue is kept at the places still free (never below one,
  // the least a listening socket holds), so a client is refused at its
  // connect only when no place is left, and a connection that waits there
  // has a place as soon as a thread of the server takes it. Every accept
  // takes a place for the connection it returns before the connection
  // leaves the system's queue, so no connect meanwhile can take it too.
  static PlatformResult<PipeServer> listen_with_places(std::string_view pipe_name, std::size_t places);

  PipeServer(PipeServer&& other) noexcept;
  PipeServer& operator=(PipeServer&& other) noexcept;
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;
  ~PipeServer();  // removes the socket; the lock file stays

  // The next connection of a process of the user the pipe was made for
  // (this process's effective user when it listened); timed_out when wait
  // passes first (nullopt: wait without bound; zero: only one that waits
  // already). Of several threads waiting without bound, each connection
  // goes to the one that began to wait last. With `place`, it is told how
  // many connections this server had taken from the system's queue before
  // this one (see taken); with `taken_at`, when it was taken: each later
  // than the one taken before it, so in the order of the connects.
  //
  // With `watch`, its `taken` is told of each connection as it leaves the
  // system's queue, while no other connection can leave it (so what it
  // notes of them is in the order of the connects, whichever thread takes
  // each): its place, as `place` gives it, before the call returns it; and
  // `dropped` is told of one it then drops, another user's, before it
  // waits for the next. Neither may call this server.
  struct TakingWatch {
    std::function<void(std::uint64_t place)> taken;
    std::function<void(std::uint64_t place)> dropped;
  };
  PlatformResult<PipeConnection> accept(std::optional<std::chrono::milliseconds> wait = std::nullopt,
                                        StreamTimeouts timeouts = kDefaultPipeTimeouts,
                                        std::uint64_t* place = nullptr,
                                        std::chrono::steady_clock::time_point* taken_at = nullptr,
                                        const TakingWatch* watch = nullptr);
  // Whether a connection the system completed waits to be accepted, looking
  // for up to `wait` for one to come; takes nothing, so a waiting one is the
  // next any accept of this server takes.
  bool connection_waiting(std::chrono::milliseconds wait) const;
  // How many connections this server has taken from the system's queue so
  // far, those of other users it dropped included. Taken one at a time, so
  // a connection's place (accept) is its order among the connects.
  std::uint64_t taken() const noexcept;
  // Frees `count` places of a server with places: those of connections it
  // accepted that are closed now, or new ones the server makes room for.
  void free_places(std::size_t count = 1);

  const std::string& socket_path() const noexcept { return socket_path_; }

 private:
  PipeServer(int listen_fd, int lock_fd, int ready_fd, std::string socket_path) noexcept;
  static PlatformResult<PipeServer> open(std::string_view pipe_name, std::size_t queue);
  void close() noexcept;
  // Sets the system's queue to the places free, where it holds another
  // number; under taking_.
  void keep_queue_at_free_places() noexcept;
  // Takes `count` places of a server with places (frees them, for a count
  // below zero) and sets the system's queue to those left; under taking_.
  void take_places(std::int64_t count) noexcept;
  int listen_fd_ = -1;
  int lock_fd_ = -1;
  // An epoll set holding the listening socket, armed for one wake-up at a
  // time: the waiter it wakes takes the connection and arms it again.
  int ready_fd_ = -1;
  bool disarmed_ = false;  // set, atomically, when arming it again failed
  mutable std::uint64_t taken_ = 0;  // changed and read atomically
  // Held while a connection leaves the system's queue and has its place
  // counted, and while the places free change.
  std::unique_ptr<std::mutex> taking_;
  // With places: how many are free, the system's queue among them (below
  // zero when more were taken than the server has: the system's queue
  // still holds one).
  std::optional<std::int64_t> free_places_;
  std::chrono::steady_clock::time_point last_taken_at_{};  // under taking_
  int queue_backlog_ = 0;  // the system's queue as last set, under taking_
  // The user the pipe was made for, whose processes alone it admits: its
  // folder and socket are that user's.
  std::uint32_t own_uid_ = 0;
  std::string socket_path_;
};

}  // namespace quillmarsh::platform

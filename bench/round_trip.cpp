// One request and its reply over the local pipe, a connection each, the way
// the account service and its clients talk, against a bare echo over the
// same pipe, in one run:
//
// - "bare_echo": connect, send a frame, read it back.
// - "checked": the same with the identity checks both ends make on every
//   connection: each learns the process at the other end and its own, and
//   hashes the other's running image (here both ends run this benchmark's
//   own image). A digest is remembered per file identity, so after the first
//   connection the image is not read again.
// - "unremembered_hash": the checked round trip with the image read whole at
//   both ends every time, as before digests were remembered (for reference).
//
// Counters: "<road>_ms" per round trip and "<road>_vs_bare_echo" (floor:
// the bare echo; goal for "checked": at most 3, printed beside it as
// "checked_vs_bare_echo_goal"; none for the others).
//
// Connects: the same checked round trip through a door with places, as the
// account service's, against one with a fixed queue (Connects below).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/interleaved.hpp"
#include "platform/linux/internal.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/frames.hpp"
#include "quillmarsh/platform/local_pipe.hpp"
#include "quillmarsh/platform/peer_identity.hpp"

namespace {

using namespace quillmarsh;
namespace fs = std::filesystem;

constexpr std::size_t kMaxImageBytes = std::size_t{1} << 30;
constexpr std::size_t kMaxFrame = 1 << 20;

enum class Check : std::uint8_t { none, remembered, unremembered };

[[noreturn]] void failed(const char* what) {
  std::fprintf(stderr, "round trip failed: %s\n", what);
  std::abort();
}

// What either end checks of the process at the other end.
void check_peer(const platform::PipeConnection& connection, Check check) {
  if (check == Check::none) return;
  auto peer = connection.peer();
  if (!peer || peer->user_identity() != platform::current_user_identity()) {
    failed("peer identity");
  }
  auto status = platform::file_status(peer->executable_path());
  if (!status || status->kind != platform::FileKind::regular) failed("peer image");
  if (check == Check::remembered) {
    if (!peer->executable_sha256(kMaxImageBytes)) failed("peer image digest");
  } else {
    const int fd = ::open(peer->executable_path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || !platform::linux_impl::sha256_of_fd(fd, kMaxImageBytes)) failed("peer image digest");
    ::close(fd);
  }
}

// The pipes' runtime folder of this benchmark, private, for the whole run.
class RuntimeFolder {
 public:
  RuntimeFolder() {
    std::string templ = (fs::temp_directory_path() / "quillmarsh-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) failed("temporary folder");
    dir_ = templ;
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  ~RuntimeFolder() { fs::remove_all(dir_); }

 private:
  std::string dir_;
};

// An echo server on its own thread: the first byte of each request says
// which checks to make before answering. With places, it admits as many
// connections at a time as the account service does at most and frees each
// connection's place once it has answered it and closed it, as the
// service's workers do.
class EchoServer {
 public:
  static constexpr std::size_t kPlaces = 49;

  explicit EchoServer(std::string name, bool with_places = false) : name_(std::move(name)), places_(with_places) {
    static RuntimeFolder runtime;
    auto server = places_ ? platform::PipeServer::listen_with_places(name_, kPlaces) : platform::PipeServer::listen(name_);
    if (!server) failed("listen");
    server_.emplace(std::move(*server));
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoServer() {
    stop_ = true;
    (void)platform::connect_pipe(name_);  // wakes the accept
    thread_.join();
    server_.reset();
  }

  void round_trip(Check check) const {
    auto connection = platform::connect_pipe(name_);
    if (!connection) failed("connect");
    check_peer(*connection, check);
    const std::uint8_t request[64] = {static_cast<std::uint8_t>(check)};
    if (!platform::write_frame(connection->stream(), request, kMaxFrame)) failed("write");
    auto reply = platform::read_frame(connection->stream(), kMaxFrame);
    if (!reply || reply->size() != sizeof request) failed("read");
  }

  // The processor time the serving thread has spent so far, each
  // connection from before its accept to after its place is freed.
  double server_cpu_seconds() const { return server_cpu_.load(); }

 private:
  static double thread_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  }
  void serve() {
    while (!stop_) {
      // Counted from the accept's return to the next wait's start, plus the
      // accept's own work once woken: the time in the wait is the thread's
      // sleep, not its work.
      auto connection = server_->accept();
      const double c0 = thread_cpu_seconds();
      if (!connection) continue;
      if (!stop_) {
        auto request = platform::read_frame(connection->stream(), kMaxFrame);
        if (request && request->size() > 0) {
          check_peer(*connection, static_cast<Check>(request->data()[0]));
          (void)platform::write_frame(connection->stream(), *request, kMaxFrame);
        }
      }
      connection->stream().close();
      if (places_) server_->free_places();
      server_cpu_.store(server_cpu_.load() + thread_cpu_seconds() - c0);
    }
  }

  const std::string name_;
  const bool places_;
  std::optional<platform::PipeServer> server_;
  std::atomic<bool> stop_{false};
  std::atomic<double> server_cpu_{0};
  std::thread thread_;
};

void RoundTrip(benchmark::State& state) {
  static EchoServer server("quillmarsh-bench-round-trip");
  bench::Interleaved roads({"bare_echo", "checked", "unremembered_hash"});
  for (auto _ : state) {
    roads.time(0, [&] { server.round_trip(Check::none); });
    roads.time(1, [&] { server.round_trip(Check::remembered); });
    roads.time(2, [&] { server.round_trip(Check::unremembered); });
  }
  roads.report(state);
  bench::goal(state, "checked_vs_bare_echo", 3);
  auto self = platform::current_process_identity();
  if (self) state.counters["image_bytes"] = static_cast<double>(self->executable_size().value_or(0));
}
BENCHMARK(RoundTrip)->Apply(bench::compared);

// The connect road as the account service's door takes it: a connection
// each way, a request of a few bytes and its answer, with the identity
// checks both ends make on every connection (each digest remembered), to a
// server with places (each connection takes one at its accept and frees it
// once closed) against the same to a server with a fixed queue
// ("door_with_places_vs_plain_door"; goal at most 1.02: the door keeps its
// order and its places at no measurable cost per connection). The same
// without the checks (argument 0) is printed without the goal: no
// connection to the service goes unchecked. Each road is the median of its
// own connections, the two side by side in turn (which goes first swapped
// each time), so that the load of a busy machine, which comes in bursts,
// moves neither. Beside them the serving thread's processor time per
// connection, from its accept's return to its place freed.
void Connects(benchmark::State& state) {
  static EchoServer plain("quillmarsh-bench-plain-door");
  static EchoServer with_places("quillmarsh-bench-door-with-places", true);
  const Check check = state.range(0) != 0 ? Check::remembered : Check::none;
  using Clock = std::chrono::steady_clock;
  std::vector<double> plain_times, places_times;
  const double plain_cpu = plain.server_cpu_seconds();
  const double places_cpu = with_places.server_cpu_seconds();
  const auto timed = [check](const EchoServer& server) {
    const auto t0 = Clock::now();
    server.round_trip(check);
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  bool plain_first = true;
  for (auto _ : state) {
    if (plain_first) plain_times.push_back(timed(plain));
    places_times.push_back(timed(with_places));
    if (!plain_first) plain_times.push_back(timed(plain));
    plain_first = !plain_first;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["plain_door_us"] = bench::median(plain_times) * 1e6;
  state.counters["door_with_places_us"] = bench::median(places_times) * 1e6;
  state.counters["door_with_places_vs_plain_door"] = bench::median(places_times) / bench::median(plain_times);
  if (check != Check::none) bench::goal(state, "door_with_places_vs_plain_door", 1.02);
  state.counters["plain_door_server_cpu_us"] = (plain.server_cpu_seconds() - plain_cpu) * 1e6 / n;
  state.counters["door_with_places_server_cpu_us"] = (with_places.server_cpu_seconds() - places_cpu) * 1e6 / n;
}
BENCHMARK(Connects)->Arg(1)->Arg(0)->Apply(bench::compared)->Unit(benchmark::kMicrosecond);

}  // namespace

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

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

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

// An echo server on its own thread: the first byte of each request says
// which checks to make before answering.
class EchoServer {
 public:
  EchoServer() {
    std::string templ = (fs::temp_directory_path() / "quillmarsh-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) failed("temporary folder");
    dir_ = templ;
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    auto server = platform::PipeServer::listen(name_);
    if (!server) failed("listen");
    server_.emplace(std::move(*server));
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoServer() {
    stop_ = true;
    (void)platform::connect_pipe(name_);  // wakes the accept
    thread_.join();
    server_.reset();
    fs::remove_all(dir_);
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

 private:
  void serve() {
    while (!stop_) {
      auto connection = server_->accept();
      if (!connection || stop_) continue;
      auto request = platform::read_frame(connection->stream(), kMaxFrame);
      if (!request || request->size() == 0) continue;
      check_peer(*connection, static_cast<Check>(request->data()[0]));
      (void)platform::write_frame(connection->stream(), *request, kMaxFrame);
    }
  }

  std::string dir_;
  const std::string name_ = "quillmarsh-bench-round-trip";
  std::optional<platform::PipeServer> server_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void RoundTrip(benchmark::State& state) {
  static EchoServer server;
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

}  // namespace

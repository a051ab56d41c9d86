// Reads arbitrary bytes as a stream of length-prefixed frames with a small
// bound. The bytes go into one end of a socket pair, which is then closed, so
// the reader meets the end of the stream exactly where the input ends. Each
// answer must match what the bytes say: a frame whose length is in bounds
// and whose body is all there, or the one failure that fits. The frames read
// are written again and must give back the bytes they came from; a thread
// drains the other end while they are written, since every small frame costs
// the socket's buffer far more than its bytes.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <thread>
#include <vector>

#include "quillmarsh/platform/frames.hpp"

namespace {

using namespace quillmarsh;
using namespace quillmarsh::platform;
using namespace std::chrono_literals;

constexpr std::size_t kMaxBody = 64;
// Well below a socket's buffer, so the whole input is written before any of
// it is read.
constexpr std::size_t kMaxInput = 16 * 1024;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Pair {
  ByteStream reader;
  int writer = -1;
};

Pair socket_pair() {
  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  return {ByteStream(fds[0], ByteStream::Kind::socket, StreamTimeouts{1000ms, 1000ms}), fds[1]};
}

void write_and_close(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    check(n > 0);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  check(::close(fd) == 0);
}

std::uint32_t length_at(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// Reads frames until the first failure and checks each answer against the
// input; gives the frames read.
std::vector<SecretBytes> read_all(std::span<const std::uint8_t> input, std::size_t& consumed) {
  Pair pair = socket_pair();
  write_and_close(pair.writer, input);
  std::vector<SecretBytes> frames;
  std::span<const std::uint8_t> rest = input;
  for (;;) {
    if (rest.empty()) {
      // Between frames at the end of the input: the end is reported as such.
      check(expect_stream_end(pair.reader).has_value());
      auto none = read_frame(pair.reader, kMaxBody);
      check(!none && none.error().code == FrameErrc::header_unavailable);
      break;
    }
    auto frame = read_frame(pair.reader, kMaxBody);
    if (rest.size() < 4) {
      check(!frame && frame.error().code == FrameErrc::header_unavailable);
      break;
    }
    const std::uint32_t n = length_at(rest);
    if (n == 0 || n > kMaxBody) {
      check(!frame && frame.error().code == FrameErrc::size_invalid);
      break;
    }
    if (rest.size() - 4 < n) {
      check(!frame && frame.error().code == FrameErrc::truncated);
      break;
    }
    check(frame.has_value() && frame->size() == n && std::equal(frame->begin(), frame->end(), rest.begin() + 4));
    rest = rest.subspan(4 + n);
    frames.push_back(std::move(*frame));
  }
  consumed = input.size() - rest.size();
  return frames;
}

// Everything the peer end receives until the writer closes.
std::vector<std::uint8_t> drain(int fd) {
  std::vector<std::uint8_t> out;
  std::uint8_t buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    check(n >= 0);
    if (n == 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  ::close(fd);
  return out;
}

// The frames written again, as the bytes a peer would read.
std::vector<std::uint8_t> write_all(const std::vector<SecretBytes>& frames) {
  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  std::vector<std::uint8_t> out;
  std::thread peer([&out, fd = fds[1]] { out = drain(fd); });
  ByteStream writer(fds[0], ByteStream::Kind::socket, StreamTimeouts{1000ms, 1000ms});
  auto refused = [](const Result<void, FrameError>& r) { return !r && r.error().code == FrameErrc::size_invalid; };
  // An empty body, or one over the bound, is refused before anything is
  // written.
  check(refused(write_frame(writer, {}, kMaxBody)));
  for (const SecretBytes& body : frames) {
    check(write_frame(writer, body.span(), kMaxBody).has_value());
    check(refused(write_frame(writer, body.span(), body.size() - 1)));
  }
  writer.close();
  peer.join();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, std::min(size, kMaxInput));
  std::size_t consumed = 0;
  const auto frames = read_all(input, consumed);
  const auto written = write_all(frames);
  check(written.size() == consumed && std::equal(written.begin(), written.end(), input.begin()));
  return 0;
}

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <signal.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "quillmarsh/platform/frames.hpp"

namespace quillmarsh::platform {
namespace {

using namespace std::chrono_literals;

struct Pair {
  ByteStream a, b;
};

Pair socket_pair(StreamTimeouts timeouts = {100ms, 100ms}) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {ByteStream(fds[0], ByteStream::Kind::socket, timeouts), ByteStream(fds[1], ByteStream::Kind::socket, timeouts)};
}

Pair pipe_pair(StreamTimeouts timeouts = {100ms, 100ms}) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // a reads, b writes
  return {ByteStream(fds[0], ByteStream::Kind::pipe, timeouts), ByteStream(fds[1], ByteStream::Kind::pipe, timeouts)};
}

std::vector<std::uint8_t> raw(std::initializer_list<int> bytes, std::size_t body = 0) {
  std::vector<std::uint8_t> out;
  for (int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
  out.resize(out.size() + body, 'x');
  return out;
}

TEST(Frames, RoundTripCarriesTheLittleEndianLengthAndTheBody) {
  auto [a, b] = socket_pair();
  const std::vector<std::uint8_t> body(0x0102, 'j');
  ASSERT_TRUE(write_frame(a, body, 0x0102));
  std::uint8_t header[4];
  ASSERT_TRUE(b.read_exact(header));
  EXPECT_EQ(header[0], 0x02);
  EXPECT_EQ(header[1], 0x01);
  EXPECT_EQ(header[2] | header[3], 0);
  std::vector<std::uint8_t> rest(body.size());
  ASSERT_TRUE(b.read_exact(rest));
  EXPECT_EQ(rest, body);

  ASSERT_TRUE(write_frame(a, body, 0x0102));
  auto frame = read_frame(b, 0x0102);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(std::vector<std::uint8_t>(frame->begin(), frame->end()), body);
}

TEST(Frames, ReaderRefusesEveryMalformedFrameWithItsOwnCase) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::size_t max;
    bool ok;
    FrameErrc code;
  };
  const Case cases[] = {
      {"two of the four length bytes", raw({5, 0}), 16, false, FrameErrc::header_unavailable},
      {"nothing at all", raw({}), 16, false, FrameErrc::header_unavailable},
      {"length zero", raw({0, 0, 0, 0}), 16, false, FrameErrc::size_invalid},
      {"length one over the bound", raw({17, 0, 0, 0}, 17), 16, false, FrameErrc::size_invalid},
      {"length at the bound", raw({16, 0, 0, 0}, 16), 16, true, {}},
      {"length 2^16 read little-endian", raw({0, 0, 1, 0}), 1 << 16, false, FrameErrc::truncated},
      {"body shorter than announced", raw({8, 0, 0, 0}, 7), 16, false, FrameErrc::truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [a, b] = socket_pair();
    ASSERT_TRUE(a.write_all(c.bytes));
    a.close_write();
    auto got = read_frame(b, c.max);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(got.error().code, c.code);
    }
  }
}

TEST(Frames, EndOfStreamIsRequiredAfterAFrameWhereAsked) {
  auto [a, b] = socket_pair();
  ASSERT_TRUE(a.write_all(raw({1, 0, 0, 0, 'x', 'y'})));
  a.close_write();
  ASSERT_TRUE(read_frame(b, 16));
  auto end = expect_stream_end(b);
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().code, FrameErrc::trailing_bytes);

  auto [c, d] = socket_pair();
  ASSERT_TRUE(c.write_all(raw({1, 0, 0, 0, 'x'})));
  c.close_write();
  ASSERT_TRUE(read_frame(d, 16));
  EXPECT_TRUE(expect_stream_end(d).has_value());
}

TEST(Frames, WriterRefusesEmptyAndOversizedBodiesWithoutWriting) {
  auto [a, b] = socket_pair();
  std::vector<std::uint8_t> big(17, 'x');
  EXPECT_EQ(write_frame(a, {}, 16).error().code, FrameErrc::size_invalid);
  EXPECT_EQ(write_frame(a, big, 16).error().code, FrameErrc::size_invalid);
  a.close_write();
  std::uint8_t probe[1];
  EXPECT_EQ(b.read_some(probe).value(), 0u);
}

TEST(Frames, WritingToAPeerThatHasGoneIsAnErrorNotASignal) {
  std::vector<std::uint8_t> body(1 << 20, 'x');
  {
    auto [a, b] = socket_pair();
    b.close();
    auto w = write_frame(a, body, body.size());
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().code, FrameErrc::write_failed);
    EXPECT_EQ(w.error().cause.code, PlatformErrc::closed);
  }
  {
    auto [reader, writer] = pipe_pair();
    reader.close();
    auto w = write_frame(writer, body, body.size());
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().cause.code, PlatformErrc::closed);
  }
}

TEST(Frames, ASilentPeerIsCutOffByTheReadTimeout) {
  auto [a, b] = socket_pair({80ms, 80ms});
  auto start = std::chrono::steady_clock::now();
  auto got = read_frame(b, 16);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, FrameErrc::timed_out);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 80ms);

  // A peer that stops in the middle of the body is cut off the same way.
  ASSERT_TRUE(a.write_all(raw({8, 0, 0, 0, 'x'})));
  EXPECT_EQ(read_frame(b, 16).error().code, FrameErrc::timed_out);
}

// A stream's read deadline bounds all its reads together, whatever time each
// call's own timeout would leave: a frame whose length came but whose body
// stops is cut off at the deadline, long before the timeout; after the
// deadline a frame already waiting whole is still read, and one that would
// need a wait is not waited for.
TEST(Frames, AReadDeadlineBoundsEveryReadTogetherAndStillTakesWhatWaits) {
  using Clock = std::chrono::steady_clock;
  {
    auto [a, b] = socket_pair({60s, 60s});
    b.set_read_deadline(Clock::now() + 80ms);
    ASSERT_TRUE(a.write_all(raw({8, 0, 0, 0, 'x'})));
    const auto start = Clock::now();
    auto got = read_frame(b, 16);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, FrameErrc::timed_out);
    EXPECT_LT(Clock::now() - start, 30s) << "the read waited for its own timeout";
  }
  // After the deadline, on a socket of its own (read at once, waited on
  // only once a read finds nothing) and on a descriptor it shares with other
  // processes (a standard stream, left blocking and waited on before each
  // read).
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "a shared descriptor, left blocking" : "a socket of its own");
    auto [a, b] = socket_pair({60s, 60s});
    if (shared) {
      int fds[2];
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      b = ByteStream(fds[0], ByteStream::Kind::pipe, {60s, 60s}, ByteStream::Mode::shared_blocking);
      a = ByteStream(fds[1], ByteStream::Kind::pipe, {60s, 60s});
    }
    ASSERT_TRUE(a.write_all(raw({3, 0, 0, 0, 'a', 'b', 'c'})));
    b.set_read_deadline(Clock::now() - 1s);
    auto got = read_frame(b, 16);
    ASSERT_TRUE(got.has_value()) << "a frame waiting whole was not read after the deadline";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got->data()), got->size()), "abc");
    ASSERT_TRUE(a.write_all(raw({3, 0, 0, 0, 'a'})));
    const auto start = Clock::now();
    EXPECT_EQ(read_frame(b, 16).error().code, FrameErrc::timed_out);
    EXPECT_LT(Clock::now() - start, 30s);
  }
  {
    // Moved with its stream, and taken away again.
    auto [a, b] = socket_pair({60s, 60s});
    b.set_read_deadline(Clock::now() - 1s);
    ByteStream moved(std::move(b));
    const auto start = Clock::now();
    EXPECT_EQ(read_frame(moved, 16).error().code, FrameErrc::timed_out);
    EXPECT_LT(Clock::now() - start, 30s);
    moved.set_read_deadline(std::nullopt);
    ASSERT_TRUE(a.write_all(raw({3, 0, 0, 0, 'a', 'b', 'c'})));
    EXPECT_TRUE(read_frame(moved, 16).has_value());
  }
}

TEST(Frames, AStalledReaderCutsOffTheWriterByTheWriteTimeout) {
  auto [a, b] = socket_pair({80ms, 80ms});
  std::vector<std::uint8_t> body(4 << 20, 'x');  // far more than the socket buffers hold
  auto w = write_frame(a, body, body.size());
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().code, FrameErrc::timed_out);
}

// Pieces written as one: in order, whole, on every kind of stream, the
// shared blocking pipe (a program's own standard output) among them; that
// pipe stays blocking, a reader that stalls cuts the writer off at its
// deadline, and one that has gone is an error, with no signal left behind.
TEST(Streams, PiecesGoAsOneWriteWouldSendThemJoined) {
  std::vector<std::uint8_t> header = raw({1, 2, 3, 4});
  std::vector<std::uint8_t> body(300000);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  const std::vector<std::uint8_t> tail = raw({9});
  const std::span<const std::uint8_t> pieces[] = {header, {}, body, tail};
  std::vector<std::uint8_t> joined = header;
  joined.insert(joined.end(), body.begin(), body.end());
  joined.insert(joined.end(), tail.begin(), tail.end());

  enum class Kind { socket, pipe, shared_pipe };
  for (Kind kind : {Kind::socket, Kind::pipe, Kind::shared_pipe}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const auto make = [&](StreamTimeouts timeouts) -> Pair {
      if (kind == Kind::socket) return socket_pair(timeouts);
      if (kind == Kind::pipe) return pipe_pair(timeouts);
      int fds[2];
      EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      return {ByteStream(fds[0], ByteStream::Kind::pipe, timeouts),
              ByteStream(fds[1], ByteStream::Kind::pipe, timeouts, ByteStream::Mode::shared_blocking)};
    };
    {
      auto [reader, writer] = make({5s, 5s});
      std::vector<std::uint8_t> got(joined.size());
      std::thread read([&] { EXPECT_TRUE(reader.read_exact(got)); });
      EXPECT_TRUE(writer.write_all_of(pieces));
      read.join();
      EXPECT_EQ(got, joined);
      if (kind == Kind::shared_pipe) {
        EXPECT_EQ(::fcntl(writer.native_handle(), F_GETFL) & O_NONBLOCK, 0);
      }
    }
    {
      auto [reader, writer] = make({80ms, 80ms});
      std::vector<std::uint8_t> large(4 << 20, 'x');  // far more than the buffers hold
      const std::span<const std::uint8_t> two[] = {header, large};
      auto w = writer.write_all_of(two);
      ASSERT_FALSE(w.has_value());
      EXPECT_EQ(w.error().code, PlatformErrc::timed_out);
    }
    {
      auto [reader, writer] = make({5s, 5s});
      reader.close();
      auto w = writer.write_all_of(pieces);
      ASSERT_FALSE(w.has_value());
      EXPECT_EQ(w.error().code, PlatformErrc::closed);
      sigset_t pending;
      sigemptyset(&pending);
      ASSERT_EQ(::sigpending(&pending), 0);
      EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    }
  }
}

}  // namespace
}  // namespace quillmarsh::platform

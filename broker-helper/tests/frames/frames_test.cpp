// The broker frames and the handling between them, over a real socket pair.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "base/json/reader.hpp"
#include "broker-helper/src/broker_frames.hpp"

namespace quillmarsh::broker {
namespace {

// Bytes written to `writer` come out of `reader`, so one thread can play both the client and the
// helper.
struct StreamPair {
  platform::ByteStream writer;
  platform::ByteStream reader;
};

StreamPair stream_pair() {
  int fds[2];
  // An EXPECT and not an ASSERT, because a fatal gtest assertion needs a function that returns
  // void and this one returns the pair.
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // Both ends get limits of ten seconds, so a test that waits for bytes that never come fails
  // instead of hanging the run.
  const platform::StreamTimeouts timeouts{std::chrono::seconds(10), std::chrono::seconds(10)};
  return {platform::ByteStream(fds[0], platform::ByteStream::Kind::socket, timeouts),
          platform::ByteStream(fds[1], platform::ByteStream::Kind::socket, timeouts)};
}

// Four bytes, lowest first, whatever the byte order of the machine. For example 16385 is 0x4001
// and gives the bytes 01 40 00 00.
std::string length_prefix(std::uint32_t n) {
  std::string out;
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  return out;
}

void send(platform::ByteStream& stream, const std::string& bytes) {
  // A failed write is recorded, but the ASSERT leaves this helper alone; the calling test carries
  // on.
  ASSERT_TRUE(stream.write_all({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
}

// Everything is written before anything is read, on one thread, so the largest case (four bytes of
// prefix and 16385 of body) has to fit in the socket's buffer.
std::string read_frame_failure(const std::string& bytes) {
  auto pair = stream_pair();
  send(pair.writer, bytes);
  // Closing first turns a short frame into an end of stream. With the writer open, the reader
  // would sit out its timeout waiting for the rest.
  pair.writer.close();
  auto read = read_broker_frame(pair.reader);
  return read ? std::string("ok") : read.error().message;
}

// The cases stand on both sides of each bound. Length 0 and length 16385 are refused by size,
// although the latter's body is there in full; 16384 is accepted, as one bracket, 16382 spaces and
// one bracket. A prefix of 10 with two bytes behind it is incomplete, and a whole body that is not
// JSON is refused last.
TEST(BrokerFrames, ReadingRefusesEachMalformedFrame) {
  const struct {
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"", "broker helper frame length is unavailable"},
      {"\x01\x00", "broker helper frame length is unavailable"},
      {length_prefix(0), "broker helper frame size is invalid"},
      {length_prefix(16385) + std::string(16385, ' '), "broker helper frame size is invalid"},
      {length_prefix(10) + "{}", "broker helper frame is incomplete"},
      {length_prefix(5) + "{nope", "broker helper frame is invalid"},
      {length_prefix(2) + "{}", "ok"},
      {length_prefix(16384) + "[" + std::string(16382, ' ') + "]", "ok"},
  };
  // The message shows the first twelve bytes, since some cases are over 16000 bytes long.
  for (const auto& c : cases) EXPECT_EQ(read_frame_failure(c.bytes), c.expected) << c.bytes.substr(0, 12);
}

// The reply is compared byte for byte, so a changed field order, an added space or a number sent
// as a string fails here even though the JSON would mean the same.
TEST(BrokerFrames, ReplyIsCompactInTableOrder) {
  auto pair = stream_pair();
  const BrokerHelperResponse reply{std::string(kBrokerHelperContract), 1, "delivery_12345678", "req-1",
                                   "already_delivered"};
  ASSERT_TRUE(write_broker_reply(pair.writer, reply));
  const std::string body =
      R"({"contract":"quillmarsh.desktop.keystead-broker-helper.v1","protocolVersion":1,"deliveryId":"delivery_12345678","requestId":"req-1","state":"already_delivered"})";
  // Sized from the expected text plus the prefix. A longer reply still fails, because its length
  // prefix differs.
  std::string got(4 + body.size(), '\0');
  ASSERT_TRUE(pair.reader.read_exact({reinterpret_cast<std::uint8_t*>(got.data()), got.size()}));
  EXPECT_EQ(got, length_prefix(static_cast<std::uint32_t>(body.size())) + body);
}

// gtest builds a new fixture for each test, so `delivered` starts empty every time, but it is kept
// across all `handle` calls within one test. That is what lets a test send a second request and
// see the effect of the first.
class BrokerHandling : public ::testing::Test {
 protected:
  std::vector<std::string> started;
  bool start_fails = false;
  DeliveredBrokerRequests delivered;
  // Left as default constructed: the starter below takes it and does not look at it.
  installation::BrokerInstallationEvidence evidence;

  // The starter captures `this` and reads `start_fails` when it is called, so a test can switch
  // the outcome between two requests. An id goes into `started` only on success.
  ForegroundStarter starter() {
    return [this](const installation::BrokerInstallationEvidence&, const std::string& id) -> Outcome<void> {
      if (start_fails) return fail("Quillmarsh foreground activation failed");
      started.push_back(id);
      return {};
    };
  }

  // The version is pasted without quotes, so that tests can send 2, 70000 or -1 as JSON numbers.
  static std::string request(std::string delivery, std::string id, std::string version = "1") {
    return R"({"contract":"quillmarsh.desktop.keystead-broker-helper.v1","protocolVersion":)" + version +
           R"(,"operation":"activate_broker_request","deliveryId":")" + delivery + R"(","requestId":")" + id + "\"}";
  }

  // The state of the reply, or the failure's sentence.
  std::string handle(const std::string& text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    auto reply = handle_broker_request(*value, delivered, evidence, starter());
    // `sentence()` may hold more than the text given to `fail`: a failed start comes out with
    // "desktop account service request failed: " in front of it.
    return reply ? reply->state : reply.error().sentence();
  }
};

TEST_F(BrokerHandling, ChecksEveryRuleBeforeStartingAnything) {
  constexpr std::string_view kMalformed = "activation must contain one opaque broker request id and no other data";
  // Near misses matter here. Seven characters after "delivery_" are refused where eight pass, and
  // a request id of two or 129 characters is refused. Version 2 fits a u16 and fails the rule,
  // while 70000 and -1 already fail as numbers. The array form is read by position and needs all
  // five elements. The "Pass-Word" row also has an unknown field and lacks required ones, so its
  // sentence shows that the search for secrets comes before the decoding.
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {request("delivery_12345678", "req-1"), "foreground_activation_requested"},
      {R"(["quillmarsh.desktop.keystead-broker-helper.v1",1,"activate_broker_request","delivery_abcdefgh","req-2"])",
       "foreground_activation_requested"},
      {R"(["quillmarsh.desktop.keystead-broker-helper.v1",1,"activate_broker_request","delivery_abcdefgh"])",
       "actor-hub returned an invalid public contract: invalid length 4, expected struct BrokerHelperRequest with 5 "
       "elements"},
      {request("delivery_12345679", "req-3", "2"), std::string(kMalformed)},
      {request("delivery_12345679", "req-3", "70000"),
       "actor-hub returned an invalid public contract: invalid value: integer `70000`, expected u16"},
      {request("delivery_12345679", "req-3", "-1"),
       "actor-hub returned an invalid public contract: invalid value: integer `-1`, expected u16"},
      {request("delivery_1234567", "req-3"), std::string(kMalformed)},
      {request("Delivery_12345679", "req-3"), std::string(kMalformed)},
      {request("delivery_1234567!", "req-3"), std::string(kMalformed)},
      {request("delivery_12345679", "a/b"), std::string(kMalformed)},
      {request("delivery_12345679", "a?b"), std::string(kMalformed)},
      {request("delivery_12345679", "a#b"), std::string(kMalformed)},
      {request("delivery_12345679", "a b"), std::string(kMalformed)},
      {request("delivery_12345679", "ab"), std::string(kMalformed)},
      {request("delivery_12345679", std::string(129, 'a')), std::string(kMalformed)},
      {R"({"contract":"quillmarsh.desktop.keystead-broker-helper.v1","protocolVersion":1,"operation":"activate_broker_request","deliveryId":"delivery_12345679","requestId":"req-3","extra":1})",
       "actor-hub returned an invalid public contract: unknown field `extra`, expected one of `contract`, "
       "`protocolVersion`, `operation`, `deliveryId`, `requestId`"},
      {R"({"contract":"x","protocolVersion":1,"nested":{"Pass-Word":"x"}})",
       "secret-bearing data is forbidden at the desktop broker boundary"},
      {R"({"contract":"quillmarsh.desktop.keystead-broker-helper.v1","protocolVersion":1,"operation":"activate_broker_request","deliveryId":"delivery_12345679"})",
       "actor-hub returned an invalid public contract: missing field `requestId`"},
  };
  for (const auto& c : cases) EXPECT_EQ(handle(c.text), c.expected) << c.text;
  // Two rows are accepted, and their ids appear in row order. A refused row that had still reached
  // the starter would add a third.
  EXPECT_EQ(started, (std::vector<std::string>{"req-1", "req-2"}));
}

TEST_F(BrokerHandling, EitherIdSeenBeforeIsAlreadyDelivered) {
  ASSERT_EQ(handle(request("delivery_00000001", "req-1")), "foreground_activation_requested");
  // Each repeat changes one id and keeps the other, so a match on the pair as a whole would not be
  // enough to pass.
  EXPECT_EQ(handle(request("delivery_00000001", "req-new")), "already_delivered");
  EXPECT_EQ(handle(request("delivery_00000002", "req-1")), "already_delivered");
  EXPECT_EQ(started.size(), 1u);
}

TEST_F(BrokerHandling, FailedActivationIsNotRememberedSoTheClientMayRetry) {
  start_fails = true;
  EXPECT_EQ(handle(request("delivery_00000001", "req-1")),
            "desktop account service request failed: Quillmarsh foreground activation failed");
  // The pair is remembered after a successful start, not before. Otherwise the retry below would
  // be told "already_delivered" although nothing had ever been started.
  EXPECT_EQ(delivered.size(), 0u);
  start_fails = false;
  EXPECT_EQ(handle(request("delivery_00000001", "req-1")), "foreground_activation_requested");
}

TEST(DeliveredRequests, KeepsTheNewestPairsOnly) {
  DeliveredBrokerRequests delivered;
  // The `<=` is deliberate: it remembers one pair more than the capacity, so pair 0 has to make
  // room.
  for (std::size_t i = 0; i <= DeliveredBrokerRequests::kCapacity; ++i) {
    delivered.remember("delivery_" + std::to_string(100000000 + i), "req-" + std::to_string(i));
  }
  EXPECT_EQ(delivered.size(), DeliveredBrokerRequests::kCapacity);
  // Both ids of the oldest pair are forgotten together.
  EXPECT_FALSE(delivered.knows("delivery_100000000", "req-0"));
  // "x" was never remembered, so this and the next check show that either id alone is enough for a
  // match.
  EXPECT_TRUE(delivered.knows("delivery_100000001", "x"));
  // Builds "req-" followed by the capacity, the request id of the last pair remembered.
  EXPECT_TRUE(delivered.knows("x", std::to_string(DeliveredBrokerRequests::kCapacity).insert(0, "req-")));
}

}  // namespace
}  // namespace quillmarsh::broker

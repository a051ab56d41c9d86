// Reads arbitrary bytes as one connection's request to the broker helper:
// the frame, then the handling. A request that starts the desktop names a
// request id the link reader accepts, is then remembered, and a repeat of it
// starts nothing; the reply it gets reads back as the same record.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/json/reader.hpp"
#include "broker-helper/src/broker_frames.hpp"
#include "core/signing/broker_request.hpp"
#include "fuzz/record_roads.hpp"

namespace {

using namespace quillmarsh;
using fuzz::check;

constexpr std::size_t kLargestInput = 20000;  // stays within one socket buffer

struct Pair {
  platform::ByteStream a;
  platform::ByteStream b;
};

Pair socket_pair() {
  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  const platform::StreamTimeouts timeouts{std::chrono::seconds(5), std::chrono::seconds(5)};
  return {platform::ByteStream(fds[0], platform::ByteStream::Kind::socket, timeouts),
          platform::ByteStream(fds[1], platform::ByteStream::Kind::socket, timeouts)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kLargestInput) return 0;
  auto pair = socket_pair();
  check(pair.a.write_all(std::span<const std::uint8_t>(data, size)).has_value());
  pair.a.close();
  auto value = broker::read_broker_frame(pair.b);
  if (!value) return 0;

  broker::DeliveredBrokerRequests delivered;
  int started = 0;
  const broker::ForegroundStarter start = [&](const installation::BrokerInstallationEvidence&,
                                              const std::string& id) -> Outcome<void> {
    check(signing::parse_broker_request_link("quillmarsh://keystead/requests/" + id).has_value());
    ++started;
    return {};
  };
  const installation::BrokerInstallationEvidence evidence{};
  auto reply = broker::handle_broker_request(*value, delivered, evidence, start);
  if (!reply) {
    check(started == 0 && delivered.size() == 0 && !reply.error().sentence().empty());
    return 0;
  }
  check(started == 1 && delivered.size() == 1 && reply->state == "foreground_activation_requested");
  auto again = broker::handle_broker_request(*value, delivered, evidence, start);
  check(again && again->state == "already_delivered" && started == 1);

  auto out = socket_pair();
  check(broker::write_broker_reply(out.a, *reply).has_value());
  out.a.close();
  auto read_back = broker::read_broker_frame(out.b);
  check(read_back.has_value());
  auto record = json::read_value(broker::broker_helper_response_desc(), *read_back);
  check(record && *record == *reply);
  return 0;
}

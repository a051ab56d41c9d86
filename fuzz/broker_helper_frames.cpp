// Reads arbitrary bytes as one connection's request to the broker helper:
// the frame, then the handling. A request that starts the desktop names a
// request id the link reader accepts, is then remembered, and a repeat of it
// starts nothing; the reply it gets reads back as the same record.
//
// What a handled request named is judged here from the frame's own value,
// not from the reader's record: the contract, protocol version 1 and the one
// operation this helper serves, read from the object's members (the last of
// a repeated key, as the parsed value keeps it) or from the five-element
// array, in the order contract, version, operation, delivery id, request id;
// and a delivery id of 17 to 128 bytes, "delivery_" and then ASCII letters,
// digits, "_" and "-".

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/json/reader.hpp"
#include "broker-helper/src/broker_frames.hpp"
#include "core/signing/broker_request.hpp"
#include "fuzz/record_roads.hpp"

namespace {

using namespace quillmarsh;
using fuzz::check;

constexpr std::size_t kLargestInput = 20000;  // stays within one socket buffer

constexpr std::string_view kContract = "quillmarsh.desktop.keystead-broker-helper.v1";
constexpr std::string_view kOperation = "activate_broker_request";

// The request's member at `position` in the array form, or by `key`.
const json::Value* member(const json::Value& value, std::size_t position, std::string_view key) {
  if (value.is_array()) {
    const auto& items = value.as_array();
    return items.size() == 5 ? &items[position] : nullptr;
  }
  return value.is_object() ? value.find(key) : nullptr;
}

bool text_is(const json::Value* v, std::string_view expected) {
  return v != nullptr && v->is_string() && v->as_string().view() == expected;
}

bool delivery_id_well_formed(const json::Value* v) {
  if (v == nullptr || !v->is_string()) return false;
  const std::string_view id = v->as_string().view();
  if (id.size() < 17 || id.size() > 128 || !id.starts_with("delivery_")) return false;
  for (const char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                         c == '-';
    if (!allowed) return false;
  }
  return true;
}

// What every request the helper serves must hold.
void check_served_request(const json::Value& value, const broker::BrokerHelperResponse& reply) {
  check(value.is_object() || (value.is_array() && value.as_array().size() == 5));
  check(text_is(member(value, 0, "contract"), kContract));
  const json::Value* version = member(value, 1, "protocolVersion");
  check(version != nullptr && version->kind() == json::Kind::unsigned_integer && version->as_unsigned() == 1);
  check(text_is(member(value, 2, "operation"), kOperation));
  const json::Value* delivery = member(value, 3, "deliveryId");
  check(delivery_id_well_formed(delivery) && delivery->as_string().view() == reply.deliveryId);
  check(text_is(member(value, 4, "requestId"), reply.requestId));
  check(reply.contract == kContract && reply.protocolVersion == 1);
}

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
  check_served_request(*value, *reply);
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

/*
 * Carries one request from bytes to reply: read_broker_frame turns the stream into a JSON value,
 * handle_broker_request turns that value into a response, and write_broker_reply sends it back.
 * Both directions share one framing, a four-byte little-endian length followed by that many bytes
 * of JSON text. The only state that outlives a request is the DeliveredBrokerRequests passed in by
 * the caller, so repeats are recognised only if the same object is handed over each time.
 */
#include "broker-helper/src/broker_frames.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/screen.hpp"
#include "core/signing/broker_request.hpp"

namespace quillmarsh::broker {
namespace {

using services::CoreError;
using services::CoreErrorKind;

constexpr std::string_view kDeliveryPrefix = "delivery_";

// Both length bounds include the nine-character prefix, so 8 to 119 characters follow it.
bool is_delivery_id(std::string_view id) {
  if (id.size() < 17 || id.size() > 128 || id.substr(0, kDeliveryPrefix.size()) != kDeliveryPrefix) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// The request id as it survives the link round trip, or nothing.
std::optional<std::string> checked_request_id(const BrokerHelperRequest& request) {
  if (request.contract != kBrokerHelperContract || request.protocolVersion != 1 ||
      request.operation != "activate_broker_request" || !is_delivery_id(request.deliveryId)) {
    return std::nullopt;
  }
  // The id is placed in the link form the desktop is started with and parsed back, so an id the
  // link parser refuses never reaches the starter.
  auto id = signing::parse_broker_request_link("quillmarsh://keystead/requests/" + request.requestId);
  if (!id) return std::nullopt;
  return std::move(*id);
}

}  // namespace

// Built on the first call and shared from then on, so the reference stays valid while the program
// runs. The quoted names are the JSON keys, so renaming one changes the protocol.
const json::RecordDesc<BrokerHelperRequest>& broker_helper_request_desc() {
  using R = BrokerHelperRequest;
  static const auto desc = json::record<R>(
      "BrokerHelperRequest", json::field("contract", &R::contract), json::field("protocolVersion", &R::protocolVersion),
      json::field("operation", &R::operation), json::field("deliveryId", &R::deliveryId),
      json::field("requestId", &R::requestId));
  return desc;
}

const json::RecordDesc<BrokerHelperResponse>& broker_helper_response_desc() {
  using R = BrokerHelperResponse;
  static const auto desc = json::record<R>(
      "BrokerHelperResponse", json::field("contract", &R::contract), json::field("protocolVersion", &R::protocolVersion),
      json::field("deliveryId", &R::deliveryId), json::field("requestId", &R::requestId),
      json::field("state", &R::state));
  return desc;
}

// One equal id is enough: once (delivery_A, r1) is remembered, both (delivery_A, r2) and
// (delivery_B, r1) are known.
bool DeliveredBrokerRequests::knows(const std::string& delivery_id, const std::string& request_id) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& pair) {
    return pair.delivery_id == delivery_id || pair.request_id == request_id;
  });
}

void DeliveredBrokerRequests::remember(std::string delivery_id, std::string request_id) {
  // Room is made before the push, so the size never passes kCapacity: the 1025th pair drops the
  // first. Duplicates are not looked for here, as handle_broker_request asks knows() beforehand.
  if (pairs_.size() == kCapacity) pairs_.pop_front();
  pairs_.push_back(Pair{std::move(delivery_id), std::move(request_id)});
}

Outcome<json::Value> read_broker_frame(platform::ByteStream& stream) {
  std::array<std::uint8_t, 4> prefix{};
  if (!stream.read_exact(prefix)) return fail("broker helper frame length is unavailable");
  // Lowest byte first: 2C 01 00 00 gives 44 + 1 * 256 = 300.
  const std::uint32_t length = static_cast<std::uint32_t>(prefix[0]) | (static_cast<std::uint32_t>(prefix[1]) << 8) |
                               (static_cast<std::uint32_t>(prefix[2]) << 16) |
                               (static_cast<std::uint32_t>(prefix[3]) << 24);
  // Must come before the buffer is sized, so that a claimed length cannot allocate more than
  // kBrokerFrameMaxBytes.
  if (length < 1 || length > kBrokerFrameMaxBytes) return fail("broker helper frame size is invalid");
  std::vector<std::uint8_t> body(length, 0);
  if (!stream.read_exact(body)) return fail("broker helper frame is incomplete");
  auto value = json::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!value) return fail("broker helper frame is invalid");
  return std::move(*value);
}

Result<BrokerHelperResponse, CoreError> handle_broker_request(const json::Value& value,
                                                              DeliveredBrokerRequests& delivered,
                                                              const installation::BrokerInstallationEvidence& evidence,
                                                              const ForegroundStarter& start) {
  // Screens the raw value, before it is read into a record, so this error is the one reported even
  // when the contract is broken too.
  if (!json::reject_secret_bearing_fields(value)) return unexpected(CoreError(CoreErrorKind::SecretBearingData));
  auto request = json::read_value(broker_helper_request_desc(), value);
  if (!request) return unexpected(CoreError::actor_hub_invalid_contract(request.error()));
  auto request_id = checked_request_id(*request);
  if (!request_id) return unexpected(CoreError(CoreErrorKind::BrokerActivationMalformed));
  // The reply echoes the ids as the client sent them, while the lookup and the start below use the
  // id that came out of the link parser.
  BrokerHelperResponse reply{std::string(kBrokerHelperContract), 1, request->deliveryId, request->requestId, ""};
  if (delivered.knows(request->deliveryId, *request_id)) {
    reply.state = "already_delivered";
    return reply;
  }
  if (!start(evidence, *request_id)) {
    return unexpected(CoreError::account_service_request_failed("Quillmarsh foreground activation failed"));
  }
  // Remembered only after the start succeeded; done earlier, a retry after a failed start would be
  // answered "already_delivered" without the desktop ever being started.
  delivered.remember(request->deliveryId, *request_id);
  reply.state = "foreground_activation_requested";
  return reply;
}

Outcome<void> write_broker_reply(platform::ByteStream& stream, const BrokerHelperResponse& reply) {
  const std::string text = json::write_text(broker_helper_response_desc(), reply);
  if (text.empty()) return fail("broker helper frame is invalid");
  // Text size is settled before the first write, so a refused reply leaves no partial frame on the
  // stream.
  if (text.size() > kBrokerFrameMaxBytes) return fail("broker helper frame size is invalid");
  const auto length = static_cast<std::uint32_t>(text.size());
  const std::array<std::uint8_t, 4> prefix{static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                                           static_cast<std::uint8_t>(length >> 16),
                                           static_cast<std::uint8_t>(length >> 24)};
  if (!stream.write_all(prefix)) return fail("broker helper frame write failed");
  if (!stream.write_all(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))) {
    return fail("broker helper frame write failed");
  }
  return {};
}

}  // namespace quillmarsh::broker

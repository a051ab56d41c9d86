#pragma once

// One broker request per connection: a length-prefixed JSON frame from a
// verified local client, its check, the start of the desktop with the
// request's link, and one reply frame. A request already brought forward
// since this helper started is answered "already_delivered" and starts
// nothing.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "base/core/result.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "core/installation/broker_evidence.hpp"
#include "core/services/core_error.hpp"
#include "quillmarsh/platform/byte_stream.hpp"

namespace quillmarsh::broker {

inline constexpr std::string_view kBrokerHelperContract = "quillmarsh.desktop.keystead-broker-helper.v1";
inline constexpr std::size_t kBrokerFrameMaxBytes = 16384;

struct BrokerHelperRequest {
  std::string contract;
  std::uint16_t protocolVersion = 0;
  std::string operation;
  std::string deliveryId;
  std::string requestId;
};

struct BrokerHelperResponse {
  std::string contract;
  std::uint16_t protocolVersion = 0;
  std::string deliveryId;
  std::string requestId;
  std::string state;
  friend bool operator==(const BrokerHelperResponse&, const BrokerHelperResponse&) = default;
};

const json::RecordDesc<BrokerHelperRequest>& broker_helper_request_desc();
const json::RecordDesc<BrokerHelperResponse>& broker_helper_response_desc();

// The requests brought forward since the helper started, oldest first. It
// keeps the newest kCapacity pairs: enough to answer a client that repeats a
// recent delivery, without letting a long-running helper grow without end.
class DeliveredBrokerRequests {
 public:
  static constexpr std::size_t kCapacity = 1024;

  bool knows(const std::string& delivery_id, const std::string& request_id) const;
  void remember(std::string delivery_id, std::string request_id);
  std::size_t size() const noexcept { return pairs_.size(); }

 private:
  struct Pair {
    std::string delivery_id;
    std::string request_id;
  };
  std::deque<Pair> pairs_;
};

// Starts the desktop with a checked broker request id; its failure sentence.
using ForegroundStarter =
    std::function<Outcome<void>(const installation::BrokerInstallationEvidence&, const std::string& request_id)>;

Outcome<json::Value> read_broker_frame(platform::ByteStream& stream);

Result<BrokerHelperResponse, services::CoreError> handle_broker_request(
    const json::Value& value, DeliveredBrokerRequests& delivered,
    const installation::BrokerInstallationEvidence& evidence, const ForegroundStarter& start);

Outcome<void> write_broker_reply(platform::ByteStream& stream, const BrokerHelperResponse& reply);

}  // namespace quillmarsh::broker

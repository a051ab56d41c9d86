#include "core/installation/helper_response.hpp"

#include <array>
#include <thread>

namespace quillmarsh::installation {

const json::RecordDesc<HelperResponse>& helper_response_desc() {
  using H = HelperResponse;
  // Every value must be a string: the optional signature may be left out
  // (or cut off in the array form), never given as null.
  static const auto desc = json::record<H>(
      "HelperResponse", json::field("contract", &H::contract), json::field("state", &H::state),
      json::field("purpose", &H::purpose), json::field("keyScope", &H::keyScope),
      json::field("publicKey", &H::publicKey), json::field("custodyMechanism", &H::custodyMechanism),
      json::field("userPresenceMechanism", &H::userPresenceMechanism), json::defaulted("signature", &H::signature));
  return desc;
}

json::Read<HelperResponse> read_helper_response(std::string_view bytes) {
  return json::read_text(helper_response_desc(), bytes);
}

json::Read<HelperResponse> read_helper_refusal(std::string_view bytes) {
  using H = HelperResponse;
  // A refusal names no key: its key members may be left out (absent gives
  // the empty text, as for the signature). Object form only.
  static const auto desc = json::record<H>(
      "HelperResponse", json::object_only, json::field("contract", &H::contract), json::field("state", &H::state),
      json::field("purpose", &H::purpose), json::field("keyScope", &H::keyScope),
      json::defaulted("publicKey", &H::publicKey), json::defaulted("custodyMechanism", &H::custodyMechanism),
      json::defaulted("userPresenceMechanism", &H::userPresenceMechanism), json::defaulted("signature", &H::signature));
  auto read = json::read_text(desc, bytes);
  if (read && read->state != "locked" && read->state != "unavailable" && read->state != "cancelled") {
    return std::unexpected(json::Error{"not a refusal"});
  }
  return read;
}

Outcome<std::string> read_protected_helper_output(platform::ByteStream& output) {
  std::string answer;
  std::array<std::uint8_t, 4096> buffer{};
  Outcome<std::string> outcome;
  for (;;) {
    auto got = output.read_some(buffer);
    if (!got) {
      outcome = fail("protected presence helper output failed");
      break;
    }
    if (*got == 0) {
      if (answer.empty()) {
        outcome = fail("protected presence helper output is unavailable");
      } else {
        outcome = std::move(answer);
      }
      break;
    }
    answer.append(reinterpret_cast<const char*>(buffer.data()), *got);
    if (answer.size() > kHelperOutputMaxBytes) {
      outcome = fail("protected presence helper output exceeded limit");
      break;
    }
  }
  output.close();
  return outcome;
}

std::future<Outcome<std::string>> start_protected_helper_output_reader(platform::ByteStream output) {
  std::promise<Outcome<std::string>> promise;
  auto future = promise.get_future();
  std::thread([stream = std::move(output), sender = std::move(promise)]() mutable {
    sender.set_value(read_protected_helper_output(stream));
  }).detach();
  return future;
}

}  // namespace quillmarsh::installation

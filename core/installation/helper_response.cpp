/*
 * Parses the helper's answer and collects its output within a size limit.
 * start_protected_helper_output_reader moves the stream into a detached thread, which runs
 * read_protected_helper_output and delivers the text or the failure through a future;
 * read_helper_response is a separate step that the caller takes on the text.
 */
#include "core/installation/helper_response.hpp"

#include <array>
#include <thread>
#include <utility>

#include "base/json/reader.hpp"

namespace quillmarsh::installation {

bool is_helper_refusal_state(std::string_view state) {
  return state == "locked" || state == "unavailable" || state == "cancelled";
}

const json::RecordDesc<HelperResponse>& helper_response_desc() {
  using H = HelperResponse;
  // Every value must be a string. A refusal names no key, so its key members
  // may be left out (the reader below requires them in every other answer);
  // the optional signature may be left out, or cut off in the array form.
  static const auto desc = json::record<H>(
      "HelperResponse", json::field("contract", &H::contract), json::field("state", &H::state),
      json::field("purpose", &H::purpose), json::field("keyScope", &H::keyScope),
      json::optional_not_null("publicKey", &H::publicKey),
      json::optional_not_null("custodyMechanism", &H::custodyMechanism),
      json::optional_not_null("userPresenceMechanism", &H::userPresenceMechanism),
      json::defaulted("signature", &H::signature));
  return desc;
}

json::Read<HelperResponse> read_helper_response(std::string_view bytes) {
  auto read = json::read_text(helper_response_desc(), bytes);
  // A failed read has no state to look at, so it is tested first. An unknown state counts as no
  // refusal and must carry the key members too.
  if (!read || is_helper_refusal_state(read->state)) return read;
  // The pairs point into the record just read. The order decides the error: with all three left
  // out, publicKey is the one reported.
  for (const auto& [key, member] : {std::pair{"publicKey", &read->publicKey},
                                    std::pair{"custodyMechanism", &read->custodyMechanism},
                                    std::pair{"userPresenceMechanism", &read->userPresenceMechanism}}) {
    if (!member->has_value()) return std::unexpected(json::missing_field(key));
  }
  return read;
}

Outcome<std::string> read_protected_helper_output(platform::ByteStream& output) {
  std::string answer;
  std::array<std::uint8_t, 4096> buffer{};
  // Each way out of the loop sets this and breaks instead of returning, so that the one close
  // below is reached.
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
    // Tested after the append, so exactly 16384 bytes pass, and the text never grows beyond 16384
    // + 4096 = 20480 bytes.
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
  // The future must be taken before the promise moves into the thread. Being a promise's future,
  // and not one from std::async, it does not block when the caller drops it.
  auto future = promise.get_future();
  std::thread([stream = std::move(output), sender = std::move(promise)]() mutable {
    sender.set_value(read_protected_helper_output(stream));
  }).detach();
  return future;
}

}  // namespace quillmarsh::installation

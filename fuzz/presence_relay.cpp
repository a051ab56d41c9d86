// Reads arbitrary bytes as a presence prompt and as an authentication
// hand-over (what the desktop receives from an asking program) and as a
// presence answer (what the asking program receives from the desktop). A prompt that is read must be showable and
// written again to the same record (a hand-over too, and only for the key
// guard's action, with a cookie); an answer is read only for the nonce it
// was asked with.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/presence/presence_relay.hpp"

namespace {

using namespace quillmarsh;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kNonce = "bm5ubm5ubm5ubm5ubm5ubm5ubm5ubm5u";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > presence::kMaxAuthenticationFrame) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto prompt = presence::decode_prompt(bytes)) {
    check(presence::is_showable_request(presence::request_of(*prompt)));
    auto again = presence::decode_prompt(presence::encode_prompt(*prompt));
    check(again.has_value() && *again == *prompt);
  }
  if (auto handing = presence::decode_authentication_prompt(bytes)) {
    const auto handed = presence::handed_of(*handing);
    check(presence::is_showable_hand_over(handed) && !handed.cookie.empty() &&
          handed.prompt.user_name.empty());
    auto again = presence::decode_authentication_prompt(presence::encode_authentication_prompt(*handing));
    check(again.has_value() && *again == *handing);
    check(!presence::decode_prompt(bytes).has_value());
  }
  if (auto outcome = presence::decode_answer(bytes, kNonce)) {
    const presence::PresenceAnswer answer{std::string(presence::kAnswerContract), std::string(kNonce),
                                          std::string(presence::outcome_word(*outcome))};
    check(presence::decode_answer(presence::encode_answer(answer), kNonce) == outcome);
    check(!presence::decode_answer(bytes, "b3RoZXJvdGhlcm90aGVyb3RoZXJvdGhl").has_value());
  }
  return 0;
}

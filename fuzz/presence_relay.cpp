// Reads arbitrary bytes as a presence prompt and as an authentication
// hand-over (what the desktop receives from an asking program) and as a
// presence answer (what the asking program receives from the desktop). A prompt that is read must be showable and
// written again to the same record (a hand-over too, and only for the key
// guard's action, with a cookie); an answer is read only for the nonce it
// was asked with. What "showable" means is written here, with the target's
// own decoder and figures (fuzz/text_rules.hpp): each shown text at most 512
// bytes of UTF-8 (a hand-over's message and details 2,048, the message not
// empty) without a C0 or C1 control, DEL or a line or paragraph separator;
// the key's name and purpose, the operation one of three words; a cookie and
// a detail's name printable ASCII without spaces. The seeds "shown-*" stand
// on those bounds, taken at each and refused one past.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/presence/presence_relay.hpp"
#include "fuzz/text_rules.hpp"

namespace {

using namespace quillmarsh;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kNonce = "bm5ubm5ubm5ubm5ubm5ubm5ubm5ubm5u";

bool prompt_holds(const presence::PresencePrompt& p) {
  return fuzz::is_shown_text(p.title, 512) && fuzz::is_shown_text(p.friendlyName, 512) &&
         fuzz::is_shown_text(p.description, 512) && fuzz::is_key_name_text(p.keyName) &&
         (p.operation == "sign" || p.operation == "decrypt" || p.operation == "delete") &&
         fuzz::is_printable_ascii(p.purpose, 96);
}

bool is_token_text(std::string_view text, std::size_t bound) {
  if (text.empty() || text.size() > bound) return false;
  for (const char c : text) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

bool hand_over_holds(const presence::AuthenticationHandOverPrompt& p) {
  if (p.actionId != "com.tarnwick.desktop.quillmarsh.use-protected-key" || p.message.empty() ||
      !fuzz::is_shown_text(p.message, 2048) || p.details.size() > 16 || !is_token_text(p.cookie, 256)) {
    return false;
  }
  for (const auto& [name, value] : p.details) {
    if (!is_token_text(name, 64) || !fuzz::is_shown_text(value, 2048)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > presence::kMaxAuthenticationFrame) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto prompt = presence::decode_prompt(bytes)) {
    check(prompt_holds(*prompt));
    auto again = presence::decode_prompt(presence::encode_prompt(*prompt));
    check(again.has_value() && *again == *prompt);
  }
  if (auto handing = presence::decode_authentication_prompt(bytes)) {
    check(hand_over_holds(*handing));
    const auto handed = presence::handed_of(*handing);
    check(handed.cookie == handing->cookie && handed.prompt.message == handing->message &&
          handed.prompt.details == handing->details && handed.prompt.user_name.empty());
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

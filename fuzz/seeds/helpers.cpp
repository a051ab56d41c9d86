// The protected P-256 helper's answers as the helper itself writes them, for
// the fuzz helper's purpose and scope (ready, signed, and a refusal), and
// recovery phrases as a person may type them.

#include <array>
#include <cctype>
#include <string>

#include "base/crypto/bip39.hpp"
#include "custody-helper/src/p256_mode.hpp"
#include "fuzz/custody_vault.hpp"
#include "fuzz/protected_helper.hpp"
#include "fuzz/seeds/seed_writer.hpp"

namespace quillmarsh::fuzz {
namespace {

void make_helpers_seeds(SeedWriter& out) {
  const auto& helper = protected_fuzz_helper();
  const std::string key = protected_fuzz_public_key();
  const std::string signature(86, 'A');
  out.write("protected_helper_output", "made-ready",
            custody_helper::protected_p256_response_line(helper.purpose, helper.keyScope, "ready", key, ""));
  out.write("protected_helper_output", "made-signed",
            custody_helper::protected_p256_response_line(helper.purpose, helper.keyScope, "signed", key, signature));
  out.write("protected_helper_output", "made-cancelled",
            custody_helper::protected_p256_response_line(helper.purpose, helper.keyScope, "cancelled", "", ""));

  const std::string phrase = custody_fuzz_phrase();
  out.write("recovery_phrase", "made-phrase", phrase);
  std::string typed;
  for (const char c : phrase) typed += c == ' ' ? std::string("\xe2\x80\x83 \t") : std::string(1, static_cast<char>(std::toupper(c)));
  out.write("recovery_phrase", "made-typed", " " + typed + "\n");
  std::array<std::uint8_t, 32> entropy{};
  for (std::size_t i = 0; i < entropy.size(); ++i) entropy[i] = static_cast<std::uint8_t>(0xa5 ^ i);
  out.write("recovery_phrase", "made-24-words", std::string(crypto::bip39_phrase_from_entropy(entropy)->view()));
  out.write("recovery_phrase", "made-entropy", std::string(reinterpret_cast<const char*>(entropy.data()), 20));
  // One past each bound of a phrase: a word short, a word more, and the last
  // word one off its checksum; the Kelvin sign lowers to "k" and a no-break
  // space is white space, where a zero-width space (U+200B) is not.
  const std::string_view words(phrase);
  const std::size_t last = words.rfind(' ');
  out.write("recovery_phrase", "made-11-words", std::string(words.substr(0, last)));
  out.write("recovery_phrase", "made-13-words", phrase + " " + std::string(words.substr(last + 1)));
  const auto list = crypto::bip39_english_word_list();
  const auto index = *crypto::bip39_word_index(words.substr(last + 1));
  out.write("recovery_phrase", "made-checksum-one-off",
            std::string(words.substr(0, last + 1)) + std::string(list[(index + 1) % 2048]));
  std::string kelvin, no_break, zero_width;
  for (const char c : phrase) {
    kelvin += c == 'k' ? std::string("\xe2\x84\xaa") : std::string(1, c);
    no_break += c == ' ' ? std::string("\xc2\xa0") : std::string(1, c);
    zero_width += c == ' ' ? std::string("\xe2\x80\x8b") : std::string(1, c);
  }
  out.write("recovery_phrase", "made-kelvin-sign", kelvin);
  out.write("recovery_phrase", "made-no-break-spaces", no_break);
  out.write("recovery_phrase", "made-zero-width-spaces", zero_width);
}

const SeedMaker helpers_seeds(make_helpers_seeds);

}  // namespace
}  // namespace quillmarsh::fuzz

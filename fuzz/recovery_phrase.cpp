// Reads arbitrary bytes as a recovery phrase the person types: as the
// custody helper normalizes it (Unicode white space, case) and checks it,
// and as the word reader takes it as it stands; and as entropy. What must
// hold: a phrase that reads is exactly the phrase its entropy spells, so
// reading is one to one; its first key derives; entropy of a valid length
// spells a phrase that reads back to it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/crypto/bip39.hpp"
#include "custody-helper/src/vault.hpp"
#include "fuzz/record_roads.hpp"

namespace {

using namespace quillmarsh;
using fuzz::check;

void phrase(std::string_view text) {
  auto entropy = crypto::bip39_entropy_from_phrase(text);
  if (!entropy) {
    check(!crypto::sentence(entropy.error()).empty());
    return;
  }
  auto spelled = crypto::bip39_phrase_from_entropy(entropy->span());
  check(spelled && spelled->view() == text);
  check(crypto::bip39_seed(text, "").has_value());
}

void typed(std::string_view text) {
  const std::string normalized = custody_helper::normalize_recovery_phrase(text);
  check(custody_helper::normalize_recovery_phrase(normalized) == normalized);
  auto key = custody_helper::derive_recovery_phrase_key(normalized, 0);
  check(key.has_value() == crypto::is_valid_bip39_phrase(normalized));
  if (key) {
    check(key->size() == 32);
    phrase(normalized);
  } else {
    check(!key.error().message.empty());
  }
}

void entropy(std::string_view bytes) {
  const std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  auto spelled = crypto::bip39_phrase_from_entropy(raw);
  const bool valid_length = raw.size() >= 16 && raw.size() <= 32 && raw.size() % 4 == 0;
  check(spelled.has_value() == valid_length);
  if (!spelled) return;
  auto back = crypto::bip39_entropy_from_phrase(spelled->view());
  check(back && std::equal(back->begin(), back->end(), raw.begin(), raw.end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  phrase(text);
  typed(text);
  entropy(text);
  return 0;
}

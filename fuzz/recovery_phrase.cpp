// Reads arbitrary bytes as a recovery phrase the person types: as the
// custody helper normalizes it (Unicode white space, case) and checks it,
// and as the word reader takes it as it stands; and as entropy. What must
// hold, by the target's own reading of a phrase (phrase_entropy): the
// normalized text is the typed words, split at Unicode white space (the
// target's own table) and joined by single spaces, with the ASCII capitals
// and the Kelvin sign lowered; it derives a key exactly when it is 12, 15,
// 18, 21 or 24 words of the published English list (the list itself held
// to its published SHA-256) whose last bits are the first (entropy bits /
// 32) bits of the SHA-256 of the entropy the rest spell, and that key is the
// first valid secp256k1 secret of SHA-256("quillmarsh-keystead:", the phrase,
// ":", the index in four bytes, ":", the attempt in four bytes); a phrase
// that reads is exactly the phrase its entropy spells, so reading is one to
// one; entropy of a valid length spells a phrase that reads back to it.

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/bip39.hpp"
#include "custody-helper/src/vault.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/text_rules.hpp"

namespace {

using namespace quillmarsh;
using fuzz::check;

std::array<unsigned char, 32> sha256_of(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

// The published English list: 2048 words whose lines, each ending in a line
// feed, have the published digest.
std::span<const std::string_view, 2048> words() {
  static const auto list = [] {
    auto given = crypto::bip39_english_word_list();
    std::string lines;
    for (std::string_view word : given) (lines += word) += '\n';
    static constexpr std::array<unsigned char, 32> kPublished = {
        0x2f, 0x5e, 0xed, 0x53, 0xa4, 0x72, 0x7b, 0x4b, 0xf8, 0x88, 0x0d, 0x8f, 0x3f, 0x19, 0x9e, 0xfc,
        0x90, 0xe5, 0x85, 0x03, 0x64, 0x6d, 0x9f, 0xf8, 0xef, 0xf3, 0xa2, 0xed, 0x3b, 0x24, 0xdb, 0xda};
    check(sha256_of(lines) == kPublished);
    return given;
  }();
  return list;
}

// The entropy a phrase spells by the rules above, or nothing.
std::optional<std::vector<unsigned char>> phrase_entropy(std::string_view phrase) {
  std::vector<std::size_t> indices;
  std::size_t start = 0;
  while (true) {
    const std::size_t space = phrase.find(' ', start);
    const std::string_view word = phrase.substr(start, space == std::string_view::npos ? phrase.npos : space - start);
    const auto list = words();
    const auto found = std::find(list.begin(), list.end(), word);
    if (found == list.end()) return std::nullopt;
    indices.push_back(static_cast<std::size_t>(found - list.begin()));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  const std::size_t count = indices.size();
  if (count < 12 || count > 24 || count % 3 != 0) return std::nullopt;
  const std::size_t bits = count * 11, entropy_bits = bits * 32 / 33, checksum_bits = entropy_bits / 32;
  std::vector<bool> stream;
  for (const std::size_t index : indices) {
    for (int b = 10; b >= 0; --b) stream.push_back(((index >> b) & 1) != 0);
  }
  std::vector<unsigned char> entropy(entropy_bits / 8);
  for (std::size_t i = 0; i < entropy_bits; ++i) {
    if (stream[i]) entropy[i / 8] |= static_cast<unsigned char>(0x80 >> (i % 8));
  }
  const auto digest = sha256_of({reinterpret_cast<const char*>(entropy.data()), entropy.size()});
  for (std::size_t i = 0; i < checksum_bits; ++i) {
    if (stream[entropy_bits + i] != (((digest[i / 8] >> (7 - i % 8)) & 1) != 0)) return std::nullopt;
  }
  return entropy;
}

// The typed text's words joined by single spaces, ASCII capitals and the
// Kelvin sign lowered, every other byte kept.
std::string own_normalization(std::string_view typed) {
  std::string joined;
  std::size_t at = 0;
  while (at < typed.size()) {
    std::string_view white;
    for (std::string_view w : fuzz::kWhiteSpace) {
      if (typed.substr(at).starts_with(w)) white = w;
    }
    if (!white.empty()) {
      if (!joined.empty() && joined.back() != ' ') joined += ' ';
      at += white.size();
      continue;
    }
    if (typed.substr(at).starts_with("\xE2\x84\xAA")) {
      joined += 'k';
      at += 3;
      continue;
    }
    const char c = typed[at++];
    joined += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (!joined.empty() && joined.back() == ' ') joined.pop_back();
  return joined;
}

// The key at index 0: the first digest, over the attempts, that is a valid
// secp256k1 secret (not zero, below the group's order).
std::optional<std::array<unsigned char, 32>> own_key(std::string_view phrase) {
  static constexpr std::array<unsigned char, 32> kOrder = {
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe,
      0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48, 0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};
  for (std::uint32_t attempt = 0; attempt < 1024; ++attempt) {
    std::string message = "quillmarsh-keystead:" + std::string(phrase) + ":";
    message += std::string(4, '\0');
    message += ':';
    for (int shift = 24; shift >= 0; shift -= 8) message += static_cast<char>((attempt >> shift) & 0xff);
    const auto digest = sha256_of(message);
    const bool zero = std::all_of(digest.begin(), digest.end(), [](unsigned char b) { return b == 0; });
    if (!zero && digest < kOrder) return digest;
  }
  return std::nullopt;
}

void phrase(std::string_view text) {
  auto entropy = crypto::bip39_entropy_from_phrase(text);
  const auto own = phrase_entropy(text);
  check(entropy.has_value() == own.has_value());
  check(crypto::is_valid_bip39_phrase(text) == own.has_value());
  if (!entropy) {
    check(!crypto::sentence(entropy.error()).empty());
    return;
  }
  check(std::equal(entropy->begin(), entropy->end(), own->begin(), own->end()));
  auto spelled = crypto::bip39_phrase_from_entropy(entropy->span());
  check(spelled && spelled->view() == text);
  check(crypto::bip39_seed(text, "").has_value());
}

void typed(std::string_view text) {
  const std::string normalized = custody_helper::normalize_recovery_phrase(text);
  check(normalized == own_normalization(text));
  auto key = custody_helper::derive_recovery_phrase_key(normalized, 0);
  check(key.has_value() == phrase_entropy(normalized).has_value());
  if (key) {
    const auto expected = own_key(normalized);
    check(expected && std::equal(key->begin(), key->end(), expected->begin(), expected->end()));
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
  const auto own = phrase_entropy(spelled->view());
  check(own && std::equal(own->begin(), own->end(), raw.begin(), raw.end()));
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

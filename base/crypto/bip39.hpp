#pragma once

// BIP-39 recovery phrases on the published English word list.
//
// A phrase is 12, 15, 18, 21 or 24 words from the list separated by single
// spaces; it encodes 128 to 256 bits of entropy followed by the first
// (entropy bits / 32) bits of the entropy's SHA-256 as a checksum. Callers
// normalise what a person typed (white space, case) before reading it here.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/core/secret.hpp"

namespace quillmarsh::crypto {

enum class Bip39Error {
  invalid_entropy_length,  // not 16, 20, 24, 28 or 32 bytes
  invalid_word_count,      // not 12, 15, 18, 21 or 24 words (or a blank where a word belongs)
  unknown_word,            // a word that is not on the list
  checksum_mismatch,       // the checksum bits disagree with the entropy
  not_ascii,               // seed text outside ASCII (see bip39_seed)
};
std::string sentence(Bip39Error error);

// The 2048 words in list order.
std::span<const std::string_view, 2048> bip39_english_word_list() noexcept;
// The position of a word on the list, if it is there.
std::optional<std::size_t> bip39_word_index(std::string_view word) noexcept;

Result<SecretString, Bip39Error> bip39_phrase_from_entropy(std::span<const std::uint8_t> entropy);
// Checks word count, words and checksum, and gives the entropy back.
Result<SecretBytes, Bip39Error> bip39_entropy_from_phrase(std::string_view phrase);
inline bool is_valid_bip39_phrase(std::string_view phrase) { return bip39_entropy_from_phrase(phrase).has_value(); }

// The 64-byte seed: PBKDF2-HMAC-SHA-512 of the phrase with the salt
// "mnemonic" + passphrase and 2048 rounds. The standard asks for both texts
// in Unicode NFKD; this kit has no Unicode tables, so it takes ASCII only,
// which is its own NFKD form, rather than derive a seed that other wallets
// would not.
Result<SecretBytes, Bip39Error> bip39_seed(std::string_view phrase, std::string_view passphrase);

}  // namespace quillmarsh::crypto

#pragma once

// AES-256-GCM (NIST SP 800-38D) with a 96-bit nonce and a 128-bit tag. The
// sealed form is the ciphertext followed by the tag. Opening reports one
// failure for every kind of mismatch (key, nonce, associated data,
// ciphertext or tag), so a caller cannot learn which part was wrong.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/core/secret.hpp"

namespace quillmarsh::crypto {

inline constexpr std::size_t aes256_gcm_key_size = 32;
inline constexpr std::size_t aes256_gcm_nonce_size = 12;
inline constexpr std::size_t aes256_gcm_tag_size = 16;

enum class AeadError {
  bad_key_length,
  bad_nonce_length,
  message_too_long,
  authentication_failed,
};
std::string sentence(AeadError error);

// Encrypts `plaintext` and returns ciphertext ‖ tag. The nonce must never be
// used twice with the same key: draw it at random for every seal.
Result<std::vector<std::uint8_t>, AeadError> aes256_gcm_seal(std::span<const std::uint8_t> key,
                                                             std::span<const std::uint8_t> nonce,
                                                             std::span<const std::uint8_t> associated_data,
                                                             std::span<const std::uint8_t> plaintext);

// The same into `out`, which must be exactly plaintext.size() + the tag
// size: a caller that frames the sealed bytes seals straight into its frame.
Result<void, AeadError> aes256_gcm_seal_into(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                             std::span<const std::uint8_t> associated_data,
                                             std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out);

// Whether ciphertext ‖ tag opens under the key, without keeping the
// plaintext: it passes through a small buffer that is cleared after use.
Result<void, AeadError> aes256_gcm_verify(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                          std::span<const std::uint8_t> associated_data,
                                          std::span<const std::uint8_t> sealed);

// Verifies and decrypts ciphertext ‖ tag. Nothing of the plaintext is
// returned unless the tag verifies; the plaintext is held in SecretBytes
// because what is sealed is usually secret.
Result<SecretBytes, AeadError> aes256_gcm_open(std::span<const std::uint8_t> key,
                                               std::span<const std::uint8_t> nonce,
                                               std::span<const std::uint8_t> associated_data,
                                               std::span<const std::uint8_t> sealed);

// The same into `out`, which must be exactly the plaintext's size (the
// sealed size less the tag): a caller that keeps the plaintext in a buffer
// of its own opens straight into it. On a failure `out` is cleared, so that
// nothing unauthenticated is left there.
Result<void, AeadError> aes256_gcm_open_into(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                             std::span<const std::uint8_t> associated_data,
                                             std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out);

}  // namespace quillmarsh::crypto

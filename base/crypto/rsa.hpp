#pragma once

// RSA keys (two primes, e = 65537) with their DER forms, and RSA-OAEP with
// SHA-256 as both the OAEP hash and the MGF1 hash and an empty label.
//
// Public keys travel as DER SubjectPublicKeyInfo; private keys as
// unencrypted PKCS#8 DER, which is returned and taken in SecretBytes.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/core/secret.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace quillmarsh::crypto {

enum class RsaError {
  invalid_public_key,    // not a strict DER SubjectPublicKeyInfo of an RSA key
  invalid_private_key,   // not a strict DER PKCS#8 of an RSA key
  unsupported_key_size,  // key generation asked for other than 2048 or 3072 bits
  message_too_long,      // plaintext longer than OAEP allows for the modulus
  decryption_failed,     // the ciphertext does not decrypt under this key
};
std::string sentence(RsaError error);

class RsaPublicKey {
 public:
  static Result<RsaPublicKey, RsaError> from_spki_der(std::span<const std::uint8_t> der);

  std::vector<std::uint8_t> spki_der() const;
  // Size of the modulus in bits (the position of its highest set bit + 1).
  int modulus_bits() const;
  // The public exponent as big-endian bytes without leading zeros.
  std::vector<std::uint8_t> public_exponent() const;
  bool has_exponent_65537() const;

  // RSA-OAEP (SHA-256, MGF1-SHA-256, empty label). The ciphertext is as long
  // as the modulus; the plaintext may be at most modulus bytes - 66.
  Result<std::vector<std::uint8_t>, RsaError> oaep_sha256_encrypt(std::span<const std::uint8_t> plaintext) const;

 private:
  explicit RsaPublicKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
  friend class RsaPrivateKey;
};

class RsaPrivateKey {
 public:
  // A fresh key of 2048 or 3072 bits with e = 65537, from the operating
  // system's generator.
  static Result<RsaPrivateKey, RsaError> generate(int bits);
  static Result<RsaPrivateKey, RsaError> from_pkcs8_der(std::span<const std::uint8_t> der);

  SecretBytes pkcs8_der() const;
  RsaPublicKey public_key() const { return RsaPublicKey(key_); }

  // The one failure, whatever was wrong with the ciphertext, so a caller
  // cannot act as a padding oracle.
  Result<SecretBytes, RsaError> oaep_sha256_decrypt(std::span<const std::uint8_t> ciphertext) const;

 private:
  explicit RsaPrivateKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  // Shared by copies; OpenSSL clears the key's numbers when it is freed.
  std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace quillmarsh::crypto

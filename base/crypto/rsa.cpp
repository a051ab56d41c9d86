/*
 * Parses, generates and encodes RSA keys as OpenSSL EVP_PKEY objects and runs OAEP on them. What a
 * caller's input can cause comes back as an RsaError; other OpenSSL failures go to require or
 * openssl_fatal. Both parsers decode first, then encode the result again and compare it with the
 * input, so they rest on the same encoders that export keys. Encryption and decryption take their
 * settings from one helper, which keeps the two sides matched. A private key and the public key
 * made from it share one EVP_PKEY.
 */
#include "base/crypto/rsa.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>

#include "base/crypto/openssl_util.hpp"

namespace quillmarsh::crypto {
namespace {

using detail::require;

// Takes over the caller's reference: after this the raw pointer must not be freed by hand, and it
// stays valid only while a shared copy lives.
std::shared_ptr<EVP_PKEY> share(EVP_PKEY* key) { return std::shared_ptr<EVP_PKEY>(key, &EVP_PKEY_free); }

// Only plain RSA (not RSA-PSS-restricted keys) serves OAEP.
bool is_rsa(const EVP_PKEY* key) { return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA; }

std::vector<std::uint8_t> encode_spki(EVP_PKEY* key) {
  // A null buffer makes i2d_PUBKEY allocate one of the right size, which is then ours to release
  // with OPENSSL_free.
  unsigned char* buf = nullptr;
  const int len = i2d_PUBKEY(key, &buf);
  if (len <= 0) detail::openssl_fatal("i2d_PUBKEY");
  std::vector<std::uint8_t> out(buf, buf + len);
  OPENSSL_free(buf);
  return out;
}

SecretBytes encode_pkcs8(EVP_PKEY* key) {
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "PrivateKeyInfo", nullptr);
  if (ctx == nullptr) detail::openssl_fatal("OSSL_ENCODER_CTX_new_for_pkey");
  unsigned char* buf = nullptr;
  std::size_t len = 0;
  const int ok = OSSL_ENCODER_to_data(ctx, &buf, &len);
  OSSL_ENCODER_CTX_free(ctx);
  if (ok != 1) detail::openssl_fatal("OSSL_ENCODER_to_data");
  SecretBytes out(std::span<const std::uint8_t>(buf, len));
  // The encoder's buffer holds the private key unencrypted, so it is wiped before its memory goes
  // back to the heap.
  OPENSSL_clear_free(buf, len);
  return out;
}

// Builds a context ready for one encryption or decryption. The init call must come first, because
// the RSA settings apply to an operation already chosen. Changing either digest here makes
// ciphertexts from the former setting undecryptable.
detail::PkeyCtx oaep_ctx(EVP_PKEY* key, bool encrypt) {
  detail::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx) detail::openssl_fatal("EVP_PKEY_CTX_new_from_pkey");
  require(encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get()), "EVP_PKEY_crypt_init");
  require(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING), "set_rsa_padding");
  require(EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx.get(), "SHA2-256", nullptr), "set_rsa_oaep_md");
  require(EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx.get(), "SHA2-256", nullptr), "set_rsa_mgf1_md");
  // The label is empty by default.
  return ctx;
}

}  // namespace

std::string sentence(RsaError error) {
  switch (error) {
    case RsaError::invalid_public_key:
      return "the RSA public key is invalid";
    case RsaError::invalid_private_key:
      return "the RSA private key is invalid";
    case RsaError::unsupported_key_size:
      return "the RSA key size is not supported";
    case RsaError::message_too_long:
      return "the message is too long for RSA-OAEP";
    case RsaError::decryption_failed:
      return "the RSA ciphertext could not be decrypted";
  }
  // Reached only by a value outside the enumerators; with no default label, compilers can warn
  // when a new enumerator lacks its case.
  return "RSA operation failed";
}

Result<RsaPublicKey, RsaError> RsaPublicKey::from_spki_der(std::span<const std::uint8_t> der) {
  // d2i_PUBKEY takes its length as a long, so a larger size must be refused before the cast.
  if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) return unexpected(RsaError::invalid_public_key);
  const unsigned char* p = der.data();
  // On success this moves p just past the structure it read, which is how trailing bytes are found
  // below.
  EVP_PKEY* raw = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  detail::clear_errors();
  if (raw == nullptr) return unexpected(RsaError::invalid_public_key);
  // Owned from here on, so each later refusal frees the key.
  auto key = share(raw);
  // The whole input must be the one structure, and in its one DER spelling.
  if (p != der.data() + der.size() || !is_rsa(raw)) return unexpected(RsaError::invalid_public_key);
  const auto again = encode_spki(raw);
  // The four-iterator form also compares lengths, so a shorter or longer encoding is refused
  // without reading past either end.
  if (!std::equal(again.begin(), again.end(), der.begin(), der.end())) return unexpected(RsaError::invalid_public_key);
  return RsaPublicKey(std::move(key));
}

std::vector<std::uint8_t> RsaPublicKey::spki_der() const { return encode_spki(key_.get()); }

int RsaPublicKey::modulus_bits() const { return EVP_PKEY_get_bits(key_.get()); }

std::vector<std::uint8_t> RsaPublicKey::public_exponent() const {
  // Left null so that OpenSSL allocates the number; it is freed below once its bytes are copied.
  BIGNUM* e = nullptr;
  require(EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_E, &e), "EVP_PKEY_get_bn_param");
  std::vector<std::uint8_t> out(static_cast<std::size_t>(BN_num_bytes(e)));
  BN_bn2bin(e, out.data());
  BN_free(e);
  return out;
}

// from_spki_der accepts other exponents too, so a caller that insists on 65537 has to ask here.
// The comparison relies on public_exponent giving the shortest form: 65537 is 0x010001, three
// bytes.
bool RsaPublicKey::has_exponent_65537() const {
  const auto e = public_exponent();
  return e == std::vector<std::uint8_t>{0x01, 0x00, 0x01};
}

Result<std::vector<std::uint8_t>, RsaError> RsaPublicKey::oaep_sha256_encrypt(
    std::span<const std::uint8_t> plaintext) const {
  const int size = EVP_PKEY_get_size(key_.get());
  // OAEP with SHA-256 spends 2 * 32 + 2 bytes of the block on padding.
  if (size < 66 || plaintext.size() > static_cast<std::size_t>(size) - 66) return unexpected(RsaError::message_too_long);
  auto ctx = oaep_ctx(key_.get(), true);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
  std::size_t len = out.size();
  // An empty span may carry a null pointer, so an empty message is passed as a valid address with
  // length 0.
  static const std::uint8_t none = 0;
  require(EVP_PKEY_encrypt(ctx.get(), out.data(), &len, plaintext.empty() ? &none : plaintext.data(), plaintext.size()),
          "EVP_PKEY_encrypt");
  // len went in as the room available and came back as the bytes written.
  out.resize(len);
  return out;
}

Result<RsaPrivateKey, RsaError> RsaPrivateKey::generate(int bits) {
  if (bits != 2048 && bits != 3072) return unexpected(RsaError::unsupported_key_size);
  detail::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx) detail::openssl_fatal("EVP_PKEY_CTX_new_from_name");
  require(EVP_PKEY_keygen_init(ctx.get()), "EVP_PKEY_keygen_init");
  require(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits), "set_rsa_keygen_bits");
  BIGNUM* e = BN_new();
  if (e == nullptr || BN_set_word(e, RSA_F4) != 1) detail::openssl_fatal("BN_set_word");
  // set1 copies the exponent; ours is freed right after.
  const int set = EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e);
  BN_free(e);
  // The result is checked only now so that the exponent is freed on either outcome.
  require(set, "set1_rsa_keygen_pubexp");
  require(EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 2), "set_rsa_keygen_primes");
  EVP_PKEY* key = nullptr;
  require(EVP_PKEY_generate(ctx.get(), &key), "EVP_PKEY_generate");
  return RsaPrivateKey(share(key));
}

Result<RsaPrivateKey, RsaError> RsaPrivateKey::from_pkcs8_der(std::span<const std::uint8_t> der) {
  if (der.empty()) return unexpected(RsaError::invalid_private_key);
  EVP_PKEY* raw = nullptr;
  OSSL_DECODER_CTX* ctx =
      OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "PrivateKeyInfo", "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (ctx == nullptr) detail::openssl_fatal("OSSL_DECODER_CTX_new_for_pkey");
  const unsigned char* p = der.data();
  std::size_t left = der.size();
  // Reduces left by what was consumed, so a nonzero rest means bytes after the key.
  const int ok = OSSL_DECODER_from_data(ctx, &p, &left);
  OSSL_DECODER_CTX_free(ctx);
  detail::clear_errors();
  if (ok != 1 || raw == nullptr) {
    // raw may still be null here, which EVP_PKEY_free accepts.
    EVP_PKEY_free(raw);
    return unexpected(RsaError::invalid_private_key);
  }
  auto key = share(raw);
  if (left != 0 || !is_rsa(raw)) return unexpected(RsaError::invalid_private_key);
  // The one DER spelling only, so a stored key reads back byte for byte.
  const SecretBytes again = encode_pkcs8(raw);
  // Both sides are private key bytes, hence a comparison whose time does not show where they
  // differ.
  if (!constant_time_equal(again.span(), der)) return unexpected(RsaError::invalid_private_key);
  // A damaged key could decrypt wrongly or leak through faults: check that
  // its numbers are consistent.
  detail::PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, raw, nullptr));
  if (!check) detail::openssl_fatal("EVP_PKEY_CTX_new_from_pkey");
  if (EVP_PKEY_pairwise_check(check.get()) != 1) {
    // Empties OpenSSL's error queue, so that a refused key leaves no stale entry for a later call
    // to find.
    detail::clear_errors();
    return unexpected(RsaError::invalid_private_key);
  }
  return RsaPrivateKey(std::move(key));
}

SecretBytes RsaPrivateKey::pkcs8_der() const { return encode_pkcs8(key_.get()); }

Result<SecretBytes, RsaError> RsaPrivateKey::oaep_sha256_decrypt(std::span<const std::uint8_t> ciphertext) const {
  const int size = EVP_PKEY_get_size(key_.get());
  // An RSA ciphertext is exactly as long as the modulus, 256 bytes for a 2048-bit key; other
  // lengths get the same error as a failed decryption.
  if (ciphertext.size() != static_cast<std::size_t>(size)) return unexpected(RsaError::decryption_failed);
  auto ctx = oaep_ctx(key_.get(), false);
  // Sized for the whole modulus because the plaintext length is known only after decryption; the
  // resize below cuts it to the message, which may be empty.
  SecretBytes out(static_cast<std::size_t>(size));
  std::size_t len = out.size();
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, ciphertext.data(), ciphertext.size()) != 1) {
    detail::clear_errors();
    return unexpected(RsaError::decryption_failed);
  }
  out.resize(len);
  return out;
}

}  // namespace quillmarsh::crypto

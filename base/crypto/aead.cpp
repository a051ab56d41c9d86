/*
 * Seals and opens AES-256-GCM messages through OpenSSL's EVP calls. Sealing funnels into
 * aes256_gcm_seal_into, while verifying and both ways of opening funnel into open_through, which
 * differ only in the buffer the plaintext passes through. Every operation takes the same path:
 * lengths are checked, gcm_context loads key, nonce and associated data, the text is streamed, and
 * the tag is read after the final step when sealing or supplied before it when opening. Bad input
 * comes back as an AeadError; a failing OpenSSL setup call or a wrongly sized output buffer goes
 * to require or openssl_fatal instead. Each operation has its own context and shares only the
 * fetched cipher.
 */
#include "base/crypto/aead.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>

#include "base/crypto/openssl_util.hpp"

namespace quillmarsh::crypto {
namespace {

using detail::require;

// GCM limits a message to 2^39 - 256 bits; OpenSSL's int lengths are the
// tighter bound here.
constexpr std::size_t max_part = static_cast<std::size_t>(INT_MAX) - aes256_gcm_tag_size;

const EVP_CIPHER* aes256_gcm() noexcept {
  // Fetched once and kept for the life of the process, so later operations skip the provider
  // lookup. Initialising a function-local static is thread-safe, so first use may come from
  // several threads at once.
  static const EVP_CIPHER* const cipher = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (c == nullptr) detail::openssl_fatal("EVP_CIPHER_fetch");
    return c;
  }();
  return cipher;
}

// OpenSSL wants a non-null pointer even for empty input.
const std::uint8_t* ptr(std::span<const std::uint8_t> s) noexcept {
  // Static, so the address is still valid after the function has returned.
  static const std::uint8_t none = 0;
  return s.empty() ? &none : s.data();
}

// Reports the first problem in the order key, nonce, length. The length bound is what makes the
// static_cast<int> conversions further down lossless, so each path must pass through here before
// it hands a size to OpenSSL.
std::expected<void, AeadError> check(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                     std::span<const std::uint8_t> aad, std::size_t text) {
  if (key.size() != aes256_gcm_key_size) return unexpected(AeadError::bad_key_length);
  if (nonce.size() != aes256_gcm_nonce_size) return unexpected(AeadError::bad_nonce_length);
  if (aad.size() > max_part || text > max_part) return unexpected(AeadError::message_too_long);
  return {};
}

detail::CipherCtx new_ctx() {
  detail::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) detail::openssl_fatal("EVP_CIPHER_CTX_new");
  return ctx;
}

// A context for one seal or one opening, keyed, with its nonce and the
// associated data taken in.
detail::CipherCtx gcm_context(bool encrypt, std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                              std::span<const std::uint8_t> associated_data) {
  auto ctx = new_ctx();
  // The default IV length of GCM in OpenSSL is 12 bytes, the length we use.
  require(EVP_CipherInit_ex2(ctx.get(), aes256_gcm(), key.data(), nonce.data(), encrypt ? 1 : 0, nullptr),
          "EVP_CipherInit_ex2");
  int len = 0;
  // A null output pointer is how EVP_CipherUpdate is told that the bytes are associated data:
  // authenticated, not encrypted. GCM needs all of it before the first byte of text, which is why
  // it happens while the context is being made.
  if (!associated_data.empty())
    require(EVP_CipherUpdate(ctx.get(), nullptr, &len, associated_data.data(), static_cast<int>(associated_data.size())),
            "EVP_CipherUpdate(aad)");
  return ctx;
}

// Gives an opening its tag and ends it; true when the tag verifies, which
// the final step checks in constant time.
bool tag_verifies(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> tag, std::uint8_t* rest) {
  // The expected tag has to be in the context before the final call, which compares it with the
  // computed one. The const_cast is there because the control call takes a mutable pointer for
  // reads and writes alike.
  require(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(aes256_gcm_tag_size),
                              const_cast<std::uint8_t*>(ptr(tag))),
          "EVP_CTRL_GCM_SET_TAG");
  int len = 0;
  // A result other than 1 is an ordinary outcome here, a message that does not authenticate, so it
  // is returned and not passed to require.
  return EVP_DecryptFinal_ex(ctx, rest, &len) == 1;
}

}  // namespace

std::string sentence(AeadError error) {
  switch (error) {
    case AeadError::bad_key_length:
      return "the encryption key must be 32 bytes";
    case AeadError::bad_nonce_length:
      return "the encryption nonce must be 12 bytes";
    case AeadError::message_too_long:
      return "the message is too long to encrypt";
    case AeadError::authentication_failed:
      return "the encrypted data could not be authenticated";
  }
  // Reached only by a value outside the enumerators; with no default label, a compiler can warn
  // when a new case lacks its sentence.
  return "encryption failed";
}

Result<std::vector<std::uint8_t>, AeadError> aes256_gcm_seal(std::span<const std::uint8_t> key,
                                                             std::span<const std::uint8_t> nonce,
                                                             std::span<const std::uint8_t> associated_data,
                                                             std::span<const std::uint8_t> plaintext) {
  // Checked before the allocation, so an overlong plaintext is refused without first reserving a
  // buffer of its size.
  if (auto ok = check(key, nonce, associated_data, plaintext.size()); !ok) return unexpected(ok.error());
  std::vector<std::uint8_t> out(plaintext.size() + aes256_gcm_tag_size);
  if (auto sealed = aes256_gcm_seal_into(key, nonce, associated_data, plaintext, out); !sealed) {
    return unexpected(sealed.error());
  }
  return out;
}

Result<void, AeadError> aes256_gcm_seal_into(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                             std::span<const std::uint8_t> associated_data,
                                             std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) {
  if (auto ok = check(key, nonce, associated_data, plaintext.size()); !ok) return unexpected(ok.error());
  // A wrong size is a mistake in the calling code, not in the data, so it has no AeadError case.
  // For 100 bytes of plaintext `out` must hold 116: ciphertext in 0 to 99, tag in 100 to 115.
  if (out.size() != plaintext.size() + aes256_gcm_tag_size) detail::openssl_fatal("GCM output size");
  auto ctx = gcm_context(true, key, nonce, associated_data);
  int len = 0;
  int written = 0;
  // An empty plaintext skips the update and still yields a tag, which then authenticates the
  // associated data alone and starts at offset 0.
  if (!plaintext.empty()) {
    require(EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())),
            "EVP_EncryptUpdate");
    written = len;
  }
  require(EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &len), "EVP_EncryptFinal_ex");
  written += len;
  // GCM ciphertext is as long as its plaintext; the tag's offset below relies on that.
  if (static_cast<std::size_t>(written) != plaintext.size()) detail::openssl_fatal("GCM length");
  // The tag exists only once the final step has run, so this call cannot move above it.
  require(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(aes256_gcm_tag_size),
                              out.data() + plaintext.size()),
          "EVP_CTRL_GCM_GET_TAG");
  return {};
}

namespace {

// Decrypts ciphertext ‖ tag through `out`: into it whole when it has room
// for the whole text, or piece by piece when it is smaller, each piece
// replacing the last (GCM is a stream: a piece decrypts to its own length).
// Fails alike for every mismatch; what reached `out` is then unauthenticated.
Result<void, AeadError> open_through(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                     std::span<const std::uint8_t> associated_data,
                                     std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out) {
  if (auto ok = check(key, nonce, associated_data, sealed.size()); !ok) return unexpected(ok.error());
  // Too short to contain a tag, so it is answered like any other forgery. The test also keeps the
  // subtraction on the next line from wrapping around.
  if (sealed.size() < aes256_gcm_tag_size) return unexpected(AeadError::authentication_failed);
  const auto ciphertext = sealed.first(sealed.size() - aes256_gcm_tag_size);
  const auto tag = sealed.last(aes256_gcm_tag_size);
  auto ctx = gcm_context(false, key, nonce, associated_data);
  // With 40000 bytes of ciphertext and a 16384-byte `out`, the loop decrypts 16384, 16384 and 7232
  // bytes, each to the start of `out`. With room for all 40000 it makes a single pass. `out` may
  // be empty only when the ciphertext is too: otherwise step would be 0 and the loop would not
  // advance.
  const bool whole = out.size() >= ciphertext.size();
  const std::size_t step = whole ? ciphertext.size() : out.size();
  int len = 0;
  for (std::size_t at = 0; at < ciphertext.size(); at += step) {
    const std::size_t n = std::min(step, ciphertext.size() - at);
    require(EVP_DecryptUpdate(ctx.get(), out.data() + (whole ? at : 0), &len, ciphertext.data() + at,
                              static_cast<int>(n)),
            "EVP_DecryptUpdate");
  }
  // The final step of GCM produces no further plaintext; the pointer only marks where such output
  // would go.
  if (!tag_verifies(ctx.get(), tag, out.data() + (whole ? ciphertext.size() : 0))) {
    return unexpected(AeadError::authentication_failed);
  }
  return {};
}

}  // namespace

Result<void, AeadError> aes256_gcm_verify(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                          std::span<const std::uint8_t> associated_data,
                                          std::span<const std::uint8_t> sealed) {
  std::uint8_t piece[16384];
  auto opened = open_through(key, nonce, associated_data, sealed, piece);
  // Runs whether or not the tag verified, since the last piece of plaintext is in the buffer
  // either way.
  secure_clear(piece, sizeof piece);
  return opened;
}

Result<SecretBytes, AeadError> aes256_gcm_open(std::span<const std::uint8_t> key,
                                               std::span<const std::uint8_t> nonce,
                                               std::span<const std::uint8_t> associated_data,
                                               std::span<const std::uint8_t> sealed) {
  if (auto ok = check(key, nonce, associated_data, sealed.size()); !ok) return unexpected(ok.error());
  // Input shorter than a tag gets an empty buffer here, and open_through then turns it into
  // authentication_failed.
  SecretBytes out(sealed.size() < aes256_gcm_tag_size ? 0 : sealed.size() - aes256_gcm_tag_size);
  // On failure `out` clears itself; the unauthenticated plaintext never leaves.
  if (auto opened = open_through(key, nonce, associated_data, sealed, out.span()); !opened) {
    return unexpected(opened.error());
  }
  return out;
}

Result<void, AeadError> aes256_gcm_open_into(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                             std::span<const std::uint8_t> associated_data,
                                             std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out) {
  if (auto ok = check(key, nonce, associated_data, sealed.size()); !ok) return unexpected(ok.error());
  if (sealed.size() < aes256_gcm_tag_size) return unexpected(AeadError::authentication_failed);
  if (out.size() != sealed.size() - aes256_gcm_tag_size) detail::openssl_fatal("GCM output size");
  if (auto opened = open_through(key, nonce, associated_data, sealed, out); !opened) {
    // Plaintext is written before the tag can be checked, so a failed opening has already filled
    // the caller's buffer and it must be wiped here.
    secure_clear(out.data(), out.size());
    return unexpected(opened.error());
  }
  return {};
}

}  // namespace quillmarsh::crypto

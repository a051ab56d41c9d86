/*
 * Keeps one RSA key as a stored credential and uses it to turn a carrier's bytes into a plaintext
 * file. The creating path reads the credential under a process-wide lock and generates a key when
 * none is found. The opening path runs in a fixed order: review, confirmation, credential,
 * recipient match, key unwrap, chunk decryption, whole-plaintext check, file creation; the first
 * step to fail decides the message. Both paths go through the same decoder and the same
 * description, so the reference compared on opening is computed just as it was when the key was
 * announced.
 */
#include "core/private_objects/recipient.hpp"

#include <mutex>

#include <openssl/crypto.h>

#include "base/crypto/aead.hpp"
#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/text/digest_text.hpp"
#include "quillmarsh/platform/files.hpp"

namespace quillmarsh::private_objects {
namespace {

// The view borrows the buffer, so it must not outlive the secret it was made from.
std::string_view as_text(const SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// One first use at a time in this process: the read-or-create below is a
// read, a key generation and a write, and two of them interleaved would each
// store a key of their own.
std::mutex& recipient_creation_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

std::string recipient_ref_of(std::span<const std::uint8_t> spki_der) {
  // Twenty-four hex digits keep 12 bytes of the digest, which gives a 28-character reference.
  // Carriers name the key by this exact text, so a change to the length, the case or the prefix
  // would make existing carriers look addressed to another key.
  const auto digest = crypto::sha256(spki_der);
  return "ckr_" + lower_hex_encode(digest).substr(0, 24);
}

Outcome<crypto::RsaPrivateKey> decode_private_object_recipient_key(const SecretBytes& stored) {
  // Text that is not canonical base64 and bytes that are not a PKCS#8 key give the same message,
  // since either way the stored entry cannot be used.
  auto der = base64_decode(as_text(stored), Base64Decoding::canonical);
  if (!der) return fail(std::string(kRecipientCorrupt));
  SecretBytes secret_der{std::span<const std::uint8_t>(*der)};
  std::fill(der->begin(), der->end(), std::uint8_t{0});
  auto key = crypto::RsaPrivateKey::from_pkcs8_der(secret_der.span());
  if (!key) return fail(std::string(kRecipientCorrupt));
  return std::move(*key);
}

Outcome<PrivateObjectRecipientDescriptor> describe_private_object_recipient(const crypto::RsaPrivateKey& key) {
  const auto spki = key.public_key().spki_der();
  // An empty encoding has to stop here: SHA-256 of no bytes is a fixed value, so it would yield a
  // well-formed reference that belongs to no key.
  if (spki.empty()) return fail(std::string(kRecipientPublicKeyInvalid));
  return PrivateObjectRecipientDescriptor{recipient_ref_of(spki), std::string(kRecipientAlgorithm), base64_encode(spki),
                                          std::string(kRecipientCustody)};
}

Outcome<PrivateObjectRecipientDescriptor> load_or_create_private_object_recipient(const custody::CredentialStore& store) {
  std::lock_guard hold(recipient_creation_lock());
  auto read = custody::read_stored_credential(store, kRecipientService, kRecipientAccount);
  // An unreadable store is kept apart from an absent entry. Taken as absent, it would lead to a
  // new key while carriers are still addressed to the old one.
  if (read.unavailable()) return fail(std::string(kCustodyUnavailable));
  // A found but corrupt entry returns its error and is not replaced by a fresh key.
  if (read.found()) {
    auto key = decode_private_object_recipient_key(read.bytes());
    if (!key) return unexpected(key.error());
    return describe_private_object_recipient(*key);
  }
  // The size is tied to kWrappedContentKeyBytes: a 2048-bit modulus produces wrapped keys of
  // exactly 256 bytes, the length the opening path demands.
  auto key = crypto::RsaPrivateKey::generate(2048);
  if (!key) return fail(std::string(kRecipientGenerationFailed));
  SecretBytes der = key->pkcs8_der();
  if (der.empty()) return fail(std::string(kRecipientEncodingFailed));
  std::string text = base64_encode(der.span());
  SecretBytes stored(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // The plain copy is cleared at once; the secret buffers clear themselves.
  OPENSSL_cleanse(text.data(), text.size());
  // The description is handed out after the write has succeeded, so a peer is not given a public
  // key whose private half was lost.
  if (!custody::write_stored_credential(store, kRecipientService, kRecipientAccount, std::move(stored))) {
    return fail(std::string(kRecipientNotProtected));
  }
  return describe_private_object_recipient(*key);
}

std::string chunk_associated_data(std::string_view manifest_id, std::uint64_t ordinal, std::uint64_t original_size) {
  std::string out(kChunkAssociatedDataHead);
  // The zero bytes separate the fields, so ordinal 1 with size 23 cannot read the same as ordinal
  // 12 with size 3. They are pushed as single characters because appending the literal "\0" would
  // add nothing. Sender and opener must build these bytes identically or authentication fails.
  out.push_back('\0');
  out += manifest_id;
  out.push_back('\0');
  out += std::to_string(ordinal);
  out.push_back('\0');
  out += std::to_string(original_size);
  return out;
}

Outcome<PrivateObjectDecryptionResult> decrypt_private_object_carrier_bytes(std::string_view carrier_path,
                                                                            std::span<const std::uint8_t> bytes,
                                                                            std::string_view confirmation,
                                                                            const custody::CredentialStore& store) {
  auto review = review_private_object_carrier(bytes);
  if (!review) return unexpected(review.error());
  // The comparison is exact: for manifest id "m-1" the text must be "OPEN m-1", with the same case
  // and no extra space. It comes before the credential is read, so a mistyped confirmation does
  // not bring the private key into memory.
  if (confirmation != "OPEN " + review->attachmentManifestId) return fail(std::string(kConfirmationMismatch));

  // Opening never makes a key: an absent one means the carrier is not for
  // this device as it stands.
  auto read = custody::read_stored_credential(store, kRecipientService, kRecipientAccount);
  if (read.unavailable()) return fail(std::string(kCustodyUnavailable));
  if (!read.found()) return fail(std::string(kRecipientMissing));
  auto key = decode_private_object_recipient_key(read.bytes());
  if (!key) return unexpected(key.error());

  // The review holds neither the chunks nor the envelope, so the same bytes are parsed again for
  // them.
  auto carrier = parse_private_object_carrier(bytes);
  if (!carrier) return unexpected(carrier.error());
  auto descriptor = describe_private_object_recipient(*key);
  if (!descriptor) return unexpected(descriptor.error());
  // Checked before the RSA step so that a carrier for another key gets its own message and not a
  // failed unwrap.
  if (carrier->contentKeyEnvelope.recipientKeyRef != descriptor->recipientRef) {
    return fail(std::string(kTargetsAnotherKey));
  }

  auto wrapped = decode_exact_base64(carrier->contentKeyEnvelope.wrappedContentKey, kWrappedContentKeyBytes,
                                     "private-object wrapped key");
  if (!wrapped) return unexpected(wrapped.error());
  auto content_key = key->oaep_sha256_decrypt(*wrapped);
  if (!content_key) return fail(std::string(kUnwrapFailed));
  // A successful unwrap does not settle the length: OAEP with SHA-256 under a 2048-bit key carries
  // up to 190 bytes, while AES-256 needs 32.
  if (content_key->size() != crypto::aes256_gcm_key_size) return fail(std::string(kContentKeyInvalid));

  const auto& manifest = carrier->manifest;
  SecretBytes plaintext;
  for (const auto& chunk : carrier->chunks) {
    auto sealed = decode_exact_base64(chunk.ciphertextBase64, chunk.ciphertextBytes, "private-object ciphertext");
    if (!sealed) return unexpected(sealed.error());
    const std::span<const std::uint8_t> all(*sealed);
    const std::string aad = chunk_associated_data(manifest.attachmentManifestId, chunk.ordinal, manifest.originalSize);
    // Each sealed chunk is its nonce followed by the ciphertext with its tag. first() requires at
    // least a nonce's worth of bytes, a length that comes from the parsed chunk entry.
    auto opened = crypto::aes256_gcm_open(content_key->span(), all.first(crypto::aes256_gcm_nonce_size),
                                          crypto::as_bytes(aad), all.subspan(crypto::aes256_gcm_nonce_size));
    if (!opened) {
      if (opened.error() == crypto::AeadError::bad_key_length) return fail(std::string(kCipherUnavailable));
      return fail(std::string(kAuthenticationFailed));
    }
    plaintext.append(opened->span());
  }
  // The content key is dropped once the last chunk is open, so it is not held through the hashing
  // and the file write.
  content_key = SecretBytes();

  // The tags vouch for single chunks; this check covers their joined length and content, and it
  // must pass before anything reaches the disk.
  if (plaintext.size() != manifest.originalSize || sha256_prefixed_hex(plaintext.span()) != manifest.integrityRoot) {
    return fail(std::string(kIntegrityFailed));
  }

  if (platform::path_parent(carrier_path).empty()) return fail(std::string(kCarrierDirectoryInvalid));
  // The name passed the carrier's checks; the joined path must still name
  // one entry of the carrier's own folder and nothing else.
  const std::string output = private_object_output_path(carrier_path, manifest.originalFilename);
  if (output.empty()) return fail(std::string(kOutputNotCreated));
  if (auto written = platform::create_file_whole(output, plaintext.span()); !written) {
    // Nothing is left at the output either way; a refused name or place
    // differs from a write that failed on its way to the disk.
    switch (written.error().code) {
      case platform::PlatformErrc::os_error:
      case platform::PlatformErrc::too_large:
      case platform::PlatformErrc::closed:
        return fail(std::string(kOutputNotSaved));
      default:
        return fail(std::string(kOutputNotCreated));
    }
  }
  return PrivateObjectDecryptionResult{manifest.attachmentManifestId, manifest.originalFilename, output,
                                       manifest.originalSize};
}

}  // namespace quillmarsh::private_objects

#pragma once

// This device's private-object recipient key and the opening of a carrier
// addressed to it. The key is an RSA-2048 pair kept as one sealed credential
// of the user (the store seals its entries under a TPM-held key, so the
// private half rests only in sealed form and is unsealed in this process for
// each use); senders wrap a carrier's content key to its public half, and the
// carrier names the key by a reference derived from that half. Opening a
// carrier needs the person's typed confirmation, never creates a key, and
// writes the plaintext as one new file beside the carrier, or nothing.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/core/secret.hpp"
#include "base/crypto/rsa.hpp"
#include "base/json/record.hpp"
#include "core/custody/stored_credentials.hpp"
#include "core/private_objects/carrier.hpp"

namespace quillmarsh::private_objects {

inline constexpr std::string_view kRecipientService = "com.tarnwick.desktop.quillmarsh";
inline constexpr std::string_view kRecipientAccount = "keystead-private-object-recipient-v1";
inline constexpr std::string_view kRecipientAlgorithm = "RSA_OAEP_256";
// The custody word the services know for this key on every platform: what a
// peer reads is kept, though here the key is a sealed credential whose
// private half this program unseals to use.
inline constexpr std::string_view kRecipientCustody = "windows_protected_credential";
inline constexpr std::string_view kChunkAssociatedDataHead = "quillmarsh-private-object-aes-gcm-chunk-v1";

inline constexpr std::string_view kCustodyUnavailable = "private-object custody is unavailable";
inline constexpr std::string_view kRecipientMissing = "this device does not hold the required private-object recipient";
inline constexpr std::string_view kRecipientCorrupt = "private-object recipient is corrupt";
inline constexpr std::string_view kRecipientGenerationFailed = "private-object recipient generation failed";
inline constexpr std::string_view kRecipientEncodingFailed = "private-object recipient encoding failed";
inline constexpr std::string_view kRecipientNotProtected = "private-object recipient could not be protected";
inline constexpr std::string_view kRecipientPublicKeyInvalid = "private-object recipient public key is invalid";
inline constexpr std::string_view kConfirmationMismatch = "private-object confirmation text does not match";
inline constexpr std::string_view kTargetsAnotherKey = "private-object carrier targets another device key";
inline constexpr std::string_view kUnwrapFailed = "private-object content key could not be unwrapped";
inline constexpr std::string_view kContentKeyInvalid = "private-object content key is invalid";
inline constexpr std::string_view kCipherUnavailable = "private-object cipher is unavailable";
inline constexpr std::string_view kAuthenticationFailed = "private-object ciphertext authentication failed";
inline constexpr std::string_view kIntegrityFailed = "private-object plaintext integrity failed";
inline constexpr std::string_view kCarrierDirectoryInvalid = "private-object carrier directory is invalid";
inline constexpr std::string_view kOutputNotCreated = "private-object output already exists or cannot be created";
inline constexpr std::string_view kOutputNotSaved = "private-object output could not be saved";

struct PrivateObjectRecipientDescriptor {
  std::string recipientRef;
  std::string algorithm;
  std::string publicKeySpki;
  std::string custody;
  friend bool operator==(const PrivateObjectRecipientDescriptor&, const PrivateObjectRecipientDescriptor&) = default;
};

struct PrivateObjectDecryptionResult {
  std::string attachmentManifestId;
  std::string originalFilename;
  std::string outputPath;
  std::uint64_t plaintextBytes = 0;
  friend bool operator==(const PrivateObjectDecryptionResult&, const PrivateObjectDecryptionResult&) = default;
};

inline const auto kPrivateObjectDecryptionResult = json::record<PrivateObjectDecryptionResult>(
    "PrivateObjectDecryptionResult",
    json::field("attachmentManifestId", &PrivateObjectDecryptionResult::attachmentManifestId),
    json::field("originalFilename", &PrivateObjectDecryptionResult::originalFilename),
    json::field("outputPath", &PrivateObjectDecryptionResult::outputPath),
    json::field("plaintextBytes", &PrivateObjectDecryptionResult::plaintextBytes));

// "ckr_" and the first 24 hex digits of SHA-256 over the SubjectPublicKeyInfo DER.
std::string recipient_ref_of(std::span<const std::uint8_t> spki_der);

// The stored text (standard base64 of PKCS#8 DER) as a key, or "private-object
// recipient is corrupt". The decoded bytes are cleared before release.
Outcome<crypto::RsaPrivateKey> decode_private_object_recipient_key(const SecretBytes& stored);
Outcome<PrivateObjectRecipientDescriptor> describe_private_object_recipient(const crypto::RsaPrivateKey& key);

// The key's description, the key made and stored on first use. First uses
// in one process take turns, so two of them never store two keys.
Outcome<PrivateObjectRecipientDescriptor> load_or_create_private_object_recipient(const custody::CredentialStore& store);

// The associated data that binds chunk `ordinal` to its carrier.
std::string chunk_associated_data(std::string_view manifest_id, std::uint64_t ordinal, std::uint64_t original_size);

// Opens a carrier whose bytes were just read from `carrier_path` (its
// canonical path): checks them again, the typed confirmation, this device's
// key, decrypts and verifies the plaintext in memory, then creates the
// output beside the carrier. The output name must stay inside the carrier's
// folder; the file is created without following a link and never replaces
// anything. Every failure before the file exists leaves nothing behind.
Outcome<PrivateObjectDecryptionResult> decrypt_private_object_carrier_bytes(std::string_view carrier_path,
                                                                            std::span<const std::uint8_t> bytes,
                                                                            std::string_view confirmation,
                                                                            const custody::CredentialStore& store);

}  // namespace quillmarsh::private_objects

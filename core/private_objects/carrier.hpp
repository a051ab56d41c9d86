#pragma once

// The private-object carrier: an encrypted attachment addressed to one
// device's recipient key, handed to the desktop as a JSON file. Reading it
// checks every contract value, the manifest, the chunk inventory with its
// root and the content-key envelope before any key is touched; the review
// is what the person sees before confirming the opening. Nothing here reads
// or writes files.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/record.hpp"

namespace quillmarsh::private_objects {

inline constexpr std::uint64_t kCarrierMaxBytes = 22'020'096;
inline constexpr std::uint64_t kPlaintextMaxBytes = 15'728'640;
inline constexpr std::uint64_t kChunkPlaintextBytes = 4'194'304;
inline constexpr std::size_t kChunkOverheadBytes = 28;  // 12-byte nonce and 16-byte tag
inline constexpr std::size_t kWrappedContentKeyBytes = 256;
inline constexpr std::size_t kOutputNameMaxBytes = 512;

inline constexpr std::string_view kContractFamily = "chatterly-private-attachment-download";
inline constexpr std::string_view kContractVersion = "1";
inline constexpr std::string_view kEncryptionProfile = "quillmarsh-private-object-aes-gcm-chunk-v1";
inline constexpr std::string_view kGrantMode = "keystead_key_per_participant";
inline constexpr std::string_view kEnvelopeAlgorithm = "RSA_OAEP_256";
inline constexpr std::string_view kChunkRootHead = "quillmarsh-cdn-private-chunk-root-v1\n";

inline constexpr std::string_view kCarrierSizeInvalid = "private-object carrier size is invalid";
inline constexpr std::string_view kCarrierInvalid = "private-object carrier is invalid";
inline constexpr std::string_view kCarrierMetadataInvalid = "private-object carrier metadata is invalid";
inline constexpr std::string_view kChunkInventoryInvalid = "private-object carrier chunk inventory is invalid";
inline constexpr std::string_view kCiphertextInvalid = "private-object ciphertext is invalid";
inline constexpr std::string_view kChunkRootInvalid = "private-object carrier chunk root is invalid";
inline constexpr std::string_view kWrappedKeyInvalid = "private-object wrapped key is invalid";

struct NativePrivateObjectManifest {
  std::string attachmentManifestId;
  std::string attachmentKind;
  std::string channelId;
  std::string chunkHashRoot;
  std::string contentType;
  std::string createdAt;
  std::string grantMode;
  std::string integrityRoot;
  std::string originalFilename;
  std::uint64_t originalSize = 0;
  friend bool operator==(const NativePrivateObjectManifest&, const NativePrivateObjectManifest&) = default;
};

inline const auto kNativePrivateObjectManifest = json::record<NativePrivateObjectManifest>(
    "NativePrivateObjectManifest", json::field("attachmentManifestId", &NativePrivateObjectManifest::attachmentManifestId),
    json::field("attachmentKind", &NativePrivateObjectManifest::attachmentKind),
    json::field("channelId", &NativePrivateObjectManifest::channelId),
    json::field("chunkHashRoot", &NativePrivateObjectManifest::chunkHashRoot),
    json::field("contentType", &NativePrivateObjectManifest::contentType),
    json::field("createdAt", &NativePrivateObjectManifest::createdAt),
    json::field("grantMode", &NativePrivateObjectManifest::grantMode),
    json::field("integrityRoot", &NativePrivateObjectManifest::integrityRoot),
    json::field("originalFilename", &NativePrivateObjectManifest::originalFilename),
    json::field("originalSize", &NativePrivateObjectManifest::originalSize));

struct NativePrivateObjectChunk {
  std::uint64_t ordinal = 0;
  std::string chunkId;
  std::string ciphertextHash;
  std::uint64_t ciphertextBytes = 0;
  std::string ciphertextBase64;
  friend bool operator==(const NativePrivateObjectChunk&, const NativePrivateObjectChunk&) = default;
};

inline const auto kNativePrivateObjectChunk = json::record<NativePrivateObjectChunk>(
    "NativePrivateObjectChunk", json::field("ordinal", &NativePrivateObjectChunk::ordinal),
    json::field("chunkId", &NativePrivateObjectChunk::chunkId),
    json::field("ciphertextHash", &NativePrivateObjectChunk::ciphertextHash),
    json::field("ciphertextBytes", &NativePrivateObjectChunk::ciphertextBytes),
    json::field("ciphertextBase64", &NativePrivateObjectChunk::ciphertextBase64));

struct NativePrivateObjectEnvelope {
  std::string algorithm;
  std::string recipientKeyRef;
  std::string wrappedContentKey;
  friend bool operator==(const NativePrivateObjectEnvelope&, const NativePrivateObjectEnvelope&) = default;
};

inline const auto kNativePrivateObjectEnvelope = json::record<NativePrivateObjectEnvelope>(
    "NativePrivateObjectEnvelope", json::field("algorithm", &NativePrivateObjectEnvelope::algorithm),
    json::field("recipientKeyRef", &NativePrivateObjectEnvelope::recipientKeyRef),
    json::field("wrappedContentKey", &NativePrivateObjectEnvelope::wrappedContentKey));

struct NativePrivateObjectCarrier {
  std::string contractFamily;
  std::string contractVersion;
  std::string encryptionProfile;
  NativePrivateObjectManifest manifest;
  std::vector<NativePrivateObjectChunk> chunks;
  NativePrivateObjectEnvelope contentKeyEnvelope;
  friend bool operator==(const NativePrivateObjectCarrier&, const NativePrivateObjectCarrier&) = default;
};

inline const auto kNativePrivateObjectCarrier = json::record<NativePrivateObjectCarrier>(
    "NativePrivateObjectCarrier", json::field("contractFamily", &NativePrivateObjectCarrier::contractFamily),
    json::field("contractVersion", &NativePrivateObjectCarrier::contractVersion),
    json::field("encryptionProfile", &NativePrivateObjectCarrier::encryptionProfile),
    json::field("manifest", &NativePrivateObjectCarrier::manifest, kNativePrivateObjectManifest),
    json::field("chunks", &NativePrivateObjectCarrier::chunks, kNativePrivateObjectChunk),
    json::field("contentKeyEnvelope", &NativePrivateObjectCarrier::contentKeyEnvelope, kNativePrivateObjectEnvelope));

// What the person reviews before opening a carrier.
struct PendingPrivateObjectReview {
  std::string attachmentManifestId;
  std::string originalFilename;
  std::string contentType;
  std::uint64_t originalSize = 0;
  std::string recipientKeyRef;
  // Where the decrypted file will be written: the carrier's own folder and
  // the original file name, so the person sees the whole path before typing
  // the confirmation.
  std::string outputPath;
  friend bool operator==(const PendingPrivateObjectReview&, const PendingPrivateObjectReview&) = default;
};

inline const auto kPendingPrivateObjectReview = json::record<PendingPrivateObjectReview>(
    "PendingPrivateObjectReview",
    json::field("attachmentManifestId", &PendingPrivateObjectReview::attachmentManifestId),
    json::field("originalFilename", &PendingPrivateObjectReview::originalFilename),
    json::field("contentType", &PendingPrivateObjectReview::contentType),
    json::field("originalSize", &PendingPrivateObjectReview::originalSize),
    json::field("recipientKeyRef", &PendingPrivateObjectReview::recipientKeyRef),
    json::field("outputPath", &PendingPrivateObjectReview::outputPath));

// The path a carrier at `carrier_path` decrypts to: `file_name` in the
// carrier's folder; empty when that is not exactly one entry of that folder.
std::string private_object_output_path(std::string_view carrier_path, std::string_view file_name);

// 12 to 128 bytes: the four-byte prefix, then at least eight ASCII letters,
// digits, '-', '.', ':' or '_'.
bool is_prefixed_identifier(std::string_view text, std::string_view prefix) noexcept;

// A name the decrypted file may take beside its carrier: it can neither
// leave that folder nor name anything but one plain file there, on this
// system or on one with the stricter rules a name may meet when the folder
// is shared. 1 to 512 bytes; no control byte (below 0x20, 0x7F); not
// starting with "." (so neither "." nor ".." nor a hidden file); none of / \ : * ? " < > |; no trailing dot or space; not a reserved
// device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9, CONIN$, CONOUT$, in any
// case, alone or before an extension); none of the characters that break a
// name or make it read otherwise than it is (C1 controls, the line and
// paragraph separators, the bidirectional controls such as U+202E, and the
// characters that show nothing, such as U+200B, U+FEFF and the Hangul
// fillers; the list is in the .cpp). The zero-width non-joiner and joiner
// and the soft hyphen are accepted: ordinary letters' company in several
// scripts.
bool is_safe_output_file_name(std::string_view name) noexcept;

// Canonical standard base64 of exactly `length` bytes, or `label` + " is invalid".
Outcome<std::vector<std::uint8_t>> decode_exact_base64(std::string_view text, std::size_t length,
                                                       std::string_view label);

// "sha256:" and the hex SHA-256 of the chunk inventory's canonical text.
std::string compute_private_object_chunk_root(std::span<const NativePrivateObjectChunk> chunks);

// The number of decoded bytes chunk `index` of a plaintext of `original_size` has.
std::uint64_t expected_chunk_ciphertext_bytes(std::uint64_t original_size, std::uint64_t index) noexcept;

// Every check of the carrier, in the order that decides the message.
Outcome<NativePrivateObjectCarrier> parse_private_object_carrier(std::span<const std::uint8_t> bytes);
Outcome<PendingPrivateObjectReview> review_private_object_carrier(std::span<const std::uint8_t> bytes);

}  // namespace quillmarsh::private_objects

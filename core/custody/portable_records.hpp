#pragma once

// The records of the portable key vault and of the custody helper's
// answers. The helper writes them; the desktop reads the answers with the
// same descriptors.
//
// Reading roads: payload records (create request, bundle, bundle
// descriptor, import comparison) come from the request text or from a
// payload held before its operation name; the vault state and the backup
// envelope come from a parsed value. Readers check shape only; the vault
// gives the values their force.
//
// Unlike the older form of the vault state, which passed over keys it did
// not know and so dropped them at the next save, the vault-state records
// refuse unknown keys: a state written by a newer helper is refused instead
// of being rewritten without what this one does not understand.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/record.hpp"

namespace quillmarsh::custody {

inline constexpr std::string_view kPortableVaultFormat = "quillmarsh-keystead-native-portable-vault-v1";
inline constexpr std::string_view kPortableSeedFormat = "quillmarsh-mnemonic-v1";
inline constexpr std::string_view kPortableBundleFormat = "quillmarsh-keystead-portable-key-bundle-v1";
inline constexpr std::string_view kBackupEnvelopeFormat = "quillmarsh-keystead-key-replication-envelope-v1";
inline constexpr std::string_view kSignatureAlgorithm = "ECDSA_SECP256K1_COMPACT_SHA256";

struct PortableKeyCreateRequest {
  std::string label;
  std::string network;
  std::string keyType;
  std::string category;
  std::string role;
  friend bool operator==(const PortableKeyCreateRequest&, const PortableKeyCreateRequest&) = default;
};

struct PortableKeyRecord {
  std::string keyRef;
  std::string privateKeyWif;  // secret
  std::string publicKeyCompressed;
  std::optional<std::string> address;
  std::string label;
  std::string keyType;
  std::string category;
  std::string role;
  std::string status;
  std::optional<std::string> walletId;
  std::string network;
  std::string source;
  std::optional<std::int64_t> derivationIndex;
  std::optional<std::string> derivationPath;
  std::optional<std::string> createdAt;
  friend bool operator==(const PortableKeyRecord&, const PortableKeyRecord&) = default;
};

struct PortableKeyDescriptor {
  std::string keyRef;
  std::string publicKeyCompressed;
  std::optional<std::string> address;
  std::string label;
  std::string keyClass;
  std::string network;
  std::string source;
  std::string status;
  std::string createdAt;
  friend bool operator==(const PortableKeyDescriptor&, const PortableKeyDescriptor&) = default;
};

struct StoredPortableKeyRecord {
  PortableKeyDescriptor descriptor;
  PortableKeyRecord key;
  friend bool operator==(const StoredPortableKeyRecord&, const StoredPortableKeyRecord&) = default;
};

struct PortableSeedMaterial {
  std::string format;
  std::string value;  // secret: the normalized recovery phrase
  std::int64_t nextDerivationIndex = 0;
  friend bool operator==(const PortableSeedMaterial&, const PortableSeedMaterial&) = default;
};

struct PortableVaultState {
  std::string format;
  std::vector<StoredPortableKeyRecord> records;
  std::optional<PortableSeedMaterial> seed;
  friend bool operator==(const PortableVaultState&, const PortableVaultState&) = default;
};

struct PortableRecoveryPhrasePreparation {
  std::string phrase;  // secret
  std::uint64_t wordCount = 0;
  std::vector<std::uint64_t> confirmationPositions;
};

struct PortableKeyBundle {
  std::string format;
  std::string bundleId;
  std::string createdAt;
  std::string sourceHostRef;
  std::optional<std::string> destinationConfirmationSecret;  // secret
  std::optional<PortableSeedMaterial> seedMaterial;
  std::vector<PortableKeyRecord> keys;
  friend bool operator==(const PortableKeyBundle&, const PortableKeyBundle&) = default;
};

struct PortableKeyBundleDescriptor {
  std::string bundleId;
  std::string createdAt;
  std::string sourceHostRef;
  bool includesSeed = false;
  std::uint64_t keyCount = 0;
  std::vector<std::string> keyRefs;
  friend bool operator==(const PortableKeyBundleDescriptor&, const PortableKeyBundleDescriptor&) = default;
};

struct KeyImportEntry {
  std::string keyRef;
  std::string publicKeyCompressed;
  std::string effect;
  std::string detail;
  friend bool operator==(const KeyImportEntry&, const KeyImportEntry&) = default;
};

struct KeyImportSummary {
  std::uint64_t addCount = 0;
  std::uint64_t alreadyPresentCount = 0;
  std::uint64_t conflictCount = 0;
  std::string seedEffect;
  bool overwritesPrivateMaterial = false;
  friend bool operator==(const KeyImportSummary&, const KeyImportSummary&) = default;
};

struct KeyImportComparison {
  std::string bundleId;
  std::vector<KeyImportEntry> entries;
  KeyImportSummary summary;
  std::vector<std::string> requiredAcknowledgements;
  std::string comparisonHash;
  std::string confirmationText;
  PortableKeyBundleDescriptor descriptor;
  friend bool operator==(const KeyImportComparison&, const KeyImportComparison&) = default;
};

struct KeyImportReceipt {
  std::string receiptId;
  std::string bundleId;
  std::string comparisonHash;
  std::vector<std::string> addedKeyRefs;
  std::vector<std::string> skippedKeyRefs;
  std::string seedEffect;
  std::optional<std::string> destinationConfirmationProof;
  std::string importedAt;
  friend bool operator==(const KeyImportReceipt&, const KeyImportReceipt&) = default;
};

struct EncryptedBackupProtection {
  std::string kind;
  std::string algorithm;
  std::optional<std::uint32_t> iterations;
  std::optional<std::uint32_t> memoryKib;
  std::optional<std::uint32_t> parallelism;
  std::string salt;
  friend bool operator==(const EncryptedBackupProtection&, const EncryptedBackupProtection&) = default;
};

struct EncryptedBackupEnvelope {
  std::string format;
  std::string replicationId;
  PortableKeyBundleDescriptor bundleDescriptor;
  EncryptedBackupProtection protection;
  std::string createdAt;
  std::string associatedData;
  std::string iv;
  std::string ciphertext;
  friend bool operator==(const EncryptedBackupEnvelope&, const EncryptedBackupEnvelope&) = default;
};

struct EncryptedBackupExport {
  PortableKeyBundleDescriptor descriptor;
  std::string envelopeJson;
};

struct PortableKeySignature {
  std::string keyRef;
  std::string algorithm;
  std::string compactSignature;
  std::optional<std::uint8_t> recoveryId;  // never computed: written as null
};

const json::RecordDesc<PortableKeyCreateRequest>& portable_key_create_request_desc();
const json::RecordDesc<PortableKeyRecord>& portable_key_record_desc();
const json::RecordDesc<PortableKeyDescriptor>& portable_key_descriptor_desc();
const json::RecordDesc<StoredPortableKeyRecord>& stored_portable_key_record_desc();
const json::RecordDesc<PortableSeedMaterial>& portable_seed_material_desc();
const json::RecordDesc<PortableVaultState>& portable_vault_state_desc();
// The same state with unknown keys passed over at the top, in entries and in
// descriptors (never inside a key or the seed): only to tell a state of a
// newer writer from a damaged one.
const json::RecordDesc<PortableVaultState>& portable_vault_state_lenient_desc();
// The same state as the strict reading reads it, every member checked alike,
// with the texts of its keys and its seed kept nowhere: for a listing, which
// needs the descriptors alone and so never holds a secret.
const json::RecordDesc<PortableVaultState>& portable_vault_state_listing_desc();
// A descriptor read strictly with every check and its texts kept nowhere:
// for a reader that needs only to know that a text holds such descriptors.
const json::RecordDesc<PortableKeyDescriptor>& portable_key_descriptor_check_desc();
// A descriptor as the custody helper answers it: unknown keys passed over.
const json::RecordDesc<PortableKeyDescriptor>& portable_key_descriptor_lenient_desc();
const json::RecordDesc<PortableRecoveryPhrasePreparation>& portable_recovery_phrase_preparation_desc();
const json::RecordDesc<PortableKeyBundle>& portable_key_bundle_desc();
const json::RecordDesc<PortableKeyBundleDescriptor>& portable_key_bundle_descriptor_desc();
const json::RecordDesc<KeyImportEntry>& key_import_entry_desc();
const json::RecordDesc<KeyImportSummary>& key_import_summary_desc();
const json::RecordDesc<KeyImportComparison>& key_import_comparison_desc();
const json::RecordDesc<KeyImportReceipt>& key_import_receipt_desc();
const json::RecordDesc<EncryptedBackupProtection>& encrypted_backup_protection_desc();
const json::RecordDesc<EncryptedBackupEnvelope>& encrypted_backup_envelope_desc();
const json::RecordDesc<EncryptedBackupExport>& encrypted_backup_export_desc();
const json::RecordDesc<PortableKeySignature>& portable_key_signature_desc();

// "[d1,d2,...]" without whitespace.
std::string serialize_portable_key_descriptor_list(const std::vector<PortableKeyDescriptor>& descriptors);

// The canonical text of a bundle (keys sorted at every depth, absent
// optionals as null), the plaintext of an encrypted backup. Secret.
Outcome<std::string> encode_portable_key_bundle(const PortableKeyBundle& bundle);

// Ascending byte order; equal references stay.
void sort_key_refs(std::vector<std::string>& refs);

// Overwrite every text of a secret-bearing record with zeros over its whole
// storage and leave it empty.
void zeroize_text(std::string& text) noexcept;
void zeroize_texts(std::vector<std::string>& texts) noexcept;
// Overwrites every string value of a parsed tree, leaving each one empty:
// for a tree read from text that holds secrets, before it is freed. (Keys
// are the records' field names.)
void zeroize_json_value(json::Value& value) noexcept;
void zeroize_portable_key_record(PortableKeyRecord& record) noexcept;
void zeroize_portable_seed_material(PortableSeedMaterial& seed) noexcept;
void zeroize_portable_key_bundle(PortableKeyBundle& bundle) noexcept;
void clear_portable_vault_state(PortableVaultState& state) noexcept;

}  // namespace quillmarsh::custody

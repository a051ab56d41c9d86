#pragma once

// The portable key vault: its two files in the policy's state root, and the
// routines each custody operation runs against it. Every routine loads the
// sealed state itself and, when it changes the vault, stores it before it
// returns; a failure before the store leaves the files as they were.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/core/secret.hpp"
#include "core/custody/portable_bundle_check.hpp"
#include "core/custody/portable_records.hpp"
#include "custody-helper/src/custody_context.hpp"

namespace quillmarsh::custody_helper {

using namespace custody;  // the vault's records

inline constexpr std::string_view kVaultRootFile = "portable-vault-root.json";
inline constexpr std::string_view kVaultStateFile = "portable-vault-state.json";
inline constexpr std::string_view kVaultRootKeyLabel = "portable-vault-root";
inline constexpr std::size_t kMaxVaultRootFile = 16384;
inline constexpr std::size_t kMaxVaultStateFile = 33554432;
inline constexpr std::size_t kMaxVaultPlaintext = 16777216;
inline constexpr std::size_t kMaxVaultKeys = 512;

// ---- vault files ------------------------------------------------------------

Outcome<PortableVaultState> load_portable_vault();
// The same state with every check, for a listing: the texts of its keys and
// its seed are checked and kept nowhere (each record's key is left empty,
// the seed's texts too), so no secret of the vault is held as a string. A
// state that does not load refuses as load_portable_vault refuses it.
Outcome<PortableVaultState> load_portable_vault_listing();
Outcome<void> store_portable_vault(const PortableVaultState& state);
Outcome<void> validate_portable_vault_state(const PortableVaultState& state);
// The plaintext, or none when there is no state file.
Outcome<std::optional<SecretBytes>> load_vault_state();
Outcome<void> store_vault_state(std::span<const std::uint8_t> plaintext);
Outcome<SecretBytes> load_or_create_vault_root(const WindowsCustodyPolicy& policy);
// Removes the temporary files that writes of the vault root and state cut
// short by a crash left in the policy's state folder, and the key storage's
// own (each a whole copy of a root, a state or a key), and nothing else.
// Only under the operation lock, which every write of the vault runs under.
void remove_interrupted_vault_writes(const WindowsCustodyPolicy& policy);
// An operation that reveals secrets or removes a key asks for an approval
// naming it, unless the approval that opened the vault in this request was
// given for that very operation and has served no other: a use of the vault
// key of its own, approved or refused by the person.
Outcome<void> approve_vault_operation(std::string_view purpose);

// The helper's fixed words for what an operation does, shown when the person
// is asked to approve it.
inline constexpr std::string_view kPurposeRemoveKey = "remove a portable key";
inline constexpr std::string_view kPurposeExportBackup = "export private keys to an encrypted backup";
inline constexpr std::string_view kPurposeExportTransfer = "export private keys to another device";
// The path's own entry must not be a link: "Windows custody path is
// unavailable" when it cannot be examined, "... is a reparse link" for a link.
Outcome<void> require_no_reparse_link(const std::string& path);

// ---- keys ------------------------------------------------------------------

struct PortableKeyEntry {
  PortableKeyRecord record;
  PortableKeyDescriptor descriptor;
};

struct ParsedPortableWif {
  SecretBytes secret;
  std::string publicKeyCompressed;
  std::string address;
  std::string network;
};

Outcome<void> check_portable_key_create_request(const PortableKeyCreateRequest& request);
// The network spellings, the record check and the bundle check are the
// custody records' own, shared with the desktop that checks a bundle too.
using custody::normalize_portable_network;
Outcome<std::uint8_t> wif_version_for_network(std::string_view network);
Outcome<std::string> portable_key_address(std::span<const std::uint8_t> public_key, std::string_view network);
Outcome<ParsedPortableWif> parse_portable_wif(std::string_view wif, std::string_view network);
Outcome<PortableKeyEntry> build_portable_key_entry(std::span<const std::uint8_t> secret,
                                                   const PortableKeyCreateRequest& request, std::string_view source,
                                                   std::optional<std::int64_t> derivation_index,
                                                   std::optional<std::string> derivation_path);
using custody::check_portable_key_record;
Outcome<void> check_vault_room_for_key(const std::vector<StoredPortableKeyRecord>& entries,
                                       std::string_view public_key);
std::string derive_key_class(std::string_view category, std::string_view key_type);
bool is_high_risk_key_class(std::string_view key_class);
// Label rule: the trimmed label, or the label failure.
Outcome<std::string> checked_portable_label(std::string_view label);

Outcome<PortableKeyDescriptor> generate_portable_key(const PortableKeyCreateRequest& request);
Outcome<PortableKeyDescriptor> import_portable_wif(const PortableKeyCreateRequest& request, std::string_view wif);

// ---- maintenance and signing ------------------------------------------------

Outcome<std::vector<PortableKeyDescriptor>> list_key_descriptors();
Outcome<PortableKeyDescriptor> update_key(std::string_view key_ref, std::string_view label, std::string_view status);
Outcome<PortableKeyDescriptor> remove_key(std::string_view key_ref, std::string_view confirmation_text);
Outcome<PortableKeySignature> sign_digest(std::string_view key_ref, std::string_view digest_base64,
                                          bool high_risk_confirmed);

// ---- recovery phrase ----------------------------------------------------------

Outcome<PortableRecoveryPhrasePreparation> prepare_recovery_phrase();
Outcome<PortableKeyDescriptor> import_recovery_phrase(const PortableKeyCreateRequest& request, std::string_view phrase,
                                                      const std::vector<std::string>& expected_words);
Outcome<PortableKeyDescriptor> generate_from_recovery_phrase(const PortableKeyCreateRequest& request);
std::string normalize_recovery_phrase(std::string_view phrase);
Outcome<SecretBytes> derive_recovery_phrase_key(std::string_view normalized_phrase, std::uint32_t index);

// ---- import comparison and merge ----------------------------------------------

using custody::validate_portable_key_bundle;
PortableKeyBundleDescriptor describe_portable_key_bundle(const PortableKeyBundle& bundle);
Outcome<KeyImportComparison> compare_bundle_with_vault(const PortableKeyBundle& bundle,
                                                       const PortableVaultState& state);
Outcome<void> check_bundle_descriptor(const PortableKeyBundleDescriptor& descriptor, const PortableKeyBundle& bundle);
Outcome<void> check_import_approval(const KeyImportComparison& comparison, std::string_view expected_hash,
                                    const std::vector<std::string>& acknowledgements,
                                    std::string_view confirmation_text);
Outcome<KeyImportReceipt> merge_reviewed_bundle(const PortableKeyBundle& bundle,
                                                const PortableKeyBundleDescriptor& expected_descriptor,
                                                std::string_view expected_hash,
                                                const std::vector<std::string>& acknowledgements,
                                                std::string_view confirmation_text, bool exact_replica);
bool comparison_already_applied(const KeyImportComparison& reviewed, const KeyImportComparison& fresh);
bool proves_exact_replica(const KeyImportComparison& comparison);

// ---- bundles and device transfer -----------------------------------------------

Outcome<PortableKeyBundle> build_portable_key_bundle(std::vector<std::string> key_refs, bool include_seed,
                                                     std::string source_host_ref, bool high_risk_confirmed,
                                                     bool with_destination_secret);
Outcome<KeyImportComparison> compare_device_transfer(const PortableKeyBundle& bundle);
Outcome<void> validate_device_transfer_approval(const KeyImportComparison& comparison,
                                                std::string_view expected_hash,
                                                const std::vector<std::string>& acknowledgements,
                                                std::string_view confirmation_text);
Outcome<KeyImportReceipt> import_device_transfer(const PortableKeyBundle& bundle,
                                                 const KeyImportComparison& reviewed,
                                                 const std::vector<std::string>& acknowledgements,
                                                 std::string_view confirmation_text, std::string_view receipt_id,
                                                 std::string_view imported_at);

// ---- encrypted backups ---------------------------------------------------------

Outcome<EncryptedBackupExport> export_encrypted_backup(std::vector<std::string> key_refs, bool include_seed,
                                                       std::string source_host_ref, bool high_risk_confirmed,
                                                       std::string_view passphrase);
Outcome<EncryptedBackupEnvelope> parse_encrypted_backup_envelope(std::string_view envelope_json);
Outcome<PortableKeyBundle> open_encrypted_backup(std::string_view envelope_json, std::string_view passphrase);
Outcome<PortableKeyBundleDescriptor> describe_encrypted_backup(std::string_view envelope_json);
Outcome<KeyImportComparison> compare_encrypted_backup(std::string_view envelope_json, std::string_view passphrase);
Outcome<KeyImportReceipt> import_encrypted_backup(std::string_view envelope_json, std::string_view passphrase,
                                                  const PortableKeyBundleDescriptor& expected_descriptor,
                                                  std::string_view expected_hash,
                                                  const std::vector<std::string>& acknowledgements,
                                                  std::string_view confirmation_text);

// ---- shared small rules -----------------------------------------------------------

// "<prefix>" followed by n random bytes as 2n lowercase hex digits.
std::string random_prefixed_token(std::string_view prefix, std::size_t n);
std::string current_time_seconds();
std::string current_time_millis();
// At least `min` bytes, the prefix, then ASCII letters, digits, "-" and "_".
bool is_prefixed_token(std::string_view text, std::string_view prefix, std::size_t min);
bool is_rfc3339_date_time(std::string_view text);
// Lower case: ASCII letters and the Kelvin sign, the only characters whose
// lower case can meet the ASCII words these rules compare against.
std::string lower_case_text(std::string_view text);
std::string ascii_lower(std::string_view text);

}  // namespace quillmarsh::custody_helper

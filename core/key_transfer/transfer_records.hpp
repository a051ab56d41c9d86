#pragma once

// The three records that cross between the two desktops of a key transfer:
// the target's invitation with its one-use recipient key, and the target's
// import receipt, with the checks every side runs before trusting them and
// the comparison code a person reads on one screen and types on the other.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/crypto/rsa.hpp"
#include "base/json/record.hpp"
#include "base/time/utc_time.hpp"

namespace quillmarsh::key_transfer {

inline constexpr std::string_view kInvitationFormat = "quillmarsh-keystead-key-replication-invitation-v1";
inline constexpr std::string_view kRecipientAlgorithm = "RSA_OAEP_3072_SHA256";
inline constexpr std::string_view kImportReceiptFormat = "quillmarsh-keystead-key-replication-import-receipt-v1";
inline constexpr std::string_view kKeysteadHostPrefix = "keystead-host:";

inline constexpr std::string_view kInvitationInvalid = "device transfer invitation is invalid";
inline constexpr std::string_view kInvitationExpiredOrModified = "device transfer invitation is expired or modified";
inline constexpr std::string_view kReceiptInvalid = "target import receipt is invalid";

struct KeyReplicationRecipient {
  std::string recipientId;
  std::string algorithm;
  std::string publicKeySpki;
  friend bool operator==(const KeyReplicationRecipient&, const KeyReplicationRecipient&) = default;
};

struct KeyReplicationInvitation {
  std::string format;
  std::string invitationId;
  std::string targetHostRef;
  KeyReplicationRecipient recipient;
  std::string pairingNonce;
  std::vector<std::string> transports;
  std::string createdAt;
  std::string expiresAt;
  std::string comparisonCode;
  friend bool operator==(const KeyReplicationInvitation&, const KeyReplicationInvitation&) = default;
};

struct KeyReplicationImportReceipt {
  std::string format;
  std::string receiptId;
  std::string bundleId;
  std::string comparisonHash;
  std::vector<std::string> addedKeyRefs;
  std::vector<std::string> skippedKeyRefs;
  std::string seedEffect;
  bool overwrotePrivateMaterial = false;
  std::string destinationConfirmationProof;
  std::string importedAt;
  friend bool operator==(const KeyReplicationImportReceipt&, const KeyReplicationImportReceipt&) = default;
};

const json::RecordDesc<KeyReplicationRecipient>& key_replication_recipient_desc();
const json::RecordDesc<KeyReplicationInvitation>& key_replication_invitation_desc();
const json::RecordDesc<KeyReplicationImportReceipt>& key_replication_import_receipt_desc();

json::Read<KeyReplicationInvitation> deserialize_key_replication_invitation(std::string_view text);
json::Read<KeyReplicationImportReceipt> deserialize_key_replication_import_receipt(std::string_view text);

// The invitation's canonical JSON text (the payload of its carrier frames).
Outcome<std::string> canonical_invitation_bytes(const KeyReplicationInvitation& invitation);
// The receipt's canonical JSON text, by which the source identifies it.
Outcome<std::string> canonical_receipt_bytes(const KeyReplicationImportReceipt& receipt);

// Six digits over the canonical text of every member but the code itself.
Outcome<std::string> derive_invitation_comparison_code(const KeyReplicationInvitation& invitation);

Outcome<crypto::RsaPublicKey> validate_key_replication_recipient(const KeyReplicationRecipient& recipient);
Outcome<void> validate_key_replication_invitation(const KeyReplicationInvitation& invitation, UtcTime now);
Outcome<void> validate_key_replication_import_receipt(const KeyReplicationImportReceipt& receipt, UtcTime now);

// Overwrites every text of a receipt with zeros and empties it.
void wipe_key_replication_import_receipt(KeyReplicationImportReceipt& receipt) noexcept;

// "krr_" + the lowercase hex of the first 12 bytes of the SHA-256 of the DER;
// the same form with "dck_" names a source key.
std::string fingerprint_id(std::string_view prefix, std::span<const std::uint8_t> bytes);

}  // namespace quillmarsh::key_transfer

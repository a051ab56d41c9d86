/*
 * Maps the transfer records to and from JSON and decides whether a received invitation or receipt
 * may be used. Reading and validating are separate steps: the deserializers only build a record,
 * and the validators then check its formats, identifiers and times against a clock the caller
 * passes in. An invitation's check covers its recipient key too, and ends by recomputing the
 * comparison code from the same canonical text the sender used. The field descriptions are the
 * single source for reading, writing and that code, so a change to them affects all three.
 */
#include "core/key_transfer/transfer_records.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include "base/crypto/hash.hpp"
#include "base/encoding/hex.hpp"
#include "base/text/digest_text.hpp"
#include "core/custody/portable_records.hpp"
#include "core/key_transfer/transfer_encodings.hpp"

namespace quillmarsh::key_transfer {

using namespace std::chrono_literals;

const json::RecordDesc<KeyReplicationRecipient>& key_replication_recipient_desc() {
  // Built once, on the first call, and kept for the life of the program, so the returned reference
  // stays valid. The invitation's description calls this function for its nested recipient, which
  // guarantees that this one is built first.
  static const auto desc = json::record<KeyReplicationRecipient>(
      "KeyReplicationRecipient", json::field("recipientId", &KeyReplicationRecipient::recipientId),
      json::field("algorithm", &KeyReplicationRecipient::algorithm),
      json::field("publicKeySpki", &KeyReplicationRecipient::publicKeySpki));
  return desc;
}

const json::RecordDesc<KeyReplicationInvitation>& key_replication_invitation_desc() {
  // These names end up in the canonical text that the comparison code covers. Renaming or adding a
  // member changes the code, so two desktops with different lists would reject each other's
  // invitations.
  static const auto desc = json::record<KeyReplicationInvitation>(
      "KeyReplicationInvitation", json::field("format", &KeyReplicationInvitation::format),
      json::field("invitationId", &KeyReplicationInvitation::invitationId),
      json::field("targetHostRef", &KeyReplicationInvitation::targetHostRef),
      json::field("recipient", &KeyReplicationInvitation::recipient, key_replication_recipient_desc()),
      json::field("pairingNonce", &KeyReplicationInvitation::pairingNonce),
      json::field("transports", &KeyReplicationInvitation::transports),
      json::field("createdAt", &KeyReplicationInvitation::createdAt),
      json::field("expiresAt", &KeyReplicationInvitation::expiresAt),
      json::field("comparisonCode", &KeyReplicationInvitation::comparisonCode));
  return desc;
}

const json::RecordDesc<KeyReplicationImportReceipt>& key_replication_import_receipt_desc() {
  static const auto desc = json::record<KeyReplicationImportReceipt>(
      "KeyReplicationImportReceipt", json::field("format", &KeyReplicationImportReceipt::format),
      json::field("receiptId", &KeyReplicationImportReceipt::receiptId),
      json::field("bundleId", &KeyReplicationImportReceipt::bundleId),
      json::field("comparisonHash", &KeyReplicationImportReceipt::comparisonHash),
      json::field("addedKeyRefs", &KeyReplicationImportReceipt::addedKeyRefs),
      json::field("skippedKeyRefs", &KeyReplicationImportReceipt::skippedKeyRefs),
      json::field("seedEffect", &KeyReplicationImportReceipt::seedEffect),
      json::field("overwrotePrivateMaterial", &KeyReplicationImportReceipt::overwrotePrivateMaterial),
      json::field("destinationConfirmationProof", &KeyReplicationImportReceipt::destinationConfirmationProof),
      json::field("importedAt", &KeyReplicationImportReceipt::importedAt));
  return desc;
}

// Success here means only that the text fits the record. Times, identifiers, the recipient key and
// the comparison code are checked by validate_key_replication_invitation, which needs the current
// time.
json::Read<KeyReplicationInvitation> deserialize_key_replication_invitation(std::string_view text) {
  return json::read_text(key_replication_invitation_desc(), text);
}

json::Read<KeyReplicationImportReceipt> deserialize_key_replication_import_receipt(std::string_view text) {
  return json::read_text(key_replication_import_receipt_desc(), text);
}

Outcome<std::string> canonical_invitation_bytes(const KeyReplicationInvitation& invitation) {
  return canonical_json_bytes(json::to_value(key_replication_invitation_desc(), invitation));
}

Outcome<std::string> canonical_receipt_bytes(const KeyReplicationImportReceipt& receipt) {
  return canonical_json_bytes(json::to_value(key_replication_import_receipt_desc(), receipt));
}

Outcome<std::string> derive_invitation_comparison_code(const KeyReplicationInvitation& invitation) {
  json::Value value = json::to_value(key_replication_invitation_desc(), invitation);
  if (!value.is_object()) return fail(std::string(kInvitationInvalid));
  // The code cannot cover itself, so it is removed from this copy before encoding. That gives the
  // same result whether the member is still blank, when the code is first made, or filled in, when
  // it is checked.
  value.as_object().erase("comparisonCode");
  auto bytes = canonical_json_bytes(value);
  if (!bytes) return fail(std::string(kMetadataNotEncoded));
  return derive_transfer_code(*bytes);
}

std::string fingerprint_id(std::string_view prefix, std::span<const std::uint8_t> bytes) {
  const auto digest = crypto::sha256(bytes);
  // Twelve bytes become 24 hex digits, so a "krr_" identifier made here is 28 characters long.
  return std::string(prefix) + lower_hex_encode(std::span(digest).first(12));
}

Outcome<crypto::RsaPublicKey> validate_key_replication_recipient(const KeyReplicationRecipient& recipient) {
  if (recipient.algorithm != kRecipientAlgorithm || !is_prefixed_identifier(recipient.recipientId, "krr_", 8)) {
    return fail("device transfer recipient is invalid");
  }
  // The limits of 256 and 2048 apply to the decoded DER. The decoded bytes are kept because both
  // the key parser and the fingerprint below need them.
  auto der = decode_canonical_base64(recipient.publicKeySpki, 256, 2048, "device transfer recipient key");
  if (!der) return std::unexpected(der.error());
  auto key = crypto::RsaPublicKey::from_spki_der(*der);
  if (!key) return fail("device transfer recipient key is invalid");
  if (key->modulus_bits() != 3072 || !key->has_exponent_65537()) {
    return fail("device transfer recipient must be RSA-3072 with exponent 65537");
  }
  // Ties the identifier to the key: replacing the public key without also changing recipientId
  // fails here, as does the reverse.
  if (fingerprint_id("krr_", *der) != recipient.recipientId) {
    return fail("device transfer recipient fingerprint does not match");
  }
  return std::move(*key);
}

namespace {
constexpr std::string_view kTransports[] = {"qr", "file", "bluetooth_le", "local_network"};

bool contains_unknown_transport(const std::vector<std::string>& transports) {
  for (const auto& t : transports) {
    if (std::find(std::begin(kTransports), std::end(kTransports), t) == std::end(kTransports)) return true;
  }
  return false;
}
}  // namespace

Outcome<void> validate_key_replication_invitation(const KeyReplicationInvitation& inv, UtcTime now) {
  // A repeated transport shrinks the set: "qr" listed twice gives one distinct entry against two
  // listed, and the invitation is refused.
  const std::set<std::string> distinct(inv.transports.begin(), inv.transports.end());
  const bool shape_ok = inv.format == kInvitationFormat && is_prefixed_identifier(inv.invitationId, "kri_", 8) &&
                        is_prefixed_identifier(inv.pairingNonce, "kpn_", 8) &&
                        inv.targetHostRef.starts_with(kKeysteadHostPrefix) && !inv.transports.empty() &&
                        inv.transports.size() <= 4 && !contains_unknown_transport(inv.transports) &&
                        distinct.size() == inv.transports.size() && is_six_digit_code(inv.comparisonCode);
  if (!shape_ok) return fail(std::string(kInvitationInvalid));
  if (auto key = validate_key_replication_recipient(inv.recipient); !key) return std::unexpected(key.error());
  auto created = parse_labeled_timestamp(inv.createdAt, "invitation creation");
  if (!created) return std::unexpected(created.error());
  auto expires = parse_labeled_timestamp(inv.expiresAt, "invitation expiry");
  if (!expires) return std::unexpected(expires.error());
  // The creation time may run 30 seconds ahead of this clock to allow for drift between devices,
  // but expiry gets no such allowance. An invitation created at 12:00:00 and expiring at 12:10:00
  // passes from 11:59:30 and fails at 12:10:00 exactly. A lifetime of ten minutes is the longest
  // accepted.
  const bool window_ok =
      *created <= now + 30s && *expires > now && *expires > *created && (*expires - *created) <= 10min;
  if (!window_ok) return fail(std::string(kInvitationExpiredOrModified));
  // Recomputed from the received members, so altering one, such as the expiry, without a matching
  // code is refused with the same text as an expired invitation.
  auto code = derive_invitation_comparison_code(inv);
  if (!code) return std::unexpected(code.error());
  if (*code != inv.comparisonCode) return fail(std::string(kInvitationExpiredOrModified));
  return {};
}

Outcome<void> validate_key_replication_import_receipt(const KeyReplicationImportReceipt& r, UtcTime now) {
  auto imported = parse_labeled_timestamp(r.importedAt, "target import time");
  if (!imported) return std::unexpected(imported.error());
  // The views point into the receipt's own strings, so the set must not outlive it.
  std::set<std::string_view> refs;
  bool refs_ok = true;
  for (const auto* list : {&r.addedKeyRefs, &r.skippedKeyRefs}) {
    for (const auto& ref : *list) refs.insert(ref);
  }
  // Added and skipped keys share one set, so a reference may appear only once across both lists.
  // Added "a" and "b" with skipped "b" gives two entries against three listed and fails. Two empty
  // lists pass; an empty reference does not.
  refs_ok = refs.size() == r.addedKeyRefs.size() + r.skippedKeyRefs.size() && !refs.contains("");
  // A receipt that reports overwritten private material is never accepted. The import time may be
  // up to five minutes ahead of this clock.
  const bool ok = r.format == kImportReceiptFormat && is_prefixed_identifier(r.receiptId, "kir_", 8) &&
                  is_prefixed_identifier(r.bundleId, "pkb_", 8) && is_sha256_digest_text(r.comparisonHash) &&
                  !r.overwrotePrivateMaterial &&
                  is_prefixed_identifier(r.destinationConfirmationProof, "kcp_", 16) && *imported <= now + 5min &&
                  refs_ok;
  if (!ok) return fail(std::string(kReceiptInvalid));
  return {};
}

void wipe_key_replication_import_receipt(KeyReplicationImportReceipt& r) noexcept {
  // The members are listed by hand, so a new text member of the receipt must be added here or it
  // will survive the wipe.
  for (auto* text : {&r.format, &r.receiptId, &r.bundleId, &r.comparisonHash, &r.seedEffect,
                     &r.destinationConfirmationProof, &r.importedAt}) {
    custody::zeroize_text(*text);
  }
  custody::zeroize_texts(r.addedKeyRefs);
  custody::zeroize_texts(r.skippedKeyRefs);
  r.overwrotePrivateMaterial = false;
}

}  // namespace quillmarsh::key_transfer

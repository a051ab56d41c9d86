/*
 * Holds the receiving side of a device transfer as one credential store entry: the invitation and
 * the one-use private key that belongs to it. Beginning a receive clears an expired entry, refuses
 * if one remains, makes a key pair and an invitation, stores both and only then returns the
 * invitation as carrier frames. The validity check describes the three states an entry can have,
 * active, consuming and completed, and runs before each write. Begin and cancel take the state
 * lock; the load, store, consume and discard functions do not, so a caller combining them has to
 * hold it.
 */
#include "core/key_transfer/target_state.hpp"

#include <chrono>

#include "base/core/secret.hpp"
#include "base/crypto/rsa.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/writer.hpp"
#include "base/text/digest_text.hpp"
#include "core/key_transfer/transfer_encodings.hpp"

namespace quillmarsh::key_transfer {

using namespace std::chrono_literals;

namespace {
constexpr std::string_view kStoreLocked = "OS credential store is locked for the one-use recipient";
constexpr std::string_view kOneUseRecipientCorrupt = "stored one-use recipient is corrupt";
constexpr std::string_view kStateInvalid = "one-use recipient state is invalid";
constexpr std::string_view kStoreRefused = "OS credential store refused the one-use recipient";
constexpr std::string_view kConsumeFailed = "OS credential store could not consume the one-use recipient";
}  // namespace

const json::RecordDesc<DeviceImportPreview>& device_import_preview_desc() {
  static const auto desc = json::record<DeviceImportPreview>(
      "DeviceImportPreview", json::lenient, json::field("replicationId", &DeviceImportPreview::replicationId),
      json::field("envelopeSha256", &DeviceImportPreview::envelopeSha256),
      json::field("comparison", &DeviceImportPreview::comparison, custody::key_import_comparison_desc()));
  return desc;
}

std::string serialize_device_import_preview(const DeviceImportPreview& preview) {
  return json::write_text(device_import_preview_desc(), preview);
}

const json::RecordDesc<TargetRecipientState>& target_recipient_state_desc() {
  static const auto desc = json::record<TargetRecipientState>(
      "TargetRecipientState", json::field("contract", &TargetRecipientState::contract),
      json::field("state", &TargetRecipientState::state),
      json::field("invitation", &TargetRecipientState::invitation, key_replication_invitation_desc()),
      json::field("privateKeyPkcs8Base64", &TargetRecipientState::privateKeyPkcs8Base64),
      json::optional("consumingEnvelopeSha256", &TargetRecipientState::consumingEnvelopeSha256),
      json::optional("reviewedImport", &TargetRecipientState::reviewedImport, device_import_preview_desc()),
      json::optional("pendingReceiptId", &TargetRecipientState::pendingReceiptId),
      json::optional("pendingImportedAt", &TargetRecipientState::pendingImportedAt),
      json::optional("completedReceipt", &TargetRecipientState::completedReceipt,
                     key_replication_import_receipt_desc()));
  return desc;
}

const json::RecordDesc<ReceiveTransferInvitation>& receive_transfer_invitation_desc() {
  using I = ReceiveTransferInvitation;
  static const auto desc = json::record<I>(
      "ReceiveTransferInvitation", json::field("invitationId", &I::invitationId),
      json::field("invitationFrames", &I::invitationFrames, carrier_frame_desc()),
      json::field("comparisonCode", &I::comparisonCode), json::field("expiresAt", &I::expiresAt));
  return desc;
}

std::string serialize_receive_transfer_invitation(const ReceiveTransferInvitation& invitation) {
  return json::write_text(receive_transfer_invitation_desc(), invitation);
}

// The mutex is not recursive: code already holding it must call neither begin nor cancel, which
// would lock it again.
std::mutex& target_state_lock() {
  static std::mutex lock;
  return lock;
}

// Three shapes are accepted. Active has the private key and no import data. Consuming has the key
// plus the envelope digest, reviewed preview, pending receipt id and import time. Completed has
// the same import data and a receipt, with the key gone. Any other state text is refused.
bool is_valid_target_state(const TargetRecipientState& s) {
  if (s.contract != kTargetStateContract) return false;
  const bool optionals_absent = !s.consumingEnvelopeSha256 && !s.reviewedImport && !s.pendingReceiptId &&
                                !s.pendingImportedAt && !s.completedReceipt;
  if (s.state == "active") return !s.privateKeyPkcs8Base64.empty() && optionals_absent;
  if (s.state != "consuming" && s.state != "completed") return false;
  if (!s.consumingEnvelopeSha256 || !s.reviewedImport || !s.pendingReceiptId || !s.pendingImportedAt) return false;
  auto imported = parse_labeled_timestamp(*s.pendingImportedAt, "pending import time");
  auto created = parse_labeled_timestamp(s.invitation.createdAt, "invitation creation");
  auto expires = parse_labeled_timestamp(s.invitation.expiresAt, "invitation expiry");
  if (!imported || !created || !expires) return false;
  const auto& preview = *s.reviewedImport;
  const auto& comparison = preview.comparison;
  // The digest being consumed must be the one that was previewed, so that the reviewed comparison
  // speaks for this envelope.
  if (!is_sha256_digest_text(*s.consumingEnvelopeSha256) || *s.consumingEnvelopeSha256 != preview.envelopeSha256) {
    return false;
  }
  if (!is_prefixed_identifier(preview.replicationId, "krt_", 8)) return false;
  // A reviewed import must agree with itself and be free of conflicts: two key refs need a
  // keyCount of 2, and a single conflict or any overwriting of private material refuses the state.
  if (comparison.bundleId != comparison.descriptor.bundleId || !is_sha256_digest_text(comparison.comparisonHash) ||
      comparison.descriptor.keyCount != comparison.descriptor.keyRefs.size() ||
      comparison.summary.conflictCount != 0 || comparison.summary.overwritesPrivateMaterial) {
    return false;
  }
  if (!is_prefixed_identifier(*s.pendingReceiptId, "kir_", 8)) return false;
  // Both ends count: for an invitation from 10:00:00 to 10:05:00, an import at either time passes
  // and one at 10:05:01 fails.
  if (*imported < *created || *imported > *expires) return false;
  if (s.state == "consuming") return !s.privateKeyPkcs8Base64.empty() && !s.completedReceipt;
  if (!s.completedReceipt || !s.privateKeyPkcs8Base64.empty()) return false;
  const auto& r = *s.completedReceipt;
  // The receipt must repeat the id and time fixed while consuming, so it completes that import and
  // no other.
  return r.format == kImportReceiptFormat && r.receiptId == *s.pendingReceiptId &&
         r.importedAt == *s.pendingImportedAt && r.bundleId == comparison.bundleId &&
         r.comparisonHash == comparison.comparisonHash && !r.overwrotePrivateMaterial &&
         is_prefixed_identifier(r.destinationConfirmationProof, "kcp_", 16);
}

Outcome<std::optional<TargetRecipientState>> load_target_state(const custody::CredentialStore& store) {
  auto read = custody::read_stored_credential(store, kDesktopApplicationId, kTargetStateAccount);
  // No entry is a success with an empty optional, distinct from a store that cannot be read, which
  // is an error. Begin relies on this to go ahead only when the place is known to be free.
  if (read.not_found()) return std::optional<TargetRecipientState>();
  if (!read.found()) return fail(std::string(kStoreLocked));
  const auto& bytes = read.bytes();
  auto state = json::read_text(target_recipient_state_desc(),
                               std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!state) return fail(std::string(kOneUseRecipientCorrupt));
  return std::optional<TargetRecipientState>(std::move(*state));
}

Outcome<void> store_target_state(const custody::CredentialStore& store, const TargetRecipientState& state) {
  if (!is_valid_target_state(state)) return fail(std::string(kStateInvalid));
  std::string text = json::write_text(target_recipient_state_desc(), state);
  SecretBytes bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  custody::zeroize_text(text);
  if (!custody::write_stored_credential(store, kDesktopApplicationId, kTargetStateAccount, std::move(bytes))) {
    return fail(std::string(kStoreRefused));
  }
  return {};
}

Outcome<void> consume_one_use_recipient(const custody::CredentialStore& store) {
  if (!custody::delete_stored_credential(store, kDesktopApplicationId, kTargetStateAccount)) {
    return fail(std::string(kConsumeFailed));
  }
  return {};
}

// Goes by the invitation's expiry alone, so consuming and completed entries are removed too. An
// entry expiring at 10:05:00 is removed from 10:05:00 on. An absent entry is a success; an
// unreadable expiry is an error and leaves the entry in place.
Outcome<void> discard_expired_target_state(const custody::CredentialStore& store, UtcTime now) {
  auto loaded = load_target_state(store);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return {};
  auto state = std::move(**loaded);
  auto expires = parse_labeled_timestamp(state.invitation.expiresAt, "stored invitation expiry");
  // The expiry has been read out by now, so the key is cleared ahead of all the return paths
  // below.
  wipe_target_state(state);
  if (!expires) return std::unexpected(expires.error());
  if (now >= *expires) return consume_one_use_recipient(store);
  return {};
}

void wipe_target_state(TargetRecipientState& state) noexcept {
  custody::zeroize_text(state.privateKeyPkcs8Base64);
  if (state.completedReceipt) wipe_key_replication_import_receipt(*state.completedReceipt);
}

Outcome<ReceiveTransferInvitation> begin_device_transfer_receive(const custody::CredentialStore& store,
                                                                 std::string_view target_host_ref, UtcTime now,
                                                                 Random& random) {
  if (!target_host_ref.starts_with(kKeysteadHostPrefix)) {
    return fail("device transfer target must be an authenticated Keystead host");
  }
  // Held from the expiry check to the end, so two receives begun together cannot both find the
  // place free and overwrite each other's key.
  std::lock_guard guard(target_state_lock());
  // This has to precede the load: otherwise an expired invitation would block new ones until it
  // was cancelled.
  if (auto d = discard_expired_target_state(store, now); !d) return std::unexpected(d.error());
  auto loaded = load_target_state(store);
  if (!loaded) return std::unexpected(loaded.error());
  if (*loaded) {
    wipe_target_state(**loaded);
    return fail("another device transfer invitation is already active");
  }
  // Generated only after the place is found free, so a call refused for an existing invitation
  // makes no key.
  auto key = crypto::RsaPrivateKey::generate(3072);
  if (!key) return fail("could not create the one-use target recipient");
  const auto spki = key->public_key().spki_der();
  if (spki.empty()) return fail("could not encode the one-use target recipient");

  // The recipient id is derived from the encoded public key, while the invitation id and nonce are
  // random. The comparison code stays empty here because it is derived from the invitation itself,
  // and is filled in below.
  KeyReplicationInvitation invitation{
      .format = std::string(kInvitationFormat),
      .invitationId = "kri_" + generate_random_hex_id(random),
      .targetHostRef = std::string(target_host_ref),
      .recipient = {fingerprint_id("krr_", spki), std::string(kRecipientAlgorithm), base64_encode(spki)},
      .pairingNonce = "kpn_" + generate_random_hex_id(random),
      .transports = {"file", "qr"},
      .createdAt = transfer_time_text(now),
      .expiresAt = transfer_time_text(now + 5min),
      .comparisonCode = "",
  };
  auto code = derive_invitation_comparison_code(invitation);
  if (!code) return std::unexpected(code.error());
  invitation.comparisonCode = *code;
  // Validated with the code filled in and before anything is stored, so a rejected invitation
  // leaves no entry behind.
  if (auto v = validate_key_replication_invitation(invitation, now); !v) return std::unexpected(v.error());

  const SecretBytes pkcs8 = key->pkcs8_der();
  if (pkcs8.size() == 0) return fail("could not protect the one-use target recipient");
  TargetRecipientState state{
      .contract = std::string(kTargetStateContract),
      .state = "active",
      .invitation = invitation,
      .privateKeyPkcs8Base64 = base64_encode(pkcs8.span()),
      .consumingEnvelopeSha256 = std::nullopt,
      .reviewedImport = std::nullopt,
      .pendingReceiptId = std::nullopt,
      .pendingImportedAt = std::nullopt,
      .completedReceipt = std::nullopt,
  };
  // The outcome is kept and looked at after the wipe, so the private key text in the state is
  // cleared whether or not the write worked.
  auto stored = store_target_state(store, state);
  wipe_target_state(state);
  if (!stored) return std::unexpected(stored.error());

  // Frames are built only after the key is stored, so no invitation goes out whose private key was
  // not kept. They are made from the invitation alone, which holds no private key.
  auto payload = canonical_invitation_bytes(invitation);
  if (!payload) return fail(std::string(kMetadataNotEncoded));
  auto frames = split_into_carrier_frames(*payload, invitation.invitationId, "invitation");
  if (!frames) return std::unexpected(frames.error());
  return ReceiveTransferInvitation{invitation.invitationId, std::move(*frames), invitation.comparisonCode,
                                   invitation.expiresAt};
}

// Deletes without loading first, so the entry's state does not matter and one that no longer
// parses can be cleared this way as well.
Outcome<void> cancel_device_transfer_receive(const custody::CredentialStore& store) {
  std::lock_guard guard(target_state_lock());
  return consume_one_use_recipient(store);
}

}  // namespace quillmarsh::key_transfer

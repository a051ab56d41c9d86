#pragma once

// The receiving side of a key transfer: the one-use RSA recipient, the
// invitation that carries its public half, and the one sealed entry that
// keeps both between the begin, the preview and the import. There is at most
// one such entry per desktop; its invitation's expiry bounds its life.
//
// Begin, cancel, preview and import each load, decide and store the entry
// whole. They hold `target_state_lock()` over that sequence, so two commands
// running side by side cannot interleave their writes and lose one of them.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/record.hpp"
#include "base/random/random.hpp"
#include "base/time/utc_time.hpp"
#include "core/custody/portable_records.hpp"
#include "core/custody/stored_credentials.hpp"
#include "core/key_transfer/carrier_frames.hpp"
#include "core/key_transfer/transfer_records.hpp"

namespace quillmarsh::key_transfer {

inline constexpr std::string_view kDesktopApplicationId = "com.tarnwick.desktop.quillmarsh";
inline constexpr std::string_view kTargetStateAccount = "keystead-key-replication-target-v1";
inline constexpr std::string_view kTargetStateContract = "quillmarsh.desktop.key-replication-target-state.v1";

struct DeviceImportPreview {
  std::string replicationId;
  std::string envelopeSha256;
  custody::KeyImportComparison comparison;
  friend bool operator==(const DeviceImportPreview&, const DeviceImportPreview&) = default;
};

const json::RecordDesc<DeviceImportPreview>& device_import_preview_desc();
std::string serialize_device_import_preview(const DeviceImportPreview& preview);

struct TargetRecipientState {
  std::string contract;
  std::string state;
  KeyReplicationInvitation invitation;
  std::string privateKeyPkcs8Base64;  // secret
  std::optional<std::string> consumingEnvelopeSha256;
  std::optional<DeviceImportPreview> reviewedImport;
  std::optional<std::string> pendingReceiptId;
  std::optional<std::string> pendingImportedAt;
  std::optional<KeyReplicationImportReceipt> completedReceipt;
  friend bool operator==(const TargetRecipientState&, const TargetRecipientState&) = default;
};

const json::RecordDesc<TargetRecipientState>& target_recipient_state_desc();

struct ReceiveTransferInvitation {
  std::string invitationId;
  std::vector<CarrierFrame> invitationFrames;
  std::string comparisonCode;
  std::string expiresAt;
};

const json::RecordDesc<ReceiveTransferInvitation>& receive_transfer_invitation_desc();
std::string serialize_receive_transfer_invitation(const ReceiveTransferInvitation& invitation);

// Held by every operation that loads and then stores the target entry.
std::mutex& target_state_lock();

bool is_valid_target_state(const TargetRecipientState& state);
// No value when nothing is stored.
Outcome<std::optional<TargetRecipientState>> load_target_state(const custody::CredentialStore& store);
Outcome<void> store_target_state(const custody::CredentialStore& store, const TargetRecipientState& state);
Outcome<void> consume_one_use_recipient(const custody::CredentialStore& store);
Outcome<void> discard_expired_target_state(const custody::CredentialStore& store, UtcTime now);

// Takes the lock itself.
Outcome<ReceiveTransferInvitation> begin_device_transfer_receive(const custody::CredentialStore& store,
                                                                 std::string_view target_host_ref, UtcTime now,
                                                                 Random& random);
// Takes the lock itself.
Outcome<void> cancel_device_transfer_receive(const custody::CredentialStore& store);

// Overwrites the private key text of a state with zeros.
void wipe_target_state(TargetRecipientState& state) noexcept;

}  // namespace quillmarsh::key_transfer

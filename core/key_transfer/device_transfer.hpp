#pragma once

// The two ends of one device transfer. The source reads the target's
// invitation frames, builds the encrypted and signed envelope for the
// one-use recipient and records the transfer in its ledger; the target reads
// the envelope frames back, checks them against its own invitation and the
// two codes the person typed, and opens the bundle with its one-use key.

#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/random/random.hpp"
#include "base/time/utc_time.hpp"
#include "core/custody/portable_bundle_check.hpp"
#include "core/custody/portable_records.hpp"
#include "core/custody/stored_credentials.hpp"
#include "core/key_transfer/carrier_frames.hpp"
#include "core/key_transfer/replication_envelope.hpp"
#include "core/key_transfer/source_authorization.hpp"
#include "core/key_transfer/target_state.hpp"
#include "core/key_transfer/transfer_records.hpp"

namespace quillmarsh::key_transfer {

// The bundle rules, the private keys' own included, are the custody
// records' check; both ends of a transfer run it on the plaintext bundle.
using custody::validate_portable_key_bundle;

Outcome<KeyReplicationInvitation> read_invitation_frames(const std::vector<CarrierFrame>& frames,
                                                         std::string_view typed_comparison_code, UtcTime now);

struct DeviceTransferOffer {
  std::string sourceReceiptId;
  std::string replicationId;
  std::vector<CarrierFrame> envelopeFrames;
  std::string transferCode;
  std::string expiresAt;
};
const json::RecordDesc<DeviceTransferOffer>& device_transfer_offer_desc();
std::string serialize_device_transfer_offer(const DeviceTransferOffer& offer);

Outcome<DeviceTransferOffer> build_key_replication_envelope(const custody::PortableKeyBundle& bundle,
                                                            const KeyReplicationInvitation& invitation,
                                                            const PortableSourceKey& source_key,
                                                            const admission::PortableSourceAuthorization& authorization,
                                                            const ActorTrustKeys& trust_keys, UtcTime now,
                                                            const custody::CredentialStore& ledger_store,
                                                            Random& random);

struct ReadEnvelope {
  KeyReplicationEnvelope envelope;
  std::string envelopeSha256;
};

Outcome<ReadEnvelope> read_envelope_frames(const std::vector<CarrierFrame>& frames,
                                           std::string_view typed_comparison_code,
                                           std::string_view typed_transfer_code,
                                           const KeyReplicationInvitation& invitation,
                                           const ActorTrustKeys& trust_keys, UtcTime now);

struct OpenedTransfer {
  KeyReplicationEnvelope envelope;
  std::string envelopeSha256;
  custody::PortableKeyBundle bundle;  // secret: wiped by its owner
};

Outcome<OpenedTransfer> open_device_transfer(const std::vector<CarrierFrame>& frames,
                                             std::string_view typed_comparison_code,
                                             std::string_view typed_transfer_code, const TargetRecipientState& state,
                                             const ActorTrustKeys& trust_keys, UtcTime now);

}  // namespace quillmarsh::key_transfer

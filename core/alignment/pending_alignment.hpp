#pragma once

// The pending Keystead alignment of one app instance: what the start of an
// alignment leaves for its completion, kept as one sealed credential per app
// instance, and read back only when it is still usable. A stored record that
// is malformed, expired or of another contract removes itself on load; one
// whose sealed form cannot be read is left alone.

#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/record.hpp"
#include "base/time/clock.hpp"
#include "core/custody/sealed_credential_identity.hpp"
#include "core/gateway/gateway_key.hpp"
#include "core/services/core_error.hpp"

namespace quillmarsh::alignment {

inline constexpr std::string_view kPendingAlignmentContract = "quillmarsh.desktop.pending-keystead-alignment.v1";
inline constexpr std::string_view kPendingAlignmentAccountPrefix = "keystead-alignment-pending-v1:";
inline constexpr std::string_view kAlignmentDeepLinkPrefix = "quillmarsh://keystead-align?";

struct DesktopPendingAlignment {
  std::string contract;
  std::string actorBaseUrl;
  std::string alignmentSessionId;
  std::string rendezvousNonce;
  std::string deepLink;
  std::string shortCode;
  std::string expiresAt;
  std::vector<std::string> runtimeFamilies;
  friend bool operator==(const DesktopPendingAlignment&, const DesktopPendingAlignment&) = default;
};

// All eight keys required; object (any key order, no other key) or array form.
inline const auto kDesktopPendingAlignment = json::record<DesktopPendingAlignment>(
    "DesktopPendingAlignment", json::field("contract", &DesktopPendingAlignment::contract),
    json::field("actorBaseUrl", &DesktopPendingAlignment::actorBaseUrl),
    json::field("alignmentSessionId", &DesktopPendingAlignment::alignmentSessionId),
    json::field("rendezvousNonce", &DesktopPendingAlignment::rendezvousNonce),
    json::field("deepLink", &DesktopPendingAlignment::deepLink),
    json::field("shortCode", &DesktopPendingAlignment::shortCode),
    json::field("expiresAt", &DesktopPendingAlignment::expiresAt),
    json::field("runtimeFamilies", &DesktopPendingAlignment::runtimeFamilies));

// The whole text as one record; only whitespace may follow it.
json::Read<DesktopPendingAlignment> read_pending_alignment_json(std::string_view bytes);
// One record at the reader's position.
json::Read<DesktopPendingAlignment> deserialize_pending_alignment(json::TextReader& reader);
// Compact text, keys in declaration order.
std::string write_pending_alignment_json(const DesktopPendingAlignment& record);

// "keystead-alignment-pending-v1:" followed by the app-instance id.
std::string pending_alignment_account_name(std::string_view app_instance_id);

// The sealed credential identity of the gateway client's pending alignment;
// GatewayProofUnavailable when the identity pair is refused.
Result<custody::SealedCredentialIdentity, services::CoreError> pending_alignment_credential_identity(
    const gateway::GatewayClient& gateway);

// Replaces the app instance's pending alignment. Identity or sealing
// failure: GatewayProofUnavailable.
Result<void, services::CoreError> store_pending_alignment(const gateway::GatewayClient& gateway,
                                                          const DesktopPendingAlignment& record);

// The stored record, checked against `clock`. Absent or unreadable:
// AlignmentBootstrapInvalid, nothing removed. Malformed or failing a check:
// the entry is removed, then AlignmentBootstrapInvalid.
Result<DesktopPendingAlignment, services::CoreError> load_pending_alignment(const gateway::GatewayClient& gateway,
                                                                            const Clock& clock = system_clock());

// Removes the entry; never reports anything.
void delete_pending_alignment(const gateway::GatewayClient& gateway);

}  // namespace quillmarsh::alignment

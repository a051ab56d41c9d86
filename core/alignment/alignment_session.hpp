#pragma once

// The start of a Keystead alignment: the creation proof the creation request
// carries, the check of an alignment session record the actor service sends
// (on creation and again before consumption), and the check of the creation
// answer that yields the pending alignment with the phone's deep link. All
// three are pure: they read only their arguments.

#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/value.hpp"
#include "base/time/utc_time.hpp"
#include "core/alignment/pending_alignment.hpp"
#include "core/gateway/gateway_key.hpp"
#include "core/services/actor_client.hpp"
#include "core/services/core_error.hpp"

namespace quillmarsh::alignment {

inline constexpr std::string_view kAlignmentCreateProofContract = "quillmarsh.keystead.alignment-create-proof.v1";
inline constexpr std::string_view kAlignmentSessionFamily = "keystead-identity-alignment-session";
inline constexpr std::string_view kAlignmentRendezvousFamily = "keystead-identity-alignment-rendezvous";
inline constexpr std::string_view kAlignOutcome = "align_account";
inline constexpr std::string_view kAlignmentDeepLinkBase = "quillmarsh://keystead-align";
// The longest an alignment session may still have to run when it is created.
inline constexpr std::int64_t kAlignmentSessionMaxLifetimeSeconds = 300;

struct AlignmentCreateProofInput {
  std::string_view client_nonce;
  std::string_view initiator_surface;
  std::string_view approver_surface;
  std::string_view platform;
  std::string_view signer_identity;
  std::string_view audience;
  std::string_view expires_at;
  const std::vector<std::string>& runtime_families;
};

// The signed text of the creation proof; AlignmentBootstrapInvalid when a
// value is empty or holds a line break, or a family breaks the opaque-id rule.
Result<std::string, services::CoreError> alignment_create_proof_text(const gateway::GatewayClient& gateway,
                                                                     const AlignmentCreateProofInput& input);
// That text signed with the gateway key (DER, padded standard base64).
Result<std::string, services::CoreError> sign_alignment_create_proof(const gateway::GatewayClient& gateway,
                                                                     const AlignmentCreateProofInput& input);

// Checks an alignment session record against this app instance and the
// expected key, families, session id and expiry (compared as text).
Result<void, services::CoreError> verify_alignment_session_bootstrap(
    const json::Value& record, const services::ActorRequestIdentity& identity,
    std::string_view expected_public_key, const std::vector<std::string>& expected_runtime_families,
    std::string_view expected_session_id, std::string_view expected_expires_at);

// Checks the creation answer (already screened) and builds the pending
// alignment with its deep link. `now` is read once by the caller.
Result<DesktopPendingAlignment, services::CoreError> begin_keystead_alignment(
    const json::Value& answer, const services::ActorClient& client, std::string_view public_key_text,
    const std::vector<std::string>& runtime_families, UtcTime now);

// The client's base URL as text with every trailing "/" removed.
std::string actor_base_url_text(const services::ActorClient& client);

}  // namespace quillmarsh::alignment

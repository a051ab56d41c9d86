#pragma once

// The consuming side of a Keystead alignment: the proof that consumes an
// approved session at the actor service, the check of the actor's alignment
// assertion against this app instance, and the exchange text the desktop
// signs to trade that assertion for a session. The actor's own signature
// inside the assertion is the authentication service's to check; the
// desktop only forwards it.

#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/value.hpp"
#include "core/gateway/gateway_key.hpp"
#include "core/services/core_error.hpp"

namespace quillmarsh::alignment {

inline constexpr std::string_view kAlignmentConsumeProofContract = "quillmarsh.keystead.alignment-consume-proof.v1";
inline constexpr std::string_view kAlignmentExchangeContract = "quillmarsh.userauth.alignment-exchange.v1";
inline constexpr std::string_view kAlignmentAssertionFamily = "actor-alignment-session-bootstrap-assertion";

struct AlignmentConsumeProofInput {
  std::string_view alignment_session_id;
  std::string_view rendezvous_nonce_hash;
  std::string_view audience;
  std::string_view consume_challenge;
  std::string_view expires_at;
  const std::vector<std::string>& runtime_families;
};

// Every failure is AlignmentBootstrapInvalid; nothing is signed then.
Result<std::string, services::CoreError> alignment_consume_proof_text(const gateway::GatewayClient& gateway,
                                                                      const AlignmentConsumeProofInput& input);
Result<std::string, services::CoreError> sign_alignment_consume_proof(const gateway::GatewayClient& gateway,
                                                                      const AlignmentConsumeProofInput& input);

// The assertion names this app instance, its key and its application.
Result<void, services::CoreError> verify_alignment_bootstrap_assertion(const gateway::GatewayClient& gateway,
                                                                       const json::Value& assertion);

// The exchange text for an assertion that passed the check above.
Result<std::string, services::CoreError> alignment_assertion_text(const gateway::GatewayClient& gateway,
                                                                  const json::Value& assertion);

}  // namespace quillmarsh::alignment

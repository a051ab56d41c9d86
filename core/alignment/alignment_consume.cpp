/*
 * Checks alignment assertions against the gateway's own identity and builds the line texts for the
 * consume proof and the assertion exchange. For the proof, the values are checked, joined in a
 * fixed order and then signed with the gateway's key. Verifying an assertion and building its text
 * are separate calls, and neither runs the other. Bad input of any kind ends in the same
 * AlignmentBootstrapInvalid error, so the reason for a refusal is not visible to the caller.
 */
#include "core/alignment/alignment_consume.hpp"

#include <algorithm>

#include "base/text/identifiers.hpp"
#include "core/alignment/alignment_rules.hpp"
#include "core/alignment/alignment_session.hpp"

namespace quillmarsh::alignment {
namespace {

using services::CoreError;
using services::CoreErrorKind;

auto invalid() { return unexpected(CoreError(CoreErrorKind::AlignmentBootstrapInvalid)); }

}  // namespace

Result<std::string, CoreError> alignment_consume_proof_text(const gateway::GatewayClient& gateway,
                                                            const AlignmentConsumeProofInput& input) {
  // The order is part of the signed text: swapping two values gives a different text and so a
  // signature that no longer fits. The instance id and public key are taken from the gateway, not
  // the input, so a caller cannot ask for a proof in another identity's name.
  const std::vector<std::string_view> values = {
      input.alignment_session_id, input.rendezvous_nonce_hash, gateway.app_instance_id(), gateway.public_key_text(),
      input.audience,             input.consume_challenge,     input.expires_at,
  };
  // One unfit value refuses the whole proof before there is any text to sign.
  if (!std::all_of(values.begin(), values.end(), is_proof_value)) return invalid();
  if (!are_valid_runtime_families(input.runtime_families)) return invalid();
  return signed_line_text(kAlignmentConsumeProofContract, values, input.runtime_families);
}

Result<std::string, CoreError> sign_alignment_consume_proof(const gateway::GatewayClient& gateway,
                                                            const AlignmentConsumeProofInput& input) {
  auto text = alignment_consume_proof_text(gateway, input);
  if (!text) return unexpected(text.error());
  return gateway::sign_p256_der_base64(gateway, *text);
}

Result<void, CoreError> verify_alignment_bootstrap_assertion(const gateway::GatewayClient& gateway,
                                                             const json::Value& assertion) {
  if (!assertion.is_object()) return invalid();
  const json::Value* target = assertion.find("targetApplicationIdentity");
  // Tested for null and for being an object here because it is dereferenced for the application id
  // further down.
  if (target == nullptr || !target->is_object()) return invalid();
  if (!text_equals(assertion, "contractFamily", kAlignmentAssertionFamily) ||
      !text_equals(assertion, "contractVersion", "1") || !text_equals(assertion, "requestedOutcome", kAlignOutcome)) {
    return invalid();
  }
  const auto* account_space = text_member(assertion, "accountSpaceId");
  if (account_space == nullptr || !is_valid_account_space_id(*account_space)) return invalid();
  // Only the presence of a positive whole revision matters here; its value is used when the text
  // is built.
  if (!positive_whole_member(assertion, "accountSpaceRevision")) return invalid();
  if (!text_equals(assertion, "audience", kUserauthAudience)) return invalid();
  // Together with the application id below, this refuses an assertion issued for another instance,
  // key or application.
  if (!text_equals(assertion, "targetAppInstanceId", gateway.app_instance_id()) ||
      !text_equals(assertion, "targetPublicKey", gateway.public_key_text())) {
    return invalid();
  }
  if (!text_equals(*target, "applicationId", gateway.application_id())) return invalid();
  return {};
}

Result<std::string, CoreError> alignment_assertion_text(const gateway::GatewayClient& gateway,
                                                        const json::Value& assertion) {
  // The lookup is made only on an object; anything else becomes a null pointer and fails the same
  // test as a missing, non-array or empty list.
  const json::Value* families = assertion.is_object() ? assertion.find("runtimeFamilies") : nullptr;
  if (families == nullptr || !families->is_array() || families->as_array().empty()) return invalid();

  const auto* session_id = single_line_member(assertion, "alignmentSessionId");
  const auto* account_space = single_line_member(assertion, "accountSpaceId");
  auto revision = positive_whole_member(assertion, "accountSpaceRevision");
  const auto* registration = single_line_member(assertion, "actorRegistrationId");
  const auto* audience = single_line_member(assertion, "audience");
  const auto* runtime_id = single_line_member(assertion, "actorRuntimeId");
  const auto* signature = single_line_member(assertion, "actorSignature");
  const auto* expires_at = single_line_member(assertion, "expiresAt");
  // Every lookup is tested here before the first dereference below, so a single missing member
  // refuses the assertion.
  if (session_id == nullptr || account_space == nullptr || !revision || registration == nullptr ||
      audience == nullptr || runtime_id == nullptr || signature == nullptr || expires_at == nullptr) {
    return invalid();
  }
  auto checked_families = runtime_family_member(assertion, "runtimeFamilies");
  if (!checked_families) return invalid();

  const std::string revision_text = std::to_string(*revision);
  // Ten values in fixed order, with the revision as decimal text, so 7 becomes "7". The instance
  // id and key come from the gateway even though the assertion names them too, so the text
  // describes this gateway whatever the assertion says.
  return signed_line_text(kAlignmentExchangeContract,
                          {*session_id, *account_space, revision_text, *registration, gateway.app_instance_id(),
                           gateway.public_key_text(), *audience, *runtime_id, *signature, *expires_at},
                          *checked_families);
}

}  // namespace quillmarsh::alignment

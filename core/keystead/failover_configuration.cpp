/*
 * Turns a prepared authority transition into a signed entry in the credential store that can be
 * resumed later. verify_protected_failover_configuration derives the expectation from the request;
 * retain_authority_transition takes that expectation back, has attach_native_approval sign the
 * request, compares the signed request with the expectation and writes both as one JSON text.
 * There is one entry for each application and app instance, and an entry already there decides the
 * outcome: the same transition succeeds without a write, a different one is refused.
 */
#include "core/keystead/failover_configuration.hpp"

#include "base/core/secret.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/text/digest_text.hpp"
#include "base/text/identifiers.hpp"
#include "core/keystead/transition_completion.hpp"

namespace quillmarsh::keystead {
namespace {

using services::CoreError;
using services::CoreErrorKind;

auto failover_refused() { return unexpected(CoreError(CoreErrorKind::RuntimeInvalidContract)); }

// Null stands for each way a text member can be missing: the value is no object, the name is
// absent, or the member is not a string. Callers therefore need a single null check. The pointer
// reaches into the object and lives no longer than it does.
const json::Value* text_member(const json::Value& object, std::string_view key) {
  const json::Value* member = object.is_object() ? object.find(key) : nullptr;
  return member != nullptr && member->is_string() ? member : nullptr;
}

// The length is tested first because front() needs a non-empty text. Three to 128 characters are
// allowed and the first must be an ASCII letter or digit, so "-a1" and "ab" both fail.
bool is_failover_transition_id(std::string_view text) {
  if (text.size() < 3 || text.size() > 128) return false;
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  return alnum(text.front()) && is_bounded_identifier(text, 128);
}

// Works on copies, so the caller's record keeps its proof. A request that is no object, or that
// has no nativeApproval object, comes back with the same content and is then compared whole.
RetainedAuthorityTransition without_proof(RetainedAuthorityTransition retained) {
  if (!retained.request.is_object()) return retained;
  json::Value::Object request = retained.request.as_object();
  auto approval = request.find("nativeApproval");
  if (approval != request.end() && approval->second.is_object()) {
    json::Value::Object members = approval->second.as_object();
    members.erase("proof");
    approval->second = json::Value(std::move(members));
  }
  retained.request = json::Value(std::move(request));
  return retained;
}

}  // namespace

// The newline keeps the contract and the configuration apart in the hashed text. The configuration
// is not parsed, so the same JSON with one more space gives another digest.
std::string failover_configuration_digest(std::string_view configuration_json) {
  const std::string text = std::string(kFailoverConfigurationContract) + "\n" + std::string(configuration_json);
  return "sha256:" + lower_hex_encode(crypto::sha256(text));
}

Result<session::TransitionExpectation, CoreError> verify_protected_failover_configuration(
    const PreparedAuthorityTransition& prepared) {
  const json::Value* transition = prepared.request.is_object() ? prepared.request.find("transition") : nullptr;
  if (transition == nullptr) return failover_refused();
  const auto* configuration = text_member(*transition, "configurationJson");
  const auto* transition_id = text_member(*transition, "transitionId");
  const auto* runtime_id = text_member(*transition, "newActorRuntimeId");
  const auto* registration_id = text_member(*transition, "newActorRegistrationId");
  const auto* origin = text_member(*transition, "newActorOrigin");
  if (!configuration || !transition_id || !runtime_id || !registration_id || !origin) return failover_refused();
  session::TransitionExpectation expectation{
      .transitionId = transition_id->as_string(),
      .requestDigest = prepared.requestDigest,
      .configurationDigest = failover_configuration_digest(configuration->as_string()),
      .newActorRuntimeId = runtime_id->as_string(),
      .newActorRegistrationId = registration_id->as_string(),
      .newActorBaseUrl = origin->as_string(),
  };
  if (!is_failover_transition_id(expectation.transitionId) || !is_sha256_digest_text(expectation.requestDigest) ||
      !is_valid_opaque_id(expectation.newActorRuntimeId) || !is_valid_opaque_id(expectation.newActorRegistrationId) ||
      !is_valid_https_origin(expectation.newActorBaseUrl)) {
    return failover_refused();
  }
  return expectation;
}

Result<json::Value, CoreError> attach_native_approval(const PreparedAuthorityTransition& prepared,
                                                      const ProtectedHostKey& key) {
  if (!is_sha256_digest_text(prepared.requestDigest)) return failover_refused();
  // substr(7, 32) skips the seven characters of "sha256:" and takes the next 32 of the digest, so
  // "sha256:ab12..." gives "ksi_ab12...". The digest check has to come first: on a text shorter
  // than seven characters substr would throw.
  const std::string challenge_ref = "ksi_" + prepared.requestDigest.substr(7, 32);
  auto signature = host_sign_authority_transition_approval(key, challenge_ref, prepared.signingMessage);
  if (!signature) return unexpected(signature.error());
  if (!prepared.request.is_object()) return failover_refused();
  json::Value::Object request = prepared.request.as_object();
  auto approval = request.find("nativeApproval");
  if (approval == request.end() || !approval->second.is_object()) return failover_refused();
  json::Value::Object proof = approval->second.as_object();
  // The variable proof holds a copy of the whole approval. Assigning by name replaces a proof that
  // is already there and keeps the other members as they were prepared.
  proof["proof"] = json::Value(json::Value::Object{
      {"algorithm", "ES256"},
      {"signature", base64url_encode(std::span<const std::uint8_t>(*signature))},
  });
  approval->second = json::Value(std::move(proof));
  return json::Value(std::move(request));
}

Result<void, CoreError> retain_authority_transition(const PreparedAuthorityTransition& prepared,
                                                    const ProtectedHostKey& key,
                                                    const session::TransitionExpectation& expectation,
                                                    const session::DesktopLinkedSession& session,
                                                    const custody::CredentialStore& store, const Clock& clock) {
  if (expectation.requestDigest != prepared.requestDigest) return failover_refused();
  // The session is checked before the host key signs, so one that is no longer current ends here
  // without a signature being made.
  if (auto current = session::verify_linked_session_current(session, session::linked_session_own_identity(session),
                                                            clock);
      !current) {
    return unexpected(current.error());
  }
  auto approved = attach_native_approval(prepared, key);
  if (!approved) return unexpected(approved.error());

  // The approved request must still promise what the expectation holds.
  const json::Value* transition = approved->find("transition");
  if (transition == nullptr) return failover_refused();
  const auto equals = [&](std::string_view member, const std::string& expected) {
    const auto* value = text_member(*transition, member);
    return value != nullptr && value->as_string() == expected;
  };
  const auto* configuration = text_member(*transition, "configurationJson");
  if (!equals("transitionId", expectation.transitionId) ||
      !equals("newActorRuntimeId", expectation.newActorRuntimeId) ||
      !equals("newActorRegistrationId", expectation.newActorRegistrationId) ||
      !equals("newActorOrigin", expectation.newActorBaseUrl) || configuration == nullptr ||
      failover_configuration_digest(configuration->as_string()) != expectation.configurationDigest) {
    return failover_refused();
  }

  // transition and configuration point into approved, so the comparisons have to be finished
  // before its value is moved into the record.
  const RetainedAuthorityTransition retained{
      .contract = std::string(kRetainedAuthorityTransitionContract),
      .request = std::move(*approved),
      .expectation = expectation,
      .principalId = session.principalId,
      .accountSpaceId = session.accountSpaceId,
      .accountSpaceRevision = session.accountSpaceRevision,
      .actorRegistrationId = session.actorRegistrationId,
      .actorBaseUrl = session.actorBaseUrl,
      .applicationId = session.applicationId,
      .appInstanceId = session.appInstanceId,
  };
  const std::string text = json::write_text(kRetainedAuthorityTransition, retained);
  const std::string account = std::string(kAuthorityTransitionPendingEntryPrefix) + session.appInstanceId;
  auto stored = custody::read_stored_credential(store, session.applicationId, account);
  // A store that cannot be read is not the same as an empty one: going on to write could replace
  // an entry that was merely out of reach.
  if (stored.unavailable()) return unexpected(CoreError(CoreErrorKind::GatewayProofUnavailable));
  if (stored.found()) {
    const auto& bytes = stored.bytes();
    const std::string_view existing(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The same transition approved again: nothing to write. ECDSA proofs
    // differ from one signature to the next, so the proof is left out of
    // the comparison; everything else must be byte for byte the same.
    if (existing == text) return {};
    // An entry that cannot be read as a retained transition leaves kept without a value and falls
    // through to the refusal, so it is not overwritten either. Both sides are written out by the
    // same writer, so differences in the stored layout do not count here.
    auto kept = json::read_text(kRetainedAuthorityTransition, existing);
    if (kept && json::write_text(kRetainedAuthorityTransition, without_proof(*kept)) ==
                    json::write_text(kRetainedAuthorityTransition, without_proof(retained))) {
      return {};
    }
    return failover_refused();
  }
  return custody::write_stored_credential(
      store, session.applicationId, account,
      SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

}  // namespace quillmarsh::keystead

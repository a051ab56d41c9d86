/*
 * Turns a checked request into a signature by the protected host key. The intent entry points
 * first test kind, state and key scope, then verify the intent, have sign_request obtain and check
 * the signature, and verify the intent again at the time of the decision. The authorization texts
 * have no intent to verify; they are held to a size limit and a fixed prefix instead. Refusals
 * that can be known beforehand come before the helper is called, so the person is not asked to
 * approve something that would then be turned down.
 */
#include "core/keystead/host_signing.hpp"

#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/text/identifiers.hpp"
#include "base/time/rfc3339.hpp"

namespace quillmarsh::keystead {
namespace {

using services::CoreError;
using services::CoreErrorKind;
using signing::KeysteadSigningIntent;

// Returns only the unexpected part, without a value type, so the same helper serves functions with
// different Result types.
auto refuse_intent() { return unexpected(CoreError(CoreErrorKind::SigningIntentInvalid)); }
auto refuse_contract() { return unexpected(CoreError(CoreErrorKind::RuntimeInvalidContract)); }

bool is_empty(const std::string& text) { return text.empty(); }

// Whether the intent was issued for this host key's realm, principal and
// app instance.
bool key_scope_fits(const ProtectedHostKey& key, const KeysteadSigningIntent& intent,
                    const services::ActorRequestIdentity& identity) {
  // The hub comes from the intent, the principal and app instance from the session. An intent for
  // another hub therefore yields another scope and does not match the one the helper's key was
  // opened with.
  auto scope = keystead_host_key_scope(intent.actorHubId, identity.principalId, identity.appInstanceId);
  return scope && *scope == key.helper.keyScope;
}

// Takes the time as an argument instead of reading the clock, so a caller can verify at the very
// instant it later records as decidedAt.
Result<void, CoreError> verify_at(const KeysteadSigningIntent& intent, const HostSigningInputs& inputs, UtcTime now) {
  const signing::SigningIntentContext context{.identity = inputs.identity,
                                              .trusted_keys = inputs.trusted_keys,
                                              .now = now,
                                              .protected_profile_check = inputs.protected_profile_check};
  return signing::verify_signing_intent(intent, context);
}

// The helper signs the request's digest, shown the request itself so that
// the person is asked in words that name it; the signature is checked again
// with the host key before anything is built from it. A helper failure
// carries its own text.
Result<crypto::P256RawSignature, CoreError> sign_request(const ProtectedHostKey& key, std::string_view challenge_ref,
                                                         std::string_view request, CoreErrorKind refused_as) {
  const auto digest = crypto::sha256(request);
  auto signature = sign_with_protected_p256_key(key.helper, "host_sign", challenge_ref, digest, request);
  // A helper error always maps to the user-presence kind, whatever refused_as says; refused_as
  // covers only the check of the signature that follows.
  if (!signature) return unexpected(CoreError::first_native_host_user_presence_unavailable(signature.error().message));
  // The key comes from the descriptor while the helper did the signing, so this also catches a
  // helper and a descriptor that do not belong together.
  auto public_key = crypto::parse_p256_public_key_text(key.descriptor.publicKey);
  if (!public_key || !public_key->verify_digest(digest, *signature)) return unexpected(CoreError(refused_as));
  return *signature;
}

std::string der_base64(const crypto::P256RawSignature& raw) {
  auto der = crypto::p256_signature_raw_to_der(raw);
  return der ? base64_encode(std::span<const std::uint8_t>(*der)) : std::string();
}

Result<std::vector<std::uint8_t>, CoreError> sign_recovery_text(const ProtectedHostKey& key, std::string_view id,
                                                                std::string_view text, std::string_view prefix) {
  // The limit counts bytes and is inclusive: a text of 32768 bytes passes, one of 32769 is
  // refused. The prefix counts towards it.
  if (!is_bounded_identifier(id, 128) || !text.starts_with(prefix) || text.size() > 32'768) return refuse_contract();
  const auto digest = crypto::sha256(text);
  // The reference is derived from the text, so the same text gives the same reference. It keeps 32
  // of the 64 hex digits, 16 bytes of the digest, and is 36 characters long with "ksi_".
  const std::string challenge_ref = "ksi_" + lower_hex_encode(digest).substr(0, 32);
  auto signature = sign_request(key, challenge_ref, text, CoreErrorKind::RuntimeInvalidContract);
  if (!signature) return unexpected(signature.error());
  auto der = crypto::p256_signature_raw_to_der(*signature);
  if (!der) return refuse_contract();
  return std::move(*der);
}

}  // namespace

// The text is hashed exactly as given, so another encoding of the same key gives another
// reference. The result has 35 characters: 11 of prefix and 24 hex digits.
std::string desktop_key_ref(std::string_view public_key) {
  return "pk_desktop_" + lower_hex_encode(crypto::sha256(public_key)).substr(0, 24);
}

Result<void, CoreError> check_host_state_names_key(const NativeHostState& state, std::string_view public_key) {
  // A state of "binding_required" without a keyRef passes, which lets a host that is not yet bound
  // go on; the same state with another key's reference is refused.
  if (state.publicKey != public_key || state.state == "revoked" ||
      (state.keyRef && *state.keyRef != desktop_key_ref(public_key))) {
    return refuse_intent();
  }
  return {};
}

Result<KeysteadSigningResult, CoreError> host_sign_signing_intent(const ProtectedHostKey& key,
                                                                  const KeysteadSigningIntent& intent,
                                                                  const HostSigningInputs& inputs) {
  if (auto verified = verify_at(intent, inputs, inputs.clock.now()); !verified) return unexpected(verified.error());
  // These tests come after verification and before the prompt. The empty times matter as well as
  // the state: an intent still marked "pending" but carrying a consumedAt or cancelledAt is
  // refused.
  if (intent.state != "pending" || !is_empty(intent.consumedAt) || !is_empty(intent.cancelledAt) ||
      intent.requestedKeyRef != desktop_key_ref(key.descriptor.publicKey)) {
    return refuse_intent();
  }
  auto signature = sign_request(key, intent.intentId, signing::signing_intent_canonical_text(intent),
                                CoreErrorKind::SigningIntentInvalid);
  if (!signature) return unexpected(signature.error());
  // An intent that expired while the person was deciding is not answered.
  const UtcTime decided_at = inputs.clock.now();
  // Say an intent expires at 12:00:00, the prompt opens at 11:59:50 and approval comes at
  // 12:00:05. The first check passed, this one fails, and the finished signature is dropped. Since
  // decided_at is also what the result records, decidedAt is a time at which the intent verified.
  if (auto verified = verify_at(intent, inputs, decided_at); !verified) return unexpected(verified.error());
  return KeysteadSigningResult{
      .contract = std::string(kSigningResultContract),
      .outcome = "approved",
      .intentId = intent.intentId,
      .intentHash = signing::signing_intent_hash(intent),
      .keyRef = desktop_key_ref(key.descriptor.publicKey),
      .publicKey = key.descriptor.publicKey,
      .signature = der_base64(*signature),
      .decidedAt = format_rfc3339_millis(decided_at),
  };
}

Result<KeysteadSigningResult, CoreError> host_sign_general_intent(const ProtectedHostKey& key,
                                                                  const KeysteadSigningIntent& intent,
                                                                  const HostSigningInputs& inputs) {
  // The first two kinds have entry points of their own with extra conditions, so they must not
  // slip through here. The scope is compared here because host_sign_signing_intent itself looks
  // only at state, times and key reference after verifying.
  if (intent.operationKind == "protected_profile_enrollment" || intent.operationKind == "contact_point_mutation" ||
      intent.operationKind == "replica_enrollment" || !key_scope_fits(key, intent, inputs.identity)) {
    return refuse_intent();
  }
  return host_sign_signing_intent(key, intent, inputs);
}

Result<KeysteadSigningResult, CoreError> host_sign_contact_point_mutation(const ProtectedHostKey& key,
                                                                          const KeysteadSigningIntent& intent,
                                                                          const HostSigningInputs& inputs) {
  // Here the state has to arrive empty, unlike in the general path: an intent already marked
  // "pending" is refused.
  if (intent.operationKind != "contact_point_mutation" || !intent.contactPointMutation || !is_empty(intent.state) ||
      !is_empty(intent.consumedAt) || !is_empty(intent.cancelledAt) || !key_scope_fits(key, intent, inputs.identity)) {
    return refuse_intent();
  }
  // host_sign_signing_intent accepts only "pending", so the state is set on a copy and the
  // caller's intent stays as it was. The canonical text and the hash are both taken from this
  // copy.
  KeysteadSigningIntent pending = intent;
  pending.state = "pending";
  return host_sign_signing_intent(key, pending, inputs);
}

Result<ProtectedProfileEnrollmentSigningResult, CoreError> host_sign_domain_enrollment_consent(
    const ProtectedHostKey& key, const KeysteadSigningIntent& intent, const HostSigningInputs& inputs) {
  // The payload is tested first because the next condition dereferences it. The controller key
  // must be this host's own key text, since the signature is returned as the controller's.
  if (!intent.protectedProfileEnrollment || intent.operationKind != "protected_profile_enrollment" ||
      intent.protectedProfileEnrollment->controllerPublicKey != key.descriptor.publicKey || !is_empty(intent.state) ||
      !is_empty(intent.consumedAt) || !is_empty(intent.cancelledAt) || !key_scope_fits(key, intent, inputs.identity)) {
    return refuse_intent();
  }
  KeysteadSigningIntent pending = intent;
  pending.state = "pending";
  // This path repeats the verify, prompt, verify sequence instead of calling
  // host_sign_signing_intent, because the bytes to sign are the consent and not the intent's
  // canonical text.
  if (auto verified = verify_at(pending, inputs, inputs.clock.now()); !verified) return unexpected(verified.error());
  if (pending.requestedKeyRef != desktop_key_ref(key.descriptor.publicKey)) return refuse_intent();

  // The prefix ends in a newline and is part of the signed bytes, so a verifier has to rebuild
  // prefix and consentJson exactly, without reformatting the JSON.
  const std::string consent = std::string(kDomainEnrollmentConsentPrefix) + intent.protectedProfileEnrollment->consentJson;
  auto signature = sign_request(key, intent.intentId, consent, CoreErrorKind::SigningIntentInvalid);
  if (!signature) return unexpected(signature.error());
  const UtcTime decided_at = inputs.clock.now();
  if (auto verified = verify_at(pending, inputs, decided_at); !verified) return unexpected(verified.error());
  // intentHash is taken from the pending copy, while controllerSignature covers the consent text.
  // The two therefore vouch for different bytes, and the signature cannot be checked against the
  // hash.
  return ProtectedProfileEnrollmentSigningResult{
      .contract = std::string(kProtectedProfileEnrollmentSigningResultContract),
      .outcome = "approved",
      .intentId = intent.intentId,
      .intentHash = signing::signing_intent_hash(pending),
      .keyRef = desktop_key_ref(key.descriptor.publicKey),
      .publicKey = key.descriptor.publicKey,
      .controllerSignature = der_base64(*signature),
      .decidedAt = format_rfc3339_millis(decided_at),
  };
}

Result<crypto::P256RawSignature, CoreError> host_sign_authority_transition_approval(const ProtectedHostKey& key,
                                                                                    std::string_view challenge_ref,
                                                                                    std::string_view approval_text) {
  // 393216 bytes is 384 KiB, inclusive, twelve times the limit for the recovery texts.
  if (approval_text.size() > 393'216 || !approval_text.starts_with(kAuthorityTransitionApprovalPrefix)) {
    return refuse_contract();
  }
  return sign_request(key, challenge_ref, approval_text, CoreErrorKind::RuntimeInvalidContract);
}

Result<std::vector<std::uint8_t>, CoreError> host_sign_recovery_promotion_authorization(
    const ProtectedHostKey& key, std::string_view promotion_id, std::string_view authorization_text) {
  // The prefix is what separates this from the preparation call below: the two differ right after
  // "promotion-", so a text meant for one is refused by the other.
  return sign_recovery_text(key, promotion_id, authorization_text, kRecoveryPromotionAuthorizationPrefix);
}

Result<std::vector<std::uint8_t>, CoreError> host_sign_recovery_promotion_preparation_authorization(
    const ProtectedHostKey& key, std::string_view preparation_id, std::string_view authorization_text) {
  return sign_recovery_text(key, preparation_id, authorization_text, kRecoveryPromotionPreparationPrefix);
}

}  // namespace quillmarsh::keystead

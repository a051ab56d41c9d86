#pragma once

// Every signature the native Keystead host makes with its protected key:
// approvals of actor signing intents and three protected authorization
// texts. For each: what is checked before the person is asked, which exact
// bytes are hashed and signed, which challenge reference the helper is
// shown, and how the signature is checked again before it is used.

#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/crypto/p256.hpp"
#include "base/json/record.hpp"
#include "base/time/clock.hpp"
#include "core/keystead/host_records.hpp"
#include "core/keystead/protected_helper.hpp"
#include "core/services/core_error.hpp"
#include "core/signing/signing_intent.hpp"

namespace quillmarsh::keystead {

inline constexpr std::string_view kProtectedProfileEnrollmentSigningResultContract =
    "quillmarsh.keystead.protected-profile-enrollment-signing-result.v1";
inline constexpr std::string_view kAuthorityTransitionApprovalPrefix =
    "quillmarsh.userauth.authority-transition-native-approval.v1\n";
inline constexpr std::string_view kRecoveryPromotionAuthorizationPrefix =
    "quillmarsh.protected-recovery-promotion-authorization.v1\n";
inline constexpr std::string_view kRecoveryPromotionPreparationPrefix =
    "quillmarsh.protected-recovery-promotion-preparation-authorization.v1\n";
inline constexpr std::string_view kDomainEnrollmentConsentPrefix =
    "quillmarsh.protected-domain-enrollment-consent.controller.v1\n";

// The protected host key as the commands hold it once it is described.
struct ProtectedHostKey {
  ProtectedPresenceHelper helper;
  ProtectedKeyDescriptor descriptor;
};

struct ProtectedProfileEnrollmentSigningResult {
  std::string contract;
  std::string outcome;
  std::string intentId;
  std::string intentHash;
  std::string keyRef;
  std::string publicKey;
  std::string controllerSignature;
  std::string decidedAt;
  friend bool operator==(const ProtectedProfileEnrollmentSigningResult&,
                         const ProtectedProfileEnrollmentSigningResult&) = default;
};

inline const auto kProtectedProfileEnrollmentSigningResult = json::record<ProtectedProfileEnrollmentSigningResult>(
    "ProtectedProfileEnrollmentSigningResult",
    json::field("contract", &ProtectedProfileEnrollmentSigningResult::contract),
    json::field("outcome", &ProtectedProfileEnrollmentSigningResult::outcome),
    json::field("intentId", &ProtectedProfileEnrollmentSigningResult::intentId),
    json::field("intentHash", &ProtectedProfileEnrollmentSigningResult::intentHash),
    json::field("keyRef", &ProtectedProfileEnrollmentSigningResult::keyRef),
    json::field("publicKey", &ProtectedProfileEnrollmentSigningResult::publicKey),
    json::field("controllerSignature", &ProtectedProfileEnrollmentSigningResult::controllerSignature),
    json::field("decidedAt", &ProtectedProfileEnrollmentSigningResult::decidedAt));

// "pk_desktop_" and the first 24 lower-case hex digits of the SHA-256 of
// the public key text.
std::string desktop_key_ref(std::string_view public_key);

// The actor's host state names this host key: the same public key text,
// not revoked, and a bound key reference (when there is one) that is this
// key's. Anything else is SigningIntentInvalid.
Result<void, services::CoreError> check_host_state_names_key(const NativeHostState& state,
                                                             std::string_view public_key);

// What an intent is checked against: the session's identity, the actor
// keys the installation trusts, and the clock read before and after the
// person's approval.
struct HostSigningInputs {
  const services::ActorRequestIdentity& identity;
  const signing::TrustedAttestationKeys& trusted_keys;
  const Clock& clock;
  signing::ProtectedProfileBindingCheck protected_profile_check = {};
};

Result<KeysteadSigningResult, services::CoreError> host_sign_signing_intent(const ProtectedHostKey& key,
                                                                            const signing::KeysteadSigningIntent& intent,
                                                                            const HostSigningInputs& inputs);
// Every operation kind but the protected-profile enrollment, contact-point
// mutation and replica enrollment, under this host's key scope.
Result<KeysteadSigningResult, services::CoreError> host_sign_general_intent(const ProtectedHostKey& key,
                                                                            const signing::KeysteadSigningIntent& intent,
                                                                            const HostSigningInputs& inputs);
Result<KeysteadSigningResult, services::CoreError> host_sign_contact_point_mutation(
    const ProtectedHostKey& key, const signing::KeysteadSigningIntent& intent, const HostSigningInputs& inputs);
Result<ProtectedProfileEnrollmentSigningResult, services::CoreError> host_sign_domain_enrollment_consent(
    const ProtectedHostKey& key, const signing::KeysteadSigningIntent& intent, const HostSigningInputs& inputs);

// The 64 bytes r then s over the SHA-256 of the whole approval text.
Result<crypto::P256RawSignature, services::CoreError> host_sign_authority_transition_approval(
    const ProtectedHostKey& key, std::string_view challenge_ref, std::string_view approval_text);
// DER signatures over the SHA-256 of the whole authorization text.
Result<std::vector<std::uint8_t>, services::CoreError> host_sign_recovery_promotion_authorization(
    const ProtectedHostKey& key, std::string_view promotion_id, std::string_view authorization_text);
Result<std::vector<std::uint8_t>, services::CoreError> host_sign_recovery_promotion_preparation_authorization(
    const ProtectedHostKey& key, std::string_view preparation_id, std::string_view authorization_text);

}  // namespace quillmarsh::keystead

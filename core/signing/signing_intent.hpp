#pragma once

// Signing intents: the canonical text the actor service attests and the
// intent hash covers, and the checks an intent passes before it is shown,
// approved or signed.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/time/utc_time.hpp"
#include "core/services/actor_client.hpp"
#include "core/services/core_error.hpp"
#include "core/signing/signing_records.hpp"

namespace quillmarsh::signing {

inline constexpr std::string_view kSigningIntentContract = "quillmarsh.keystead.signing-intent.v1";

// Key id to the 32 bytes of an Ed25519 public key.
using TrustedAttestationKeys = std::map<std::string, std::vector<std::uint8_t>, std::less<>>;

// The protected-profile enrollment binding check; without one given, the
// enrollment feature's own check of the binding and its consent.
using ProtectedProfileBindingCheck = std::function<bool(
    const ProtectedProfileEnrollmentIntentBinding&, const KeysteadSigningIntent&, const services::ActorRequestIdentity&)>;

std::string signing_intent_canonical_text(const KeysteadSigningIntent& intent);
// The operation kind a signing intent's canonical text names, read back from
// its own lines; nullopt for bytes that are not such a text (another
// contract, a line out of its order or form, anything after the last line).
std::optional<std::string> read_signing_intent_operation_kind(std::string_view text);
// 64 lower-case hex digits of the canonical text's SHA-256.
std::string signing_intent_hash(const KeysteadSigningIntent& intent);

struct SigningIntentContext {
  const services::ActorRequestIdentity& identity;
  const BrokerRequest* broker_request = nullptr;
  const TrustedAttestationKeys& trusted_keys;
  UtcTime now;
  ProtectedProfileBindingCheck protected_profile_check = {};
};

Result<void, services::CoreError> verify_signing_intent(const KeysteadSigningIntent& intent,
                                                        const SigningIntentContext& context);
// Refuses the enrollment, contact-point and replica kinds before any check.
Result<void, services::CoreError> verify_general_signing_intent(const KeysteadSigningIntent& intent,
                                                                const SigningIntentContext& context);

}  // namespace quillmarsh::signing

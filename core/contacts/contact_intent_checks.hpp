#pragma once

// The checks of what the actor service answers for a contact-point change:
// the issuance (the request echoed unchanged, the signing intent's fields and
// time window, its attestation by an installed actor key, the readable
// review), and the immutable receipt of an applied change; and the intent's
// canonical text that the attestation and the approval's intent hash cover.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/value.hpp"
#include "base/time/clock.hpp"
#include "core/contacts/contact_records.hpp"
#include "core/keystead/contact_signing_records.hpp"
#include "core/signing/signing_intent.hpp"

namespace quillmarsh::contacts {

inline constexpr std::string_view kIssuanceContract = "quillmarsh.keystead.contact-point-mutation-request.v1";
inline constexpr std::string_view kSigningIntentContract = "quillmarsh.keystead.signing-intent.v1";
inline constexpr std::string_view kReceiptContract = "quillmarsh.actor.contact-point-mutation-receipt.v1";
// An intent id is looked up by retained operations as an operation id is,
// so it is held to the same 128 bytes where it is accepted.
inline constexpr std::size_t kIntentIdMaxBytes = 128;
inline constexpr std::int64_t kIntentFutureSkewSeconds = 30;
inline constexpr std::int64_t kIntentMaxLifetimeSeconds = 240;

inline constexpr std::string_view kRequestChanged = "Actor changed the canonical contact request.";
inline constexpr std::string_view kInvalidIntentTime = "Invalid contact intent time.";
inline constexpr std::string_view kInvalidIntentExpiry = "Invalid contact intent expiry.";
inline constexpr std::string_view kMismatchedIntent = "Actor returned a mismatched contact signing intent.";
inline constexpr std::string_view kNotSignedByInstalledActor = "Contact intent is not signed by the installed Actor.";
inline constexpr std::string_view kInstalledActorKeyInvalid = "Installed Actor key is invalid.";
inline constexpr std::string_view kActorSignatureInvalid = "Actor contact signature is invalid.";
inline constexpr std::string_view kReviewMismatch = "Actor's readable review does not match its signed intent.";
inline constexpr std::string_view kUnsupportedOperation = "Actor returned an unsupported contact operation.";
inline constexpr std::string_view kInvalidReceipt = "Actor returned an invalid immutable receipt.";

// What the checks compare with, from the request's discovery context.
struct ContactIntentContext {
  std::string principalId;
  std::string platform;
  std::string actorRegistrationRef;
  std::string hostKeyRef;
  signing::TrustedAttestationKeys actorKeys;
};

struct ContactIssuance {
  std::string contract;
  json::Value request;
  keystead::ContactSigningIntent intent;
  json::Value review;
};

// The 32-line text: each field name, "=", the unpadded base64url of its
// value, and a line feed.
Outcome<std::string> contact_intent_canonical_text(const keystead::ContactSigningIntent& intent);

Outcome<void> verify_contact_intent_attestation(const keystead::ContactSigningIntent& intent,
                                                const ContactIntentContext& context);
Outcome<void> verify_contact_review_set(const json::Value& review, const json::Value& set,
                                        const ContactIntentBinding& binding);
Outcome<void> verify_contact_review(const json::Value& request, const ContactIssuance& issuance);
Outcome<void> verify_contact_mutation_issuance(const ContactIntentContext& context, const json::Value& request,
                                               const ContactIssuance& issuance, const Clock& clock = system_clock());
Outcome<void> verify_contact_mutation_receipt(const json::Value& receipt, const PendingMutation& pending,
                                              const ContactIntentContext& context);

}  // namespace quillmarsh::contacts

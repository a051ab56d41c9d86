/*
 * Describes two stored records, a signing intent and the result signed for it, as plain structs
 * paired with JSON descriptors, and reads either of them out of a larger text. Each descriptor
 * ties a JSON name to a struct member; the descriptors of nested records are handed to the
 * intent's descriptor, which uses them for the members of those types. The two functions at the
 * end join a descriptor to the caller's reader. No state is kept here apart from the constant
 * descriptors.
 */
#pragma once

// The actor's signing intent of a retained contact-point change and the
// result this desktop produced for it, read back from the retained
// operation's stored text. The readers take the text reader standing before
// the value and leave it just behind it; they judge no value (contracts,
// words and digests are the contact feature's to check).

#include <string>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "core/signing/signing_records.hpp"

namespace quillmarsh::keystead {

// Times, hashes and the state are held as the text that was stored, so code that relies on them
// has to parse and check them first. The defaulted comparison goes through every member, nested
// records included. A member added here joins that comparison by itself, but it is not read from
// stored text until kContactSigningIntent lists it too.
struct ContactSigningIntent {
  std::string contract;
  std::string intentId;
  std::string actorHubId;
  std::string actorRegistrationRef;
  std::string requestedKeyRef;
  std::string requestedKeyClass;
  std::string operationKind;
  signing::SigningIntentAudience audience;
  signing::SigningIntentNetworkContext networkContext;
  signing::SigningIntentPayloadHash payloadHash;
  signing::SigningIntentSummary humanSummary;
  bool requiresInteractiveApproval = false;
  std::string nonce;
  std::string createdAt;
  std::string expiresAt;
  signing::SigningIntentActorAttestation actorAttestation;
  signing::ContactPointMutationIntentBinding contactPointMutation;
  std::string state;
  std::string consumedAt;
  std::string cancelledAt;
  friend bool operator==(const ContactSigningIntent&, const ContactSigningIntent&) = default;
};

// intentId repeats the id of the intent that was signed, so a result can be matched with its
// ContactSigningIntent; nothing here makes that comparison.
struct ContactSigningResult {
  std::string contract;
  std::string outcome;
  std::string intentId;
  std::string intentHash;
  std::string keyRef;
  std::string publicKey;
  std::string signature;
  friend bool operator==(const ContactSigningResult&, const ContactSigningResult&) = default;
};

// The records nested in the contact intent, named as this intent names them
// (the same fields as the general signing intent's).
inline const auto kIntentAudience = json::record<signing::SigningIntentAudience>(
    "IntentAudience", json::field("kind", &signing::SigningIntentAudience::kind),
    json::field("id", &signing::SigningIntentAudience::id));
inline const auto kIntentHash = json::record<signing::SigningIntentPayloadHash>(
    "IntentHash", json::field("algorithm", &signing::SigningIntentPayloadHash::algorithm),
    json::field("value", &signing::SigningIntentPayloadHash::value));
inline const auto kIntentSummary = json::record<signing::SigningIntentSummary>(
    "IntentSummary", json::field("title", &signing::SigningIntentSummary::title),
    json::field("effect", &signing::SigningIntentSummary::effect),
    json::field("risk", &signing::SigningIntentSummary::risk));
inline const auto kIntentAttestation = json::record<signing::SigningIntentActorAttestation>(
    "IntentAttestation", json::field("algorithm", &signing::SigningIntentActorAttestation::algorithm),
    json::field("keyId", &signing::SigningIntentActorAttestation::keyId),
    json::field("signature", &signing::SigningIntentActorAttestation::signature));

// The network of a retained intent may leave out its chain network.
inline const auto kIntentNetwork = json::record<signing::SigningIntentNetworkContext>(
    "IntentNetwork", json::defaulted("chainNetworkId", &signing::SigningIntentNetworkContext::chainNetworkId),
    json::field("runtimeFamilyId", &signing::SigningIntentNetworkContext::runtimeFamilyId),
    json::field("runtimeNetworkLaneId", &signing::SigningIntentNetworkContext::runtimeNetworkLaneId));

// The nested descriptors are passed by name, so they must stay defined above this one to be
// initialised first. The quoted names are the stored format and the member pointers are the C++
// side: renaming a struct member leaves the format alone, while a changed quoted name no longer
// matches entries already stored. The last three members are defaulted, so an intent stored
// without state, consumedAt or cancelledAt can still be read.
inline const auto kContactSigningIntent = json::record<ContactSigningIntent>(
    "ContactSigningIntent", json::field("contract", &ContactSigningIntent::contract),
    json::field("intentId", &ContactSigningIntent::intentId),
    json::field("actorHubId", &ContactSigningIntent::actorHubId),
    json::field("actorRegistrationRef", &ContactSigningIntent::actorRegistrationRef),
    json::field("requestedKeyRef", &ContactSigningIntent::requestedKeyRef),
    json::field("requestedKeyClass", &ContactSigningIntent::requestedKeyClass),
    json::field("operationKind", &ContactSigningIntent::operationKind),
    json::field("audience", &ContactSigningIntent::audience, kIntentAudience),
    json::field("networkContext", &ContactSigningIntent::networkContext, kIntentNetwork),
    json::field("payloadHash", &ContactSigningIntent::payloadHash, kIntentHash),
    json::field("humanSummary", &ContactSigningIntent::humanSummary, kIntentSummary),
    json::field("requiresInteractiveApproval", &ContactSigningIntent::requiresInteractiveApproval),
    json::field("nonce", &ContactSigningIntent::nonce), json::field("createdAt", &ContactSigningIntent::createdAt),
    json::field("expiresAt", &ContactSigningIntent::expiresAt),
    json::field("actorAttestation", &ContactSigningIntent::actorAttestation, kIntentAttestation),
    json::field("contactPointMutation", &ContactSigningIntent::contactPointMutation,
                signing::kContactPointMutationIntentBinding),
    json::defaulted("state", &ContactSigningIntent::state),
    json::defaulted("consumedAt", &ContactSigningIntent::consumedAt),
    json::defaulted("cancelledAt", &ContactSigningIntent::cancelledAt));

// Unlike in the intent, no member is defaulted here: a result has no part that may be left out.
inline const auto kContactSigningResult = json::record<ContactSigningResult>(
    "ContactSigningResult", json::field("contract", &ContactSigningResult::contract),
    json::field("outcome", &ContactSigningResult::outcome), json::field("intentId", &ContactSigningResult::intentId),
    json::field("intentHash", &ContactSigningResult::intentHash), json::field("keyRef", &ContactSigningResult::keyRef),
    json::field("publicKey", &ContactSigningResult::publicKey),
    json::field("signature", &ContactSigningResult::signature));

// read_at works in place on the caller's reader, so the calls for the intent and for the result
// must follow the order in which the two values stand in the stored text.
inline json::Read<ContactSigningIntent> deserialize_contact_signing_intent(json::TextReader& reader) {
  return json::read_at(kContactSigningIntent, reader);
}
inline json::Read<ContactSigningResult> deserialize_contact_signing_result(json::TextReader& reader) {
  return json::read_at(kContactSigningResult, reader);
}

}  // namespace quillmarsh::keystead

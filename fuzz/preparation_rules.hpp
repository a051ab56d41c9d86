#pragma once

// The rules of the Actor's answer asking this desktop to prepare a protected
// recovery (the intent to sign a preparation's authorization, beside the
// review a person reads), as the exchange-answers target holds what the
// desktop takes to them: written here from the answer's own members, with
// this file's figures and texts, so that a rule gone lax in the desktop's
// check cannot agree with itself. Also the answer's bound members made anew
// from its authorization, as the Actor binds them, so that an answer whose
// authorization or review a mutation changed can still be taken.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "base/time/rfc3339.hpp"
#include "core/recovery/recovery_promotion_preparation.hpp"
#include "fuzz/json_members.hpp"
#include "fuzz/text_rules.hpp"

namespace quillmarsh::fuzz::preparation_rules {

inline constexpr std::string_view kAnswerContract =
    "quillmarsh.keystead.protected-failover-takeover-preparation-request.v1";
inline constexpr std::string_view kAuthorizationContract =
    "quillmarsh.protected-recovery-promotion-preparation-authorization.v1";
inline constexpr std::string_view kIntentContract = "quillmarsh.keystead.signing-intent.v1";
inline constexpr std::string_view kHandleLabel = "quillmarsh.desktop.recovery-promotion-preparation-review.v1";
inline constexpr std::string_view kNotice =
    "Durable promises may fence the current writer; a second approval is required to install the candidate.";
inline constexpr std::size_t kLongestAnswer = 65'536;
inline constexpr std::size_t kLongestMessage = 32'768;
inline constexpr std::int64_t kLongestLife = 60;
inline constexpr std::int64_t kIssueLead = 5;
inline constexpr std::int64_t kLargestTerm = 9'007'199'254'740'991;  // 2^53 - 1
inline constexpr std::int64_t kLatestTime = 9'007'199'254'740'992;   // 2^53, not reached
inline constexpr std::int64_t kMostObjects = 1'000'000'000;
inline constexpr std::int64_t kMostBytes = 1'125'899'906'842'624;  // 2^50

// 1 to 128 of letters, digits, "-", ".", ":" and "_".
inline bool identifier(const json::Value* value) {
  const auto t = text(value);
  return t && is_word_text(*t, 128);
}

// "sha256:" and 64 lowercase hexadecimal digits.
inline bool digest(const json::Value* value) {
  const auto t = text(value);
  return t && t->starts_with("sha256:") && is_hex64(t->substr(7));
}

// Padded standard Base64 of exactly 64 bytes, written as it encodes again.
inline bool signature_64(const json::Value* value) {
  const auto t = text(value);
  if (!t) return false;
  auto bytes = base64_decode(*t);
  return bytes && bytes->size() == 64 && base64_encode(*bytes) == *t;
}

inline std::string hex_sha256(std::string_view bytes) { return lower_hex_encode(crypto::sha256(bytes)); }

inline std::string labeled(std::string_view label, std::string_view message) {
  return "sha256:" + hex_sha256(std::string(label) + "\n" + std::string(message));
}

// The authorization's text as it is signed, with or without its signature:
// its members in name order, written compact.
inline std::string authorization_text(const json::Value& authorization, bool with_signature) {
  json::Value copy = authorization;
  if (!with_signature && copy.is_object()) copy.as_object().erase("signature");
  return json::write_compact(copy);
}

// The effect a person reads for the authorization, in the Actor's words.
inline std::optional<std::string> effect_of(const json::Value& a) {
  const auto candidate = text(member(&a, "candidateMemberId"));
  const auto term = whole(member(&a, "proposedTerm"));
  const auto position = whole(member(&a, "committedLogPosition"));
  if (!candidate || !term || !position) return std::nullopt;
  return "Authorize " + std::string(*candidate) + " to ask current replicas for durable term " +
         std::to_string(*term) + " promotion promises at committed log position " + std::to_string(*position) +
         ". A retained quorum irreversibly fences the previous writer, but does not install the replacement until a "
         "separate approval reviews complete evidence.";
}

// The answer with the members the Actor binds to its authorization made
// anew from it: the intent's payload hash, the answer's authorization
// digest and signing message, and the summary's effect. None where the
// answer holds no authorization object inside an intent object.
inline std::optional<json::Value> rebound(const json::Value& answer) {
  if (!answer.is_object()) return std::nullopt;
  json::Value out = answer;
  json::Value* intent = out.as_object().contains("intent") ? &out.as_object()["intent"] : nullptr;
  if (intent == nullptr || !intent->is_object()) return std::nullopt;
  const json::Value* a = member(intent, "protectedFailoverTakeoverPreparation");
  if (a == nullptr || !a->is_object()) return std::nullopt;
  const std::string signed_text = authorization_text(*a, false);
  if (auto* hash = intent->as_object().contains("payloadHash") ? &intent->as_object()["payloadHash"] : nullptr;
      hash != nullptr && hash->is_object()) {
    hash->as_object()["value"] = json::Value(hex_sha256(authorization_text(*a, true)));
  }
  if (auto effect = effect_of(*a)) {
    if (auto* summary = intent->as_object().contains("humanSummary") ? &intent->as_object()["humanSummary"] : nullptr;
        summary != nullptr && summary->is_object()) {
      summary->as_object()["effect"] = json::Value(*effect);
    }
  }
  out.as_object()["authorizationDigest"] = json::Value(labeled(kAuthorizationContract, signed_text));
  out.as_object()["signingMessage"] = json::Value(std::string(kAuthorizationContract) + "\n" + signed_text);
  return out;
}

// Whether an RFC 3339 time falls within that second.
inline bool at_second(const json::Value* value, std::optional<std::int64_t> second) {
  const auto t = text(value);
  if (!t || !second) return false;
  auto parsed = parse_rfc3339(*t);
  if (!parsed) return false;
  const std::int64_t millis = parsed->unix_millis();
  return millis >= *second * 1000 && millis < *second * 1000 + 1000;
}

// The authorization's own rules for this scope at `now` (seconds).
inline bool authorization_holds(const json::Value& a, const recovery::RecoveryPromotionExpectation& scope,
                                std::int64_t now) {
  if (!text_is(member(&a, "contract"), kAuthorizationContract) || !text_is(member(&a, "signature"), "") ||
      !text_is(member(&a, "purpose"), "manual_actor_takeover_preparation") ||
      !text_is(member(&a, "authorityRealmId"), scope.authorityRealmId) ||
      !text_is(member(&a, "ownerPrincipalId"), scope.ownerPrincipalId) ||
      !text_is(member(&a, "recoveryAuthorityId"), scope.recoveryAuthorityId) ||
      !text_is(member(&a, "recoveryKeyRef"), scope.recoveryKeyRef)) {
    return false;
  }
  for (const auto name : {"authorizationId", "currentWriterMemberId", "candidateMemberId", "nonce"}) {
    if (!identifier(member(&a, name))) return false;
  }
  if (*text(member(&a, "candidateMemberId")) == *text(member(&a, "currentWriterMemberId"))) return false;
  for (const auto name : {"configurationDigest", "currentWriterFenceDigest", "committedOperationDigest"}) {
    if (!digest(member(&a, name))) return false;
  }
  const json::Value* closure = member(&a, "committedClosure");
  const auto objects = whole(member(closure, "objectCount"));
  const auto bytes = whole(member(closure, "byteCount"));
  if (!identifier(member(closure, "checkpoint")) || !digest(member(closure, "digest")) || !objects || *objects < 0 ||
      *objects > kMostObjects || !bytes || *bytes < 0 || *bytes > kMostBytes) {
    return false;
  }
  const auto current = whole(member(&a, "currentTerm"));
  const auto proposed = whole(member(&a, "proposedTerm"));
  const auto position = whole(member(&a, "committedLogPosition"));
  if (!current || !proposed || !position || *current <= 0 || *proposed <= *current || *proposed > kLargestTerm ||
      *position < 0) {
    return false;
  }
  const auto issued = whole(member(&a, "issuedAt"));
  const auto expires = whole(member(&a, "expiresAt"));
  return issued && expires && *expires < kLatestTime && *issued <= now + kIssueLead && *issued < *expires &&
         *expires - *issued <= kLongestLife && now < *expires;
}

// The review a person reads names what the authorization does, member by
// member, with the notice that a second approval follows.
inline bool review_holds(const json::Value& review, const json::Value& a) {
  for (const auto name : {"currentWriterMemberId", "candidateMemberId", "currentTerm", "proposedTerm",
                          "committedLogPosition", "committedOperationDigest", "committedClosure", "expiresAt"}) {
    const json::Value* shown = member(&review, name);
    const json::Value* authorized = member(&a, name);
    if (shown == nullptr || authorized == nullptr || !(*shown == *authorized)) return false;
  }
  return text_is(member(&review, "effect"), kNotice);
}

// Whether the answer (its text) holds every rule of a preparation this
// desktop takes for this scope at `now`, and `pending` is what it makes of
// it.
inline bool preparation_holds(std::string_view answer_text, const json::Value& answer,
                              const recovery::RecoveryPromotionExpectation& scope, std::int64_t now,
                              const recovery::PendingRecoveryPreparation& pending) {
  if (answer_text.empty() || answer_text.size() > kLongestAnswer ||
      !text_is(member(&answer, "contract"), kAnswerContract)) {
    return false;
  }
  const json::Value* intent = member(&answer, "intent");
  const json::Value* a = member(intent, "protectedFailoverTakeoverPreparation");
  const json::Value* review = member(&answer, "review");
  if (a == nullptr || review == nullptr || !authorization_holds(*a, scope, now) || !review_holds(*review, *a)) {
    return false;
  }
  const std::string signed_text = authorization_text(*a, false);
  const std::string message = std::string(kAuthorizationContract) + "\n" + signed_text;
  const json::Value* audience = member(intent, "audience");
  const json::Value* hash = member(intent, "payloadHash");
  const json::Value* summary = member(intent, "humanSummary");
  const json::Value* attestation = member(intent, "actorAttestation");
  const json::Value* interactive = member(intent, "requiresInteractiveApproval");
  const bool intent_holds =
      text_is(member(intent, "contract"), kIntentContract) && identifier(member(intent, "intentId")) &&
      identifier(member(intent, "actorHubId")) &&
      text_is(member(intent, "actorRegistrationRef"), scope.actorRegistrationId) &&
      text_is(member(intent, "requestedKeyRef"), scope.recoveryKeyRef) &&
      text_is(member(intent, "requestedKeyClass"), "device_manager") &&
      text_is(member(intent, "operationKind"), "protected_failover_takeover_preparation") &&
      text_is(member(audience, "kind"), "actor_hub") && member(audience, "id") != nullptr &&
      *member(audience, "id") == *member(intent, "actorHubId") && text_is(member(hash, "algorithm"), "sha256") &&
      text_is(member(hash, "value"), hex_sha256(authorization_text(*a, true))) &&
      text_is(member(summary, "title"), "Prepare protected Actor recovery") &&
      text_is(member(summary, "effect"), *effect_of(*a)) && text_is(member(summary, "risk"), "high") &&
      interactive != nullptr && interactive->is_bool() && interactive->as_bool() &&
      text_is(member(intent, "nonce"), *text(member(a, "nonce"))) &&
      at_second(member(intent, "createdAt"), whole(member(a, "issuedAt"))) &&
      at_second(member(intent, "expiresAt"), whole(member(a, "expiresAt"))) &&
      text_is(member(attestation, "algorithm"), "Ed25519") && identifier(member(attestation, "keyId")) &&
      signature_64(member(attestation, "signature"));
  if (!intent_holds || !text_is(member(&answer, "authorizationDigest"), labeled(kAuthorizationContract, signed_text)) ||
      !text_is(member(&answer, "signingMessage"), message) || message.size() > kLongestMessage) {
    return false;
  }
  // What the desktop keeps and shows: the authorization as it came, its
  // digest and message, and a view of what it does.
  const std::string intent_id(*text(member(intent, "intentId")));
  const auto& v = pending.view;
  const std::string candidate(*text(member(a, "candidateMemberId")));
  const json::Value* closure = member(a, "committedClosure");
  return json::write_compact(json::to_value(recovery::kPreparationAuthorization, pending.authorization)) ==
             json::write_compact(*a) &&
         pending.authorizationDigest == labeled(kAuthorizationContract, signed_text) &&
         pending.signingMessage == message && pending.intentId == intent_id &&
         v.handle == labeled(kHandleLabel, intent_id + "\n" + message) &&
         text_is(member(a, "currentWriterMemberId"), v.currentWriter) && v.proposedWriter == candidate &&
         whole(member(a, "currentTerm")) == v.currentTerm && whole(member(a, "proposedTerm")) == v.proposedTerm &&
         whole(member(a, "committedLogPosition")) == v.committedLogPosition &&
         text_is(member(closure, "checkpoint"), v.committedCheckpoint) &&
         whole(member(closure, "objectCount")) == v.committedObjectCount &&
         whole(member(closure, "byteCount")) == v.committedByteCount && whole(member(a, "expiresAt")) == v.expiresAt &&
         v.warning == kNotice && v.secondApprovalRequired && v.confirmation == "PREPARE TAKEOVER AS " + candidate;
}

}  // namespace quillmarsh::fuzz::preparation_rules

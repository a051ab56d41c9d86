#pragma once

// What the exchange-answers target checks its answers against (the pending
// remote enrollment, the authority transition's preparation request, the
// time of the checks) and the transition the stored-state target keeps the
// route of, with answers and records of the shape that passes those checks,
// made from the same values: the seed maker writes them, so the fuzzer's
// mutations start past the checks' first refusals instead of at them.

#include <cstdint>
#include <string>

#include "base/crypto/ed25519.hpp"
#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "base/time/rfc3339.hpp"
#include "base/url/url.hpp"
#include "core/keystead/transition_completion.hpp"
#include "core/recovery/authority_transition_preparation.hpp"
#include "core/session/transition_response.hpp"
#include "core/session/linked_session.hpp"
#include "core/session/method_removal.hpp"
#include "core/signin/remote_enrollment.hpp"
#include "core/signing/native_web_signin.hpp"
#include "core/signing/signing_intent.hpp"
#include "fuzz/signed_in.hpp"

namespace quillmarsh::fuzz::answer_shapes {

// The time the checks run at: 2026-03-01T10:00:00Z.
inline constexpr std::int64_t kNowMillis = 1'772'359'200'000;

inline session::DesktopLinkedSession linked_session() { return signed_in_session("https://actor.example/"); }

// The remote enrollment this desktop started: its invitation and the
// browser sign-in request the review's digest is taken over.
inline signin::PendingRemoteEnrollment pending_enrollment() {
  signin::DesktopAuthorizationRequest request;
  request.authorizationUrl =
      "https://auth.quillmarsh.example/authorize?response_type=code&client_id=quillmarsh-desktop&state=state-1";
  request.state = "state-1";
  request.redirectUri = "http://127.0.0.1:1/quillmarsh-userauth/callback";
  request.targetProductId = "quillmarsh-desktop";
  request.platform = kSignedInIdentity.platform;
  return {"den_0001", std::move(request), *Url::parse("https://auth.quillmarsh.example/"),
          kSignedInIdentity.appInstanceId, "p256:x963:BAAA", true};
}

// The review the service answers for it, approved and good for a minute.
inline json::Value enrollment_review() {
  const auto pending = pending_enrollment();
  const auto url = Url::parse(pending.request.authorizationUrl);
  const std::string query(*url->query());
  const std::string digest = signin::enrollment_request_digest(query);
  return json::Value(json::Value::Object{
      {"contract", std::string(signin::kDeviceEnrollmentContract)},
      {"invitationId", pending.invitationId},
      {"state", "approved"},
      {"requestDigest", digest},
      {"displayCode", signin::enrollment_display_code(pending.invitationId, digest)},
      {"expiresAt", "2026-03-01T10:01:00Z"},
      {"targetProductId", pending.request.targetProductId},
      {"platform", pending.request.platform},
      {"targetConfirmed", false}});
}

// A sign-in method's removal challenge and the claims it binds, issued a
// second before now and good for a minute.
// The removal challenge's answer (a challenge with its token and the claims
// it is bound to); with `inner`, the challenge without its token and proof
// message and, beside it, the token's payload, from which the target makes
// both.
inline json::Value method_removal_answer(bool inner = false) {
  const auto& id = kSignedInIdentity;
  json::Value::Object claims{
      {"method", "email"},
      {"principalId", std::string(id.principalId)},
      {"deviceId", "dev-0001"},
      {"applicationId", std::string(id.applicationId)},
      {"appInstanceId", std::string(id.appInstanceId)},
      {"publicKey", "p256:x963:BAAA"},
      {"platform", std::string(id.platform)},
      {"signerIdentity", std::string(id.signerIdentity)},
      {"userauthOrigin", "https://auth.quillmarsh.example"},
      {"actorRealm", "realm-main"},
  };
  json::Value::Object payload = claims;
  payload.emplace("userId", json::Value(std::uint64_t{7}));
  payload.emplace("credentialId", "dnc_credential-1");
  payload.emplace("nonce", std::string(43, 'n'));
  payload.emplace("issuedAt", json::Value(static_cast<std::uint64_t>(kNowMillis - 1000)));
  payload.emplace("expiresAt", json::Value(static_cast<std::uint64_t>(kNowMillis + 60'000)));
  if (inner) {
    const json::Value challenge(json::Value::Object{
        {"contract", std::string(session::kMethodRemovalContract)},
        {"method", "email"},
        {"expiresAt", "2026-03-01T10:01:00.000Z"},
        {"requestMethod", std::string(session::kMethodRemovalRequestMethod)},
        {"requestPath", std::string(session::kMethodRemovalPath)},
        {"existingSessionsRevoked", false}});
    return json::Value(json::Value::Object{{"challenge", challenge},
                                           {"claims", json::Value(std::move(claims))},
                                           {"payload", json::Value(std::move(payload))}});
  }
  const std::string token =
      "dnmr1." + base64url_encode(json::write_compact(json::Value(std::move(payload)))) + "." + std::string(43, 'T');
  const json::Value challenge(json::Value::Object{
      {"contract", std::string(session::kMethodRemovalContract)},
      {"challengeId", token},
      {"method", "email"},
      {"expiresAt", "2026-03-01T10:01:00.000Z"},
      {"requestMethod", std::string(session::kMethodRemovalRequestMethod)},
      {"requestPath", std::string(session::kMethodRemovalPath)},
      {"proofMessage", session::format_method_removal_message(token)},
      {"existingSessionsRevoked", false}});
  return json::Value(json::Value::Object{{"challenge", challenge}, {"claims", json::Value(std::move(claims))}});
}

// The authority transition this desktop asks the service to prepare (to
// expire at the time given).
inline recovery::AuthorityTransitionPrepareRequest preparation_request(std::string expires_at = "2026-03-01T10:10:00Z") {
  return {.contract = std::string(recovery::kPrepareRequestContract),
          .transitionId = "transition-0001",
          .protectedAuthorityRealmId = "realm-main",
          .newActorOrigin = "https://actor-two.example",
          .newActorRuntimeId = "runtime-2",
          .newActorRegistrationId = "reg_0002",
          .configurationJson = "{}",
          .promotionEvidenceJson = "{}",
          .expiresAt = std::move(expires_at)};
}

// The service's preparation of it for the signed-in session: the review,
// the admission with the transition and the native approval, and the
// statement the approval signs, bound by the pair digest (for the session
// and the request's expiry given).
inline std::string preparation_answer(const session::DesktopLinkedSession& s = linked_session(),
                                      const std::string& expires_at = "2026-03-01T10:10:00Z") {
  using O = json::Value::Object;
  const auto request = preparation_request(expires_at);
  const std::string digest = "sha256:" + std::string(64, 'b');
  const std::string approval_id = "ata_" + std::string(64, 'b');
  const O statement{{"contract", std::string(recovery::kNativeApprovalContract)},
                    {"approvalId", approval_id},
                    {"requestDigest", digest},
                    {"principalId", s.principalId},
                    {"applicationId", s.applicationId},
                    {"appInstanceId", s.appInstanceId},
                    {"sessionRef", "sref-1"},
                    {"issuedAt", json::Value(std::uint64_t{1})},
                    {"expiresAt", json::Value(std::uint64_t{2})}};
  const O transition{{"transitionId", request.transitionId},
                     {"actorPrincipalId", s.principalId},
                     {"actorAccountSpaceId", s.accountSpaceId},
                     {"actorAccountSpaceRevision", json::Value(s.accountSpaceRevision)},
                     {"oldActorOrigin", s.actorBaseUrl},
                     {"oldActorRegistrationId", s.actorRegistrationId},
                     {"newActorOrigin", request.newActorOrigin},
                     {"newActorRuntimeId", request.newActorRuntimeId},
                     {"newActorRegistrationId", request.newActorRegistrationId},
                     {"configurationJson", request.configurationJson}};
  const O approval{{"contract", std::string(recovery::kNativeApprovalContract)},
                   {"approvalId", approval_id},
                   {"requestDigest", digest},
                   {"sessionRef", "sref-1"},
                   {"issuedAt", json::Value(std::uint64_t{1})},
                   {"expiresAt", json::Value(std::uint64_t{2})}};
  const std::string signing = std::string(recovery::kNativeApprovalContract) + "\n" +
                              json::write_compact(json::Value(statement));
  const O answer{
      {"contract", std::string(recovery::kPreparationContract)},
      {"requestDigest", digest},
      {"preparationDigest", recovery::preparation_pair_digest(digest, signing)},
      {"review", json::Value(O{{"operation", std::string(recovery::kReviewOperation)},
                               {"principalId", s.principalId},
                               {"fromActorOrigin", s.actorBaseUrl},
                               {"toActorOrigin", request.newActorOrigin},
                               {"expiresAt", expires_at}})},
      {"signingMessage", signing},
      {"admission", json::Value(O{{"contract", std::string(recovery::kAdmissionContract)},
                                  {"transition", json::Value(transition)},
                                  {"nativeApproval", json::Value(approval)}})}};
  return json::write_compact(json::Value(answer));
}

// The actor's attestation key the native web sign-in target trusts (a test
// key of a fixed seed), and the web sign-in intent it checks a consumed
// approval against.
inline const crypto::Ed25519PrivateKey& web_signin_actor_key() {
  static const auto key = crypto::Ed25519PrivateKey::from_seed(std::vector<std::uint8_t>(32, 7)).value();
  return key;
}

inline signing::TrustedAttestationKeys web_signin_trusted_keys() {
  const auto bytes = web_signin_actor_key().public_key().bytes();
  return {{"actor-key-1", std::vector<std::uint8_t>(bytes.begin(), bytes.end())}};
}

inline signing::WebSigninIntent web_signin_intent() {
  signing::WebSigninIntent web;
  web.intent.intentId = "ksi_websignin000000000001";
  web.intent.actorHubId = "runtime-1";
  web.intent.actorAttestation.keyId = "actor-key-1";
  web.scope.requestId = "nwr_0001";
  web.scope.requestDigest = "sha256:" + std::string(64, 'd');
  web.scope.targetOrigin = "https://shop.example";
  web.scope.targetOriginHash = "sha256:" + std::string(64, 'e');
  web.scope.audience = "https://shop.example";
  web.scope.expiresAt = "2026-03-01T10:05:00Z";
  return web;
}

// The actor's answer consuming that intent: its approval bound to the
// intent, the scope and the signed-in desktop, signed by the trusted key
// over the approval without its signature.
inline json::Value web_signin_consumed_answer() {
  const auto web = web_signin_intent();
  const auto& id = kSignedInIdentity;
  signing::NativeWebSigninApproval a;
  a.contract = std::string(signing::kNativeWebSigninApprovalContract);
  a.actorRegistrationRef = id.actorRegistrationId;
  a.actorRuntimeId = web.intent.actorHubId;
  a.approvingAppInstanceId = id.appInstanceId;
  a.approvingDeviceId = "dev-0001";
  a.audience = web.scope.audience;
  a.expiresAt = web.scope.expiresAt;
  a.intentHash = signing::signing_intent_hash(web.intent);
  a.intentId = web.intent.intentId;
  a.issuedAt = "2026-03-01T10:00:00Z";
  a.keyId = web.intent.actorAttestation.keyId;
  a.principalId = id.principalId;
  a.requestDigest = web.scope.requestDigest;
  a.requestId = web.scope.requestId;
  a.targetOrigin = web.scope.targetOrigin;
  a.targetOriginHash = web.scope.targetOriginHash;
  json::Value approval = json::to_value(signing::native_web_signin_approval_desc(), a);
  approval.as_object().erase("signature");
  const std::string signed_text = json::write_compact(approval);
  const auto signature = web_signin_actor_key().sign(
      std::span(reinterpret_cast<const std::uint8_t*>(signed_text.data()), signed_text.size()));
  approval.as_object()["signature"] = json::Value(base64_encode(std::span<const std::uint8_t>(signature)));
  return json::Value(json::Value::Object{{"state", "consumed"}, {"webSigninApproval", std::move(approval)}});
}

// The transition whose route the stored-state target keeps, completed onto
// the signed-in session `replacement`.
inline session::TransitionExpectation completion_expectation(const session::DesktopLinkedSession& replacement) {
  return {"transition-0001",          "sha256:" + std::string(64, '1'),  "sha256:" + std::string(64, '2'),
          "runtime-2",                replacement.actorRegistrationId, replacement.actorBaseUrl};
}

// The evidence of that completion, bound to the route and the session, with
// a route attestation of the shape the session check reads.
inline keystead::AuthorityTransitionCompletionEvidence completion_evidence(
    const session::DesktopLinkedSession& replacement) {
  const auto e = completion_expectation(replacement);
  const std::string token = "tok_" + std::string(40, 'r');
  keystead::AuthorityTransitionCompletionEvidence evidence;
  evidence.contract = std::string(keystead::kTransitionCompletionEvidenceContract);
  evidence.transitionId = e.transitionId;
  evidence.requestDigest = e.requestDigest;
  evidence.evidenceDigest = "sha256:" + std::string(64, 'a');
  evidence.configurationDigest = e.configurationDigest;
  evidence.promotionTerm = 4;
  evidence.committedLogPosition = 17;
  evidence.newActorRuntimeId = e.newActorRuntimeId;
  evidence.sourcePrincipalId = replacement.principalId;
  evidence.newActorRegistrationId = replacement.actorRegistrationId;
  evidence.newActorBaseUrl = replacement.actorBaseUrl;
  evidence.applicationId = replacement.applicationId;
  evidence.appInstanceId = replacement.appInstanceId;
  evidence.appliedAt = "2026-03-01T09:30:00Z";
  evidence.sessionExpiresAt = replacement.expiresAt;
  evidence.routingAttestation =
      R"({"claims":{"applicationId":")" + replacement.applicationId + R"(","bearerSha256":")" +
      crypto::to_hex(crypto::sha256(token)) +
      R"(","expiresAt":1900000000,"issuedAt":1800000000,"issuerKeyId":"key-1","realmId":"realm-main"},)"
      R"("signature":")" + std::string(84, 'A') + R"(AA==","version":"quillmarsh-native-session-route-v1"})";
  return evidence;
}

}  // namespace quillmarsh::fuzz::answer_shapes

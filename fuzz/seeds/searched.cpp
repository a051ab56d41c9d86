// Records of the shape their checks accept, for the checks a target reaches
// but whose inputs would otherwise all stop at the first refusal: a sign-in
// method's removal challenge, a remote enrollment's review (each also changed
// once for every refusal of its checks) and an authority transition's
// preparation (against what the exchange-answers target holds, with the
// enrollment's delivered result and a preparation's authorization), a
// protected credential's witnessed status, a persona presentation, the sign-in
// methods, a presence enrollment's challenge, a device access closure's
// summary, owner closure and inventory, a security dependency inventory and
// its owner's summary, and a device credential's assurance (service answers),
// a home runtime's broker request and an intent at the signing target's time
// (its attestation's key untrusted there), a consumed web
// sign-in approval signed by the key the native web sign-in target trusts, the
// actor's intent for a contact change, not yet expired, which the
// actor-exchanges target approves as a kept change's, and the evidence of the
// completed transition whose route the stored-state target keeps and the
// recovery preparation it retained, the Actor's answer asking for a recovery
// preparation (on each bound of its authorization and with each member of
// its review one off), a key import's receipt, the Actor's
// authorization of the signed-in host as a transfer's source, and the account
// service's presence assertion for a first native host activation.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/encoding/base64.hpp"
#include "core/admission/persona_records.hpp"
#include "core/admission/portable_source_authorization.hpp"
#include "core/contacts/contact_records.hpp"
#include "core/host/first_native_host.hpp"
#include "core/host/presence_enrollment.hpp"
#include "core/key_transfer/transfer_records.hpp"
#include "core/keystead/contact_signing_records.hpp"
#include "core/keystead/host_signing.hpp"
#include "core/security_inventory/device_access_closure.hpp"
#include "core/security_inventory/protected_credential_status.hpp"
#include "core/security_inventory/security_dependency_inventory.hpp"
#include "core/services/session_authorization.hpp"
#include "core/signing/broker_request.hpp"
#include "core/signing/signing_records.hpp"
#include "core/recovery/recovery_promotion_preparation.hpp"
#include "fuzz/answer_shapes.hpp"
#include "fuzz/presence_assertion.hpp"
#include "fuzz/recovery_answers.hpp"
#include "fuzz/seeds/seed_writer.hpp"
#include "fuzz/signed_in.hpp"
#include "tests/support/recovery_records.hpp"

namespace quillmarsh::fuzz {
namespace {

// The picks of the exchange-answers target's readers.
constexpr std::uint8_t kMethodRemoval = 1;
constexpr std::uint8_t kEnrollment = 3;
constexpr std::uint8_t kRecoveryReviews = 5;
constexpr std::uint8_t kAuthorityTransition = 6;
constexpr std::uint8_t kSourceAuthorization = 8;
constexpr std::uint8_t kSearchedRecoveryRecords = 10;

std::string searched_text(const json::Value& value) { return json::write_compact(value); }

// One removal answer for each refusal of the challenge's checks. Most give
// the token's payload, from which the target makes the token and its proof
// message, so each is refused at its own check after that binding; those
// refused at the token's own form give the token and its proof message.
void method_removal_refusals(SeedWriter& out) {
  namespace as = answer_shapes;
  const auto write = [&](std::string_view name, const json::Value& answer) {
    out.write_picked("exchange_answers", "made-method-removal-" + std::string(name), kMethodRemoval,
                     searched_text(answer));
  };
  const auto with_payload = [&](std::string_view name, auto change) {
    json::Value answer = as::method_removal_answer(true);
    auto& parts = answer.as_object();
    change(parts["challenge"].as_object(), parts["claims"].as_object(), parts["payload"]);
    write(name, answer);
  };
  const auto with_token = [&](std::string_view name, const std::string& token) {
    json::Value answer = as::method_removal_answer();
    auto& challenge = answer.as_object()["challenge"].as_object();
    challenge["challengeId"] = json::Value(token);
    challenge["proofMessage"] = json::Value(session::format_method_removal_message(token));
    write(name, answer);
  };
  using Object = json::Value::Object;
  const std::string tag(43, 'T');
  with_payload("unreadable", [](Object& c, Object&, json::Value&) { c["existingSessionsRevoked"] = "no"; });
  with_payload("sessions-revoked", [](Object& c, Object&, json::Value&) { c["existingSessionsRevoked"] = true; });
  {
    json::Value answer = as::method_removal_answer();
    answer.as_object()["challenge"].as_object()["proofMessage"] = "another message";
    write("unbound-proof", answer);
  }
  with_payload("unremovable-method", [](Object& c, Object&, json::Value&) { c["method"] = "passkey"; });
  with_payload("other-method", [](Object&, Object& claims, json::Value&) { claims["method"] = "google"; });
  with_payload("long-token", [](Object&, Object&, json::Value& p) {
    p.as_object()["padding"] = json::Value(std::string(session::kRemovalTokenMaxBytes, 'p'));
  });
  with_token("malformed-token", "dnmr1.payload");
  with_token("non-canonical-payload", "dnmr1.AB." + tag);
  with_token("payload-not-json", "dnmr1." + base64url_encode(std::string_view("not json")) + "." + tag);
  with_payload("payload-not-object", [](Object&, Object&, json::Value& p) { p = json::Value(std::uint64_t{5}); });
  with_payload("payload-short", [](Object&, Object&, json::Value& p) { p.as_object().erase("nonce"); });
  with_payload("empty-claim", [](Object&, Object& claims, json::Value& p) {
    claims["deviceId"] = "";
    p.as_object()["deviceId"] = "";
  });
  with_payload("unbound-claim", [](Object&, Object&, json::Value& p) { p.as_object()["deviceId"] = "dev-0002"; });
  with_payload("no-user", [](Object&, Object&, json::Value& p) {
    p.as_object().erase("userId");
    p.as_object()["user"] = json::Value(std::uint64_t{7});
  });
  with_payload("foreign-credential", [](Object&, Object&, json::Value& p) { p.as_object()["credentialId"] = "dpk_1"; });
  with_payload("untimed", [](Object&, Object&, json::Value& p) { p.as_object()["issuedAt"] = "soon"; });
  with_payload("short-nonce", [](Object&, Object&, json::Value& p) {
    p.as_object()["nonce"] = json::Value(std::string(42, 'n'));
  });
  with_payload("zero-user", [](Object&, Object&, json::Value& p) { p.as_object()["userId"] = json::Value(std::uint64_t{0}); });
  // Each time refused alone: the stated expiry is the payload's, so an
  // answer whose time check let it pass would be accepted whole.
  with_payload("expired", [](Object& c, Object&, json::Value& p) {
    p.as_object()["issuedAt"] = json::Value(static_cast<std::uint64_t>(as::kNowMillis - 120'000));
    p.as_object()["expiresAt"] = json::Value(static_cast<std::uint64_t>(as::kNowMillis - 60'000));
    c["expiresAt"] = "2026-03-01T09:59:00.000Z";
  });
  with_payload("issued-ahead", [](Object&, Object&, json::Value& p) {
    p.as_object()["issuedAt"] = json::Value(static_cast<std::uint64_t>(as::kNowMillis + 10'000));
  });
  with_payload("too-long", [](Object& c, Object&, json::Value& p) {
    p.as_object()["expiresAt"] = json::Value(static_cast<std::uint64_t>(as::kNowMillis + 130'000));
    c["expiresAt"] = "2026-03-01T10:02:10.000Z";
  });
  with_payload("other-stated-expiry", [](Object& c, Object&, json::Value&) { c["expiresAt"] = "2026-03-01T10:02:00.000Z"; });
}

// One enrollment review for each refusal of its checks; the target also
// reads each with its request digest and display code made from the pending
// enrollment's request, so each is refused at its own check after that
// binding.
void enrollment_review_refusals(SeedWriter& out) {
  const auto review = [&](std::string_view name, std::string_view key, json::Value value) {
    json::Value answer = answer_shapes::enrollment_review();
    answer.as_object()[key] = std::move(value);
    out.write_picked("exchange_answers", "made-enrollment-review-" + std::string(name), kEnrollment,
                     searched_text(answer));
  };
  review("other-contract", "contract", "quillmarsh.other.v1");
  review("with-callback", "callbackUri", "http://127.0.0.1:1/quillmarsh-userauth/callback?state=state-1&code=c");
  review("unreadable", "targetConfirmed", "no");
  review("unreadable-expiry", "expiresAt", "soon");
  review("other-invitation", "invitationId", "den_0002");
  review("pending", "state", "pending");
  review("expired", "expiresAt", "2026-03-01T09:59:00Z");
  review("too-long", "expiresAt", "2026-03-01T10:07:00Z");
}

void exchange_answers(SeedWriter& out) {
  namespace as = answer_shapes;
  out.write_picked("exchange_answers", "made-method-removal", kMethodRemoval,
                   searched_text(as::method_removal_answer()));
  out.write_picked("exchange_answers", "made-method-removal-payload", kMethodRemoval,
                   searched_text(as::method_removal_answer(true)));
  method_removal_refusals(out);
  out.write_picked("exchange_answers", "made-enrollment-review", kEnrollment, searched_text(as::enrollment_review()));
  enrollment_review_refusals(out);
  // The enrollment's delivered result: the sign-in callback with its state
  // and code.
  const auto pending = as::pending_enrollment();
  out.write_picked("exchange_answers", "made-enrollment-result", kEnrollment,
                   searched_text(json::Value(json::Value::Object{
                       {"state", "delivered"},
                       {"callbackUri", pending.request.redirectUri + "?state=" + pending.request.state +
                                           "&code=fuzz-sign-in-code-0123456789abcdefABCDEF"}})));
  // The preparation's authorization, as the recovery pick checks it.
  out.write_picked("exchange_answers", "made-preparation-authorization", kSearchedRecoveryRecords,
                   json::write_text(recovery::kPreparationAuthorization, recovery_answers::preparation_authorization()));
  out.write_picked("exchange_answers", "made-preparation-answer", kAuthorityTransition, as::preparation_answer());
  // The linked session a recovery runs in, on the device that is the scope's
  // recovery authority.
  auto recovering = as::linked_session();
  recovering.deviceId = recovery_answers::kScope.recoveryAuthorityId;
  out.write_picked("exchange_answers", "made-recovery-session", kSearchedRecoveryRecords,
                   json::write_text(session::kDesktopLinkedSession, recovering));
  // The Actor's authorization of the signed-in host as a transfer's source,
  // issued a second before the checks' time and good for a minute.
  const auto& id = kSignedInIdentity;
  const admission::PortableSourceAuthorization source{
      .contract = "quillmarsh.keystead.portable-source-authorization.v1",
      .authorizationId = "psa_0001",
      .actorRef = "actor-1",
      .actorRuntimeId = "runtime-1",
      .actorTrustKeyRef = "actor-key-1",
      .actorRegistrationId = std::string(id.actorRegistrationId),
      .sourceAppInstanceId = std::string(id.appInstanceId),
      .sourceApplicationIdentity = {std::string(id.platform), std::string(id.applicationId),
                                    std::string(id.signerIdentity)},
      .sourceApplicationInstancePublicKey = "p256:x963:BAAA",
      .sourceHostRef = "keystead-host:" + std::string(id.appInstanceId),
      .sourceAuthorizationKey = {"source-key-1", "ES256", {"EC", "P-256", std::string(43, 'x'), std::string(43, 'y')}},
      .invitationId = "kri_0001",
      .roles = {"portable_key_source", "keystead_host"},
      .inventoryStatus = "active",
      .issuedAt = "2026-03-01T09:59:59Z",
      .expiresAt = "2026-03-01T10:00:59Z",
      .actorSignature = "Ed25519:runtime-1:c2lnbmF0dXJl"};
  out.write_picked("exchange_answers", "made-source-authorization", kSourceAuthorization,
                   json::write_compact(admission::portable_source_authorization_value(source)));
}

// The Actor's answer asking for a recovery preparation, for the
// exchange-answers target's scope: as the recovery tests' Actor makes it,
// ten seconds into a minute's authorization; with the authorization on each
// bound of its rules and one past it (the answer made for it, so only that
// rule refuses); and with each member of the review a person reads one off
// what the authorization does.
void preparation_answers(SeedWriter& out) {
  using Authorization = recovery::PreparationAuthorization;
  const auto answer = [](const Authorization& a) {
    return test_support::recovery_preparation_answer(a, std::string(recovery_answers::kPreparationIntentId),
                                                      "realm-main", recovery_answers::kScope.actorRegistrationId);
  };
  const auto write = [&](std::string_view name, const json::Value& value) {
    out.write_picked("exchange_answers", "made-preparation-review" + std::string(name), kRecoveryReviews,
                     searched_text(value));
  };
  const Authorization base = recovery_answers::preparation_authorization();
  write("", answer(base));
  const std::int64_t now = recovery_answers::kNow.unix_seconds();
  const std::vector<std::pair<std::string_view, void (*)(Authorization&, std::int64_t)>> bounds{
      {"-living-60-s", [](Authorization& a, std::int64_t) { a.expiresAt = a.issuedAt + 60; }},
      {"-living-61-s", [](Authorization& a, std::int64_t) { a.expiresAt = a.issuedAt + 61; }},
      {"-issued-5-s-ahead", [](Authorization& a, std::int64_t n) { a.issuedAt = n + 5, a.expiresAt = n + 65; }},
      {"-issued-6-s-ahead", [](Authorization& a, std::int64_t n) { a.issuedAt = n + 6, a.expiresAt = n + 66; }},
      {"-expiring-1-s-ahead", [](Authorization& a, std::int64_t n) { a.expiresAt = n + 1; }},
      {"-expiring-now", [](Authorization& a, std::int64_t n) { a.expiresAt = n; }},
      {"-term-at-current", [](Authorization& a, std::int64_t) { a.proposedTerm = a.currentTerm; }},
      {"-term-largest", [](Authorization& a, std::int64_t) { a.proposedTerm = 9'007'199'254'740'991; }},
      {"-term-past-largest", [](Authorization& a, std::int64_t) { a.proposedTerm = 9'007'199'254'740'992; }},
      {"-current-term-0", [](Authorization& a, std::int64_t) { a.currentTerm = 0; }},
      {"-position-0", [](Authorization& a, std::int64_t) { a.committedLogPosition = 0; }},
      {"-position-negative", [](Authorization& a, std::int64_t) { a.committedLogPosition = -1; }},
      {"-objects-most", [](Authorization& a, std::int64_t) { a.committedClosure.objectCount = 1'000'000'000; }},
      {"-objects-past-most", [](Authorization& a, std::int64_t) { a.committedClosure.objectCount = 1'000'000'001; }},
      {"-bytes-most", [](Authorization& a, std::int64_t) { a.committedClosure.byteCount = 1'125'899'906'842'624; }},
      {"-bytes-past-most",
       [](Authorization& a, std::int64_t) { a.committedClosure.byteCount = 1'125'899'906'842'625; }},
      {"-candidate-the-writer", [](Authorization& a, std::int64_t) { a.candidateMemberId = a.currentWriterMemberId; }},
      {"-nonce-128", [](Authorization& a, std::int64_t) { a.nonce = std::string(128, 'n'); }},
      {"-nonce-129", [](Authorization& a, std::int64_t) { a.nonce = std::string(129, 'n'); }},
      {"-digest-capital",
       [](Authorization& a, std::int64_t) { a.configurationDigest = "sha256:" + std::string(64, 'A'); }},
      {"-other-key", [](Authorization& a, std::int64_t) { a.recoveryKeyRef = "recovery-key-2"; }},
      {"-signed", [](Authorization& a, std::int64_t) { a.signature = "c2lnbmF0dXJl"; }},
  };
  for (const auto& [name, change] : bounds) {
    Authorization a = base;
    change(a, now);
    write(name, answer(a));
  }
  const json::Value made = answer(base);
  const std::vector<std::pair<std::string_view, json::Value>> shown{
      {"currentWriterMemberId", json::Value("member-lost-2")},
      {"candidateMemberId", json::Value("member-candidate-2")},
      {"currentTerm", json::Value(std::int64_t{base.currentTerm + 1})},
      {"proposedTerm", json::Value(std::int64_t{base.proposedTerm + 1})},
      {"committedLogPosition", json::Value(std::int64_t{base.committedLogPosition + 1})},
      {"committedOperationDigest", json::Value("sha256:" + std::string(64, '9'))},
      {"expiresAt", json::Value(std::int64_t{base.expiresAt + 1})},
      {"effect", json::Value(std::string(recovery::kSecondApprovalNotice) + " ")},
  };
  for (const auto& [name, value] : shown) {
    json::Value changed = made;
    changed.as_object()["review"].as_object()[std::string(name)] = value;
    write("-shows-other-" + std::string(name), changed);
  }
  json::Value closure = made;
  closure.as_object()["review"].as_object()["committedClosure"].as_object()["objectCount"] =
      json::Value(std::int64_t{base.committedClosure.objectCount + 1});
  write("-shows-other-closure", closure);
}

void service_answers(SeedWriter& out) {
  using security_inventory::ProtectedNativeCredentialStatus;
  ProtectedNativeCredentialStatus active{.contractFamily = "actor-protected-native-credential-witness-status",
                                         .contractVersion = "1",
                                         .status = "active",
                                         .authorityConfigured = true,
                                         .credentialRevision = 3,
                                         .accountSpaceRevision = 7,
                                         .accountSpaceCurrent = true,
                                         .securityFloor = 2,
                                         .tombstoneFloor = 0,
                                         .witnessedAt = 1'772'359'200};
  out.write("service_answers", "made-credential-status-active",
            json::write_text(security_inventory::kProtectedNativeCredentialStatus, active));
  auto revoked = active;
  revoked.status = "revoked";
  revoked.tombstoneFloor = 4;
  out.write("service_answers", "made-credential-status-revoked",
            json::write_text(security_inventory::kProtectedNativeCredentialStatus, revoked));
  ProtectedNativeCredentialStatus none;
  none.contractFamily = active.contractFamily;
  none.contractVersion = "1";
  none.status = "not_enrolled";
  none.authorityConfigured = true;
  out.write("service_answers", "made-credential-status-not-enrolled",
            json::write_text(security_inventory::kProtectedNativeCredentialStatus, none));

  admission::DesktopPersonaPresentation presentation{
      .contract = std::string(admission::kPersonaPresentationContract),
      .state = "choose",
      .personas = {{"persona-1", "Alice", true}, {"persona-2", "Work", false}},
      .suggestions = {{"display_name", "device", "Alice"}, {"display_name", "provider", "A. Example"}},
      .manualEntryAvailable = true};
  out.write("service_answers", "made-persona-presentation",
            json::write_text(admission::kDesktopPersonaPresentation, presentation));
  admission::DesktopSignInMethods methods{
      .contract = std::string(admission::kInstalledSignInMethodsContract),
      .methods = {{"passkey", "Passkey", "connected"}, {"email", "Email", "available"}},
      .deviceAccess = {"This device", "connected"},
      .canManageInBrowser = true};
  out.write("service_answers", "made-sign-in-methods", json::write_text(admission::kDesktopSignInMethods, methods));
  // A presence key enrollment's challenge, good for two minutes from the
  // target's now (2026-03-01T10:00:00Z), and a device credential's assurance.
  const host::PresenceEnrollmentChallenge challenge{
      .contractFamily = std::string(host::kPresenceChallengeFamily),
      .contractVersion = "1",
      .challengeId = "khpct1.payload-1." + std::string(43, 't'),
      .challengeRef = "khpc_" + std::string(48, 'a'),
      .challenge = base64url_encode(std::string(32, '\x5a')),
      .provider = std::string(host::kDesktopPresenceProvider),
      .expiresAt = "2026-03-01T10:02:00Z"};
  out.write("service_answers", "made-presence-challenge",
            json::write_text(host::kPresenceEnrollmentChallenge, challenge));
  // A device access closure: its summary with the authentication service's
  // owner closed and the actor's pending, the owner closure alone, and the
  // inventory of the one summary.
  using security_inventory::SecuritySeparationOwnerClosure;
  const SecuritySeparationOwnerClosure userauth{.ownerFamily = "userauth",
                                                .ownerLane = "primary",
                                                .status = "completed",
                                                .categories = {"credentials", "keystead_hosts"},
                                                .residualExposureCategories = {"credentials"},
                                                .acknowledgedAt = "2026-03-01T10:00:00Z"};
  SecuritySeparationOwnerClosure actor = userauth;
  actor.ownerFamily = "actor";
  actor.status = "pending";
  actor.acknowledgedAt.clear();
  const security_inventory::DeviceAccessClosureSummary summary{.operationId = "op-0001",
                                                               .boundaryStatus = "boundary_committed",
                                                               .accessClosureStatus = "revocations_pending",
                                                               .userauthStatus = "delivered",
                                                               .ownerClosure = {userauth, actor},
                                                               .requiredFollowUp = {"offline_copy_review"},
                                                               .updatedAt = "2026-03-01T10:05:00Z"};
  out.write("service_answers", "made-closure-summary",
            json::write_text(security_inventory::kDeviceAccessClosureSummary, summary));
  out.write("service_answers", "made-owner-closure",
            json::write_text(security_inventory::kSecuritySeparationOwnerClosure, userauth));
  security_inventory::DeviceAccessClosureInventory inventory;
  inventory.contractFamily = "actor-device-access-closure-inventory";
  inventory.contractVersion = "1";
  inventory.items = {summary};
  out.write("service_answers", "made-closure-inventory",
            json::write_text(security_inventory::kDeviceAccessClosureInventory, inventory));
  // A security dependency inventory: a fresh owner's summary, a missing
  // one's, and the inventory of both.
  const security_inventory::SecurityDependencyOwnerSummary fresh{.ownerFamily = "userauth",
                                                                 .ownerLane = "primary",
                                                                 .evidenceStatus = "fresh_complete",
                                                                 .categories = {"active_credentials", "active_sessions"},
                                                                 .activeCredentialCardinality = "one",
                                                                 .activeSessionCardinality = "multiple",
                                                                 .observedAt = "2026-03-01T10:00:00Z",
                                                                 .expiresAt = "2026-03-01T11:00:00Z"};
  const security_inventory::SecurityDependencyOwnerSummary missing{.ownerFamily = "actor",
                                                                   .ownerLane = "lane-1",
                                                                   .evidenceStatus = "missing",
                                                                   .categories = {},
                                                                   .activeCredentialCardinality = "unknown",
                                                                   .activeSessionCardinality = "unknown",
                                                                   .observedAt = "",
                                                                   .expiresAt = ""};
  out.write("service_answers", "made-dependency-owner",
            json::write_text(security_inventory::kSecurityDependencyOwnerSummary, fresh));
  const security_inventory::SecurityDependencyInventory dependencies{.contractFamily = "actor-security-dependency-inventory",
                                                                     .contractVersion = "1",
                                                                     .evidenceClass = "owner_signed_latest_snapshot",
                                                                     .items = {fresh, missing},
                                                                     .allOwnersFreshComplete = false};
  out.write("service_answers", "made-dependency-inventory",
            json::write_text(security_inventory::kSecurityDependencyInventory, dependencies));
  out.write("service_answers", "made-device-credential-assurance",
            searched_text(json::Value(json::Value::Object{
                {"deviceCredentialId", "dnc_credential-1"},
                {"assuranceClass", std::string(services::kUnattestedDesktopAssurance)}})));
}

// A web sign-in intent of the signing target's requester at its time
// (created a minute before, good for four), unattested.
signing::KeysteadSigningIntent signing_target_intent(std::string id, std::string key_ref) {
  signing::KeysteadSigningIntent intent;
  intent.contract = std::string(signing::kSigningIntentContract);
  intent.intentId = std::move(id);
  intent.actorHubId = "runtime-1";
  intent.actorRegistrationRef = "registration-1";
  intent.requestedKeyRef = std::move(key_ref);
  intent.requestedKeyClass = "device_manager";
  intent.operationKind = "web_signin";
  intent.audience = {"actor_hub", intent.actorHubId};
  intent.networkContext = {"chain-mainnet", "userauth", "shared"};
  intent.payloadHash = {"sha256", std::string(64, 'c')};
  intent.humanSummary = {"Sign in", "Signs you in", "low"};
  intent.requiresInteractiveApproval = true;
  intent.nonce = "nonce-0123456789abcdef";
  intent.createdAt = "2027-01-15T07:59:00Z";
  intent.expiresAt = "2027-01-15T08:03:00Z";
  return intent;
}

void broker_request(SeedWriter& out) {
  // The signing target checks at 2027-01-15T08:00:00Z.
  const signing::HomeNativeKeysteadRequest request{
      .contract = std::string(signing::kBrokerRequestContract),
      .requestId = "request_" + std::string(24, 'a'),
      .actorRegistrationId = "reg-0001",
      .callerAppInstanceId = "home_runtime_1",
      .verifiedApplicationIdentity = {"web_runtime", "runtime-1", "actor_verified_runtime_session"},
      .intentId = "home_intent_1",
      .intentHash = std::string(64, 'a'),
      .requiredHostCapability = "key_inventory",
      .requestedKeyClass = "device_manager",
      .operationKind = signing::HomeNativeKeysteadOperation::home_key_management,
      .callbackMode = "app_link_hint",
      .state = "pending",
      .createdAt = "2027-01-15T07:59:00Z",
      .expiresAt = "2027-01-15T08:03:00Z",
      .homeRuntimeContext = {"runtime-1", "home", "lane-1", "https://home.example", ""},
  };
  out.write("signing", "made-home-broker-request", json::write_text(signing::kHomeNativeKeysteadRequest, request));
  // That intent signed by an attestation key the target does not trust:
  // every check before the attestation's passes.
  auto intent = signing_target_intent("ksi_signing000000000001", "host-key-0001");
  intent.actorAttestation = {"Ed25519", "actor-key-1", base64_encode(std::vector<std::uint8_t>(64, 7))};
  out.write("signing", "made-intent-untrusted", json::write_text(signing::kKeysteadSigningIntent, intent));
}

// What the custody helper is shown for a host signing: an intent's
// canonical text of each kind it has words for and one it has none for,
// with a contact point's or an enrollment's lines, then each a byte long,
// its last line cut, its contract or a line's name one off; and each
// authorization's text with its first line whole and one short.
void shown_requests(SeedWriter& out) {
  auto intent = signing_target_intent("ksi_shown000000000001", "pk_desktop_" + std::string(24, 'a'));
  for (const char* kind : {"public_key_binding", "web_signin", "runtime_signin", "contact_point_mutation",
                           "replica_enrollment"}) {
    intent.operationKind = kind;
    out.write("signing", std::string("made-shown-") + kind, signing::signing_intent_canonical_text(intent));
  }
  // The one-off texts are of a kind with words of its own, so that each
  // taken would ask in them.
  intent.operationKind = "web_signin";
  const std::string plain = signing::signing_intent_canonical_text(intent);
  out.write("signing", "made-shown-byte-more", plain + "x");
  out.write("signing", "made-shown-cut", plain.substr(0, plain.size() - 1));
  auto other = intent;
  other.contract = "quillmarsh.keystead.signing-intent.v2";
  out.write("signing", "made-shown-other-contract", signing::signing_intent_canonical_text(other));
  std::string misnamed = plain;
  misnamed.replace(misnamed.find("operationKind="), 14, "operationKin=");
  out.write("signing", "made-shown-line-misnamed", misnamed);
  auto contact = intent;
  contact.operationKind = "contact_point_mutation";
  contact.contactPointMutation.emplace();
  contact.contactPointMutation->operation = "replace";
  const std::string with_contact = signing::signing_intent_canonical_text(contact);
  out.write("signing", "made-shown-contact-point", with_contact);
  out.write("signing", "made-shown-contact-point-cut",
            with_contact.substr(0, with_contact.rfind("contactPoint.requestDigest")));
  auto enrollment = intent;
  enrollment.operationKind = "web_signin";
  enrollment.protectedProfileEnrollment.emplace();
  enrollment.protectedProfileEnrollment->consentJson = "{}";
  out.write("signing", "made-shown-enrollment", signing::signing_intent_canonical_text(enrollment));
  int n = 0;
  for (const auto prefix : {keystead::kDomainEnrollmentConsentPrefix, keystead::kAuthorityTransitionApprovalPrefix,
                            keystead::kRecoveryPromotionAuthorizationPrefix,
                            keystead::kRecoveryPromotionPreparationPrefix}) {
    const std::string whole = std::string(prefix) + "{}";
    out.write("signing", "made-shown-text-" + std::to_string(n), whole);
    out.write("signing", "made-shown-text-short-" + std::to_string(n), whole.substr(0, prefix.size() - 1));
    ++n;
  }
}

void web_signin_approval(SeedWriter& out) {
  out.write("native_web_signin", "made-consumed-approval", searched_text(answer_shapes::web_signin_consumed_answer()));
  // The Actor's answer giving that intent with its scope, beside the actor
  // intent of the envelope it is matched against.
  auto web = answer_shapes::web_signin_intent();
  web.intent.operationKind = "web_signin";
  web.intent.networkContext.runtimeFamilyId = "userauth";
  web.intent.networkContext.runtimeNetworkLaneId = "shared";
  web.intent.payloadHash = {"sha256", web.scope.requestDigest};
  web.intent.expiresAt = web.scope.expiresAt;
  web.scope.audience = "userauth_browser_session";
  web.scope.deliveryMode = "http_only_same_site_cookie";
  web.scope.displayCode = "123456";
  json::Value answer = json::to_value(signing::kKeysteadSigningIntent, web.intent);
  answer.as_object()["webSigninScope"] = json::to_value(signing::native_web_signin_scope_desc(), web.scope);
  answer.as_object()["actorIntent"] = json::Value(json::Value::Object{
      {"requestId", web.scope.requestId},
      {"requestDigest", web.scope.requestDigest},
      {"targetOrigin", web.scope.targetOrigin},
      {"targetOriginHash", web.scope.targetOriginHash},
      {"displayCode", web.scope.displayCode},
      {"expiresAt", web.scope.expiresAt}});
  out.write("native_web_signin", "made-intent-with-scope", json::write_compact(answer));
}

// The stored-entries target's pick of the contact change records.
constexpr std::uint8_t kStoredContactRecords = 8;

void contact_intent(SeedWriter& out) {
  const auto& id = kSignedInIdentity;
  keystead::ContactSigningIntent intent;
  intent.contract = "quillmarsh.keystead.contact-signing-intent.v1";
  intent.intentId = "ksi_contact0000000000001";
  intent.actorHubId = "runtime-1";
  intent.actorRegistrationRef = id.actorRegistrationId;
  intent.requestedKeyRef = "host-key-0001";
  intent.requestedKeyClass = "device_manager";
  intent.operationKind = "contact_point_mutation";
  intent.audience = {"principal", id.principalId};
  intent.networkContext.runtimeFamilyId = "home";
  intent.networkContext.runtimeNetworkLaneId = "local";
  intent.payloadHash = {"sha256", std::string(64, 'c')};
  intent.humanSummary = {"Revoke a contact point", "The contact point stops working", "low"};
  intent.requiresInteractiveApproval = true;
  intent.nonce = std::string(43, 'n');
  intent.createdAt = "2026-03-01T09:59:00Z";
  intent.expiresAt = "2026-03-01T10:05:00Z";
  intent.contactPointMutation.operation = "revoke";
  intent.contactPointMutation.principalId = id.principalId;
  intent.contactPointMutation.subjectId = "subject-1";
  intent.contactPointMutation.scope.kind = "public";
  intent.contactPointMutation.scope.runtimeFamilyId = "home";
  intent.contactPointMutation.scope.runtimeNetworkLaneId = "local";
  intent.contactPointMutation.platform = id.platform;
  intent.state = "issued";
  // The actor-exchanges target's last pick, with a 200.
  out.write_picked("actor_exchanges", "made-contact-intent", 11,
                   " " + json::write_text(keystead::kContactSigningIntent, intent));
  // The same intent beside the host key's answer, whose digest of the
  // intent the target makes, so the checks of that answer are searched.
  // One change for each refusal of the approval.
  auto approval = [&](std::string_view name, const keystead::ContactSigningIntent& of, json::Value::Object beside) {
    beside.emplace("intent", json::to_value(keystead::kContactSigningIntent, of));
    beside.emplace("result", json::Value(json::Value::Object{{"publicKey", "p256:x963:BAAA"}}));
    out.write_picked("actor_exchanges", name, 11, " " + json::write_compact(json::Value(std::move(beside))));
  };
  approval("made-contact-approval", intent, {{"kept", false}});
  approval("made-contact-approval-kept", intent, {{"kept", true}});
  approval("made-contact-approval-no-host-key", intent, {{"result", json::Value(nullptr)}});
  approval("made-contact-approval-refused", intent, {{"result", "the host key is locked"}});
  approval("made-contact-approval-unbound", intent,
           {{"result", json::Value(json::Value::Object{{"intentHash", std::string(64, '0')}})}});
  approval("made-contact-approval-other-review", intent, {{"reviewDigest", "another-review"}});
  approval("made-contact-approval-not-confirmed", intent, {{"confirmation", "yes"}});
  auto expired = intent;
  expired.expiresAt = "2026-03-01T09:59:30Z";
  approval("made-contact-approval-expired", expired, {});
  auto untimed = intent;
  untimed.expiresAt = "soon";
  approval("made-contact-approval-no-expiry", untimed, {});

  // The prepared change and the pending one this intent makes of it, as the
  // desktop keeps them, in the entry the stored-entries target's contact
  // pick fills.
  contacts::PreparedMutation prepared;
  prepared.contract = std::string(contacts::kPreparedMutationContract);
  prepared.operationId = "cprep_0123456789abcdef0123456789abcdef";
  prepared.accountDigest = "sha256:" + std::string(64, 'a');
  prepared.principalDigest = "sha256:" + std::string(64, 'b');
  prepared.actorOrigin = "https://actor.quillmarsh.example";
  prepared.appInstanceId = id.appInstanceId;
  prepared.operation = "revoke";
  prepared.subjectId = "subject-1";
  prepared.scope = {"public", "home", "local", std::nullopt};
  prepared.request = json::Value(json::Value::Object{{"operation", "revoke"}, {"subjectId", "subject-1"}});
  out.write_picked("stored_entries", "made-prepared-contact-change", kStoredContactRecords,
                   contacts::serialize_prepared_mutation(prepared));
  contacts::PendingMutation pending;
  pending.contract = std::string(contacts::kPendingMutationContract);
  pending.operationId = intent.intentId;
  pending.accountDigest = prepared.accountDigest;
  pending.principalDigest = prepared.principalDigest;
  pending.actorOrigin = prepared.actorOrigin;
  pending.appInstanceId = prepared.appInstanceId;
  pending.request = prepared.request;
  pending.intent = intent;
  pending.review = json::Value(json::Value::Object{{"operation", "revoke"}});
  pending.reviewDigest = "sha256:" + std::string(64, 'c');
  out.write_picked("stored_entries", "made-pending-contact-change", kStoredContactRecords,
                   contacts::serialize_pending_mutation(pending));
}

// The evidence of the transition whose route the stored-state target keeps,
// in the entry its last pick fills.
void completion_evidence(SeedWriter& out) {
  const auto evidence = answer_shapes::completion_evidence(signed_in_session("https://actor.quillmarsh.example"));
  out.write_picked("stored_state", "made-completion-evidence", 5,
                   json::write_text(keystead::kAuthorityTransitionCompletionEvidence, evidence));
}

// The recovery preparation the signed-in desktop retained, in the entries
// the stored-state target's recovery pick fills.
void retained_preparation(SeedWriter& out) {
  const auto retained =
      recovery_answers::retained_preparation(signed_in_session("https://actor.quillmarsh.example"));
  out.write_picked("stored_state", "made-retained-preparation", 4,
                   json::write_text(recovery::kRetainedPreparationApproval, retained));
}

// A target's receipt of an imported key bundle, as the key-transfer target
// reads and checks it.
void import_receipt(SeedWriter& out) {
  key_transfer::KeyReplicationImportReceipt receipt;
  receipt.format = std::string(key_transfer::kImportReceiptFormat);
  receipt.receiptId = "kir_0123456789abcdef";
  receipt.bundleId = "pkb_0123456789abcdef";
  receipt.comparisonHash = "sha256:" + std::string(64, 'a');
  receipt.addedKeyRefs = {"key_a", "key_b"};
  receipt.skippedKeyRefs = {"key_c"};
  receipt.seedEffect = "none";
  receipt.destinationConfirmationProof = "kcp_0123456789abcdef";
  receipt.importedAt = "2026-03-01T09:59:00Z";
  out.write("key_transfer", "made-import-receipt",
            json::write_text(key_transfer::key_replication_import_receipt_desc(), receipt));
}

// The account service's presence assertion for a first activation, of the
// shape the first-native-host target checks (it makes the proof).
void presence_assertion_seed(SeedWriter& out) {
  out.write("first_native_host", "made-presence-assertion",
            json::write_text(account_service::kFirstNativeKeysteadHostUserPresenceAssertion, presence_assertion::shape()));
}

void make_searched_seeds(SeedWriter& out) {
  presence_assertion_seed(out);
  import_receipt(out);
  retained_preparation(out);
  completion_evidence(out);
  contact_intent(out);
  exchange_answers(out);
  preparation_answers(out);
  service_answers(out);
  broker_request(out);
  shown_requests(out);
  web_signin_approval(out);
}

const SeedMaker searched_seeds(make_searched_seeds);

}  // namespace
}  // namespace quillmarsh::fuzz

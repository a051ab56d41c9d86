// Reads arbitrary bytes as the answers of the exchanges that check a
// signature, an assertion or a grant before the desktop acts on them: broker
// approvals and their intents, sign-in method removal challenges, contact
// point sets, remote enrollment links, key transfer carrier frames, recovery
// promotion and preparation reviews, authority transition preparation and
// its route attestation, alignment session bootstraps, local bootstrap
// requests, portable source authorizations, failover configurations and
// saved host activations. The first byte picks the reader, the rest is the
// answer. Each check runs with what a signed-in desktop expects, so a forged
// answer is refused there with a sentence and never accepted.
//
// The signatures these answers carry come from keys this target does not
// hold, so what must hold is: a refusal says why; an accepted answer is one
// whose own rules hold when read again. Two answers meet state this desktop
// holds: a contact-point set is also read as the current head of a subject
// whose controller is kept here, and a recovery preparation's result is
// read against a preparation retained here; what is prepared on an accepted
// head is signed by the kept controller; the current points it would share
// with that controller's key, and a retained replacement controller it would
// store after a rehome, are held to the rules of
// fuzz/contact_controller_rules.hpp, each as it came and with its set signed
// anew. A method removal's challenge may
// come with its token's payload beside it instead of its token, which the
// target then makes, with the proof message bound to it. The linked session
// a recovery runs in is the answer too: the recovery's context check takes
// it, and a session it lets through is judged by the target's own rules; so
// is a portable source authorization the source host's own check takes for
// the signed-in host, and a recovery preparation's review by the rules of
// fuzz/preparation_rules.hpp, read as it came and with the members bound to
// its authorization made anew from it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "base/url/url.hpp"
#include "core/account_service/records.hpp"
#include "core/admission/portable_source_authorization.hpp"
#include "core/alignment/alignment_session.hpp"
#include "core/alignment/app_bootstrap_approval.hpp"
#include "core/contacts/contact_controller.hpp"
#include "core/contacts/contact_lifecycle.hpp"
#include "core/contacts/contact_point_set.hpp"
#include "core/contacts/contact_preparation.hpp"
#include "core/contacts/contact_records.hpp"
#include "core/custody/source_authorization_check.hpp"
#include "core/custody/stored_credentials.hpp"
#include "core/key_transfer/carrier_frames.hpp"
#include "core/key_transfer/device_transfer.hpp"
#include "core/key_transfer/source_authorization.hpp"
#include "core/keystead/broker_approvals.hpp"
#include "core/keystead/failover_configuration.hpp"
#include "core/keystead/pending_host_entries.hpp"
#include "core/recovery/authority_transition_preparation.hpp"
#include "core/recovery/authority_transition_route.hpp"
#include "core/recovery/recovery_promotion.hpp"
#include "core/recovery/recovery_promotion_preparation.hpp"
#include "core/services/actor_client.hpp"
#include "core/session/linked_session.hpp"
#include "core/session/method_removal.hpp"
#include "core/signin/remote_enrollment.hpp"
#include "core/signing/signing_records.hpp"
#include "core/tests/contacts/contact_preparation_records.hpp"
#include "fuzz/answer_shapes.hpp"
#include "fuzz/contact_controller_rules.hpp"
#include "fuzz/preparation_rules.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/recovery_answers.hpp"
#include "fuzz/signed_in.hpp"

namespace {

using namespace quillmarsh;
using fuzz::check;

using fuzz::recovery_answers::kNow;
using fuzz::recovery_answers::kScope;

const auto& kIdentity = fuzz::kSignedInIdentity;

using fuzz::answer_shapes::linked_session;

using fuzz::passed;

const json::Value* member(const json::Value& value, std::string_view key) {
  return value.is_object() ? value.find(key) : nullptr;
}

void broker_approval(std::string_view text, const json::Value* value) {
  if (auto request = json::read_text(signing::kBrokerRequest, text)) {
    const auto view = keystead::build_pending_approval_view(*request);
    auto shown = json::read_text(keystead::pending_approval_view_desc(),
                                 json::write_text(keystead::pending_approval_view_desc(), view));
    check(shown.has_value());
  }
  if (!value) return;
  const json::Value* intent_value = member(*value, "intent");
  const json::Value* request_value = member(*value, "request");
  if (!intent_value || !request_value) return;
  auto intent = json::read_value(signing::kKeysteadSigningIntent, *intent_value);
  auto request = json::read_value(signing::kBrokerRequest, *request_value);
  if (!intent || !request) return;
  const signing::TrustedAttestationKeys keys;
  // Nothing is trusted here, so no intent may pass.
  check(!passed(keystead::verify_broker_intent(*intent, *request, kIdentity, keys, kNow)));
}

// How far past now a removal challenge may say it was issued, and the
// longest it may live, in milliseconds: the sign-in method removal's own
// figures, stated here rather than taken from the reader, so that a wrong
// figure there cannot agree with itself.
constexpr std::uint64_t kRemovalIssueLead = 5'000;
constexpr std::uint64_t kRemovalLongestLife = 120'000;

// The times of an accepted removal challenge, read here from its token's
// payload on their own: issued no later than the allowed lead past now, not
// yet expired, expiring after its issue and within the longest lifetime, and
// stated to expire exactly when its payload says.
bool removal_times_hold(const session::VerifiedRemovalChallenge& verified) {
  const std::string_view token = verified.challengeId;
  const auto first = token.find('.');
  const auto last = token.rfind('.');
  if (first == std::string_view::npos || last == first) return false;
  auto decoded = base64url_decode(token.substr(first + 1, last - first - 1));
  if (!decoded) return false;
  auto payload = json::parse(std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()));
  if (!payload) return false;
  const json::Value* issued = member(*payload, "issuedAt");
  const json::Value* expires = member(*payload, "expiresAt");
  if (issued == nullptr || expires == nullptr || issued->kind() != json::Kind::unsigned_integer ||
      expires->kind() != json::Kind::unsigned_integer) {
    return false;
  }
  const auto now = static_cast<std::uint64_t>(fuzz::answer_shapes::kNowMillis);
  const std::uint64_t issued_at = issued->as_unsigned(), expires_at = expires->as_unsigned();
  auto stated = parse_rfc3339(verified.expiresAt);
  return issued_at <= now + kRemovalIssueLead && now < expires_at && issued_at < expires_at &&
         expires_at - issued_at <= kRemovalLongestLife && stated &&
         stated->unix_millis() == static_cast<std::int64_t>(expires_at);
}

void method_removal(const json::Value* value) {
  if (!value) return;
  (void)session::is_method_removal_receipt(*value, "passkey");
  const json::Value* given = member(*value, "challenge");
  const json::Value* claims = member(*value, "claims");
  if (!given || !claims) return;
  // Given the token's payload ("payload"), the target makes the token from
  // it and the proof message from the token, as the service binds them, so
  // every check of the payload and its times after that binding is searched.
  json::Value challenge = *given;
  if (const json::Value* payload = member(*value, "payload"); payload != nullptr && challenge.is_object()) {
    const std::string token = std::string(session::kRemovalTokenPrefix) + "." +
                              base64url_encode(json::write_compact(*payload)) + "." + std::string(43, 'T');
    challenge.as_object()["challengeId"] = json::Value(token);
    challenge.as_object()["proofMessage"] = json::Value(session::format_method_removal_message(token));
  }
  auto verified = session::verify_method_removal_challenge(challenge, *claims, fuzz::answer_shapes::kNowMillis);
  if (!passed(verified)) return;
  check(removal_times_hold(*verified));
  // What was accepted, rebuilt, is accepted again.
  const json::Value rebuilt = session::rebuild_method_removal_challenge(*verified);
  check(session::verify_method_removal_challenge(rebuilt, *claims, fuzz::answer_shapes::kNowMillis).has_value());
  (void)session::method_removal_confirmation_body(*verified, "signature");
}

// The subject's contact authority this desktop holds: its controller,
// enrolled once into a store of this run by the preparation tests' steps.
const contacts::testing::HeldContactAuthority& held_contact_authority() {
  static const auto* held = [] {
    auto* made = new contacts::testing::HeldContactAuthority;
    check(made->enroll().has_value());
    return made;
  }();
  return *held;
}

// The answer as the current head of that subject: the head is read, its
// controller checked against the one held and the set's signature verified
// under it. What is prepared on an accepted head is signed by the held
// controller (a rehome's set by its replacement). Nothing prepared here is
// stored, so every input meets the same controller.
void held_contact_changes(const json::Value& current) {
  namespace ct = contacts::testing;
  const auto& held = held_contact_authority();
  const auto controller = contacts::load_contact_controller(held.store, ct::kPrincipal, ct::kSubject, ct::kPreparedScope);
  check(controller.has_value());
  const contacts::ContactPreparationEnvironment environment{
      &held.clock, [](std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), std::uint8_t{0x5a}); }};
  const auto next = ct::contact_points("p2");
  const std::int64_t expires_at = ct::kPreparedAt + 3600;
  if (auto revoke = contacts::prepare_contact_revoke(held.store, ct::kPrincipal, current); passed(revoke)) {
    check(revoke->find("subjectId")->as_string() == ct::kSubject);
  }
  if (auto advance = contacts::prepare_contact_advance(held.store, ct::kPrincipal, current, next, expires_at, environment);
      passed(advance)) {
    check(contacts::verify_contact_point_set_signature(*advance->find("set"), controller->seedBase64).has_value());
  }
  if (auto rehome = contacts::prepare_contact_rehome(held.store, ct::kPrincipal, current, next, expires_at, environment);
      passed(rehome)) {
    check(contacts::verify_contact_point_set_signature(*rehome->request.find("set"), rehome->replacement.seedBase64)
              .has_value());
  }
}

// The answer as the record of the held subject's current points, as it came
// and with its set signed anew by the held controller: what the desktop
// shares of it holds the material's rules (fuzz/contact_controller_rules.hpp).
void shared_contact_material(const json::Value& record) {
  namespace cr = fuzz::contact_controller_rules;
  namespace ct = contacts::testing;
  const auto& held = held_contact_authority();
  static const auto controller = [&] {
    auto loaded = contacts::load_contact_controller(held.store, ct::kPrincipal, ct::kSubject, ct::kPreparedScope);
    check(loaded.has_value());
    return std::move(*loaded);
  }();
  static const auto key = cr::controller_key(controller.seedBase64.view());
  check(key.has_value());
  const std::int64_t now = held.clock.now().unix_seconds();
  const auto judged = [&](const json::Value& given) {
    auto material = contacts::contact_verification_material(given, controller, now);
    if (!passed(material)) return;
    check(cr::material_holds(given, controller, now, material->item, material->controllerPublicKey));
  };
  judged(record);
  const json::Value* set = member(record, "set");
  if (set == nullptr) return;
  if (auto resigned = cr::signed_anew(*set, *key)) {
    json::Value again = record;
    again.as_object()["set"] = std::move(*resigned);
    judged(again);
  }
}

// The answer as a pending change that retains a replacement controller, as
// it came and with its request's set signed anew by the replacement and its
// digest bound again (the binding's proposed set and the authorization's
// next): what the desktop stores holds the replacement's rules
// (fuzz/contact_controller_rules.hpp), as the controller of the pending
// principal's subject and scope, and a refusal stores nothing.
void retained_replacement(const json::Value& value) {
  namespace cr = fuzz::contact_controller_rules;
  auto pending = json::read_value(contacts::kPendingMutation, value);
  if (!pending) return;
  const auto judged = [](const contacts::PendingMutation& given) {
    auto map = std::make_shared<custody::StoredCredentialMap>();
    const auto store = custody::CredentialStore::in_memory(map);
    auto stored = contacts::store_replacement_contact_controller(store, given);
    if (!passed(stored)) {
      auto held = map->lock();
      check(held && (*held)->empty());
      return;
    }
    check(cr::replacement_holds(given));
    const auto& r = *given.replacementController;
    auto kept = contacts::load_contact_controller(store, given.request.find("principalId")->as_string().view(),
                                                  r.subjectId, r.scope);
    check(kept && kept->contract == r.contract && kept->principalDigest == r.principalDigest &&
          kept->subjectId == r.subjectId && cr::scope_value(kept->scope) == cr::scope_value(r.scope) &&
          kept->anchorRef == r.anchorRef && kept->authorityEpoch == r.authorityEpoch &&
          kept->seedBase64.view() == r.seedBase64.view());
  };
  judged(*pending);
  json::Value* set = pending->request.is_object() && pending->request.as_object().contains("set")
                         ? &pending->request.as_object()["set"]
                         : nullptr;
  if (!pending->replacementController || set == nullptr) return;
  auto key = cr::controller_key(pending->replacementController->seedBase64.view());
  if (!key) return;
  auto resigned = cr::signed_anew(*set, *key);
  if (!resigned) return;
  const std::string digest(resigned->find("digest")->as_string().view());
  *set = std::move(*resigned);
  pending->intent.contactPointMutation.proposedSetDigest = digest;
  if (auto* authorization = pending->request.as_object().contains("authorization")
                                ? &pending->request.as_object()["authorization"]
                                : nullptr;
      authorization != nullptr && authorization->is_object()) {
    authorization->as_object()["nextSetDigest"] = json::Value(digest);
  }
  judged(*pending);
}

void contact_answers(const json::Value* value) {
  if (!value) return;
  shared_contact_material(*value);
  retained_replacement(*value);
  (void)passed(contacts::verify_contact_point_set(*value));
  (void)passed(contacts::check_public_contact_record(*value));
  check(!contacts::contact_rejection_sentence(*value).empty());
  if (auto canonical = contacts::canonical_contact_bytes(*value)) {
    auto reparsed = json::parse(*canonical);
    check(reparsed.has_value());
    auto twice = contacts::canonical_contact_bytes(*reparsed);
    check(twice && *twice == *canonical);
  }
  // A contact-point set's signature under a controller seed of the right
  // form, which did not make it.
  const SecretString seed(std::string("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"));
  (void)passed(contacts::decode_contact_controller_seed(seed));
  (void)passed(contacts::verify_contact_point_set_signature(*value, seed));
  // Revoking against an answer with no controller kept here is refused.
  auto map = std::make_shared<custody::StoredCredentialMap>();
  const auto store = custody::CredentialStore::in_memory(map);
  check(!passed(contacts::prepare_contact_revoke(store, kIdentity.principalId, *value)));
  // Advancing or moving the set read from the answer: with no controller
  // kept here, both refuse.
  const contacts::ContactPointInput points[] = {
      {"point-1", "actor-1", "https://contact.quillmarsh.example", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}};
  check(!passed(contacts::prepare_contact_advance(store, kIdentity.principalId, *value, points, 1'772'359'800)));
  check(!passed(contacts::prepare_contact_rehome(store, kIdentity.principalId, *value, points, 1'772'359'800)));
  held_contact_changes(*value);
}

// A remote enrollment's review and its delivered result, for a pending
// enrollment whose request this run made.
void enrollment_answers(const json::Value* value) {
  if (!value) return;
  static const signin::PendingRemoteEnrollment pending = fuzz::answer_shapes::pending_enrollment();
  const ManualClock clock(kNow);
  (void)passed(signin::verify_enrollment_review(pending, *value, clock));
  // The same review with its request digest and display code made here from
  // the pending enrollment's own request, as the service binds them, so the
  // checks after that binding (its state and its times) are searched.
  if (value->is_object()) {
    static const std::string digest =
        signin::enrollment_request_digest(*Url::parse(pending.request.authorizationUrl)->query());
    json::Value bound = *value;
    bound.as_object()["requestDigest"] = json::Value(digest);
    bound.as_object()["displayCode"] = json::Value(signin::enrollment_display_code(pending.invitationId, digest));
    auto review = signin::verify_enrollment_review(pending, bound, clock);
    if (passed(review)) {
      // The review as the desktop hands it to the page reads back as itself.
      auto again = json::read_text(signin::kEnrollmentReview, signin::serialize_enrollment_review(*review));
      check(again.has_value() && *again == *review);
    }
  }
  (void)passed(signin::read_enrollment_result_code(pending, *value));
}

void enrollment_link(std::string_view text) {
  if (auto id = signin::parse_enrollment_invitation_link(text); passed(id)) {
    check(!id->empty() && text.find(*id) != std::string_view::npos);
    const std::string digest = signin::enrollment_request_digest(text);
    check(signin::enrollment_display_code(*id, digest).size() > 0);
  }
  fuzz::check_record_roads(signin::kEnrollmentReview, text,
                           [](std::string_view t) { return json::read_text(signin::kEnrollmentReview, t); });
}

void carrier_frames(const json::Value* value) {
  if (!value || !value->is_array()) return;
  std::vector<key_transfer::CarrierFrame> frames;
  for (const auto& item : value->as_array()) {
    auto frame = json::read_value(key_transfer::carrier_frame_desc(), item);
    if (!frame) return;
    frames.push_back(std::move(*frame));
  }
  (void)passed(key_transfer::read_invitation_frames(frames, "123456", kNow));
}

// The Actor's answer asking this desktop to prepare a recovery, as it came
// and with the members bound to its authorization made anew from it
// (fuzz/preparation_rules.hpp): whatever the desktop takes holds the
// preparation's rules written there, and is kept and shown as they say.
void preparation_review(std::string_view text, const json::Value* value) {
  namespace pr = fuzz::preparation_rules;
  const auto judged = [](std::string_view answer_text, const json::Value* answer) {
    auto pending = recovery::build_recovery_preparation_review(answer_text, kScope, kNow);
    if (!passed(pending)) return;
    check(answer != nullptr && pr::preparation_holds(answer_text, *answer, kScope, kNow.unix_seconds(), *pending));
  };
  judged(text, value);
  if (value == nullptr) return;
  if (auto bound = pr::rebound(*value)) {
    const std::string bound_text = json::write_compact(*bound);
    judged(bound_text, &*bound);
  }
}

void recovery_reviews(std::string_view text, const json::Value* value) {
  if (value) (void)passed(recovery::read_recovery_promotion_result_value(*value));
  (void)passed(recovery::build_failover_takeover_review(text, kScope, kNow));
  preparation_review(text, value);
}

void authority_transition(std::string_view text) {
  static const recovery::AuthorityTransitionPrepareRequest request = fuzz::answer_shapes::preparation_request();
  (void)passed(recovery::accept_preparation_answer(text, request, linked_session()));
  (void)recovery::verify_session_route_attestation(text, kIdentity.applicationId);
  (void)keystead::failover_configuration_digest(text);
  fuzz::check_record_roads(keystead::kRetainedAuthorityTransition, text, [](std::string_view t) {
    return json::read_text(keystead::kRetainedAuthorityTransition, t);
  });
  if (auto route = json::read_text(recovery::kAuthorityTransitionRouteBinding, text)) {
    if (recovery::is_valid_authority_transition_route(*route)) {
      (void)recovery::authority_transition_route_matches(*route, linked_session());
    }
  }
}

void alignment_answers(std::string_view text, const json::Value* value) {
  if (value) {
    (void)passed(alignment::verify_alignment_session_bootstrap(*value, kIdentity, "p256:x963:BAAA", {"home"},
                                                               "alignment-session-1", "2026-03-01T10:05:00Z"));
    // The same bytes as the actor's answer creating the session, with its
    // rendezvous and short code: what begins is that session, for this
    // actor.
    static const services::ActorClient client = services::new_actor_client(
        *Url::parse("https://actor.quillmarsh.example/"), kIdentity, std::make_shared<fuzz::FixedGatewayProof>());
    auto pending = alignment::begin_keystead_alignment(*value, client, "p256:x963:BAAA", {"home"}, kNow);
    if (passed(pending)) {
      const json::Value* session = value->find("session");
      const json::Value* id = session != nullptr ? session->find("alignmentSessionId") : nullptr;
      check(id != nullptr && id->is_string() && id->as_string().view() == pending->alignmentSessionId &&
            pending->actorBaseUrl == "https://actor.quillmarsh.example");
    }
  }
  if (auto local = json::read_text(account_service::kLocalBootstrapRequest, text)) {
    if (passed(alignment::check_local_bootstrap_request(kIdentity, *local))) {
      check(!alignment::derive_actor_bootstrap_request_id(local->requestId).empty());
    }
  }
}

// What the source host's check of the Actor's authorization of it holds,
// judged here: the authorization contract, this host's app instance, host
// reference, registration and application identity, the invitation and key
// it was asked for, the five texts each with more than white space, the
// inventory "active", the two roles exactly, issued no later than 30 s past
// now, not yet expired, issued before it expires and living at most 300 s,
// and a signature announced as the actor runtime's Ed25519 one.
bool source_authorization_holds(const admission::PortableSourceAuthorization& a,
                                const admission::PortableSourceAuthorizationKey& key, std::string_view invitation,
                                const custody::SourceHost& host) {
  const auto issued = parse_rfc3339(a.issuedAt);
  const auto expires = parse_rfc3339(a.expiresAt);
  const auto text = [](const std::string& t) { return t.find_first_not_of(" \t\n\v\f\r") != std::string::npos; };
  std::vector<std::string> roles = a.roles;
  std::sort(roles.begin(), roles.end());
  return a.contract == "quillmarsh.keystead.portable-source-authorization.v1" && a.invitationId == invitation &&
         a.sourceAuthorizationKey == key && a.sourceAppInstanceId == host.appInstanceId &&
         a.sourceHostRef == "keystead-host:" + host.appInstanceId && a.actorRegistrationId == host.actorRegistrationId &&
         a.sourceApplicationIdentity == host.applicationIdentity && text(a.sourceApplicationInstancePublicKey) &&
         text(a.actorRef) && text(a.actorRuntimeId) && text(a.actorTrustKeyRef) && text(a.authorizationId) &&
         a.inventoryStatus == "active" && roles == std::vector<std::string>{"keystead_host", "portable_key_source"} &&
         issued && expires && *issued <= kNow + std::chrono::seconds(30) && kNow < *expires && *issued < *expires &&
         *expires - *issued <= std::chrono::seconds(300) && a.actorSignature.starts_with("Ed25519:" + a.actorRuntimeId + ":");
}

void source_authorization(const json::Value* value) {
  if (!value) return;
  auto authorization = admission::read_portable_source_authorization(*value);
  if (!authorization) return;
  const admission::PortableSourceAuthorizationKey key = authorization->sourceAuthorizationKey;
  const key_transfer::ActorTrustKeys none;
  // With no actor key trusted, no authorization may pass.
  check(!passed(key_transfer::check_portable_source_authorization(
      *authorization, authorization->invitationId, authorization->sourceHostRef, key, none, kNow)));
  // The source host's own check, before any key leaves: for this signed-in
  // host, the invitation and key the answer names.
  const custody::SourceHost host{kIdentity.appInstanceId, kIdentity.actorRegistrationId,
                                 {kIdentity.platform, kIdentity.applicationId, kIdentity.signerIdentity}};
  const ManualClock clock(kNow);
  if (passed(custody::check_portable_source_authorization(*authorization, key, authorization->invitationId, host, clock))) {
    check(source_authorization_holds(*authorization, key, authorization->invitationId, host));
  }
}

// The pairs of sign-in provider and assurance a linked session may name.
constexpr std::pair<std::string_view, std::string_view> kSessionAssurances[] = {
    {"device_native", "device_key_unattested_desktop"},
    {"device_native", "device_key_current_writer_readmitted"},
    {"keystead_runtime_signin", "keystead_approved"},
    {"device_account_bootstrap", "device_account_linked"},
    {"keystead_alignment_bootstrap", "keystead_aligned"},
    {"desktop_browser_authorization", "device_key_unattested_desktop"},
};

// What a linked session a recovery may run in holds, judged here: the
// session's contract and an allowed assurance, not yet expired (now strictly
// before its expiry), this application's identity, the recovery scope's owner,
// registration and recovery authority, and the protected Actor context's
// account, app instance and Actor URL (as the URL serializes).
bool recovery_context_holds(const session::DesktopLinkedSession& s, const services::ActorClient& actor,
                            const services::VerifiedApplicationIdentity& identity) {
  const auto expires = parse_rfc3339(s.expiresAt);
  const auto url = Url::parse(s.actorBaseUrl);
  const auto& id = actor.identity;
  const std::pair<std::string_view, std::string_view> assurance{s.authProvider, s.assuranceClass};
  return s.contract == "quillmarsh.desktop.linked-actor-session.v2" &&
         std::find(std::begin(kSessionAssurances), std::end(kSessionAssurances), assurance) !=
             std::end(kSessionAssurances) &&
         expires && kNow < *expires && s.applicationId == identity.applicationId &&
         s.platform == identity.platform && s.signerIdentity == identity.signerIdentity &&
         s.principalId == kScope.ownerPrincipalId && s.actorRegistrationId == kScope.actorRegistrationId &&
         s.deviceId == kScope.recoveryAuthorityId && id.principalId == s.principalId &&
         id.accountSpaceId == s.accountSpaceId && id.accountSpaceRevision == s.accountSpaceRevision &&
         id.appInstanceId == s.appInstanceId && url && url->href() == actor.base_url.href();
}

// The records the recovery and transition flows keep or are handed, with the
// checks each must pass: a preparation request before it is sent, the
// preparation's authorization and the Actor's result against a retained
// approval, a takeover's result against the authorized takeover, and a
// prepared transition's failover configuration.
void recovery_records(std::string_view text, const json::Value* value) {
  if (auto request = json::read_text(recovery::kAuthorityTransitionPrepareRequest, text)) {
    (void)passed(recovery::check_prepare_request(*request));
  }
  if (auto authorization = json::read_text(recovery::kPreparationAuthorization, text)) {
    (void)recovery::validate_preparation_authorization(*authorization, kScope, 1'772'359'200'000);
  }
  // The preparation this desktop retained: the answer is read as its
  // result, and the promotion evidence it carries checked against it.
  static const auto retained = fuzz::recovery_answers::retained_preparation(linked_session());
  if (auto result = recovery::check_preparation_result(text, retained, kNow); passed(result)) {
    check(result->intentId == retained.approval.intentId);
  }
  // The protected Actor context the recovery runs against: the signed-in
  // session's, on the device that is the scope's recovery authority, and a
  // retained approval's.
  static const services::ActorClient actor = services::new_actor_client(
      *Url::parse("https://actor.example/"), kIdentity, std::make_shared<fuzz::FixedGatewayProof>());
  static const ManualClock clock(kNow);
  const services::VerifiedApplicationIdentity verified{kIdentity.platform, kIdentity.applicationId,
                                                       kIdentity.signerIdentity};
  if (auto session = json::read_text(session::kDesktopLinkedSession, text)) {
    if (passed(recovery::check_recovery_context(actor, kScope, *session, verified, clock))) {
      check(recovery_context_holds(*session, actor, verified));
    }
  }
  (void)passed(recovery::check_retained_preparation_context(actor, retained));
  if (auto approval = json::read_text(recovery::kRetainedPreparationApproval, text)) {
    (void)passed(recovery::check_preparation_result(text, *approval, kNow));
    (void)passed(recovery::check_retained_preparation_context(actor, *approval));
  }
  if (value) {
    if (auto result = recovery::read_recovery_promotion_result_value(*value)) {
      recovery::AuthorizedTakeover authorized;
      authorized.authorizationId = "authorization-1";
      (void)passed(recovery::check_failover_takeover_result(*result, authorized));
    }
    if (value->is_object() && value->find("transition") != nullptr) {
      const keystead::PreparedAuthorityTransition prepared{"sha256:" + std::string(64, '0'), "message", *value};
      (void)passed(keystead::verify_protected_failover_configuration(prepared));
    }
  }
}

void saved_activation(std::string_view text) {
  (void)passed(keystead::check_saved_activation(text, "realm-main", kIdentity, "p256:x963:BAAA"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 32768) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto parsed = json::parse(text);
  const json::Value* value = parsed ? &*parsed : nullptr;
  switch (data[0] % 11) {
    case 0: broker_approval(text, value); break;
    case 1: method_removal(value); break;
    case 2: contact_answers(value); break;
    case 3:
      enrollment_link(text);
      enrollment_answers(value);
      break;
    case 4: carrier_frames(value); break;
    case 5: recovery_reviews(text, value); break;
    case 6: authority_transition(text); break;
    case 7: alignment_answers(text, value); break;
    case 8: source_authorization(value); break;
    case 9: saved_activation(text); break;
    default:
      recovery_reviews(text, value);
      recovery_records(text, value);
      contact_answers(value);
      break;
  }
  return 0;
}

// Reads arbitrary bytes as the answer of the exchanges that first sign or
// check something and then send it: broker approval reads, home operation
// claims and completions, host activation posts and the host check, the
// alignment session and its assertions, the browser sign-in code exchange,
// the account request sent under the installed session, the contact
// lifecycle request, the contact change intent the actor issues, the
// source-absent admission, the device account's registry record the
// desktop synchronizes from, and the replica discovery's first step. Each
// call sends one request to a real loopback HTTP
// service and reads what it answers. The first byte picks the call, the
// second the status (below 0x80 a 200, otherwise a status from the byte),
// the rest is the body. What must hold: a refusal has a sentence, and no
// call takes an answer whose status is not 2xx; a contact change intent is
// never taken without a trusted actor key, and nothing is kept for it; and
// the list of contact points holds the list's rules (see
// contact_points_listed), with what this installation keeps beside it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto/hash.hpp"
#include "base/crypto/p256.hpp"
#include "base/json/reader.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "base/url/url.hpp"
#include "core/admission/source_absent_exchange.hpp"
#include "core/alignment/alignment_consume.hpp"
#include "core/alignment/alignment_exchanges.hpp"
#include "core/alignment/alignment_rules.hpp"
#include "core/alignment/alignment_session.hpp"
#include "core/alignment/app_bootstrap_approval.hpp"
#include "core/alignment/bootstrap_grant.hpp"
#include "core/contacts/contact_lifecycle.hpp"
#include "core/contacts/contact_intent_checks.hpp"
#include "core/contacts/contact_mutations.hpp"
#include "core/contacts/contact_reading.hpp"
#include "core/keystead/contact_signing_records.hpp"
#include "core/custody/stored_credentials.hpp"
#include "core/gateway/gateway_key.hpp"
#include "core/keystead/actor_calls.hpp"
#include "core/keystead/broker_approvals.hpp"
#include "core/keystead/home_operations.hpp"
#include "core/keystead/host_activation.hpp"
#include "core/services/actor_client.hpp"
#include "core/session/identified_request.hpp"
#include "core/private_objects/recipient_registration.hpp"
#include "core/protected_profile/enrollment_exchange.hpp"
#include "core/session/installed_session.hpp"
#include "core/session/installed_userauth_client.hpp"
#include "core/signin/authorization_exchange.hpp"
#include "desktop/src/account_gate/actor_session.hpp"
#include "desktop/src/account_gate/sign_in_methods.hpp"
#include "core/tests/alignment/app_bootstrap_records.hpp"
#include "desktop/src/keystead_host/replica_discovery.hpp"
#include "fuzz/few_threads.hpp"
#include "fuzz/loopback_answers.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/signed_in.hpp"
#include "tests/support/test_source_absent_target.hpp"

namespace {

using namespace quillmarsh;
using fuzz::check;

const auto& kIdentity = fuzz::kSignedInIdentity;

struct Service {
  fuzz::LoopbackAnswers answers;
  Url base = *Url::parse(answers.base_url() + "/");
  std::shared_ptr<custody::StoredCredentialMap> map = std::make_shared<custody::StoredCredentialMap>();
  custody::CredentialStore store = custody::CredentialStore::in_memory(map);
  services::ActorClient actor = services::new_actor_client(base, kIdentity, std::make_shared<fuzz::FixedGatewayProof>());
  gateway::GatewayClient gateway{kIdentity.applicationId, kIdentity.appInstanceId, crypto::P256PrivateKey::generate(),
                                 store};
  ManualClock clock{*parse_rfc3339("2026-03-01T10:00:00Z")};
};

Service& service() {
  static Service s;
  return s;
}

session::InstalledUserauthSession installed_session(const Service& s) {
  return session::InstalledUserauthSession{s.base, fuzz::signed_in_session(s.base.href()),
                                           SecretString("fuzz-access-token-0123456789abcdef"), std::nullopt,
                                           session::new_session_http_client()};
}

using fuzz::taken;

// A code of the browser sign-in's own shape (32 to 128 URL-safe
// characters), so the exchange is sent and its answer read.
constexpr std::string_view kSignInCode = "fuzz-sign-in-code-0123456789abcdefABCDEF";

// The approval of a kept contact change whose intent is the answer read as
// one: the review shown and the phrase typed are the kept change's, and the
// host key's result is bound to the intent, so the check runs through to
// the result it keeps whenever the intent reads and has not expired. The
// answer may instead be an object holding the intent ("intent") beside the
// host key's answer ("result": null for no host key, a text for a refusal
// with that sentence, or an object whose text members replace those of the
// bound result, whose intent digest the target computes unless one is
// given), the review digest shown ("reviewDigest"), the phrase typed
// ("confirmation") and whether a result was kept before ("kept"), so the
// checks after the binding are searched as well.
void contact_change_approval(const contacts::ContactMutationContext& context, std::string_view body) {
  auto value = json::parse(body);
  const json::Value* given = value && value->is_object() ? value->find("intent") : nullptr;
  auto intent = given != nullptr ? json::read_value(keystead::kContactSigningIntent, *given)
                                 : json::read_text(keystead::kContactSigningIntent, body);
  if (!intent) return;
  auto text_of = [&](std::string_view name) -> std::optional<std::string> {
    const json::Value* found = given != nullptr ? value->find(name) : nullptr;
    if (found == nullptr || !found->is_string()) return std::nullopt;
    return std::string(found->as_string().view());
  };
  const json::Value* answer = given != nullptr ? value->find("result") : nullptr;

  // The result a host key gives for this intent, bound to it; and the one
  // the answer makes of it.
  auto canonical = contacts::contact_intent_canonical_text(*intent);
  const std::string digest = canonical ? crypto::to_hex(crypto::sha256(*canonical)) : std::string();
  const keystead::ContactSigningResult bound{std::string(contacts::kSigningResultContract), "approved",
                                             intent->intentId, digest, intent->requestedKeyRef, "p256:x963:BAAA",
                                             "c2lnbmF0dXJl"};
  keystead::ContactSigningResult answered = bound;
  if (answer != nullptr && answer->is_object()) {
    for (auto [name, field] : {std::pair{"contract", &answered.contract}, std::pair{"outcome", &answered.outcome},
                               std::pair{"intentId", &answered.intentId}, std::pair{"intentHash", &answered.intentHash},
                               std::pair{"keyRef", &answered.keyRef}, std::pair{"publicKey", &answered.publicKey},
                               std::pair{"signature", &answered.signature}}) {
      if (const json::Value* v = answer->find(name); v != nullptr && v->is_string()) *field = std::string(v->as_string().view());
    }
  }

  contacts::PendingMutation kept;
  kept.reviewDigest = "review-digest";
  kept.intent = *intent;
  if (const json::Value* before = given != nullptr ? value->find("kept") : nullptr;
      before != nullptr && before->is_bool() && before->as_bool()) {
    kept.result = bound;
  }
  const bool kept_before = kept.result.has_value();
  contacts::ContactMutationContext approving = context;
  if (answer != nullptr && answer->is_null()) {
    approving.sign_intent = nullptr;
  } else if (answer != nullptr && answer->is_string()) {
    const std::string given_refusal(answer->as_string().view());
    const std::string refusal = given_refusal.empty() ? "the host key refused" : given_refusal;
    approving.sign_intent = [refusal](const keystead::ContactSigningIntent&) -> Outcome<keystead::ContactSigningResult> {
      return fail(refusal);
    };
  } else {
    approving.sign_intent = [answered](const keystead::ContactSigningIntent&) -> Outcome<keystead::ContactSigningResult> {
      return answered;
    };
  }
  const std::string phrase(contacts::contact_confirmation_phrase(intent->contactPointMutation.operation));
  const std::string shown = text_of("reviewDigest").value_or("review-digest");
  const std::string typed = text_of("confirmation").value_or(phrase);
  auto approved = contacts::check_contact_change_approval(approving, kept, shown, typed);
  if (approved) {
    // What is kept is the result given before or one bound to the intent.
    check(kept.result && kept.result->intentId == intent->intentId && kept.result->intentHash == digest &&
          (kept_before || *kept.result == answered));
  } else {
    check(!approved.error().message.empty());
  }
}

// The intent for a prepared contact change, asked of the actor. This run
// trusts no actor key, so whatever the actor answers is refused, and no
// pending change is kept; the prepared one stays for a retry.
void contact_change_intent(Service& s, const contacts::ContactLifecycleContext& lifecycle, std::string_view body) {
  const contacts::ContactOwner owner{
      custody::CredentialStore::in_memory(std::make_shared<custody::StoredCredentialMap>()), kIdentity.principalId,
      "https://actor.example", kIdentity.appInstanceId};
  const contacts::ContactMutationContext context{
      lifecycle, owner,
      contacts::ContactIntentContext{kIdentity.principalId, kIdentity.platform, kIdentity.actorRegistrationId,
                                     "host-key-0001", {}},
      [](const keystead::ContactSigningIntent&) -> Outcome<keystead::ContactSigningResult> {
        return fail("no host key in this run");
      },
      &s.clock};
  contacts::PreparedMutation prepared;
  prepared.contract = std::string(contacts::kPreparedMutationContract);
  prepared.operationId = "cprep_0123456789abcdef0123456789abcdef";
  prepared.actorOrigin = owner.actorOrigin;
  prepared.appInstanceId = owner.appInstanceId;
  prepared.operation = "revoke";
  prepared.subjectId = "subject-1";
  prepared.request = *json::parse(R"({"operation":"revoke","subjectId":"subject-1"})");
  auto review = contacts::issue_contact_mutation_intent(context, prepared);
  check(!review && !review.error().message.empty());
  auto pending = contacts::load_pending_contact_mutation(owner);
  check(pending && !pending->has_value());
  // A change of the contact point the actor answers with, prepared against
  // it: the current point is read from the answer, and with no controller
  // kept here the change is refused; an approval of no kept change is too.
  contacts::ContactScope scope;
  scope.kind = "public";
  scope.runtimeFamilyId = "home";
  scope.runtimeNetworkLaneId = "local";
  const contacts::ContactChangeRequest change{"advance", "subject-1", scope, {}, 1'772'359'800};
  auto review_of_change = contacts::prepare_contact_mutation(context, "dacc_0001", change);
  if (!review_of_change) check(!review_of_change.error().message.empty());
  contacts::PendingMutation none;
  check(!contacts::check_contact_change_approval(context, none, "digest", "confirm").has_value());
  contact_change_approval(context, body);
}

// The list's own figures and texts, and the contact-point set's members,
// written here.
constexpr std::string_view kContactListContract = "quillmarsh.actor.contact-point-list.v1";
constexpr std::size_t kLongestContactList = 64;
constexpr std::string_view kContactSetFamily = "quillmarsh-contact-point-set";

bool exactly_members(const json::Value& value, std::initializer_list<std::string_view> names) {
  if (!value.is_object() || value.as_object().size() != names.size()) return false;
  for (const auto name : names) {
    if (value.find(name) == nullptr) return false;
  }
  return true;
}

// Whether a listed item is a public contact record: exactly whether it is
// disabled (true or false) and its set, an object of the set's members of
// the set's contract.
bool public_contact_record(const json::Value& item) {
  if (!exactly_members(item, {"disabled", "set"}) || !item.find("disabled")->is_bool()) return false;
  const json::Value& set = *item.find("set");
  const json::Value* family = set.is_object() ? set.find("contractFamily") : nullptr;
  const json::Value* version = set.is_object() ? set.find("contractVersion") : nullptr;
  return exactly_members(set, {"contractFamily", "contractVersion", "anchorRef", "subjectId", "scope",
                               "authorityEpoch", "revision", "previousDigest", "issuedAt", "expiresAt", "points",
                               "digest", "signature"}) &&
         family->is_string() && family->as_string().view() == kContactSetFamily && version->is_string() &&
         version->as_string().view() == "1";
}

// The contact points the Actor lists, read by this installation with what it
// keeps for the device account "dacc_0001": nothing; a pending change of it
// beside a prepared one; a pending change of another account beside a
// prepared change of this one. By the list's rules, written here: a list is
// taken only as exactly its contract, its items and a null next cursor,
// of at most 64 items, each a public contact record, and gives those items
// as they came; the change it names is the pending one of this account, with
// its operation id, review digest, operation and intent expiry, else the
// prepared one of this account with its operation id, a digest of 64 zeros,
// its operation and "awaiting Actor review", else none; and a change kept
// by another installation (another app instance or Actor) refuses the list.
void contact_points_listed(const contacts::ContactLifecycleContext& lifecycle, std::string_view body, bool success) {
  const std::string this_account = contacts::contact_account_digest("dacc_0001");
  const std::string other_account = contacts::contact_account_digest("dacc_0002");
  const auto pending_of = [&](std::string account) {
    contacts::PendingMutation m;
    m.contract = std::string(contacts::kPendingMutationContract);
    m.operationId = "cop_pending_0001";
    m.accountDigest = std::move(account);
    m.principalDigest = contacts::contact_principal_digest(kIdentity.principalId);
    m.actorOrigin = "https://actor.example";
    m.appInstanceId = std::string(kIdentity.appInstanceId);
    m.reviewDigest = "sha256:" + std::string(64, 'r');
    m.intent.contactPointMutation.operation = "revoke";
    m.intent.expiresAt = "2026-03-01T10:05:00Z";
    return m;
  };
  contacts::PreparedMutation prepared;
  prepared.contract = std::string(contacts::kPreparedMutationContract);
  prepared.operationId = "cop_prepared_0001";
  prepared.accountDigest = this_account;
  prepared.principalDigest = contacts::contact_principal_digest(kIdentity.principalId);
  prepared.actorOrigin = "https://actor.example";
  prepared.appInstanceId = std::string(kIdentity.appInstanceId);
  prepared.operation = "advance";
  for (const int kept : {0, 1, 2, 3, 4}) {
    const contacts::ContactOwner owner{
        custody::CredentialStore::in_memory(std::make_shared<custody::StoredCredentialMap>()), kIdentity.principalId,
        "https://actor.example", std::string(kIdentity.appInstanceId)};
    if (kept >= 3) {
      // A change another installation kept (another app instance's pending
      // change; a prepared one for another Actor), whatever its account:
      // the list is refused.
      auto pending = pending_of(this_account);
      auto foreign = prepared;
      if (kept == 3) pending.appInstanceId += "-other";
      if (kept == 4) foreign.actorOrigin = "https://other-actor.example";
      check((kept == 4 || contacts::store_pending_contact_mutation(owner, pending).has_value()) &&
            contacts::store_prepared_contact_mutation(owner, foreign).has_value());
      const contacts::ContactReadContext context{lifecycle, owner};
      auto listed = contacts::list_contact_points(context, "dacc_0001");
      check(!taken(listed, success));
      continue;
    }
    std::optional<contacts::PendingContactOperation> named;
    if (kept > 0) {
      const auto pending = pending_of(kept == 1 ? this_account : other_account);
      check(contacts::store_pending_contact_mutation(owner, pending).has_value() &&
            contacts::store_prepared_contact_mutation(owner, prepared).has_value());
      named = kept == 1 ? contacts::PendingContactOperation{pending.operationId, pending.reviewDigest, "revoke",
                                                            pending.intent.expiresAt}
                        : contacts::PendingContactOperation{prepared.operationId, "sha256:" + std::string(64, '0'),
                                                            "advance", "awaiting Actor review"};
    }
    const contacts::ContactReadContext context{lifecycle, owner};
    auto listed = contacts::list_contact_points(context, "dacc_0001");
    if (!taken(listed, success)) continue;
    auto answer = json::parse(body);
    check(answer && exactly_members(*answer, {"contract", "items", "nextCursor"}));
    const json::Value* contract = answer->find("contract");
    const json::Value* items = answer->find("items");
    check(contract->is_string() && contract->as_string().view() == kContactListContract &&
          answer->find("nextCursor")->is_null() && items->is_array() &&
          items->as_array().size() <= kLongestContactList && listed->items.size() == items->as_array().size());
    for (std::size_t i = 0; i < listed->items.size(); ++i) {
      check(public_contact_record(items->as_array()[i]) && listed->items[i] == items->as_array()[i]);
    }
    // Member by member, as the page reads them.
    const auto& shown = listed->pending;
    check(shown.has_value() == named.has_value());
    if (shown) {
      check(shown->operationId == named->operationId && shown->reviewDigest == named->reviewDigest &&
            shown->operation == named->operation && shown->intentExpiresAt == named->intentExpiresAt);
    }
  }
}

// The admission of a source-absent device, sent to the stored recovery
// target's origin (this loopback service).
void source_absent_admission(Service& s, UtcTime now, bool success) {
  static const bool stored = [&] {
    const auto target = test_support::test_source_absent_target(s.base, now);
    return admission::store_source_absent_credential_id(s.gateway, "cred-0001").has_value() &&
           admission::store_source_absent_target(s.gateway, target, s.clock).has_value();
  }();
  check(stored);
  auto answer = admission::exchange_source_absent_admission(s.gateway, "native-source-absent-device-1", now, s.clock);
  if (taken(answer, success)) check(answer->is_object() && answer->find("clientRequestDigest") != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 70'000) return 0;
  const int status = fuzz::LoopbackAnswers::status_of(data[1]);
  const bool success = status >= 200 && status <= 299;
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  Service& s = service();
  s.answers.answer_with(status, body);
  const UtcTime now = s.clock.now();

  switch (data[0] % 12) {
    case 0:
      (void)taken(keystead::list_broker_requests(s.actor), success);
      break;
    case 1:
      (void)taken(keystead::read_broker_request_host_view(s.actor, "req-0001"), success);
      break;
    case 2: {
      (void)taken(keystead::read_chosen_broker_request(s.actor, "req-0001"), success);
      // The decision on the request the person chose, and its rejection.
      signing::BrokerRequest request;
      request.requestId = "req-0001";
      request.intentId = "ksi_fuzz00000000000000";
      (void)taken(keystead::accept_broker_request(s.actor, request), success);
      (void)taken(keystead::reject_broker_request(s.actor, request), success);
      break;
    }
    case 3:
      (void)taken(keystead::claim_home_native_operation(s.actor, "req-0001", now), success);
      break;
    case 4: {
      (void)taken(keystead::complete_home_native_operation(s.actor, "req-0001",
                                                           signing::HomeNativeKeysteadOperation::home_key_management),
                  success);
      // A signing result handed back; the actor's answer is the consumed intent.
      keystead::KeysteadSigningResult result;
      result.contract = std::string(keystead::kSigningResultContract);
      result.outcome = "approved";
      result.intentId = "ksi_fuzz00000000000000";
      (void)taken(keystead::submit_keystead_signing_result(s.actor, result), success);
      break;
    }
    case 5:
      (void)taken(keystead::post_actor_text(s.actor, "/actor/desktop/keystead/native-host/activate", "{}", "proof"),
                  success);
      break;
    case 6: {
      // No host key here: the check reads the host state, then stops at the key.
      auto ready = keystead::check_protected_host_ready(
          s.actor, [](bool) -> Outcome<keystead::ProtectedHostKey> { return fail("no host key in this run"); });
      if (!ready) check(!ready.error().message.empty());
      // With no linked session kept, the replica discovery stops before it
      // asks anything, with a sentence.
      desktop::DesktopServices desktop_services;
      desktop_services.clock = &s.clock;
      desktop_services.blocking = &fuzz::blocking_workers();
      desktop_services.credential_store = [&s]() -> std::optional<custody::CredentialStore> { return s.store; };
      auto discovery = desktop::prepare_replica_discovery_context(desktop_services);
      check(!discovery && !discovery.error().message.empty());
      break;
    }
    case 7: {
      (void)taken(alignment::open_alignment_session(s.actor, s.gateway, {"home"}, now), success);
      // Another app's bootstrap request on this device, approved at the
      // actor: the one answer is read as the created request, then as the
      // decision with its grant.
      const auto local = alignment::testing::local_bootstrap_request(kIdentity);
      auto delivery = alignment::approve_app_bootstrap_request(s.actor, local);
      if (taken(delivery, success)) {
        check(delivery->localRequestId == local.requestId && delivery->audienceAppInstanceId == local.targetAppInstanceId);
      }
      break;
    }
    case 8: {
      auto assertion = json::parse(R"({"assertion":"fuzz"})");
      (void)taken(alignment::exchange_alignment_assertion(s.gateway, s.base, *assertion), success);
      (void)taken(alignment::exchange_device_account_assertion(s.gateway, s.base, *assertion), success);
      // An assertion the actor issued for this app instance, so the
      // exchange is sent and its answer read.
      const json::Value issued(json::Value::Object{
          {"contractFamily", std::string(alignment::kAlignmentAssertionFamily)},
          {"contractVersion", "1"},
          {"requestedOutcome", std::string(alignment::kAlignOutcome)},
          {"alignmentSessionId", "alignment-session-1"},
          {"accountSpaceId", std::string(kIdentity.accountSpaceId)},
          {"accountSpaceRevision", json::Value(std::uint64_t{1})},
          {"actorRegistrationId", std::string(kIdentity.actorRegistrationId)},
          {"audience", std::string(alignment::kUserauthAudience)},
          {"actorRuntimeId", "runtime-1"},
          {"actorSignature", "c2lnbmF0dXJl"},
          {"expiresAt", "2026-03-01T10:05:00Z"},
          {"runtimeFamilies", json::Value(json::Value::Array{json::Value("home")})},
          {"targetAppInstanceId", s.gateway.app_instance_id()},
          {"targetPublicKey", s.gateway.public_key_text()},
          {"targetApplicationIdentity", json::Value(json::Value::Object{{"applicationId", s.gateway.application_id()}})}});
      (void)taken(alignment::exchange_alignment_assertion(s.gateway, s.base, issued), success);
      // The device account's own bootstrap assertion, likewise.
      json::Value device = issued;
      auto& members = device.as_object();
      members["contractFamily"] = json::Value(std::string(alignment::kDeviceAccountAssertionFamily));
      members["bootstrapGrantId"] = json::Value("grant-0001");
      members["deviceId"] = json::Value("dev-0001");
      members["targetApplicationIdentity"] = json::Value(
          json::Value::Object{{"applicationId", s.gateway.application_id()}, {"platform", std::string(kIdentity.platform)}});
      (void)taken(alignment::exchange_device_account_assertion(s.gateway, s.base, device), success);
      break;
    }
    case 9: {
      signin::DesktopAuthorizationRequest pending;
      pending.authorizationUrl = s.base.href() + "authorize";
      pending.codeVerifier = SecretString("fuzz-code-verifier-0123456789012345678901234");
      pending.state = "state-1";
      pending.redirectUri = "http://127.0.0.1:1/callback";
      pending.targetProductId = "quillmarsh-desktop";
      pending.deviceId = "dev-0001";
      pending.platform = kIdentity.platform;
      pending.signerIdentity = kIdentity.signerIdentity;
      pending.runtimeFamilies = {"home"};
      (void)taken(signin::exchange_desktop_authorization_code(std::move(pending), s.gateway, s.base, kSignInCode, s.clock),
                  success);
      break;
    }
    case 10: {
      (void)taken(session::send_identified_account_request(installed_session(s), services::HttpMethod::Get,
                                                           "/api/account/identity", std::nullopt),
                  success);
      // The installed authentication-service client's request, and the
      // protected-profile enrollment's exchange with the actor.
      (void)taken(session::send_installed_userauth_request(installed_session(s), "realm-main", services::HttpMethod::Get,
                                                           "request-0001", std::nullopt),
                  success);
      (void)taken(protected_profile::exchange_protected_enrollment_value(
                      s.actor, services::HttpMethod::Get, "/actor/desktop/protected-profile/enrollments", std::nullopt),
                  success);
      // The registry record of the device account; a device the actor does
      // not know (404) would be enrolled with the app instance's key, which
      // this run has no store for, so that is refused too.
      desktop::DesktopServices desktop_services;
      desktop_services.clock = &s.clock;
      desktop_services.blocking = &fuzz::blocking_workers();
      (void)taken(desktop::check_device_account_registration(desktop_services, s.actor, "dev-0001"), success);
      // The hand-off to the sign-in methods' page, which is taken only at
      // the service's own origin: that origin is this run's, so "{origin}"
      // in the answer stands for it.
      {
        std::string bound(body);
        std::string origin = s.base.href();
        if (origin.ends_with('/')) origin.pop_back();
        for (auto at = bound.find("{origin}"); at != std::string::npos; at = bound.find("{origin}", at + origin.size()))
          bound.replace(at, 8, origin);
        s.answers.answer_with(status, bound);
        (void)taken(desktop::create_provider_link_handoff(installed_session(s)), success);
      }
      break;
    }
    default: {
      const contacts::ContactLifecycleContext context{
          s.base, [](std::string_view, std::string_view, std::string_view) -> Outcome<std::string> {
            return std::string("proof");
          },
          []() -> Outcome<void> { return {}; }};
      auto request_body = json::parse(R"({"operation":"revoke"})");
      (void)taken(contacts::send_contact_lifecycle_request(context, "/actor/desktop/contacts/revoke",
                                                                   *request_body),
                          success);
      contact_change_intent(s, context, body);
      contact_points_listed(context, body, success);
      source_absent_admission(s, now, success);
      // The persona subjects the actor lists, each given the device's
      // private-object recipient.
      (void)taken(private_objects::register_private_object_recipient_subjects(
                      s.actor, kIdentity.principalId, private_objects::PrivateObjectRecipientDescriptor{}),
                  success);
      break;
    }
  }
  return 0;
}

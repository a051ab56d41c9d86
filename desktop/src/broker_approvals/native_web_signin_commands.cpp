// Native web sign-in: the request id a web-signin link parked is shown after
// its presentation passed the check, cancelled, or approved. An approval
// hands the envelope's actor intent to the actor service, checks the web
// sign-in intent it answers, signs it with the protected host key on the
// blocking pool under the native operation lock, has the actor consume it,
// verifies the actor's signed approval and gives it to the authentication
// service. The parked id is cleared only once the service settled the
// request, and only when it still holds the id the command started with.

#include "base/json/record.hpp"
#include "core/host/enrollment_revocation.hpp"
#include "core/keystead/actor_calls.hpp"
#include "core/keystead/broker_approvals.hpp"
#include "core/keystead/host_signing.hpp"
#include "core/session/installed_userauth_client.hpp"
#include "core/signing/native_web_signin.hpp"
#include "desktop/src/account_gate/account_connection.hpp"
#include "desktop/src/account_gate/device_account_bootstrap.hpp"
#include "desktop/src/command_dispatch.hpp"
#include "desktop/src/command_groups.hpp"
#include "desktop/src/command_support.hpp"
#include "desktop/src/keystead_host/keystead_host.hpp"

namespace quillmarsh::desktop {
namespace {

using services::HttpMethod;

constexpr std::string_view kUnavailableOrExpired = "Native web sign-in request is unavailable or expired.";
constexpr std::string_view kPresentationInvalid = "Native web sign-in presentation is invalid.";
constexpr std::string_view kHostMismatch = "This web sign-in does not match the protected Keystead host.";
// Shared by two causes: trust keys that are not configured, and a signing that failed for whatever
// reason. The caller cannot tell them apart from the text.
constexpr std::string_view kWebSigningCancelled = "Protected web sign-in was cancelled, locked, or expired.";
constexpr std::string_view kSigninHostStateChanged = "Keystead host state changed during web sign-in approval.";
constexpr std::string_view kWebSigningTaskFailed = "Protected web sign-in task failed.";

// Reduces a core error to its sentence, the form the command results carry. The error's kind is
// lost here, so code that must branch on it has to do so before this call.
template <class T>
Outcome<T> signin_outcome(Result<T, services::CoreError> result) {
  if (!result) return fail(result.error().sentence());
  return std::move(*result);
}

// Hands out a copy of the slot's content, so the state is not locked while a command talks to a
// service. The slot may change in the meantime, which is why the commands finish through settle()
// instead of clearing it directly.
Outcome<std::optional<std::string>> parked_id(ActivationStates& states) {
  auto slot = lock_native_web_signin_state(states.native_web_signin);
  if (!slot) return unexpected(slot.error());
  return **slot;
}

// true when the slot held this id and is now empty.
Outcome<bool> settle(ActivationStates& states, const std::string& request_id) {
  auto slot = lock_native_web_signin_state(states.native_web_signin);
  if (!slot) return unexpected(slot.error());
  // Compared and cleared under one lock, so an id parked by a newer link is left in place. An
  // empty slot equals no id and gives false as well.
  if (**slot != request_id) return false;
  **slot = std::nullopt;
  return true;
}

// The envelope of an answer, read and checked against the realm the
// installation names; its sentence otherwise.
Outcome<signing::NativeWebSigninEnvelope> envelope_of(const DesktopServices& services, std::uint16_t status,
                                                      const json::Value& body, std::string_view realm,
                                                      const std::string& request_id) {
  // The status decides before the body is looked at: a 404 and a 503 both end in this sentence.
  if (status != 200) return fail(std::string(kUnavailableOrExpired));
  auto envelope = json::read_value(signing::native_web_signin_envelope_desc(), body);
  if (!envelope) return fail(std::string(kPresentationInvalid));
  // The shape was read above; this step ties the content to the id asked for, the realm and the
  // current time source. Its own sentence is passed on, unlike a malformed body's.
  if (auto checked = signing::verify_native_web_signin_presentation(request_id, *envelope, realm, *services.clock);
      !checked) {
    return unexpected(checked.error());
  }
  return std::move(*envelope);
}

Outcome<std::string> installed_actor_realm(const DesktopServices& services) {
  // The realm source is optional in the services, so it is tested before it is called.
  if (!services.actor_realm_id) return fail(std::string(kPresentationInvalid));
  return services.actor_realm_id();
}

// One request of the installed authentication-service client for the
// request id: the installed session and authorities, then the call with the
// session's bearer token alone.
Outcome<session::InstalledUserauthResponse> installed_userauth_call(const DesktopServices& services,
                                                                    HttpMethod method,
                                                                    const std::string& request_id,
                                                                    const std::optional<json::Value>& body = {}) {
  // Opened anew for every request: an approval comes through here twice, for the GET and again for
  // the POST, so the second one can fail on the session or the realm even though the first
  // succeeded.
  auto opened = open_userauth_bootstrap_session(services);
  if (!opened) return unexpected(opened.error());
  auto realm = installed_actor_realm(services);
  if (!realm) return unexpected(realm.error());
  return session::send_installed_userauth_request(*opened, *realm, method, request_id, body);
}

// Accepts an answer only when status, contract, request id and state all agree. A 200 for the
// right id whose state is "pending" is still false when "cancelled" is expected.
bool answer_is(std::uint16_t status, const json::Value& body, std::string_view contract, std::string_view request_id,
               std::string_view state) {
  // A body that is no object, a missing member and a member that is not text all become nullopt,
  // which compares unequal to the expected text, so a malformed answer is a plain mismatch and
  // needs no separate error.
  const auto text = [&](std::string_view key) -> std::optional<std::string> {
    const json::Value* member = body.is_object() ? body.find(key) : nullptr;
    if (member == nullptr || !member->is_string()) return std::nullopt;
    return member->as_string();
  };
  return status == 200 && text("contract") == contract && text("requestId") == request_id && text("state") == state;
}

JsonText request_state(const std::string& request_id, std::string_view state) {
  return JsonText{json::write_text(kRequestStateView, RequestStateView{request_id, std::string(state)})};
}

// The protected signing of a checked web sign-in intent.
Outcome<keystead::KeysteadSigningResult> sign_web_signin_intent_on_protected_host(
    const DesktopServices& services, const signing::KeysteadSigningIntent& intent) {
  // The context is taken inside the pooled task, not handed in by the caller, so the host state it
  // records dates from just before the signing and can be compared with a fresh read afterwards.
  auto context = require_protected_signer_ready(services);
  if (!context) return unexpected(context.error());
  // The intent must be a web sign-in on the shared userauth lane and must name this host's own
  // key. One that is right in kind, family and lane but asks for another desktop's key is refused
  // before the signer is reached.
  if (intent.operationKind != "web_signin" || intent.networkContext.runtimeFamilyId != "userauth" ||
      intent.networkContext.runtimeNetworkLaneId != "shared" ||
      intent.requestedKeyRef != keystead::desktop_key_ref(context->hostKey.descriptor.publicKey)) {
    return fail(std::string(kHostMismatch));
  }
  // Checked before the signing and again after it, because the signing can wait for the person and
  // the session may change during that wait.
  if (auto gate = load_protected_actor_session(services, context->actor); !gate) return unexpected(gate.error());
  if (!services.actor_trust_keys) return fail(std::string(kWebSigningCancelled));
  auto trusted = services.actor_trust_keys();
  if (!trusted) return unexpected(trusted.error());
  const keystead::HostSigningInputs inputs{context->client.identity, *trusted, *services.clock};
  auto result = keystead::host_sign_general_intent(context->hostKey, intent, inputs);
  if (!result) return fail(std::string(kWebSigningCancelled));
  if (auto gate = load_protected_actor_session(services, context->actor); !gate) return unexpected(gate.error());
  auto state = signin_outcome(keystead::read_native_host_state(context->client));
  if (!state) return unexpected(state.error());
  // The signature already exists at this point but is dropped with the error, so the caller has
  // nothing to send to the actor for consumption.
  if (*state != context->hostState) return fail(std::string(kSigninHostStateChanged));
  return std::move(*result);
}

// Answers null without any request when no id is parked. Otherwise the envelope is fetched and
// checked on each call, so what is shown reflects the service's current answer.
Outcome<JsonText> pending_native_web_signin(CommandCall& call) {
  auto& states = call.states();
  auto parked = parked_id(states);
  if (!parked) return unexpected(parked.error());
  if (!*parked) return JsonText{"null"};
  const std::string request_id = **parked;
  const auto& services = call.services();
  auto answer = installed_userauth_call(services, HttpMethod::Get, request_id);
  if (!answer) return unexpected(answer.error());
  auto envelope = envelope_of(services, answer->status, answer->body, answer->actorRealmId, request_id);
  if (!envelope) return unexpected(envelope.error());
  if (envelope->state == "pending") {
    // The view takes just the origin, display code and expiry from the request; the envelope's
    // actor intent is not passed on.
    const auto& r = envelope->request;
    return JsonText{json::write_text(signing::kPendingNativeWebSigninView,
                                     signing::PendingNativeWebSigninView{request_id, r.targetOrigin, r.displayCode,
                                                                         r.expiresAt})};
  }
  // A request that is no longer pending has nothing left to show, so its id leaves the slot.
  // Whether settle() found the same id is ignored on purpose of the result: null is right for this
  // id either way, and a newer one is picked up by the next call.
  if (auto settled = settle(states, request_id); !settled) return unexpected(settled.error());
  return JsonText{"null"};
}

Outcome<JsonText> reject_native_web_signin(CommandCall& call) {
  auto request_id = call.text("requestId");
  if (!request_id) return unexpected(request_id.error());
  auto& states = call.states();
  auto parked = parked_id(states);
  if (!parked) return unexpected(parked.error());
  // An empty slot differs from any id, so a rejection with nothing parked also stops here, before
  // the service is contacted.
  if (*parked != *request_id) return fail("Native web sign-in rejection does not match the pending request.");
  auto answer = installed_userauth_call(call.services(), HttpMethod::Delete, *request_id);
  if (!answer) return unexpected(answer.error());
  // The slot is cleared after this confirmation, not before: if the service does not confirm the
  // cancellation, the id stays parked and the rejection can be sent again.
  if (!answer_is(answer->status, answer->body, "quillmarsh.userauth.native-web-signin-cancellation.v1", *request_id,
                 "cancelled")) {
    return fail("Userauth did not cancel the exact native web sign-in request.");
  }
  auto settled = settle(states, *request_id);
  if (!settled) return unexpected(settled.error());
  // The service has cancelled the request by now; the failure reports that the slot no longer held
  // this id. Whatever it holds instead stays untouched.
  if (!*settled) return fail("Native web sign-in request changed during rejection.");
  return request_state(*request_id, "cancelled");
}

// The caller supplies nothing but the id; what gets signed derives from the envelope fetched here.
// Failures up to the consume call return their plain sentence, later ones are marked as coming
// after the signature was used, and the id stays parked until settle() runs at the end.
Outcome<JsonText> approve_native_web_signin(CommandCall& call) {
  auto request_id = call.text("requestId");
  if (!request_id) return unexpected(request_id.error());
  auto& states = call.states();
  auto parked = parked_id(states);
  if (!parked) return unexpected(parked.error());
  if (*parked != *request_id) return fail("Native web sign-in approval does not match the pending request.");
  const auto& services = call.services();
  // Fetched and checked as the pending request is shown, through the
  // installation's own client.
  auto fetched = installed_userauth_call(services, HttpMethod::Get, *request_id);
  if (!fetched) return unexpected(fetched.error());
  auto envelope = envelope_of(services, fetched->status, fetched->body, fetched->actorRealmId, *request_id);
  if (!envelope) return unexpected(envelope.error());

  if (envelope->state == "pending") {
    auto linked = load_linked_actor_session(services);
    if (!linked) return unexpected(linked.error());
    // This one client requests the intent, has it consumed and supplies the identity for checking
    // the approval, so all three steps belong to the same linked session.
    auto client = build_actor_client(services, *linked);
    if (!client) return unexpected(client.error());
    auto answer = signin_outcome(host::fetch_actor_json(*client, HttpMethod::Post,
                                                        "/actor/desktop/keystead/signing-intents/web-signin",
                                                        envelope->actorIntent));
    if (!answer) return unexpected(answer.error());
    auto web = signin_outcome(signing::split_web_signin_intent(std::move(*answer)));
    if (!web) return unexpected(web.error());
    // Ties the actor's answer to what the envelope asked for. An intent for something else ends
    // here, before the protected key is used.
    if (!signing::web_signin_intent_matches(*web, envelope->actorIntent)) {
      return fail(services::CoreError(services::CoreErrorKind::SigningIntentInvalid).sentence());
    }
    // The intent is copied into the task while the whole of web stays here, since the approval is
    // verified against it later. Execution continues once the signing has ended, so the reference
    // to services remains valid.
    auto result = run_locked_blocking<keystead::KeysteadSigningResult>(
        *services.blocking, [&services, intent = web->intent] { return sign_web_signin_intent_on_protected_host(services, intent); },
        kWebSigningTaskFailed, *services.native_operations);
    if (!result) return unexpected(result.error());
    // Loaded before the consume call although first needed after it: if the keys cannot be had,
    // the approval stops while the signed intent is still unconsumed.
    if (!services.actor_trust_keys) return fail(std::string(kWebSigningCancelled));
    auto trusted = services.actor_trust_keys();
    if (!trusted) return unexpected(trusted.error());
    auto consumed = signin_outcome(host::fetch_actor_json(
        *client, HttpMethod::Post, "/actor/desktop/keystead/signing-intents/" + result->intentId + "/consume",
        json::to_value(keystead::kKeysteadSigningResult, *result)));
    if (!consumed) return unexpected(consumed.error());
    // The actor service has consumed the signed intent: whatever fails from
    // here on says so.
    const auto after_consumption = [](std::string sentence) {
      return fail(keystead::done_remotely_not_finished(keystead::DoneRemotely::signature_used, sentence));
    };
    // The consume reply is not taken at its word: it must verify against the intent that was
    // signed, this client's identity and the trust keys before anything from it reaches the
    // authentication service.
    auto approval = signin_outcome(signing::verify_web_signin_approval(*consumed, *web, client->identity, *trusted));
    if (!approval) return after_consumption(approval.error().message);
    auto accepted =
        installed_userauth_call(services, HttpMethod::Post, *request_id, signing::web_signin_approval_body(*approval));
    if (!accepted) return after_consumption(accepted.error().message);
    // Success of the POST alone is not enough; the reply must name this request and say
    // "approved", otherwise the id stays parked.
    if (!answer_is(accepted->status, accepted->body, "quillmarsh.userauth.native-web-signin-approval-result.v1",
                   *request_id, "approved")) {
      return after_consumption("Userauth did not accept the exact native web sign-in approval.");
    }
    auto settled = settle(states, *request_id);
    if (!settled) return after_consumption(settled.error().message);
    // Both services have accepted the approval here, so a slot that changed meanwhile is reported
    // through the same wrapper instead of as a plain failure.
    if (!*settled) return after_consumption("Native web sign-in request changed during approval.");
    return request_state(*request_id, "approved");
  }
  auto settled = settle(states, *request_id);
  if (!settled) return unexpected(settled.error());
  if (!*settled) return fail("Native web sign-in request changed during approval.");
  return request_state(*request_id, "approved");
}

}  // namespace

std::vector<CommandEntry> native_web_signin_commands() {
  return {
      {"approve_native_web_signin", CommandKind::async, approve_native_web_signin},
      {"pending_native_web_signin", CommandKind::async, pending_native_web_signin},
      {"reject_native_web_signin", CommandKind::async, reject_native_web_signin},
  };
}

}  // namespace quillmarsh::desktop

// The broker requests waiting for this Keystead host, and their decisions.
// A rejection is posted at once. An acceptance reads the request's signing
// intent, checks it, signs it, has the actor consume the signed result and
// only then posts the acceptance. A device-native session signs with the
// protected host key, on the blocking pool under the native account
// operation lock, since the person's approval is awaited there; any other
// session signs with the Keystead signer key, which the TPM keeps and
// the person approves at every use.

#include "base/json/record.hpp"
#include "base/text/identifiers.hpp"
#include "core/keystead/actor_calls.hpp"
#include "core/keystead/broker_approvals.hpp"
#include "desktop/src/account_gate/account_connection.hpp"
#include "desktop/src/command_dispatch.hpp"
#include "desktop/src/command_groups.hpp"
#include "desktop/src/keystead_host/keystead_host.hpp"

namespace quillmarsh::desktop {
namespace {

constexpr std::string_view kProtectedSigningCancelled = "Protected signing was cancelled, locked, or expired.";
constexpr std::string_view kProtectedSigningTaskFailed = "Protected signing task failed.";
constexpr std::string_view kHostStateChanged = "Keystead host state changed during approval.";

template <class T>
Outcome<T> sentence_of(Result<T, services::CoreError> result) {
  if (!result) return fail(result.error().sentence());
  return std::move(*result);
}

// Each step in order; the session is checked again around every step that
// signs or posts, so a change in between stops the approval.
Outcome<void> approve_with_protected_signer(const DesktopServices& services, const signing::BrokerRequest& request) {
  auto context = require_protected_signer_ready(services);
  if (!context) return unexpected(context.error());
  const auto& client = context->client;
  auto intent = sentence_of(keystead::fetch_keystead_signing_intent(client, request.intentId));
  if (!intent) return unexpected(intent.error());
  if (intent->operationKind != "runtime_signin" || intent->networkContext.runtimeFamilyId != "chatterly") {
    return fail(std::string(keystead::kProtectedIntentMismatch));
  }
  if (auto gate = load_protected_actor_session(services, context->actor); !gate) return gate;
  if (!services.actor_trust_keys) return fail(std::string(kProtectedSigningCancelled));
  auto trusted = services.actor_trust_keys();
  if (!trusted) return unexpected(trusted.error());
  // Whatever fails here, the check or the person's approval, reads alike.
  auto verified = keystead::verify_broker_intent(std::move(*intent), request, client.identity, *trusted,
                                                 services.clock->now());
  if (!verified) return fail(std::string(kProtectedSigningCancelled));
  const keystead::HostSigningInputs inputs{client.identity, *trusted, *services.clock};
  auto result = keystead::host_sign_broker_intent(context->hostKey, *verified, inputs);
  if (!result) return fail(std::string(kProtectedSigningCancelled));
  if (auto gate = load_protected_actor_session(services, context->actor); !gate) return gate;
  auto state = sentence_of(keystead::read_native_host_state(client));
  if (!state) return unexpected(state.error());
  if (*state != context->hostState) return fail(std::string(kHostStateChanged));
  if (auto gate = load_protected_actor_session(services, context->actor); !gate) return gate;
  auto consumed = sentence_of(keystead::submit_keystead_signing_result(client, *result));
  if (!consumed) return unexpected(consumed.error());
  if (!keystead::confirms_exact_consumption(*consumed, request.intentId)) {
    return fail(std::string(keystead::kProtectedConsumptionUnconfirmed));
  }
  return keystead::finish_accepted_broker_request(client, request);
}

Outcome<void> run_protected_broker_approval(const DesktopServices& services, signing::BrokerRequest request) {
  return run_locked_blocking<void>(
      *services.blocking,
      [&services, request = std::move(request)] { return approve_with_protected_signer(services, request); },
      kProtectedSigningTaskFailed, *services.native_operations);
}

Outcome<void> approve_with_signer_key(const DesktopServices& services, const services::ActorClient& client,
                                           const signing::BrokerRequest& request) {
  if (!services.keystead_signer_key) return fail(std::string(keystead::kKeysteadSignerUnavailable));
  auto key = services.keystead_signer_key();
  if (!key) return unexpected(key.error());
  if (!services.actor_trust_keys) return fail(std::string(keystead::kKeysteadSignerUnavailable));
  auto trusted = services.actor_trust_keys();
  if (!trusted) return unexpected(trusted.error());
  return keystead::approve_with_keystead_signer(client, request, *key, *trusted, *services.clock);
}

// The key store may wait for the person's approval of the key's use: that
// wait belongs on the blocking pool, not on a command worker.
Outcome<void> run_signer_key_broker_approval(const DesktopServices& services, const services::ActorClient& client,
                                           const signing::BrokerRequest& request) {
  return run_blocking<void>(
      *services.blocking, [&services, &client, &request] { return approve_with_signer_key(services, client, request); },
      kKeysteadSigningTaskFailed);
}

Outcome<JsonText> pending_approvals(CommandCall& call) {
  auto context = establish_keystead_host_context(call.services());
  if (!context) return unexpected(context.error());
  auto requests = sentence_of(keystead::list_broker_requests(context->client));
  if (!requests) return unexpected(requests.error());
  std::string text = "[";
  for (const auto& request : *requests) {
    if (text.size() > 1) text += ",";
    text += json::write_text(keystead::pending_approval_view_desc(), keystead::build_pending_approval_view(request));
  }
  text += "]";
  return JsonText{std::move(text)};
}

Outcome<JsonText> decide_approval(CommandCall& call) {
  auto request_id = call.text("requestId");
  if (!request_id) return unexpected(request_id.error());
  auto decision = call.text("decision");
  if (!decision) return unexpected(decision.error());
  if (!is_valid_opaque_id(*request_id)) return fail(std::string(keystead::kBrokerRequestIdInvalid));
  const auto& services = call.services();
  auto context = establish_custody_host_context(services);
  if (!context) return unexpected(context.error());
  auto request = keystead::read_chosen_broker_request(context->client, *request_id);
  if (!request) return unexpected(request.error());
  if (*decision == "rejected") {
    auto rejected = sentence_of(keystead::reject_broker_request(context->client, *request));
    if (!rejected) return unexpected(rejected.error());
    return JsonText{"null"};
  }
  if (*decision != "accepted") return fail(std::string(keystead::kDecisionInvalid));
  auto linked = load_linked_actor_session(services);
  if (!linked) return unexpected(linked.error());
  auto approved = linked->authProvider == "device_native"
                      ? run_protected_broker_approval(services, std::move(*request))
                      : run_signer_key_broker_approval(services, context->client, *request);
  if (!approved) return unexpected(approved.error());
  return JsonText{"null"};
}

}  // namespace

std::vector<CommandEntry> broker_approval_commands() {
  return {
      {"decide_approval", CommandKind::async, decide_approval},
      {"pending_approvals", CommandKind::async, pending_approvals},
  };
}

}  // namespace quillmarsh::desktop

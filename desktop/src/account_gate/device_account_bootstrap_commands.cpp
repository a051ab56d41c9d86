// The device-account bootstrap commands: opening a request for the sibling
// application to approve, and completing a delivered grant into this app
// instance's installed session.

#include <chrono>

#include "base/json/writer.hpp"
#include "base/time/rfc3339.hpp"
#include "core/alignment/alignment_exchanges.hpp"
#include "core/alignment/assertion_session.hpp"
#include "core/gateway/gateway_key.hpp"
#include "core/services/session_authorization.hpp"
#include "core/session/installed_session.hpp"
#include "core/session/session_refresh.hpp"
#include "core/signin/browser_sign_in.hpp"
#include "desktop/src/account_gate/account_connection.hpp"
#include "desktop/src/command_dispatch.hpp"
#include "desktop/src/command_groups.hpp"
#include "desktop/src/account_gate/device_account_bootstrap.hpp"
#include "desktop/src/authority/service_authority.hpp"

namespace quillmarsh::desktop {

// Connects this app instance to an existing device account in two commands, with the sibling
// application's approval in between. The first opens a request carrying this instance's gateway
// public key; the second collects the ready grant, turns it into a session and stores it. Both
// confirm the caller and open the gateway client with the same application and instance ids. No
// state is held in memory between them, so the second learns the request id from the delivery. In
// list rows, a target other than the sibling is labelled "Quillmarsh".
PendingDeviceAccountBootstrapView pending_device_account_bootstrap_row(
    const account_service::LocalBootstrapRequest& request) {
  return {request.requestId, request.targetApplicationId == kSiblingApplicationId ? "Chatterly" : "Quillmarsh",
          request.deviceAccountId, request.expiresAt, request.state};
}

namespace {

// Moves a successful value through and reduces a core error to its sentence. The error's kind is
// lost here, so a caller that has to branch on it must look at the core result first.
template <class T>
Outcome<T> bootstrap_outcome(Result<T, services::CoreError> result) {
  if (result) return std::move(*result);
  return fail(result.error().sentence());
}

JsonText request_state_json(RequestStateView view) {
  return JsonText{json::write_text(kRequestStateView, view)};
}

// The caller as the account service describes it, refused unless it is
// this application; only the application id is held to it here.
Outcome<account_service::LocalApplicationIdentity> own_caller(const account_service::AccountServiceClient& client) {
  auto caller = bootstrap_outcome(client.describe_caller());
  if (!caller) return unexpected(caller.error());
  if (caller->applicationId != kOwnApplicationId) return fail(std::string(kNotQuillmarsh));
  return caller;
}

Outcome<JsonText> begin_device_account_bootstrap(CommandCall& call) {
  const auto& services = call.services();
  auto client = negotiated_account_service(services);
  if (!client) return unexpected(client.error());
  auto caller = own_caller(*client);
  if (!caller) return unexpected(caller.error());
  auto accounts = list_device_accounts(*client);
  if (!accounts) return unexpected(accounts.error());
  // Points into the accounts list, which therefore has to stay alive and unchanged until the
  // request is sent.
  const account_service::desktop::DeviceAccountSummary* chosen = nullptr;
  std::size_t eligible = 0;
  for (const auto& account : *accounts) {
    if (account.selected && account.alignmentState == "aligned") {
      ++eligible;
      chosen = &account;
    }
  }
  // Exactly one account must be both selected and aligned. With none, the pointer is still null;
  // with two, it would hold whichever came last, so both counts are refused before it is used.
  if (eligible != 1) return fail(std::string(kSelectOneAlignedAccount));
  auto store = require_credential_store(services);
  if (!store) return unexpected(store.error());
  auto gateway = bootstrap_outcome(gateway::open_gateway_client(*store, kOwnApplicationId, caller->appInstanceId));
  if (!gateway) return unexpected(gateway.error());
  const std::string challenge_hash = signin::new_bootstrap_challenge_hash();
  // The clock is read once, so start and expiry are exactly 300 seconds apart: a request made at
  // 12:00:00.000 expires at 12:05:00.000.
  const UtcTime now = services.clock->now();
  const std::string now_text = format_rfc3339_millis(now);
  const std::string expires_text = format_rfc3339_millis(now + std::chrono::seconds(kBootstrapRequestLifetimeSeconds));
  auto request = bootstrap_outcome(client->begin_bootstrap(chosen->deviceAccountId, gateway->public_key_text(),
                                                           challenge_hash, {"home"}, now_text, expires_text));
  if (!request) return unexpected(request.error());
  return request_state_json({request->requestId, std::string(kWaitingForSibling)});
}

// The ready grant the account service delivers for this app instance,
// consumed at the actor service and exchanged at the authentication
// service; the session is kept only when every check passed.
Outcome<JsonText> complete_device_account_bootstrap(CommandCall& call) {
  const auto& services = call.services();
  auto client = negotiated_account_service(services);
  if (!client) return unexpected(client.error());
  auto caller = own_caller(*client);
  if (!caller) return unexpected(caller.error());
  auto store = require_credential_store(services);
  if (!store) return unexpected(store.error());
  auto gateway = bootstrap_outcome(gateway::open_gateway_client(*store, kOwnApplicationId, caller->appInstanceId));
  if (!gateway) return unexpected(gateway.error());
  auto delivery = bootstrap_outcome(client->deliver_ready_bootstrap(format_rfc3339_millis(services.clock->now())));
  if (!delivery) return unexpected(delivery.error());
  // This check covers both lookups below. The two endpoints are resolved before the grant is
  // consumed, so a missing authority ends the command while the grant is still unused.
  if (!services.service_endpoint) return fail("Unsupported authority selection: " + std::string(kActorSelectionKey));
  auto actor = services.service_endpoint(kActorSelectionKey);
  if (!actor) return unexpected(actor.error());
  auto userauth = services.service_endpoint(kUserauthSelectionKey);
  if (!userauth) return unexpected(userauth.error());

  // Each step needs the result of the one before: the grant gives the assertion, the assertion
  // gives the exchange answer, and answer and assertion together give the linked session. The
  // first failure ends the chain with no session stored.
  auto assertion = bootstrap_outcome(alignment::consume_bootstrap_grant(*gateway, *actor, *delivery));
  if (!assertion) return unexpected(assertion.error());
  auto exchanged = bootstrap_outcome(alignment::exchange_device_account_assertion(*gateway, *userauth, *assertion));
  if (!exchanged) return unexpected(exchanged.error());
  auto linked = bootstrap_outcome(alignment::build_linked_session_from_assertion(
      *gateway, exchanged->answer, *assertion, alignment::kDeviceAccountAuthProvider, *services.clock));
  if (!linked) return unexpected(linked.error());
  // A view into the exchange result, which must stay alive until the credential has been stored.
  const std::string_view token = exchanged->access_token.view();
  auto attestation = bootstrap_outcome(services::read_routing_attestation(exchanged->answer, token));
  if (!attestation) return unexpected(attestation.error());
  // The session records the Actor endpoint used here, without trailing slashes. It must be set
  // before storing, because the stored session is meant to carry it.
  linked->actorBaseUrl = session::without_trailing_slashes(*actor);
  // The session is stored only here, after the exchange and the reading of the attestation have
  // succeeded. If storing fails, the command does not report the session as ready.
  if (auto kept = session::store_installed_session_credential(*gateway, token, *attestation, *linked, *services.clock);
      !kept) {
    return fail(kept.error().sentence());
  }
  return request_state_json({delivery->localRequestId, std::string(kSessionReady)});
}

}  // namespace

std::vector<CommandEntry> device_account_bootstrap_commands() {
  return {
      {"begin_device_account_bootstrap", CommandKind::async, begin_device_account_bootstrap},
      {"complete_device_account_bootstrap", CommandKind::async, complete_device_account_bootstrap},
  };
}

}  // namespace quillmarsh::desktop

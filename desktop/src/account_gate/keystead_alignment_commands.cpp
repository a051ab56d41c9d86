// Aligning this app instance with the person's Keystead identity: the start
// opens an alignment session at the actor service for the phone to approve
// and keeps it as the pending alignment; each completion call polls it and,
// once approved, consumes it into an installed session of this application.

#include "base/json/writer.hpp"
#include "core/alignment/alignment_exchanges.hpp"
#include "core/alignment/assertion_session.hpp"
#include "core/alignment/pending_alignment.hpp"
#include "core/gateway/gateway_key.hpp"
#include "core/services/session_authorization.hpp"
#include "core/session/alignment_view.hpp"
#include "core/session/installed_session.hpp"
#include "desktop/src/account_gate/account_connection.hpp"
#include "desktop/src/account_gate/actor_session.hpp"
#include "desktop/src/command_dispatch.hpp"
#include "desktop/src/command_groups.hpp"
#include "desktop/src/authority/service_authority.hpp"

namespace quillmarsh::desktop {
namespace {

// Both commands answer the same JSON view and differ in its state word, so the page follows an
// alignment by reading that word. Each call builds its clients afresh through
// open_alignment_context; what links one call to the next is the pending alignment kept through
// the gateway client, not anything in memory here. The completion passes results down a chain of
// assertion, exchange answer, linked session, attestation and stored credential, and the first
// failure ends it. The pending alignment is dropped when the service reports an end state or once
// the credential is stored.
template <class T>
Outcome<T> alignment_outcome(Result<T, services::CoreError> result) {
  if (result) return std::move(*result);
  return fail(result.error().sentence());
}

// The state is passed in separately because the pending alignment is the same object whether the
// call found it waiting, ended or ready.
JsonText view_json(const alignment::DesktopPendingAlignment& pending, std::string_view state) {
  return JsonText{json::write_text(session::kKeysteadHostAlignmentView,
                                   session::keystead_host_alignment_view(pending, state))};
}

// The caller's linked session, its actor client and its gateway client.
struct AlignmentContext {
  services::ActorClient actor;
  gateway::GatewayClient gateway;
};

// The two clients take their identity from different places: the actor client from the stored
// linked session, the gateway client from the application instance calling now. That is why the
// completion compares them before using both.
Outcome<AlignmentContext> open_alignment_context(const DesktopServices& services) {
  auto caller = identify_calling_application(services);
  if (!caller) return unexpected(caller.error());
  auto linked = load_linked_actor_session(services);
  if (!linked) return unexpected(linked.error());
  auto actor = build_actor_client(services, *linked);
  if (!actor) return unexpected(actor.error());
  auto store = require_credential_store(services);
  if (!store) return unexpected(store.error());
  auto gateway =
      alignment_outcome(gateway::open_gateway_client(*store, kOwnApplicationId, caller->local.appInstanceId));
  if (!gateway) return unexpected(gateway.error());
  return AlignmentContext{std::move(*actor), std::move(*gateway)};
}

Outcome<JsonText> begin_keystead_host_alignment(CommandCall& call) {
  const auto& services = call.services();
  auto context = open_alignment_context(services);
  if (!context) return unexpected(context.error());
  // The service opens the session first, because its answer is what gets stored. If storing fails
  // the command fails too, so the page is not shown an alignment that a later completion could not
  // load.
  auto pending =
      alignment_outcome(alignment::open_alignment_session(context->actor, context->gateway, {"home"},
                                                          services.clock->now()));
  if (!pending) return unexpected(pending.error());
  if (auto stored = alignment::store_pending_alignment(context->gateway, *pending); !stored) {
    return fail(stored.error().sentence());
  }
  return view_json(*pending, session::kAlignmentAwaitingApproval);
}

Outcome<JsonText> complete_keystead_host_alignment(CommandCall& call) {
  const auto& services = call.services();
  auto context = open_alignment_context(services);
  if (!context) return unexpected(context.error());
  auto& [actor, gateway] = *context;
  // The endpoint lookup may be unset, so it is tested before the call. Resolving it this early
  // means a configuration problem ends the command before the pending alignment is loaded or
  // polled.
  if (!services.service_endpoint) return fail("Unsupported authority selection: " + std::string(kUserauthSelectionKey));
  auto userauth = services.service_endpoint(kUserauthSelectionKey);
  if (!userauth) return unexpected(userauth.error());
  // The linked session and the running instance must name the same application and instance, or
  // the alignment would mix two identities.
  if (actor.identity.appInstanceId != gateway.app_instance_id() ||
      actor.identity.applicationId != gateway.application_id()) {
    return fail(services::CoreError(services::CoreErrorKind::AlignmentBootstrapInvalid).sentence());
  }
  auto pending = alignment_outcome(alignment::load_pending_alignment(gateway, *services.clock));
  if (!pending) return unexpected(pending.error());
  auto status = alignment_outcome(alignment::poll_alignment_session(actor, gateway, *pending));
  if (!status) return unexpected(status.error());
  // The stored alignment is left in place here, so the next completion call can poll it again.
  if (status->state == session::kAlignmentAwaitingApproval) return view_json(*pending, status->state);
  // Any other state lands here, even a word this code does not know. With "expired", the stored
  // alignment is deleted and the page gets a normal view saying "expired", not a failure.
  if (status->state != "approved") {
    // Rejected, consumed, expired or revoked: this alignment is over.
    alignment::delete_pending_alignment(gateway);
    return view_json(*pending, status->state);
  }
  // From here to the credential store, a failure returns before the delete below, so the stored
  // alignment is still there afterwards.
  auto assertion = alignment_outcome(alignment::consume_alignment_session(actor, gateway, *pending, *status));
  if (!assertion) return unexpected(assertion.error());
  auto exchanged = alignment_outcome(alignment::exchange_alignment_assertion(gateway, *userauth, *assertion));
  if (!exchanged) return unexpected(exchanged.error());
  auto linked = alignment_outcome(alignment::build_linked_session_from_assertion(
      gateway, exchanged->answer, *assertion, alignment::kAlignmentAuthProvider, *services.clock));
  if (!linked) return unexpected(linked.error());
  // This is a view into the token held by exchanged, so exchanged must stay alive and unmoved
  // until the credential has been stored.
  const std::string_view token = exchanged->access_token.view();
  auto attestation = alignment_outcome(services::read_routing_attestation(exchanged->answer, token));
  if (!attestation) return unexpected(attestation.error());
  if (auto kept = session::store_installed_session_credential(gateway, token, *attestation, *linked, *services.clock);
      !kept) {
    return fail(kept.error().sentence());
  }
  // Deleting comes after the credential is stored; the other order could leave neither an
  // alignment nor a session. The view below uses the local copy.
  alignment::delete_pending_alignment(gateway);
  return view_json(*pending, session::kAlignmentSessionReady);
}

}  // namespace

std::vector<CommandEntry> keystead_alignment_commands() {
  return {
      {"begin_keystead_host_alignment", CommandKind::async, begin_keystead_host_alignment},
      {"complete_keystead_host_alignment", CommandKind::async, complete_keystead_host_alignment},
  };
}

}  // namespace quillmarsh::desktop

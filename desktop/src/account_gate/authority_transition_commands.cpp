// The commands that continue an approved actor authority transition after a
// failure or a restart (retry, resume), the account synchronization after
// it, and the completion evidence the person can see and keep as a file.

#include "desktop/src/account_gate/authority_transition_commands.hpp"

#include "base/core/poison_mutex.hpp"
#include "base/json/record.hpp"
#include "core/recovery/authority_transition_preparation.hpp"
#include "core/installation/installed_authorities.hpp"
#include "core/keystead/actor_calls.hpp"
#include "core/recovery/authority_transition_exchange.hpp"
#include "core/recovery/authority_transition_route.hpp"
#include "desktop/src/account_gate/account_connection.hpp"
#include "desktop/src/account_gate/actor_session.hpp"
#include "desktop/src/command_dispatch.hpp"
#include "desktop/src/command_groups.hpp"
#include "desktop/src/keystead_host/keystead_host.hpp"
#include "desktop/src/authority/service_authority.hpp"

namespace quillmarsh::desktop {
namespace {

using services::CoreErrorKind;

// Moves an account from one Actor to another in stages: prepare holds one proposal in process
// memory for review, approve retains it in the credential store and executes it, and retry and
// resume continue from what the store holds. Two stored items steer the decisions: the retained
// transition entry and the route, both found through the app instance id. Execution comes before
// account synchronization, so when a matching route remains after a failed synchronization, the
// next continuation can synchronize without executing again. The evidence commands work from the
// currently linked session and do not advance a transition.
struct ResumeStateView {
  std::string state;
};
const auto kResumeStateView = json::record<ResumeStateView>("ResumeState", json::field("state", &ResumeStateView::state));

// Removes all trailing slashes, so "host/" and "host//" both become "host", and a text made only
// of slashes becomes empty. The result is a view into the caller's text and must not outlive it.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// The endpoint of the authentication service for a transition: it must
// still be the installed Userauth authority, a trailing "/" aside on either
// side (an endpoint's address always has one, an installed one may).
Outcome<Url> transition_userauth_endpoint(const DesktopServices& services) {
  if (!services.service_endpoint) return fail("Unsupported authority selection: " + std::string(kUserauthSelectionKey));
  auto endpoint = services.service_endpoint(kUserauthSelectionKey);
  if (!endpoint) return unexpected(endpoint.error());
  // The comparison needs the installed authorities. When the services supply no such callback, the
  // selected endpoint is returned as it is.
  if (services.installed_authorities) {
    auto installed = services.installed_authorities();
    if (!installed) return unexpected(installed.error());
    // Apart from trailing slashes the two addresses are compared as exact text. A difference ends
    // the transition here, before any request goes to the endpoint.
    if (trimmed(endpoint->href()) != trimmed(installed->binding.userauth.baseUrl)) {
      return fail(std::string(kUserauthAuthorityChanged));
    }
  }
  return endpoint;
}

// The retained entry as it is stored, whichever session retained it; none
// when it is absent or does not read.
std::optional<keystead::RetainedAuthorityTransition> retained_leftover(const custody::CredentialStore& store,
                                                                       const session::DesktopLinkedSession& linked) {
  // The entry is stored under the application id, with a key made of the fixed prefix and the app
  // instance id. The deletions in this code build the same key, so a change to its form has to be
  // made in all of them together.
  auto stored = custody::read_stored_credential(
      store, linked.applicationId,
      std::string(keystead::kAuthorityTransitionPendingEntryPrefix) + linked.appInstanceId);
  // An empty result does not prove that nothing is stored. A caller that must tell an unreadable
  // entry from an absent one has to ask separately, as continue_authority_transition does.
  if (!stored.found()) return std::nullopt;
  auto kept =
      json::read_text(keystead::kRetainedAuthorityTransition,
                      std::string_view(reinterpret_cast<const char*>(stored.bytes().data()), stored.bytes().size()));
  if (!kept) return std::nullopt;
  return std::move(*kept);
}

// Both fields must be equal as exact text: the same address with another registration id counts as
// a different session.
bool names_session(const session::TransitionExpectation& expectation, const session::DesktopLinkedSession& session) {
  return expectation.newActorBaseUrl == session.actorBaseUrl &&
         expectation.newActorRegistrationId == session.actorRegistrationId;
}

// A completed transition: its leftover entry goes, the account is brought
// over from the replacement Actor. Evidence the execution could not keep
// is reported when the leftover is removed, so the loss is never silent
// and never blocks the session afterwards: the next run synchronizes.
Outcome<TransitionContinuation> finish_completed_transition(const DesktopServices& services,
                                                            const custody::CredentialStore& store,
                                                            session::DesktopLinkedSession linked, bool leftover) {
  if (leftover) {
    // The evidence is read before the entry is deleted. If this read fails, the entry stays in
    // place and the next run comes through here again.
    auto evidence = recovery::read_completion_evidence(store, linked);
    if (!evidence) return unexpected(evidence.error());
    if (auto removed = custody::delete_stored_credential(
            store, linked.applicationId,
            std::string(keystead::kAuthorityTransitionPendingEntryPrefix) + linked.appInstanceId);
        !removed) {
      return fail(removed.error().sentence());
    }
    // By now the entry is gone, so this error is reported once. On the next run there is no
    // leftover, this block is skipped and the synchronization goes ahead.
    if (!evidence->has_value()) return fail(std::string(recovery::kEvidenceNotRetained));
  }
  if (auto synchronized = synchronize_completed_authority_transition(services, linked); !synchronized) {
    return unexpected(synchronized.error());
  }
  // The flag is false because this run executed nothing; it only tidied up and synchronized.
  return TransitionContinuation{std::move(linked), false, std::nullopt};
}

}  // namespace

Outcome<void> synchronize_completed_authority_transition(const DesktopServices& services,
                                                         const session::DesktopLinkedSession& session) {
  auto store = require_credential_store(services);
  if (!store) return unexpected(store.error());
  auto route = recovery::load_authority_transition_route(*store, session.appInstanceId);
  if (!route) return unexpected(route.error());
  if (!route->has_value()) return fail(std::string(kNoCompletedRoute));
  // A stored route alone is not enough. It must also match this session, or the projection of an
  // Actor that the route does not lead to would be handed to the account service.
  if (!recovery::authority_transition_route_matches(**route, session)) return fail(std::string(kSessionNotCompleted));
  return synchronize_with_session_actor(services, session);
}

namespace {

// After an execution: the route's synchronization, or, when the transition
// went back to the installed Actor and no route remains, the same reading of
// that Actor's projection without one.
Outcome<void> synchronize_after_transition(const DesktopServices& services,
                                           const session::DesktopLinkedSession& session) {
  auto store = require_credential_store(services);
  if (!store) return unexpected(store.error());
  auto route = recovery::load_authority_transition_route(*store, session.appInstanceId);
  if (!route) return unexpected(route.error());
  // With a route present, the stricter function takes over: it loads the route again and refuses a
  // session that does not match it.
  if (route->has_value()) return synchronize_completed_authority_transition(services, session);
  return synchronize_with_session_actor(services, session);
}

}  // namespace

Outcome<void> synchronize_with_session_actor(const DesktopServices& services,
                                             const session::DesktopLinkedSession& session) {
  auto client = build_actor_client(services, session);
  if (!client) return unexpected(client.error());
  auto projection = keystead::fetch_registry_record(*client);
  // The cause of a failed fetch is replaced by one fixed message, and a record that does not
  // convert below gives the same one. A caller therefore cannot tell the two apart.
  if (!projection) return fail(std::string(kProjectionUnavailable));
  // The actor's record in the desktop's own form, field for field.
  auto assertion = json::read_value(account_service::desktop::kActorAccountSyncAssertion,
                                    json::to_value(account_service::kActorAccountSyncAssertion, *projection));
  if (!assertion) return fail(std::string(kProjectionUnavailable));
  // The identity passed along is derived from the linked session, not from the fetched record, so
  // the service receives the two separately.
  auto synchronized =
      synchronize_actor_account_with_service(services, *assertion, session::linked_session_actor_identity(session));
  if (!synchronized) return unexpected(synchronized.error());
  return {};
}

// There are three kinds of result. An error means a step around the execution failed, a value with
// executionFailure and no session means the execution itself failed, and a value with a session
// means the transition is complete and synchronized.
Outcome<TransitionContinuation> continue_authority_transition(const DesktopServices& services) {
  auto store = require_credential_store(services);
  if (!store) return unexpected(store.error());
  // A linked session that does not load is not an error yet. Control falls through to the context
  // refresh below, which decides whether the run can go on.
  if (auto linked = load_linked_actor_session(services); linked) {
    auto route = recovery::load_authority_transition_route(*store, linked->appInstanceId);
    if (!route) return unexpected(route.error());
    auto leftover = retained_leftover(*store, *linked);
    // All conditions must hold before the route is replaced. For example, a session moved from A
    // to B and then from B to C: the route still leads to B, the linked session is already C, and
    // the leftover is the later transition and names C. Without the check on the order, an older
    // entry could displace a newer route.
    if (route->has_value() && !recovery::authority_transition_route_matches(**route, *linked) && leftover &&
        recovery::route_completed_before(**route, *leftover) && names_session(leftover->expectation, *linked)) {
      // The service applied a later transition and the linked session moved,
      // but the program stopped before the earlier route was taken over.
      auto settled = recovery::settle_authority_transition_route(*store, *leftover);
      if (!settled) return unexpected(settled.error());
      if (!*settled) {
        // Back at the installed Actor: nothing is routed any more, the
        // leftover goes and the account is brought over from that Actor.
        if (auto removed = custody::delete_stored_credential(
                *store, linked->applicationId,
                std::string(keystead::kAuthorityTransitionPendingEntryPrefix) + linked->appInstanceId);
            !removed) {
          return fail(removed.error().sentence());
        }
        if (auto synchronized = synchronize_after_transition(services, *linked); !synchronized) {
          return unexpected(synchronized.error());
        }
        return TransitionContinuation{std::move(*linked), false, std::nullopt};
      }
      // Settling may have changed the stored route, so the copy in memory is stale. Without this
      // reload the match below would still be made against the earlier transition and fail.
      route = recovery::load_authority_transition_route(*store, linked->appInstanceId);
      if (!route) return unexpected(route.error());
    }
    if (route->has_value() && recovery::authority_transition_route_matches(**route, *linked)) {
      // The transition of this route has completed. A retained entry still
      // there is either its own leftover (its delete failed, or its
      // evidence could not be kept) or a later transition made by this
      // session, which runs below like any retained transition.
      const bool own_leftover = leftover && leftover->expectation.requestDigest == (*route)->requestDigest;
      // Something is stored but could not be read as a transition. Going on would treat it as
      // absent and report completion while a later transition might still be waiting, so the run
      // stops with a storage error.
      if (!leftover && recovery::retained_authority_transition_present(*store, *linked)) {
        return fail(services::CoreError(CoreErrorKind::CredentialStorageFailed).sentence());
      }
      if (!leftover || own_leftover) {
        return finish_completed_transition(services, *store, std::move(*linked), own_leftover);
      }
    }
  }
  // Control arrives here when no route covers the linked session, when no linked session could be
  // loaded, or when the covered session has a later transition retained. In each case the retained
  // transition is to be executed.
  auto context = refresh_protected_actor_context(services);
  if (!context) return unexpected(context.error());
  if (services.installed_authorities) {
    if (auto installed = services.installed_authorities(); !installed) return unexpected(installed.error());
  }
  auto endpoint = transition_userauth_endpoint(services);
  if (!endpoint) return unexpected(endpoint.error());
  // Only the failure matters here; the loaded session is discarded. The check sits directly before
  // the execution, so that the session about to be moved is still the one the context was made
  // for.
  if (auto same = load_protected_actor_session(services, *context); !same) return unexpected(same.error());
  auto completed = recovery::execute_authority_transition(*store, *endpoint, context->session,
                                                          services::default_http_client_settings(), *services.clock);
  // The failure is returned as a value and keeps its kind. As a plain error it would be only a
  // sentence, and resume could no longer recognize the one kind it turns into a state.
  if (!completed) {
    TransitionContinuation none;
    none.executionFailure = completed.error();
    return none;
  }
  if (auto synchronized = synchronize_after_transition(services, completed->session); !synchronized) {
    return unexpected(synchronized.error());
  }
  return TransitionContinuation{std::move(completed->session), true, std::nullopt};
}

namespace {

// The one prepared transition of the process, waiting for the person.
struct PreparedReview {
  // The request digest inside serves as the handle with which the person's side names this review.
  recovery::AcceptedPreparation accepted;
  // The session at the time of preparation. Approval compares it as a whole with the current one.
  session::DesktopLinkedSession session;
  // Approval executes against this endpoint instead of resolving it again, so the transition goes
  // to the service that prepared it.
  Url endpoint;
};
// The slot lives as long as the process and is not written to storage, so a review that was not
// approved is gone after a restart. Taking the lock can fail, and each user of the slot then
// answers that preparation is unavailable.
PoisonMutex<std::optional<PreparedReview>>& pending_authority_transition_review() {
  static PoisonMutex<std::optional<PreparedReview>> slot;
  return slot;
}

struct PreparationView {
  std::string handle;
  recovery::AuthorityTransitionReview review;
  std::string confirmation;
};
const auto kPreparationView = json::record<PreparationView>(
    "AuthorityTransitionPreparation", json::field("handle", &PreparationView::handle),
    json::field("review", &PreparationView::review, recovery::kAuthorityTransitionReview),
    json::field("confirmation", &PreparationView::confirmation));

// Approval builds this phrase again from the stored expectation and compares it exactly. If the
// new base URL were "X", only "MOVE TO X" would pass, while "move to X" or an added space would be
// refused.
std::string confirmation_phrase(const session::TransitionExpectation& expectation) {
  return "MOVE TO " + expectation.newActorBaseUrl;
}

// The slot is not locked while the preparation is being requested. Two calls at once can therefore
// both get an answer, but only the first to reach the slot stores its review; the other is told to
// deal with the existing one.
Outcome<JsonText> prepare_actor_authority_transition(CommandCall& call) {
  auto request = call.record("request", recovery::kAuthorityTransitionPrepareRequest);
  if (!request) return unexpected(request.error());
  const auto& services = call.services();
  auto context = refresh_protected_actor_context(services);
  if (!context) return unexpected(context.error());
  if (services.installed_authorities) {
    if (auto installed = services.installed_authorities(); !installed) return unexpected(installed.error());
  }
  auto endpoint = transition_userauth_endpoint(services);
  if (!endpoint) return unexpected(endpoint.error());
  if (auto same = load_protected_actor_session(services, *context); !same) return unexpected(same.error());
  auto store = require_credential_store(services);
  if (!store) return unexpected(store.error());
  auto accepted = recovery::request_authority_transition_preparation(*store, *endpoint, context->session, *request);
  if (!accepted) return fail(accepted.error().sentence());
  // Checked a second time because the session may have changed while the request was under way. A
  // review for a session no longer selected must not reach the slot.
  if (auto same = load_protected_actor_session(services, *context); !same) return unexpected(same.error());
  // The view copies what it needs first, because the accepted preparation is moved into the slot
  // below and must not be read after that.
  PreparationView view{accepted->expectation.requestDigest, accepted->response.review,
                       confirmation_phrase(accepted->expectation)};
  auto slot = pending_authority_transition_review().lock();
  if (!slot) return fail(std::string(kTransitionPreparationUnavailable));
  // A waiting review is never overwritten, so the handle and phrase the person already has stay
  // valid until it is approved or cancelled.
  if ((*slot)->has_value()) return fail(std::string(kReviewExistingFirst));
  **slot = PreparedReview{std::move(*accepted), context->session, std::move(*endpoint)};
  return JsonText{json::write_text(kPreparationView, view)};
}

Outcome<JsonText> cancel_actor_authority_transition(CommandCall& call) {
  auto handle = call.text("handle");
  if (!handle) return unexpected(handle.error());
  auto slot = pending_authority_transition_review().lock();
  if (!slot) return fail(std::string(kTransitionPreparationUnavailable));
  // The handle must name the review now in the slot. A late cancel for an earlier review is thus
  // refused and cannot discard the one that followed it.
  if (!(*slot)->has_value() || (**slot)->accepted.expectation.requestDigest != *handle) {
    return fail(std::string(kReviewChanged));
  }
  (*slot)->reset();
  return json_null();
}

// The order is deliberate: take the review, check signer and session, check the route, keep
// earlier evidence, retain the entry, retain the route, execute, synchronize. Before the entry is
// retained a failure means preparing again; afterwards retry and resume have something stored to
// continue from.
Outcome<JsonText> approve_actor_authority_transition(CommandCall& call) {
  auto handle = call.text("handle");
  if (!handle) return unexpected(handle.error());
  auto confirmation = call.text("confirmation");
  if (!confirmation) return unexpected(confirmation.error());
  std::optional<PreparedReview> prepared;
  {
    // The lock covers only the check and the removal. The signing, storage and requests that
    // follow run without it, so they do not block prepare or cancel.
    auto slot = pending_authority_transition_review().lock();
    if (!slot) return fail(std::string(kTransitionPreparationUnavailable));
    if (!(*slot)->has_value()) return fail(std::string(kNoReviewAwaiting));
    const auto& expectation = (**slot)->accepted.expectation;
    // A wrong handle or phrase leaves the review in the slot, and the person can try again.
    if (*handle != expectation.requestDigest || *confirmation != confirmation_phrase(expectation)) {
      return fail(std::string(kExactConfirmationRequired));
    }
    // Taking the review out makes it usable once: a second approval with the same handle finds the
    // slot empty. It is not put back if a later step fails.
    prepared = std::move(**slot);
    (*slot)->reset();
  }
  const auto& services = call.services();
  auto signer = require_protected_signer_ready(services);
  if (!signer) return unexpected(signer.error());
  const auto& session = signer->actor.session;
  if (session != prepared->session) return fail(std::string(kSelectionChanged));
  auto store = require_credential_store(services);
  if (!store) return unexpected(store.error());
  const auto& expectation = prepared->accepted.expectation;
  // The stored route of an earlier transition: when this session is its
  // replacement session, that transition has completed and this one takes
  // its route over once applied, so the earlier route keeps routing this
  // session until then and its evidence is first kept as a file the person
  // holds. Any other route belongs to a transition that has not completed
  // here, and is refused before anything is signed or retained.
  auto route = recovery::load_authority_transition_route(*store, session.appInstanceId);
  if (!route) return unexpected(route.error());
  // For example, after a completed move from A to B the route leads to B. If the current session
  // is that B session and the person approves a move to C, the new transition supersedes the
  // route.
  const bool supersedes = route->has_value() && recovery::authority_transition_route_matches(**route, session);
  // One route that does not match the session is still accepted: the one of this very request,
  // with the same digest and with this session's Actor as its origin. It may already be stored for
  // the move being approved.
  if (route->has_value() && !supersedes &&
      ((*route)->requestDigest != expectation.requestDigest || (*route)->oldActorOrigin != session.actorBaseUrl)) {
    return fail(std::string(recovery::kAnotherRouteRetained));
  }
  if (supersedes) {
    auto earlier = recovery::read_completion_evidence(*store, session);
    if (!earlier) return unexpected(earlier.error());
    // Missing evidence does not hold up the new transition, but evidence that exists and cannot be
    // written to a file stops it here, while nothing of the new one is stored.
    if (earlier->has_value()) {
      auto home = services.home_folder ? services.home_folder() : std::nullopt;
      if (auto kept = recovery::write_recovery_evidence_file(**earlier, home); !kept) return unexpected(kept.error());
    }
  }
  // The entry is stored before the execution starts. If the program stops in between,
  // continue_authority_transition can still find and execute it.
  if (auto retained = keystead::retain_authority_transition(recovery::prepared_transition(prepared->accepted),
                                                            signer->hostKey, expectation, session, *store,
                                                            *services.clock);
      !retained) {
    return fail(retained.error().sentence());
  }
  // In the superseding case the earlier route is left alone, because overwriting it now would take
  // away the route of the session that is still in use.
  if (!supersedes) {
    if (auto routed = recovery::retain_authority_transition_route(*store, expectation, session); !routed) {
      return unexpected(routed.error());
    }
  }
  if (auto same = load_protected_actor_session(services, signer->actor); !same) return unexpected(same.error());
  // The approved transition is not an argument: the execution works from what was retained in the
  // store. The entry therefore has to be written first.
  auto completed = recovery::execute_authority_transition(*store, prepared->endpoint, session,
                                                          services::default_http_client_settings(), *services.clock);
  if (!completed) return fail(completed.error().sentence());
  // An error here does not undo the move. The execution has already completed, and a later retry
  // can make up the synchronization.
  if (auto synchronized = synchronize_after_transition(services, completed->session); !synchronized) {
    return unexpected(synchronized.error());
  }
  return JsonText{json::write_text(session::kDesktopLinkedSession, completed->session)};
}

Outcome<JsonText> retry_actor_authority_transition(CommandCall& call) {
  auto continued = continue_authority_transition(call.services());
  if (!continued) return unexpected(continued.error());
  if (continued->executionFailure) return fail(continued->executionFailure->sentence());
  // The session is present at this point, since the only result without one carries an
  // executionFailure and was handled above.
  return JsonText{json::write_text(session::kDesktopLinkedSession, *continued->session)};
}

Outcome<JsonText> resume_actor_authority_transition(CommandCall& call) {
  auto continued = continue_authority_transition(call.services());
  if (!continued) return unexpected(continued.error());
  if (continued->executionFailure) {
    // Resume treats this failure as having nothing to continue and answers with a state, while
    // retry reports the same failure as an error. Other execution failures are errors in both.
    if (continued->executionFailure->is(CoreErrorKind::ActorAccountLinkRequired)) {
      return JsonText{json::write_text(kResumeStateView, ResumeStateView{"no_retained_transition"})};
    }
    return fail(continued->executionFailure->sentence());
  }
  return JsonText{json::write_text(kResumeStateView, ResumeStateView{"completed"})};
}

// The two layers of the result differ in meaning: an error means the session, store or evidence
// could not be read, while an empty optional means the read succeeded and there is no evidence.
Outcome<std::optional<keystead::AuthorityTransitionCompletionEvidence>> current_evidence(
    const DesktopServices& services) {
  auto linked = load_linked_actor_session(services);
  if (!linked) return unexpected(linked.error());
  auto store = require_credential_store(services);
  if (!store) return unexpected(store.error());
  return recovery::read_completion_evidence(*store, *linked);
}

Outcome<JsonText> actor_authority_transition_completion_evidence(CommandCall& call) {
  auto evidence = current_evidence(call.services());
  if (!evidence) return unexpected(evidence.error());
  // Missing evidence is a normal answer when it is only being looked at, so the result is null.
  // The export below refuses the same situation, as it would have no file to write.
  if (!evidence->has_value()) return json_null();
  return JsonText{json::write_text(keystead::kAuthorityTransitionCompletionEvidence, **evidence)};
}

Outcome<JsonText> export_actor_authority_transition_completion_evidence(CommandCall& call) {
  const auto& services = call.services();
  auto evidence = current_evidence(services);
  if (!evidence) return unexpected(evidence.error());
  if (!evidence->has_value()) return fail(std::string(recovery::kNoEvidence));
  auto home = services.home_folder ? services.home_folder() : std::nullopt;
  auto written = recovery::write_recovery_evidence_file(**evidence, home);
  if (!written) return unexpected(written.error());
  return JsonText{json::write_text(recovery::kRecoveryEvidenceExport, *written)};
}

}  // namespace

std::vector<CommandEntry> authority_transition_commands() {
  return {
      {"approve_actor_authority_transition", CommandKind::async, approve_actor_authority_transition},
      {"cancel_actor_authority_transition", CommandKind::sync, cancel_actor_authority_transition},
      {"prepare_actor_authority_transition", CommandKind::async, prepare_actor_authority_transition},
      {"actor_authority_transition_completion_evidence", CommandKind::sync,
       actor_authority_transition_completion_evidence},
      {"export_actor_authority_transition_completion_evidence", CommandKind::sync,
       export_actor_authority_transition_completion_evidence},
      {"resume_actor_authority_transition", CommandKind::async, resume_actor_authority_transition},
      {"retry_actor_authority_transition", CommandKind::async, retry_actor_authority_transition},
  };
}

}  // namespace quillmarsh::desktop

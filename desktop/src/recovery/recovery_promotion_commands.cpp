// The commands of recovery promotion: the preparation's five commands and
// the discard of a retained preparation that can no longer be finished, the
// takeover's three commands, and the flows between them (finishing a
// retained preparation approval, continuing from evidence kept in memory,
// creating the takeover review, submitting the retained takeover approval).

#include "desktop/src/recovery/recovery_promotion_commands.hpp"

#include <atomic>
#include <optional>
#include <variant>

#include "base/core/poison_mutex.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "core/host/enrollment_revocation.hpp"
#include "core/recovery/recovery_promotion.hpp"
#include "core/recovery/recovery_promotion_preparation.hpp"
#include "desktop/src/account_gate/account_connection.hpp"
#include "desktop/src/command_dispatch.hpp"
#include "desktop/src/command_groups.hpp"
#include "desktop/src/keystead_host/replica_discovery.hpp"

namespace quillmarsh::desktop {
namespace {

using recovery::RecoveryPromotionExpectation;
using services::CoreError;
using services::CoreErrorKind;
using services::HttpMethod;

// Both request paths are posted to for something to review, not to approve: the preparation path
// from request_recovery_preparation_review, the takeover path from
// create_recovery_takeover_review. An approval goes to a path built per intent from the prefix
// below.
constexpr std::string_view kPreparationRequestPath =
    "/actor/desktop/keystead/signing-intents/protected-failover-takeover-preparation";
constexpr std::string_view kTakeoverRequestPath = "/actor/desktop/keystead/signing-intents/protected-failover-takeover";
// Must keep its trailing slash, because the intent id is appended directly. An intent id of "i7"
// gives "/actor/desktop/keystead/signing-intents/i7/authorize-takeover" for the takeover, and the
// same start with "/authorize-takeover-preparation" for the preparation.
constexpr std::string_view kSigningIntentsPrefix = "/actor/desktop/keystead/signing-intents/";
// The only member sent in the preparation request. The body carries no account data of its own.
constexpr std::string_view kPreparationRequestContract =
    "quillmarsh.actor-protected-profile-takeover-preparation-request.v1";

// ---- process-wide state -------------------------------------------------------

std::atomic<bool> takeover_operation_running{false};
// Separate from the operation flag because create_recovery_takeover_review runs inside commands
// that already hold that one. Taking the same flag twice would make the inner call refuse itself.
std::atomic<bool> takeover_review_creation_running{false};

// Held while a command runs; released on every outcome.
class FlagHold {
 public:
  // The compare and exchange lets exactly one of several simultaneous callers turn false into
  // true. The others get nullopt at once instead of waiting, and the command answers that an
  // operation is running.
  static std::optional<FlagHold> take(std::atomic<bool>& flag) {
    bool expected = false;
    if (!flag.compare_exchange_strong(expected, true)) return std::nullopt;
    return FlagHold(flag);
  }
  // Empties the source, so that only one object releases the flag. take() needs this: the
  // temporary it returns is moved into the optional and then destroyed, and without the exchange
  // that destruction would clear the flag before the command had started.
  FlagHold(FlagHold&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  FlagHold(const FlagHold&) = delete;
  FlagHold& operator=(const FlagHold&) = delete;
  // Assignment is deleted because the target might already hold a flag, which would have to be
  // released first. A hold is therefore bound to one flag for its whole life.
  FlagHold& operator=(FlagHold&&) = delete;
  ~FlagHold() {
    if (flag_ != nullptr) flag_->store(false);
  }

 private:
  explicit FlagHold(std::atomic<bool>& flag) : flag_(&flag) {}
  std::atomic<bool>* flag_;
};

// The scope is stored beside the review so that approval can compare the account of that moment
// with the one the review was created for.
struct HeldTakeoverReview {
  recovery::RecoveryPromotionTakeoverReview review;
  RecoveryPromotionExpectation scope;
};

// Holds at most one review. An empty optional means there is nothing to approve. With slot as the
// result of lock(), *slot is the guard, **slot the optional and (**slot)->review the held review.
PoisonMutex<std::optional<HeldTakeoverReview>>& takeover_review_slot() {
  static PoisonMutex<std::optional<HeldTakeoverReview>> slot;
  return slot;
}

struct PendingReviewForm {
  recovery::PendingRecoveryPreparation pending;
  RecoveryPromotionExpectation scope;
};
// Evidence from a finished preparation whose takeover review could not be created yet. It lives in
// this process's memory, and by then the credential entry it came from has been deleted.
struct RetainedEvidenceForm {
  RecoveryPromotionExpectation scope;
  json::Value evidence;
};
using PreparationSlot = std::variant<std::monostate, PendingReviewForm, RetainedEvidenceForm>;

// The slot is empty, holds a review waiting for approval, or holds evidence waiting for a takeover
// review. One variant makes these exclude each other. Approval empties it before the completion
// step may put evidence in.
PoisonMutex<PreparationSlot>& preparation_slot() {
  static PoisonMutex<PreparationSlot> slot;
  return slot;
}

// ---- the account context ------------------------------------------------------

struct AccountContext {
  // Not owned. The services must outlive the context, which holds in the commands because the
  // context is a local of a call that supplies them.
  const DesktopServices* services;
  ReplicaDiscoveryContext discovery;
  custody::CredentialStore store;
  services::VerifiedApplicationIdentity identity;

  const session::DesktopLinkedSession& session() const { return discovery.actor.session; }
  const Clock& clock() const { return *services->clock; }
};

// Built anew by each command that needs the account, so that a scope comparison sees the account
// as it is now and not as it was when a review was stored.
Outcome<AccountContext> account_context(const DesktopServices& services) {
  auto discovery = prepare_replica_discovery_context(services);
  if (!discovery) return unexpected(discovery.error());
  auto store = require_credential_store(services);
  if (!store) return unexpected(store.error());
  const auto& id = discovery->client.identity;
  // The identity has to be built before discovery is moved into the result, since id refers into
  // it.
  services::VerifiedApplicationIdentity identity{id.platform, id.applicationId, id.signerIdentity};
  return AccountContext{&services, std::move(*discovery), std::move(*store), std::move(identity)};
}

// Only the realm comes from the caller. Principal, actor registration, device and host key are
// taken from the current context. Comparing such a scope with a stored one therefore shows whether
// any of those four has changed, and the realm as well if it comes from an independent source.
RecoveryPromotionExpectation recovery_evidence_scope(const AccountContext& context, std::string realm) {
  const auto& session = context.session();
  return RecoveryPromotionExpectation{std::move(realm), session.principalId, session.actorRegistrationId,
                                      session.deviceId,
                                      keystead::desktop_key_ref(context.discovery.hostKey.descriptor.publicKey)};
}

// The scope of the account as installed here, with the realm from the installed authorities'
// binding. Reviews and evidence in the preparation slot are checked against this one.
RecoveryPromotionExpectation account_scope(const AccountContext& context) {
  return recovery_evidence_scope(context, context.discovery.installedAuthorities.binding.actor.realmId);
}

// ---- results ------------------------------------------------------------------

struct PreparationStatus {
  std::string state;
  std::optional<recovery::RecoveryPreparationReviewView> review;
};

// Both members are always written, so a state without a review becomes
// {"state":"idle","review":null} and not an object that lacks the second member.
JsonText status_text(const PreparationStatus& status) {
  std::string out = "{\"state\":";
  json::write_string(out, status.state);
  out += ",\"review\":";
  out += status.review ? json::write_text(recovery::kRecoveryPreparationReviewView, *status.review) : "null";
  out += "}";
  return JsonText{std::move(out)};
}

JsonText string_text(std::string_view text) {
  std::string out;
  json::write_string(out, text);
  return JsonText{std::move(out)};
}

// Keeps the sentence and drops the error kind. Functions whose callers still have to choose by
// kind, or to replace the failure, return the CoreError and leave this conversion to the command.
Failure sentence_of(const CoreError& error) { return Failure{error.sentence()}; }

// ---- the takeover review ------------------------------------------------------

Outcome<bool> recovery_takeover_review_present() {
  auto slot = takeover_review_slot().lock();
  if (!slot) return fail(std::string(kTakeoverReviewUnavailable));
  return (*slot)->has_value();
}

Outcome<void> create_recovery_takeover_review(const AccountContext& context, const json::Value& evidence) {
  // Held until the function returns, including the service request, during which the slot itself
  // is not locked.
  auto running = FlagHold::take(takeover_review_creation_running);
  if (!running) return fail(std::string(kTakeoverCreationRunning));
  {
    // This lock ends with its block so that it is not held across the request. A review already
    // waiting is refused here, before the service is asked for another.
    auto slot = takeover_review_slot().lock();
    if (!slot) return fail(std::string(kTakeoverReviewUnavailable));
    if ((*slot)->has_value()) return fail(std::string(kTakeoverReviewPending));
  }
  auto scope = recovery_evidence_scope(context, recovery::native_evidence_authority_realm_id(evidence));
  // The scope's principal comes from the session, not from the evidence, so building the scope
  // proves nothing about the evidence's owner. That owner needs this comparison of its own.
  if (recovery::native_evidence_owner_principal_id(evidence) != scope.ownerPrincipalId) {
    return fail(std::string(kEvidenceOfAnotherPrincipal));
  }
  if (auto resolved = resolve_actor_host_context(*context.services, context.discovery); !resolved) return resolved;
  // Read before the request goes out, so the review is built against the time of asking and not
  // the time the answer arrived.
  const auto now = context.clock().now();
  auto answer = host::fetch_actor_json(context.discovery.client, HttpMethod::Post, kTakeoverRequestPath,
                                       recovery::build_takeover_request_value(evidence));
  if (!answer) return unexpected(sentence_of(answer.error()));
  auto review = recovery::build_failover_takeover_review(json::write_compact(*answer), scope, now);
  if (!review) return unexpected(sentence_of(review.error()));
  // The lock was given up during the request, so the slot is checked again before it is filled. A
  // review found here is kept and the new one is dropped.
  auto slot = takeover_review_slot().lock();
  if (!slot) return fail(std::string(kTakeoverReviewUnavailable));
  if ((*slot)->has_value()) return fail(std::string(kTakeoverReviewPending));
  **slot = HeldTakeoverReview{std::move(*review), std::move(scope)};
  return {};
}

// Sends the takeover approval kept in the credential store and concludes it. The CoreError is
// returned unchanged because the callers differ: approval reports any failure as "retained", while
// retry shows the sentence.
Result<void, CoreError> submit_retained_recovery_promotion(const AccountContext& context,
                                                           const RecoveryPromotionExpectation& scope) {
  auto authorized =
      recovery::authorize_failover_takeover(scope, context.session(), context.identity, context.store, context.clock());
  if (!authorized) return unexpected(authorized.error());
  const std::string path = std::string(kSigningIntentsPrefix) + authorized->approval.intentId + "/authorize-takeover";
  auto answer = host::fetch_actor_json(context.discovery.client, HttpMethod::Post, path,
                                       recovery::write_approval_value(authorized->approval));
  if (!answer) return unexpected(answer.error());
  auto result = recovery::read_recovery_promotion_result_value(*answer);
  if (!result) return unexpected(result.error());
  // The answer has to match the authorized approval before conclude_failover_takeover is reached.
  // Any earlier failure returns without concluding, which leaves the approval to
  // retry_recovery_promotion.
  if (auto checked = recovery::check_failover_takeover_result(*result, *authorized); !checked) return checked;
  return recovery::conclude_failover_takeover(result->intentId, scope, context.session(), context.identity,
                                              context.store, context.clock());
}

// ---- the preparation's flows --------------------------------------------------

// Nothing to show, or the pending review of this account.
Outcome<std::optional<PreparationStatus>> load_retained_recovery_takeover_preparation(const AccountContext& context) {
  auto slot = preparation_slot().lock();
  if (!slot) return fail(std::string(kPreparationUnavailable));
  // Evidence of this account yields nullopt, not a status, so that show_or_continue goes on to
  // resume_retained_recovery_evidence. Evidence of another account stops the command and stays in
  // the slot.
  if (const auto* evidence = std::get_if<RetainedEvidenceForm>(&**slot)) {
    if (evidence->scope != account_scope(context)) return fail(std::string(kEvidenceOfAnotherAccount));
    return std::nullopt;
  }
  if (const auto* pending = std::get_if<PendingReviewForm>(&**slot)) {
    if (pending->scope != account_scope(context)) return fail(std::string(kScopeChanged));
    return PreparationStatus{"review", pending->pending.view};
  }
  return std::nullopt;
}

// Takes the evidence out of the slot, tries to create the takeover review from it, and puts it
// back if that fails. A pending review is not touched, and then, as with an empty slot, the result
// is nullopt.
Outcome<std::optional<PreparationStatus>> resume_retained_recovery_evidence(const AccountContext& context) {
  std::optional<RetainedEvidenceForm> taken;
  {
    auto slot = preparation_slot().lock();
    if (!slot) return fail(std::string(kPreparationUnavailable));
    if (auto* evidence = std::get_if<RetainedEvidenceForm>(&**slot)) {
      taken = std::move(*evidence);
      **slot = std::monostate{};
    }
  }
  if (!taken) return std::nullopt;
  // Every path after the take that does not create the review must call this, or the evidence is
  // lost when taken goes out of scope. False means the slot could not be locked.
  const auto put_back = [&]() -> bool {
    auto slot = preparation_slot().lock();
    if (!slot) return false;
    **slot = std::move(*taken);
    return true;
  };
  if (taken->scope != account_scope(context)) {
    if (!put_back()) return fail(std::string(kPreparationUnavailable));
    return fail(std::string(kEvidenceOfAnotherAccount));
  }
  // The reason for a failed creation is not passed on. The caller sees the state "retained" and
  // can try again, since the evidence goes back into the slot. It is passed as const, so it is
  // still whole at that point.
  if (auto created = create_recovery_takeover_review(context, taken->evidence); created) {
    return PreparationStatus{"final_review_ready", std::nullopt};
  }
  if (!put_back()) return fail(std::string(kPreparationUnavailable));
  return PreparationStatus{"retained", std::nullopt};
}

// A finishing step's failure, and, when nothing is kept anywhere any more
// (neither the retained entry nor evidence in the slot) for a later resume,
// the sentence that says why.
struct CompletionFailure {
  CoreError error;
  // Empty means that a later attempt may still succeed. When set, it replaces the error's own
  // sentence and keeps the command from reporting something as retained. It is only a view, so it
  // has to point at text that outlives the failure, such as the constants used here.
  std::string_view nothingKept = {};
};

// Sends the retained approval, checks the result, deletes the retained entry and turns the
// evidence into a takeover review. Up to and including the deletion, a failure leaves nothingKept
// empty. After it, the evidence exists only in this function until it reaches one of the two
// slots.
Result<PreparationStatus, CompletionFailure> complete_retained_recovery_preparation(const AccountContext& context) {
  const auto scope = account_scope(context);
  const auto& session = context.session();
  const auto now = context.clock().now();
  const auto& actor = context.discovery.client;
  if (auto checked = recovery::check_recovery_context(actor, scope, session, context.identity, context.clock());
      !checked) {
    return unexpected(CompletionFailure{checked.error()});
  }
  // Loaded from the credential store and not from the slot, so an approval kept by an earlier run
  // of the program can be finished too.
  auto retained =
      recovery::load_retained_recovery_preparation(scope, session, context.identity, context.clock(), context.store);
  if (!retained) return unexpected(CompletionFailure{retained.error()});
  if (auto checked = recovery::check_retained_preparation_context(actor, *retained); !checked) {
    return unexpected(CompletionFailure{checked.error()});
  }
  const std::string path =
      std::string(kSigningIntentsPrefix) + retained->approval.intentId + "/authorize-takeover-preparation";
  auto answer =
      host::fetch_actor_json(actor, HttpMethod::Post, path, recovery::write_approval_value(retained->approval));
  if (!answer) return unexpected(CompletionFailure{answer.error()});
  auto result = recovery::check_preparation_result(json::write_compact(*answer), *retained, now);
  if (!result) return unexpected(CompletionFailure{result.error()});
  // Comes only after the result has been checked, because until then the entry is what a retry
  // would send. If the deletion fails, the function stops before creating a review.
  if (auto deleted = custody::delete_stored_credential(context.store, session.applicationId,
                                                       recovery::recovery_preparation_entry_name(session));
      !deleted) {
    return unexpected(CompletionFailure{deleted.error()});
  }
  auto& evidence = result->promotionEvidence;
  const auto evidence_scope =
      recovery_evidence_scope(context, recovery::native_evidence_authority_realm_id(evidence));
  // Two comparisons are needed. The first covers the evidence's realm, since the other fields of
  // both scopes come from the same context. The second covers the owner named in the evidence. The
  // entry is gone and the evidence is not stored, so the failure has to say that nothing was kept.
  if (evidence_scope != scope || recovery::native_evidence_owner_principal_id(evidence) != scope.ownerPrincipalId) {
    return unexpected(CompletionFailure{CoreError(CoreErrorKind::RuntimeInvalidContract), kEvidenceNotKept});
  }
  if (auto created = create_recovery_takeover_review(context, evidence); created) {
    return PreparationStatus{"final_review_ready", std::nullopt};
  }
  // Without a takeover review, the slot is the last place to keep the evidence. If it cannot be
  // locked, nothing is left to resume from, and kEvidenceNotRetained says so.
  auto slot = preparation_slot().lock();
  if (!slot) return unexpected(CompletionFailure{CoreError(CoreErrorKind::RuntimeInvalidContract), kEvidenceNotRetained});
  **slot = RetainedEvidenceForm{scope, std::move(evidence)};
  return PreparationStatus{"retained", std::nullopt};
}

// Begin's, resume's and retry's opening: a held takeover review, a pending
// review of this account, or evidence to continue from.
Outcome<std::optional<PreparationStatus>> show_or_continue(const AccountContext& context, bool show_pending) {
  auto present = recovery_takeover_review_present();
  if (!present) return unexpected(present.error());
  // A held takeover review comes first, because it is the later stage. While it waits for
  // approval, neither the preparation slot nor the credential store is consulted.
  if (*present) return PreparationStatus{"final_review_ready", std::nullopt};
  // Retry passes false. A pending review is then left in its slot unmentioned, and the command
  // goes on to the retained approval.
  if (show_pending) {
    auto shown = load_retained_recovery_takeover_preparation(context);
    if (!shown) return unexpected(shown.error());
    if (*shown) return shown;
  }
  return resume_retained_recovery_evidence(context);
}

// The shared start of begin, resume and retry, with the operation flag held
// throughout: the account, what is already shown or retained, and the
// retained preparation completed. What is left when nothing was retained,
// or the retained preparation could not be completed, is each command's own.
template <class Unfinished>
Outcome<JsonText> reconcile_retained_preparation(CommandCall& call, bool show_pending, Unfinished unfinished) {
  // Lives until the function returns, so it also covers the unfinished callback, in which begin
  // sends its request and fills the slot.
  auto running = FlagHold::take(takeover_operation_running);
  if (!running) return fail(std::string(kTakeoverOperationRunning));
  auto context = account_context(call.services());
  if (!context) return unexpected(context.error());
  auto shown = show_or_continue(*context, show_pending);
  if (!shown) return unexpected(shown.error());
  if (*shown) return status_text(**shown);
  auto completed = complete_retained_recovery_preparation(*context);
  if (completed) return status_text(*completed);
  // Has to come before the callback, which would otherwise speak of a retained preparation, or ask
  // for a new review, after the evidence has been lost.
  if (!completed.error().nothingKept.empty()) return fail(std::string(completed.error().nothingKept));
  return unfinished(*context, completed.error().error);
}

// Nothing retained: a new review is asked of the actor service.
Outcome<JsonText> request_recovery_preparation_review(CommandCall& call, AccountContext& context) {
  const auto scope = account_scope(context);
  const auto now = context.clock().now();
  if (auto checked = recovery::check_recovery_context(context.discovery.client, scope, context.session(),
                                                      context.identity, context.clock());
      !checked) {
    return unexpected(sentence_of(checked.error()));
  }
  json::Value::Object body;
  body.emplace("contract", json::Value(kPreparationRequestContract));
  auto answer = host::fetch_actor_json(context.discovery.client, HttpMethod::Post, kPreparationRequestPath,
                                       json::Value(std::move(body)));
  if (!answer) return unexpected(sentence_of(answer.error()));
  auto pending = recovery::build_recovery_preparation_review(json::write_compact(*answer), scope, now);
  if (!pending) return unexpected(sentence_of(pending.error()));
  // The host context is resolved after the service has answered and before anything is stored, so
  // a failure here leaves the slot as it was.
  if (auto resolved = resolve_actor_host_context(call.services(), context.discovery); !resolved) {
    return unexpected(resolved.error());
  }
  // Copied first, because the pending review is moved into the slot and the view is still needed
  // for the answer.
  auto view = pending->view;
  {
    auto slot = preparation_slot().lock();
    if (!slot) return fail(std::string(kPreparationUnavailable));
    // Only an empty slot is filled. A pending review or evidence that is already there is never
    // overwritten by a new review.
    if (!std::holds_alternative<std::monostate>(**slot)) return fail(std::string(kPreparationAlreadyPending));
    **slot = PendingReviewForm{std::move(*pending), scope};
  }
  return status_text(PreparationStatus{"review", std::move(view)});
}

Outcome<JsonText> begin_recovery_promotion_preparation(CommandCall& call) {
  const auto unfinished = [&call](AccountContext& context, const CoreError& error) -> Outcome<JsonText> {
    // This one kind is read as nothing being retained, and only then is a new review requested.
    // With any other error an approval may still exist, so begin refuses instead of starting a
    // second preparation beside it.
    if (error.kind() != CoreErrorKind::ActorAccountLinkRequired) return fail(std::string(kRetainedBeginUnreconciled));
    return request_recovery_preparation_review(call, context);
  };
  return reconcile_retained_preparation(call, true, unfinished);
}

Outcome<JsonText> resume_recovery_promotion_preparation(CommandCall& call) {
  const auto unfinished = [](const AccountContext&, const CoreError& error) -> Outcome<JsonText> {
    // Here the same kind leads to "idle": resume reports that there is nothing to continue and
    // does not ask the service for a review.
    if (error.kind() != CoreErrorKind::ActorAccountLinkRequired) return fail(std::string(kRetainedResumeUnreconciled));
    return status_text(PreparationStatus{"idle", std::nullopt});
  };
  return reconcile_retained_preparation(call, true, unfinished);
}

Outcome<JsonText> retry_recovery_promotion_preparation(CommandCall& call) {
  // Retry needs something retained, so every error that reaches this point gets the same sentence,
  // whatever its kind.
  const auto unfinished = [](const AccountContext&, const CoreError&) -> Outcome<JsonText> {
    return fail(std::string(kRetainedRetryUnavailable));
  };
  return reconcile_retained_preparation(call, false, unfinished);
}

Outcome<JsonText> approve_recovery_promotion_preparation(CommandCall& call) {
  auto handle = call.text("handle");
  if (!handle) return unexpected(handle.error());
  auto confirmation = call.text("confirmation");
  if (!confirmation) return unexpected(confirmation.error());
  auto running = FlagHold::take(takeover_operation_running);
  if (!running) return fail(std::string(kTakeoverOperationRunning));
  auto context = account_context(call.services());
  if (!context) return unexpected(context.error());
  // The scope is copied out under a short lock and compared with the account after the lock is
  // released. The second lock then checks that the slot still holds a review of that same scope.
  RecoveryPromotionExpectation copied;
  {
    auto slot = preparation_slot().lock();
    if (!slot) return fail(std::string(kPreparationUnavailable));
    const auto* pending = std::get_if<PendingReviewForm>(&**slot);
    if (pending == nullptr) return fail(std::string(kNoCancellableReview));
    copied = pending->scope;
  }
  if (account_scope(*context) != copied) return fail(std::string(kScopeChangedNothingSigned));
  {
    // The signature is made under the slot's lock, so the review signed is
    // the one still held; the person's presence confirmation waits here.
    auto slot = preparation_slot().lock();
    if (!slot) return fail(std::string(kPreparationUnavailable));
    if (std::holds_alternative<RetainedEvidenceForm>(**slot)) return fail(std::string(kUseExactRetry));
    const auto* pending = std::get_if<PendingReviewForm>(&**slot);
    if (pending == nullptr) return fail(std::string(kPreparationUnavailable));
    if (pending->scope != copied) return fail(std::string(kPreparationChangedNothingSigned));
    // On failure the function returns before the slot is cleared, so the review stays pending and
    // can be approved again or cancelled.
    if (auto approved = recovery::approve_and_retain_recovery_preparation(
            pending->pending, *handle, *confirmation, context->discovery.hostKey, copied, context->session(),
            context->identity, context->store, context->clock());
        !approved) {
      return unexpected(sentence_of(approved.error()));
    }
  }
  {
    // Cleared before the completion step and not after it, because that step may store evidence in
    // this same slot, and a later clearing would wipe it out.
    auto slot = preparation_slot().lock();
    if (!slot) return fail(std::string(kPreparationUnavailable));
    **slot = std::monostate{};
  }
  auto completed = complete_retained_recovery_preparation(*context);
  if (completed) return status_text(*completed);
  if (!completed.error().nothingKept.empty()) return fail(std::string(completed.error().nothingKept));
  // The approval has already been given, so a failed completion is not reported as a failed
  // command. The state "retained" tells the caller that it can still be resumed or retried.
  return status_text(PreparationStatus{"retained", std::nullopt});
}

Outcome<JsonText> cancel_recovery_promotion_preparation(CommandCall& call) {
  auto handle = call.text("handle");
  if (!handle) return unexpected(handle.error());
  // Taken before the slot's lock. While an approval waits for the person with that lock held,
  // cancel is refused at once by the flag and does not block on the mutex.
  auto running = FlagHold::take(takeover_operation_running);
  if (!running) return fail(std::string(kTakeoverOperationRunning));
  auto slot = preparation_slot().lock();
  if (!slot) return fail(std::string(kPreparationUnavailable));
  const auto* pending = std::get_if<PendingReviewForm>(&**slot);
  if (pending == nullptr) return fail(std::string(kCancelCannotRollBack));
  // The handle ties the cancel to the review the caller saw. If the slot holds "b" and the caller
  // sends "a", the answer is kPreparationChanged and "b" stays pending.
  if (pending->pending.view.handle != *handle) return fail(std::string(kPreparationChanged));
  **slot = std::monostate{};
  return json_null();
}

// Removes a retained preparation approval only when it is proven that it
// can never be finished (its bytes are not a retained preparation, or it is
// this session's and its authorization has expired) and the person typed
// the confirmation. Nothing else is touched: no slot, no service.
Outcome<JsonText> discard_recovery_promotion_preparation(CommandCall& call) {
  auto confirmation = call.text("confirmation");
  if (!confirmation) return unexpected(confirmation.error());
  auto running = FlagHold::take(takeover_operation_running);
  if (!running) return fail(std::string(kTakeoverOperationRunning));
  if (*confirmation != kDiscardConfirmation) return fail(std::string(kDiscardConfirmationRequired));
  auto context = account_context(call.services());
  if (!context) return unexpected(context.error());
  const auto& session = context->session();
  if (auto current = session::verify_linked_session_current(session, context->identity, context->clock()); !current) {
    return unexpected(sentence_of(current.error()));
  }
  using recovery::RetainedPreparationDisposition;
  // Only the last two cases leave the switch and go on to the deletion. A new disposition needs
  // its own case, since a value without one would reach the deletion as well.
  switch (recovery::classify_retained_recovery_preparation(session, context->store, context->clock().now())) {
    case RetainedPreparationDisposition::absent:
      return fail(std::string(kNoRetainedPreparation));
    case RetainedPreparationDisposition::unavailable:
      return unexpected(sentence_of(CoreError(CoreErrorKind::GatewayProofUnavailable)));
    case RetainedPreparationDisposition::usable_or_unproven:
      return fail(std::string(kRetainedPreparationNotProvenUseless));
    case RetainedPreparationDisposition::unreadable:
    case RetainedPreparationDisposition::expired:
      break;
  }
  if (auto deleted = custody::delete_stored_credential(context->store, session.applicationId,
                                                       recovery::recovery_preparation_entry_name(session));
      !deleted) {
    return unexpected(sentence_of(deleted.error()));
  }
  return string_text("discarded");
}

// ---- the takeover's commands ---------------------------------------------------

Outcome<JsonText> approve_recovery_promotion(CommandCall& call) {
  auto handle = call.text("handle");
  if (!handle) return unexpected(handle.error());
  auto confirmation = call.text("confirmation");
  if (!confirmation) return unexpected(confirmation.error());
  auto context = account_context(call.services());
  if (!context) return unexpected(context.error());
  RecoveryPromotionExpectation copied;
  {
    auto slot = takeover_review_slot().lock();
    // A failed lock and an empty slot give the same answer: there is no review to approve.
    if (!slot || !(*slot)->has_value()) return fail(std::string(kTakeoverReviewUnavailable));
    copied = (**slot)->scope;
  }
  if (account_scope(*context) != copied) return fail(std::string(kAccountOrAuthorityChanged));
  {
    auto slot = takeover_review_slot().lock();
    if (!slot || !(*slot)->has_value()) return fail(std::string(kTakeoverReviewUnavailable));
    if ((**slot)->scope != copied) return fail(std::string(kAccountOrAuthorityChanged));
    // Runs under the lock, so the review shown by its handle cannot be replaced while it is being
    // approved. If approval fails, the review stays in the slot.
    if (auto approved = recovery::approve_and_retain_recovery_promotion(
            (**slot)->review, *handle, *confirmation, context->discovery.hostKey, copied, context->session(),
            context->identity, context->store, context->clock());
        !approved) {
      return unexpected(sentence_of(approved.error()));
    }
  }
  {
    // From here on the approval is read from the credential store, so the review is dropped before
    // the submission, whatever its outcome.
    auto slot = takeover_review_slot().lock();
    if (!slot) return fail(std::string(kTakeoverReviewUnavailable));
    (*slot)->reset();
  }
  if (auto submitted = submit_retained_recovery_promotion(*context, copied); !submitted) {
    // The failure's sentence is not shown. The answer is a plain success value, and
    // retry_recovery_promotion can submit the kept approval later.
    return string_text("retained");
  }
  return string_text("completed");
}

Outcome<JsonText> retry_recovery_promotion(CommandCall& call) {
  auto context = account_context(call.services());
  if (!context) return unexpected(context.error());
  auto expected = recovery::load_retained_recovery_promotion(context->session(), context->identity, context->store,
                                                             context->clock());
  if (!expected) return unexpected(sentence_of(expected.error()));
  // The realm is copied from the retained approval, so it matches by construction. What this
  // compares is principal, actor registration, device and host key: an approval made under another
  // device id, for example, is refused before anything is sent.
  if (recovery_evidence_scope(*context, expected->authorityRealmId) != *expected) {
    return fail(std::string(kRetainedTakeoverElsewhere));
  }
  if (auto submitted = submit_retained_recovery_promotion(*context, *expected); !submitted) {
    return unexpected(sentence_of(submitted.error()));
  }
  return json_null();
}

// Only reads. JSON null means that no review is waiting, and the review remains held after it has
// been shown.
Outcome<JsonText> pending_recovery_promotion(CommandCall&) {
  auto slot = takeover_review_slot().lock();
  if (!slot) return fail(std::string(kTakeoverReviewUnavailable));
  if (!(*slot)->has_value()) return json_null();
  return JsonText{json::write_text(recovery::kRecoveryPromotionReviewView, (**slot)->review.view)};
}

}  // namespace

// Clears the state in memory only; entries in the credential store stay. The flags are set to
// false even if a FlagHold is alive, so call this while no command is running.
void reset_recovery_promotion_state() {
  if (auto slot = takeover_review_slot().lock()) (*slot)->reset();
  if (auto slot = preparation_slot().lock()) **slot = std::monostate{};
  takeover_operation_running.store(false);
  takeover_review_creation_running.store(false);
}

// The commands that build an account context are async. The two sync ones, cancel and pending,
// work only on the state held in memory.
std::vector<CommandEntry> recovery_promotion_commands() {
  return {
      {"begin_recovery_promotion_preparation", CommandKind::async, begin_recovery_promotion_preparation},
      {"resume_recovery_promotion_preparation", CommandKind::async, resume_recovery_promotion_preparation},
      {"approve_recovery_promotion_preparation", CommandKind::async, approve_recovery_promotion_preparation},
      {"retry_recovery_promotion_preparation", CommandKind::async, retry_recovery_promotion_preparation},
      {"cancel_recovery_promotion_preparation", CommandKind::sync, cancel_recovery_promotion_preparation},
      {"discard_recovery_promotion_preparation", CommandKind::async, discard_recovery_promotion_preparation},
      {"approve_recovery_promotion", CommandKind::async, approve_recovery_promotion},
      {"retry_recovery_promotion", CommandKind::async, retry_recovery_promotion},
      {"pending_recovery_promotion", CommandKind::sync, pending_recovery_promotion},
  };
}

}  // namespace quillmarsh::desktop

// This desktop's part in enrolling a further member into the person's
// protected profile: the workflow's status and its start, the proposals
// waiting for this member, the preparation of one into the single pending
// review, and the approval that signs the member's consent with the
// protected host key and submits it. A signed approval the actor service
// did not take stays with the review, so that the same approval submits it
// again without asking the person a second time.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/text/identifiers.hpp"
#include "core/keystead/host_signing.hpp"
#include "core/protected_profile/enrollment_exchange.hpp"
#include "core/protected_profile/enrollment_records.hpp"
#include "desktop/src/command_dispatch.hpp"
#include "desktop/src/command_groups.hpp"
#include "desktop/src/command_support.hpp"
#include "desktop/src/keystead_host/keystead_host.hpp"
#include "desktop/src/protected_profile/protected_enrollment_review.hpp"

namespace quillmarsh::desktop {
namespace {

namespace pp = protected_profile;
using services::CoreError;
using services::CoreErrorKind;
using services::HttpMethod;

// These task sentences go to the blocking pool along with the matching command's job; a failure
// the job itself returns carries its own sentence.
constexpr std::string_view kStatusTaskFailed = "Protected enrollment status task failed.";
constexpr std::string_view kStartTaskFailed = "Protected enrollment start task failed.";
constexpr std::string_view kListingTaskFailed = "Protected enrollment listing task failed.";
constexpr std::string_view kPreparationTaskFailed = "Protected enrollment preparation task failed.";
constexpr std::string_view kApprovalTaskFailed = "Protected enrollment approval task failed.";
// The phrase is sent out in the view and compared exactly on approval, so a different case or an
// extra space is refused.
constexpr std::string_view kConfirmationPhrase = "AUTHORIZE PROTECTED ACTOR";
constexpr std::string_view kConfirmationRequired = "The exact protected enrollment confirmation is required.";
constexpr std::string_view kSigningCancelled = "Protected enrollment signing was cancelled, locked, or expired.";
// The sentence of the submit error is appended directly, hence the colon and space at the end.
constexpr std::string_view kRetainedForRetry = "The signed protected enrollment approval was retained for retry: ";
constexpr std::string_view kEndpointsUnavailable = "The installed endpoint configuration is unavailable.";

Failure sentence(const CoreError& error) { return Failure{error.sentence()}; }

// Turns a core error into the sentence the commands return and moves a good value through
// unchanged, so verification results can be returned as they are.
template <class T>
Outcome<T> sentence_of(Result<T, CoreError> result) {
  if (!result) return unexpected(sentence(result.error()));
  return std::move(*result);
}

// ---- workflow status and start -------------------------------------------------

Outcome<pp::ProtectedProfileEnrollmentWorkflowStatus> exchange_workflow(const DesktopServices& services,
                                                                        HttpMethod method) {
  // One path serves both the status and the start: the method alone tells them apart, and both
  // answers pass the same checks.
  auto context = require_protected_signer_ready(services);
  if (!context) return unexpected(context.error());
  std::optional<json::Value> body;
  // A POST carries an empty JSON object, while a GET leaves the body unset.
  if (method == HttpMethod::Post) body = json::Value(json::Value::Object{});
  auto status = pp::exchange_protected_enrollment_request(context->client, method, pp::kWorkflowPath, body,
                                                          pp::kProtectedProfileEnrollmentWorkflowStatus);
  if (!status) return unexpected(sentence(status.error()));
  auto checked = sentence_of(pp::verify_protected_profile_workflow_status(std::move(*status)));
  if (!checked) return checked;
  // The exchange takes time, so the host is compared again afterwards with the context the request
  // was made under; a status obtained for a host that has since changed is dropped.
  if (auto unchanged = verify_host_unchanged_before_approval(services, *context); !unchanged) {
    return unexpected(unchanged.error());
  }
  return checked;
}

// ---- proposals and preparation -------------------------------------------------

Outcome<std::vector<pp::ProtectedProfileEnrollmentProposalSummary>> list_protected_enrollment_proposals(
    const DesktopServices& services) {
  // The signer context is required even for listing, because the exchange runs through its client
  // and the later host check compares against it.
  auto context = require_protected_signer_ready(services);
  if (!context) return unexpected(context.error());
  auto list = pp::exchange_protected_enrollment_request(context->client, HttpMethod::Get, pp::kEnrollmentIntentsPath,
                                                        std::nullopt, pp::kProtectedProfileEnrollmentProposalList);
  if (!list) return unexpected(sentence(list.error()));
  auto proposals = sentence_of(pp::verify_protected_profile_proposal_list(std::move(*list)));
  if (!proposals) return proposals;
  // The list is returned after this check, so proposals fetched under an earlier host state do not
  // reach the web UI.
  if (auto unchanged = verify_host_unchanged_before_approval(services, *context); !unchanged) {
    return unexpected(unchanged.error());
  }
  return proposals;
}

// Asks the service to prepare an intent for one enrollment and member, verifies the reply, and
// stores it in the slot with the context it was made under. Nothing is signed here; approval later
// works from the stored copy and does not fetch the intent again.
Outcome<ProtectedEnrollmentReviewView> prepare_protected_enrollment_review(const DesktopServices& services,
                                                                           const std::string& enrollment_id,
                                                                           const std::string& member_id) {
  // Asked first so that a review already waiting stops the preparation before a request is sent.
  // The store at the end tests again and has the final word.
  if (auto empty = require_no_pending_protected_enrollment_review(); !empty) return unexpected(empty.error());
  auto context = require_protected_signer_ready(services);
  if (!context) return unexpected(context.error());
  // Both identifiers are checked before they enter the request body; a malformed one fails the
  // same way, whichever it is.
  if (!is_valid_opaque_id(enrollment_id) || !is_valid_opaque_id(member_id)) {
    return unexpected(sentence(CoreError(CoreErrorKind::SigningIntentInvalid)));
  }
  const json::Value body(json::Value::Object{{"enrollmentId", enrollment_id}, {"memberId", member_id}});
  auto preparation = pp::exchange_protected_enrollment_request(context->client, HttpMethod::Post,
                                                               pp::kEnrollmentIntentsPath, body,
                                                               pp::kProtectedProfileEnrollmentPreparation);
  if (!preparation) return unexpected(sentence(preparation.error()));
  // The reply is checked against this client's identity and the two identifiers that were asked
  // for, so a well-formed preparation for another member or enrollment is not taken as the answer.
  auto checked = sentence_of(pp::verify_protected_profile_enrollment_preparation(
      std::move(*preparation), context->client.identity, enrollment_id, member_id));
  if (!checked) return unexpected(checked.error());
  if (auto unchanged = verify_host_unchanged_before_approval(services, *context); !unchanged) {
    return unexpected(unchanged.error());
  }
  // This refers into checked, which must therefore stay in place until the view has been filled.
  const auto& review = checked->review;
  // The handle is derived from the intent's id and its hash, so it stands for the intent's content
  // and not just for the enrollment. Approve and cancel compare against it.
  ProtectedEnrollmentReviewView view{pp::protected_enrollment_review_handle(
                                         checked->intent.intentId, signing::signing_intent_hash(checked->intent)),
                                     review.enrollmentId,
                                     review.memberId,
                                     review.memberRole,
                                     review.effect,
                                     review.expiresAt,
                                     review.enrollmentExpiresAt,
                                     std::string(kConfirmationPhrase)};
  // The view is copied because it is also the return value, while the context is moved and must
  // not be used after this point. The whole checked preparation is kept as JSON and read back on
  // approval; the empty optional marks the review as unsigned.
  PendingProtectedEnrollmentReview pending{view, json::to_value(pp::kProtectedProfileEnrollmentPreparation, *checked),
                                           std::nullopt,
                                           std::make_shared<const ProtectedSignerContext>(std::move(*context))};
  // If another review was stored since the first test, this one is dropped and its view is not
  // returned, so the person is not shown a handle that the slot doesn't hold.
  if (auto stored = store_new_protected_enrollment_review(std::move(pending)); !stored) {
    return unexpected(stored.error());
  }
  return view;
}

// ---- approval ------------------------------------------------------------------

// The review goes back into the slot; when it cannot, that sentence is the
// one the person gets.
Failure put_back(PendingProtectedEnrollmentReview review, Failure failure) {
  // On success the caller's own failure is passed on. If the slot has been filled meanwhile, this
  // review is lost and the returned sentence says so.
  if (auto kept = retain_pending_protected_enrollment_review(std::move(review)); !kept) return kept.error();
  return failure;
}

// The signed approval answers exactly the prepared intent with this host's
// key, the key the binding names.
bool signed_approval_answers(const keystead::ProtectedProfileEnrollmentSigningResult& signed_result,
                             const pp::ProtectedProfileEnrollmentPreparation& preparation) {
  const auto& intent = preparation.intent;
  // The intent's enrollment part is optional, so it is tested before the last comparison reads the
  // controller key from it; an intent without that part counts as not answered.
  return signed_result.contract == keystead::kProtectedProfileEnrollmentSigningResultContract &&
         signed_result.outcome == "approved" && signed_result.intentId == intent.intentId &&
         signed_result.keyRef == intent.requestedKeyRef && intent.protectedProfileEnrollment &&
         signed_result.publicKey == intent.protectedProfileEnrollment->controllerPublicKey;
}

// Checks the signing result locally, sends it, and then checks the service's reply against the
// same preparation. It leaves the slot alone: the caller decides what a failure means for the held
// review.
Result<pp::ProtectedProfileEnrollmentApproval, CoreError> submit_signed_approval(
    const ProtectedSignerContext& context, const pp::ProtectedProfileEnrollmentPreparation& preparation,
    const keystead::ProtectedProfileEnrollmentSigningResult& signed_result) {
  // A result that does not match is stopped here, before a request is made. This matters for a
  // retained approval too, which was read back from JSON.
  if (!signed_approval_answers(signed_result, preparation)) return unexpected(CoreError(CoreErrorKind::SigningIntentInvalid));
  // For an intent id of "abc" the path is the prefix followed by "abc/consume".
  const std::string path = std::string(pp::kSigningIntentsPrefix) + signed_result.intentId + "/consume";
  auto approval = pp::exchange_protected_enrollment_request(
      context.client, HttpMethod::Post, path,
      json::to_value(keystead::kProtectedProfileEnrollmentSigningResult, signed_result),
      pp::kProtectedProfileEnrollmentApproval);
  if (!approval) return unexpected(approval.error());
  // A reply that arrives but does not fit the preparation is a failure like a lost one, so the
  // caller keeps the signed approval in both cases.
  if (!pp::verify_protected_profile_enrollment_approval(*approval, preparation)) {
    return unexpected(CoreError(CoreErrorKind::RuntimeInvalidContract));
  }
  return std::move(*approval);
}

// Takes the review out of the slot, checks it, signs unless a signed approval is already there,
// and submits. The slot is empty while this runs, so a cancel in that time finds nothing to
// discard. Each failure after the take goes through put_back; a new early return must do the same
// or the review is lost.
Outcome<pp::ProtectedProfileEnrollmentApproval> approve_protected_enrollment_review(const DesktopServices& services,
                                                                                    const std::string& handle,
                                                                                    const std::string& confirmation) {
  auto taken = take_pending_protected_enrollment_review();
  if (!taken) return unexpected(taken.error());
  PendingProtectedEnrollmentReview review = std::move(*taken);
  // A wrong handle and a wrong phrase give the same sentence, and the review returns to the slot
  // unchanged, so the person can try again.
  if (handle != review.view.handle || confirmation != kConfirmationPhrase) {
    return unexpected(put_back(std::move(review), Failure{std::string(kConfirmationRequired)}));
  }
  // A review that cannot be read back (or has no context) can never be
  // signed; it stays for the person to cancel.
  auto preparation = json::read_value(pp::kProtectedProfileEnrollmentPreparation, review.prepared);
  if (!preparation || !review.context) {
    return unexpected(put_back(std::move(review), Failure{std::string(kEnrollmentReviewUnavailable)}));
  }
  // The reference points into the object that review.context owns, so it must not be used once the
  // review has been moved into put_back.
  const ProtectedSignerContext& context = *review.context;
  // Compares the host with the context from the preparation before a signature is made; a review
  // prepared under a different host state goes back unsigned or as it was.
  if (auto unchanged = verify_host_unchanged_before_approval(services, context); !unchanged) {
    return unexpected(put_back(std::move(review), unchanged.error()));
  }

  std::optional<keystead::ProtectedProfileEnrollmentSigningResult> signed_result;
  // The retry path: a signed approval left by an earlier failed submit is read back and used
  // again. If it does not read, signed_result stays empty and the submit step below turns that
  // into a failure.
  if (review.signedApproval) {
    auto retained = json::read_value(keystead::kProtectedProfileEnrollmentSigningResult, *review.signedApproval);
    if (retained) signed_result = std::move(*retained);
  }
  // The test is on the stored approval and not on signed_result, so an approval that is held but
  // unreadable does not lead to a second signing.
  if (!review.signedApproval) {
    // The trust keys come from an optional callback, which is tested before the call because
    // calling an empty std::function throws.
    if (!services.actor_trust_keys) {
      return unexpected(put_back(std::move(review), Failure{std::string(kEndpointsUnavailable)}));
    }
    auto trusted = services.actor_trust_keys();
    if (!trusted) return unexpected(put_back(std::move(review), trusted.error()));
    const keystead::HostSigningInputs inputs{context.client.identity, *trusted, *services.clock};
    auto signed_now = keystead::host_sign_domain_enrollment_consent(context.hostKey, preparation->intent, inputs);
    // Whatever made signing fail, the person gets one sentence, and the review goes back without
    // an approval, so it can still be cancelled or approved again.
    if (!signed_now) return unexpected(put_back(std::move(review), Failure{std::string(kSigningCancelled)}));
    // Recorded in the review before anything else can fail. From here on put_back returns a signed
    // review, which cancel refuses to discard and the next approval submits without signing again.
    review.signedApproval = json::to_value(keystead::kProtectedProfileEnrollmentSigningResult, *signed_now);
    signed_result = std::move(*signed_now);
  }
  // Signing can take a while, so the host is compared once more before the approval is sent. If it
  // changed, nothing is submitted, but the signature just made is kept with the review.
  if (auto unchanged = verify_host_unchanged_before_approval(services, context); !unchanged) {
    return unexpected(put_back(std::move(review), unchanged.error()));
  }

  // With no readable signing result there is nothing to send, so the same error type is produced
  // by hand and takes the common failure path.
  auto approval = signed_result ? submit_signed_approval(context, *preparation, *signed_result)
                                : Result<pp::ProtectedProfileEnrollmentApproval, CoreError>(
                                      unexpected(CoreError(CoreErrorKind::SigningIntentInvalid)));
  // Covers a mismatched result, a failed exchange and a reply that did not verify. The sentence is
  // the retry prefix followed by the error's own.
  if (!approval) {
    return unexpected(
        put_back(std::move(review), Failure{std::string(kRetainedForRetry) + approval.error().sentence()}));
  }
  // The take already emptied the slot, so success needs no clearing: the local review simply ends
  // here and a new one can be prepared.
  return std::move(*approval);
}

// ---- the commands --------------------------------------------------------------

JsonText status_text(const pp::ProtectedProfileEnrollmentWorkflowStatus& status) {
  return JsonText{json::write_text(pp::kProtectedProfileEnrollmentWorkflowStatus, status)};
}

// The one command of this group that runs without native_operations: it sends a GET and does not
// touch the review slot.
Outcome<JsonText> protected_profile_enrollment_workflow_status(CommandCall& call) {
  const auto& services = call.services();
  return run_blocking<JsonText>(
      *services.blocking,
      [&services]() -> Outcome<JsonText> {
        auto status = exchange_workflow(services, HttpMethod::Get);
        if (!status) return unexpected(status.error());
        return status_text(*status);
      },
      kStatusTaskFailed);
}

// Runs under native_operations, as do the three commands below, and differs from the status
// command otherwise in sending a POST.
Outcome<JsonText> start_or_resume_protected_profile_enrollment_workflow(CommandCall& call) {
  const auto& services = call.services();
  return run_locked_blocking<JsonText>(
      *services.blocking,
      [&services]() -> Outcome<JsonText> {
        auto status = exchange_workflow(services, HttpMethod::Post);
        if (!status) return unexpected(status.error());
        return status_text(*status);
      },
      kStartTaskFailed, *services.native_operations);
}

Outcome<JsonText> list_protected_profile_enrollments(CommandCall& call) {
  const auto& services = call.services();
  return run_locked_blocking<JsonText>(
      *services.blocking,
      [&services]() -> Outcome<JsonText> {
        auto proposals = list_protected_enrollment_proposals(services);
        if (!proposals) return unexpected(proposals.error());
        std::string out = "[";
        for (const auto& proposal : *proposals) {
          // The opening bracket makes the size 1, so the first proposal gets no comma and later
          // ones do: no proposals give "[]", two give "[a,b]".
          if (out.size() > 1) out += ',';
          out += json::write_text(pp::kProtectedProfileEnrollmentProposalSummary, proposal);
        }
        out += ']';
        return JsonText{std::move(out)};
      },
      kListingTaskFailed, *services.native_operations);
}

// Both arguments are read before the job is handed over, so a missing one fails without waiting
// for native_operations. They are then moved into the job, which owns its copies.
Outcome<JsonText> prepare_protected_profile_enrollment(CommandCall& call) {
  auto enrollment_id = call.text("enrollmentId");
  if (!enrollment_id) return unexpected(enrollment_id.error());
  auto member_id = call.text("memberId");
  if (!member_id) return unexpected(member_id.error());
  const auto& services = call.services();
  return run_locked_blocking<JsonText>(
      *services.blocking,
      [&services, enrollment_id = std::move(*enrollment_id), member_id = std::move(*member_id)]() -> Outcome<JsonText> {
        auto view = prepare_protected_enrollment_review(services, enrollment_id, member_id);
        if (!view) return unexpected(view.error());
        return JsonText{json::write_text(kProtectedEnrollmentReviewView, *view)};
      },
      kPreparationTaskFailed, *services.native_operations);
}

// A missing handle or phrase is answered here, before the review is taken out of the slot.
Outcome<JsonText> approve_protected_profile_enrollment(CommandCall& call) {
  auto handle = call.text("handle");
  if (!handle) return unexpected(handle.error());
  auto confirmation = call.text("confirmation");
  if (!confirmation) return unexpected(confirmation.error());
  const auto& services = call.services();
  return run_locked_blocking<JsonText>(
      *services.blocking,
      [&services, handle = std::move(*handle), confirmation = std::move(*confirmation)]() -> Outcome<JsonText> {
        auto approval = approve_protected_enrollment_review(services, handle, confirmation);
        if (!approval) return unexpected(approval.error());
        return JsonText{json::write_text(pp::kProtectedProfileEnrollmentApproval, *approval)};
      },
      kApprovalTaskFailed, *services.native_operations);
}

}  // namespace

// The commands that show and cancel the held review are not in this list; they are registered, as
// sync, by protected_enrollment_review_commands. These five are async because their jobs talk to
// the service, and approval also signs.
std::vector<CommandEntry> protected_profile_enrollment_commands() {
  return {
      {"protected_profile_enrollment_workflow_status", CommandKind::async, protected_profile_enrollment_workflow_status},
      {"start_or_resume_protected_profile_enrollment_workflow", CommandKind::async,
       start_or_resume_protected_profile_enrollment_workflow},
      {"list_protected_profile_enrollments", CommandKind::async, list_protected_profile_enrollments},
      {"prepare_protected_profile_enrollment", CommandKind::async, prepare_protected_profile_enrollment},
      {"approve_protected_profile_enrollment", CommandKind::async, approve_protected_profile_enrollment},
  };
}

}  // namespace quillmarsh::desktop

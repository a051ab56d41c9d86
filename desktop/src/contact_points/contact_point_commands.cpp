// The person's public contact points: one command, `native_public_contact_points`,
// whose request names its action. Every call is one native account
// operation on the blocking pool: a fresh discovery context (session,
// installed authorities, actor client, host key and ready host state), the
// page's device account confirmed as the selected one, the host
// registration rechecked, and only then the action. Nothing of the context
// outlives the call; what does is the retained change and the contact
// controllers in the credential store.

#include <optional>
#include <string>
#include <string_view>

#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "core/contacts/contact_controller.hpp"
#include "core/contacts/contact_input_rules.hpp"
#include "core/contacts/contact_mutations.hpp"
#include "core/contacts/contact_reading.hpp"
#include "core/keystead/host_signing.hpp"
#include "desktop/src/command_dispatch.hpp"
#include "desktop/src/contact_points/contact_point_commands.hpp"
#include "desktop/src/command_support.hpp"
#include "desktop/src/contact_points/contact_point_request.hpp"
#include "desktop/src/keystead_host/replica_discovery.hpp"

namespace quillmarsh::desktop {
namespace {

using json::Value;

// Given when an exception escapes the blocking task; failures that the task returns keep their own
// sentences.
constexpr std::string_view kContactTaskFailed = "Public contact-point readiness task failed.";
constexpr std::string_view kSelectedAccountChanged = "The selected Device Account changed. Refresh before pairing.";
constexpr std::string_view kContactIntentInvalid = "The contact signing intent is invalid.";
// Stands in for every failure of the signing step, so the underlying reason does not reach the
// page.
constexpr std::string_view kContactApprovalCancelled = "Protected contact approval was cancelled, locked, or expired.";
// A code and not a sentence: it travels in `approvalBlocker` of a successful review answer, never
// as an error.
constexpr std::string_view kSignerUnavailable = "typed_contact_intent_signer_unavailable";

// The retained intent as an actor signing intent, signed by this host's
// protected key for the context's principal.
Outcome<keystead::ContactSigningResult> sign_contact_intent(const DesktopServices& services,
                                                            const ReplicaDiscoveryContext& context,
                                                            const signing::TrustedAttestationKeys& trusted,
                                                            const keystead::ContactSigningIntent& retained) {
  // Converts between the two intent types by writing the retained one as JSON and reading it back
  // with the actor's descriptor. A field the descriptor cannot accept therefore ends as an invalid
  // intent before the key is used.
  auto intent = json::read_value(signing::kKeysteadSigningIntent,
                                 json::to_value(keystead::kContactSigningIntent, retained));
  // The operation kind is checked before signing, so this path cannot sign another kind of actor
  // intent.
  if (!intent || intent->operationKind != "contact_point_mutation") return fail(std::string(kContactIntentInvalid));
  const keystead::HostSigningInputs inputs{context.client.identity, trusted, *services.clock};
  auto signed_result = keystead::host_sign_contact_point_mutation(context.hostKey, *intent, inputs);
  if (!signed_result) return fail(std::string(kContactApprovalCancelled));
  // Filled by position, so the order here must follow the member order of ContactSigningResult.
  return keystead::ContactSigningResult{signed_result->contract, signed_result->outcome,   signed_result->intentId,
                                        signed_result->intentHash, signed_result->keyRef, signed_result->publicKey,
                                        signed_result->signature};
}

// Whether the actor service already applied the pending change (its head is
// the proposed set, disabled for a revoke), so that it can never be submitted
// again; none when the head could not be read.
std::optional<bool> change_applied_at_actor(const contacts::ContactReadContext& reading,
                                            const contacts::PendingMutation& pending) {
  const auto& binding = pending.intent.contactPointMutation;
  auto head = contacts::read_contact_point(reading, binding.subjectId, binding.scope);
  // An unreadable head is not evidence that the change is missing, so the answer is unknown and
  // not false.
  if (!head) return std::nullopt;
  const Value* set = head->find("set");
  const Value* digest = set != nullptr ? set->find("digest") : nullptr;
  const Value* disabled = head->find("disabled");
  // A head without a text digest or a boolean `disabled` also counts as unknown.
  if (digest == nullptr || !digest->is_string() || disabled == nullptr || !disabled->is_bool()) return std::nullopt;
  // Both parts must agree. For a revoke with a matching digest, a head that is still enabled gives
  // false; for any other operation the matching head must be enabled.
  return digest->as_string() == binding.proposedSetDigest && disabled->as_bool() == (binding.operation == "revoke");
}

// The answer of the command, one record per kind: `state` first, then the
// kind's keys in their order.
struct RecordsResponse {
  // The default already names the kind, so the code that fills a response never sets `state`. The
  // same holds for the structs below.
  std::string state = "records";
  std::vector<Value> items;
  // The retained change still waiting for this account, if there is one.
  std::optional<contacts::PendingContactOperation> pending;
};
struct RecordResponse {
  std::string state = "record";
  Value item;
};
struct VerificationResponse {
  std::string state = "verification";
  Value item;
  std::string controllerPublicKey;
};
struct ReviewResponse {
  std::string state = "review";
  std::string operationId;
  std::string reviewDigest;
  Value review;
  std::string intentExpiresAt;
  bool approvalAvailable = false;
  std::optional<std::string> approvalBlocker;
};
struct AppliedResponse {
  std::string state = "applied";
  Value receipt;
};
struct CancelledResponse {
  std::string state = "cancelled";
  std::string operationId;
};

// The descriptors fix the key order of the written text. `pending` is written as null when empty,
// so the page finds the key either way.
const auto kRecordsResponse = json::record<RecordsResponse>(
    "ContactPointResponse::Records", json::field("state", &RecordsResponse::state),
    json::field("items", &RecordsResponse::items),
    json::optional("pending", &RecordsResponse::pending, contacts::kPendingContactOperation).write_null());
const auto kRecordResponse = json::record<RecordResponse>(
    "ContactPointResponse::Record", json::field("state", &RecordResponse::state), json::field("item", &RecordResponse::item));
const auto kVerificationResponse = json::record<VerificationResponse>(
    "ContactPointResponse::Verification", json::field("state", &VerificationResponse::state),
    json::field("item", &VerificationResponse::item),
    json::field("controllerPublicKey", &VerificationResponse::controllerPublicKey));
const auto kReviewResponse = json::record<ReviewResponse>(
    "ContactPointResponse::Review", json::field("state", &ReviewResponse::state),
    json::field("operationId", &ReviewResponse::operationId), json::field("reviewDigest", &ReviewResponse::reviewDigest),
    json::field("review", &ReviewResponse::review), json::field("intentExpiresAt", &ReviewResponse::intentExpiresAt),
    json::field("approvalAvailable", &ReviewResponse::approvalAvailable),
    json::optional("approvalBlocker", &ReviewResponse::approvalBlocker).write_null());
const auto kAppliedResponse = json::record<AppliedResponse>(
    "ContactPointResponse::Applied", json::field("state", &AppliedResponse::state),
    json::field("receipt", &AppliedResponse::receipt));
const auto kCancelledResponse = json::record<CancelledResponse>(
    "ContactPointResponse::Cancelled", json::field("state", &CancelledResponse::state),
    json::field("operationId", &CancelledResponse::operationId));

// The host's signing check takes contact intents that enroll, advance or
// revoke; a rehome is kept and shown, but this host cannot sign it, and the
// page says so rather than offering an approval that must fail.
std::string review_response(const contacts::ContactReview& review) {
  // A review without a text `operation` counts as signable; just an explicit "rehome" turns
  // approval off.
  const Value* operation = review.review.is_object() ? review.review.find("operation") : nullptr;
  const bool signable = operation == nullptr || !operation->is_string() || operation->as_string() != "rehome";
  ReviewResponse response;
  response.operationId = review.operationId;
  response.reviewDigest = review.reviewDigest;
  response.review = review.review;
  response.intentExpiresAt = review.intentExpiresAt;
  response.approvalAvailable = signable;
  // Set exactly when `approvalAvailable` is false; otherwise the blocker is written as null.
  if (!signable) response.approvalBlocker = std::string(kSignerUnavailable);
  return json::write_text(kReviewResponse, response);
}

std::string applied_response(Value receipt) {
  AppliedResponse response;
  response.receipt = std::move(receipt);
  return json::write_text(kAppliedResponse, response);
}

// Gathers what the action needs, then branches on the action's name and returns the answer as JSON
// text. It expects a context whose account and host registration the caller has already checked.
Outcome<std::string> perform(const DesktopServices& services, const ReplicaDiscoveryContext& context,
                       const ContactPointRequest& request, const std::string& device_account_id) {
  // A missing store provider and a provider that yields no store give the same sentence, as the
  // page can do no more about one than the other.
  if (!services.credential_store) return fail(std::string(contacts::kContactStorageUnavailable));
  auto store = services.credential_store();
  if (!store) return fail(std::string(contacts::kContactStorageUnavailable));
  if (!services.actor_trust_keys) return fail(std::string(contacts::kInstalledActorKeyInvalid));
  auto trusted = services.actor_trust_keys();
  if (!trusted) return unexpected(trusted.error());

  const auto& session = context.actor.session;
  // Binds the store, principal, origin and app instance into the owner, and the signing key
  // reference into the intent context. The callbacks start empty and are assigned below; they
  // refer to locals of this function, so this object must not outlive the call.
  contacts::ContactMutationContext mutation{
      contacts::ContactLifecycleContext{context.actorEndpoint, {}, {}},
      contacts::ContactOwner{*store, session.principalId, context.actorEndpoint.origin().ascii_serialization(),
                             session.appInstanceId},
      contacts::ContactIntentContext{session.principalId, session.platform, session.actorRegistrationId,
                                     keystead::desktop_key_ref(context.hostKey.descriptor.publicKey), *trusted},
      {},
      services.clock,
      services.random ? services.random : crypto::system_random};
  // The gateway's own proof source comes first, with the client's as the fallback. Both may be
  // empty, which the callback below reports when a proof is requested.
  const auto proofs = context.gateway.proofs ? context.gateway.proofs : context.client.gateway_proofs;
  mutation.lifecycle.proof = [proofs](std::string_view method, std::string_view path,
                                      std::string_view body) -> Outcome<std::string> {
    // The proof is requested for a POST whatever the caller names, so any other method is refused
    // here instead of getting a proof for the wrong one.
    if (!proofs || method != "POST") return fail(std::string(contacts::kGatewayProofUnavailable));
    auto proof = proofs->request_gateway_proof(services::HttpMethod::Post, path, body);
    // An empty proof counts as a failure, so no request goes out with a blank one.
    if (!proof || proof->empty()) return fail(std::string(contacts::kGatewayProofUnavailable));
    return std::move(*proof);
  };
  // Lets the contact steps repeat the registration check later in the operation, beyond the one
  // made before this function was entered.
  mutation.lifecycle.recheck_host_registration = [&services, &context]() {
    return recheck_keystead_host_registration(services, context);
  };
  mutation.sign_intent = [&services, &context, &trusted](const keystead::ContactSigningIntent& intent) {
    return sign_contact_intent(services, context, *trusted, intent);
  };
  // Built after the callbacks are assigned, so that reads have the proof and recheck steps
  // available.
  const contacts::ContactReadContext reading{mutation.lifecycle, mutation.owner};

  const std::string& action = request.action;
  // The records and the retained pending change come back together, so the page can show both from
  // one answer.
  if (action == "list") {
    auto records = contacts::list_contact_points(reading, device_account_id);
    if (!records) return unexpected(records.error());
    RecordsResponse response;
    response.items = std::move(records->items);
    response.pending = std::move(records->pending);
    return json::write_text(kRecordsResponse, response);
  }
  if (action == "read") {
    // Subject and scope are checked first, so a malformed pair fails without a read being
    // attempted.
    if (auto ok = contacts::validate_contact_subject_scope(request.subjectId, request.scope); !ok) {
      return unexpected(ok.error());
    }
    auto item = contacts::read_contact_point(reading, request.subjectId, request.scope);
    if (!item) return unexpected(item.error());
    RecordResponse response;
    response.item = std::move(*item);
    return json::write_text(kRecordResponse, response);
  }
  if (action == "verification_material") {
    auto material =
        contacts::contact_point_verification_material(reading, request.subjectId, request.scope, *services.clock);
    if (!material) return unexpected(material.error());
    VerificationResponse response;
    response.item = std::move(material->item);
    response.controllerPublicKey = material->controllerPublicKey;
    return json::write_text(kVerificationResponse, response);
  }
  // "prepare_" is 8 characters long, so "prepare_revoke" passes "revoke" on as the operation. The
  // name is not checked here; an unknown operation is left to the prepare step.
  if (action.starts_with("prepare_")) {
    const contacts::ContactChangeRequest change{action.substr(8), request.subjectId, request.scope, request.points,
                                                request.expiresAt};
    auto review = contacts::prepare_contact_mutation(mutation, device_account_id, change);
    if (!review) return unexpected(review.error());
    return review_response(*review);
  }
  // Takes the digest of the review the page displayed and the person's confirmation along with the
  // operation id, so the apply step can compare them with the retained change.
  if (action == "apply") {
    auto receipt = contacts::apply_contact_mutation(mutation, device_account_id, request.operationId,
                                                    request.displayedReviewDigest, request.confirmation);
    if (!receipt) return unexpected(receipt.error());
    return applied_response(std::move(*receipt));
  }
  if (action == "retry") {
    auto retried = contacts::retry_contact_mutation(mutation, device_account_id, request.operationId);
    if (!retried) return unexpected(retried.error());
    // A retry ends in one of two ways: a review to show again, or a receipt. The code below relies
    // on the receipt being present whenever the review is not.
    if (retried->review) return review_response(*retried->review);
    return applied_response(std::move(*retried->receipt));
  }
  // "cancel": an approved change that can never be submitted again (its
  // intent expired, or the actor service already applied it while its
  // receipt check failed) may go too. One merely consumed is not gone: its
  // exact retry still applies it.
  auto cancelled = contacts::cancel_retained_contact_operation(
      mutation.owner, device_account_id, request.operationId, *services.clock,
      [&reading](const contacts::PendingMutation& pending) { return change_applied_at_actor(reading, pending); });
  // Every action not matched above reaches this branch, so a new action needs its own branch
  // before it.
  if (!cancelled) return unexpected(cancelled.error());
  CancelledResponse response;
  response.operationId = std::move(*cancelled);
  return json::write_text(kCancelledResponse, response);
}

}  // namespace

// Runs one request from start to finish: bound the expected id, build the context, compare
// accounts, recheck the host, then act. The order matters, since each step is a condition for the
// next and nothing is signed or changed for an account the page did not mean.
Outcome<std::string> run_contact_point_request(const DesktopServices& services, const ContactPointRequest& request,
                                         const std::string& expected_device_account_id) {
  // Done before the context is built, so an id that is empty or too long costs no discovery work.
  if (auto ok = contacts::require_bounded_contact_id(expected_device_account_id, contacts::kWideIdMaxBytes); !ok) {
    return unexpected(ok.error());
  }
  // The context comes back already resolved against the actor host: the
  // same check again here would only start the protected helper once more.
  auto context = prepare_replica_discovery_context(services);
  if (!context) return unexpected(context.error());
  const auto& selected = context->actor.selectedAccount;
  // No selected account, an empty or oversized id and a different id all give the same sentence,
  // which asks for a refresh. The comparison catches a page that still shows the previous account
  // after the selection moved.
  if (!selected || selected->deviceAccountId.empty() || selected->deviceAccountId.size() > contacts::kWideIdMaxBytes ||
      selected->deviceAccountId != expected_device_account_id) {
    return fail(std::string(kSelectedAccountChanged));
  }
  // Runs for every action, reads included, so a host whose registration no longer holds gets no
  // answer from any of them.
  if (auto rechecked = recheck_keystead_host_registration(services, *context); !rechecked) {
    return unexpected(rechecked.error());
  }
  return perform(services, *context, request, expected_device_account_id);
}

namespace {

Outcome<JsonText> native_public_contact_points(CommandCall& call) {
  // Both arguments are read before the blocking task is queued, so a malformed call is rejected
  // without taking the operation lock. When both are bad, the error for "request" is the one
  // reported.
  auto request = call.read_with<ContactPointRequest>("request", read_contact_point_request);
  if (!request) return unexpected(request.error());
  auto expected = call.text("expectedDeviceAccountId");
  if (!expected) return unexpected(expected.error());
  const auto& services = call.services();
  // This waits for the task to end, which is why the services may be captured by reference; the
  // request and the id are moved in. The lock is the one the services carry, not the process-wide
  // default. If another operation holds it, the call fails at once with the sentence for a running
  // operation.
  auto response = run_locked_blocking<std::string>(
      *services.blocking,
      [&services, request = std::move(*request), expected = std::move(*expected)]() {
        return run_contact_point_request(services, request, expected);
      },
      kContactTaskFailed, *services.native_operations);
  if (!response) return unexpected(response.error());
  return JsonText{std::move(*response)};
}

}  // namespace

std::vector<CommandEntry> contact_point_commands() {
  // Async because the body waits on the blocking pool; as a sync command it would hold the page's
  // calling thread for that whole time.
  return {
      {"native_public_contact_points", CommandKind::async, native_public_contact_points},
  };
}

}  // namespace quillmarsh::desktop

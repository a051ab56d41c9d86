// Partitioning a shared account space into groups of identities: listing
// the carrier files, importing the review carrier and the other identities'
// consent carriers, approving (the actor service issues this identity's
// consent, which is written as a consent carrier for the others), executing
// once every affected identity has approved, and the status and cancel that
// settle an interrupted execution or drop the review.
//
// Review and consent carriers arrive by hand and carry no signature this
// desktop can check: they are accepted on their contract, the realm, the
// recomputed digests and this session's membership, and the actor service
// judges the consents when the partition is executed.
//
// The review in progress lives in memory only; an execution is recorded in
// the credential store before its request leaves and stays recorded until
// its outcome is proven.

#include <array>
#include <cstdint>
#include <set>

#include "base/crypto/hash.hpp"
#include "base/crypto/random.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/text/digest_text.hpp"
#include "base/text/identifiers.hpp"
#include "base/text/utf8.hpp"
#include "base/time/rfc3339.hpp"
#include "core/account_space/account_space_checks.hpp"
#include "core/account_space/carrier_files.hpp"
#include "core/account_space/pending_mutation.hpp"
#include "core/host/enrollment_revocation.hpp"
#include "core/services/list_projections.hpp"
#include "desktop/src/account_gate/account_connection.hpp"
#include "desktop/src/account_gate/actor_session.hpp"
#include "desktop/src/command_dispatch.hpp"
#include "desktop/src/command_groups.hpp"
#include "desktop/src/command_support.hpp"

namespace quillmarsh::desktop {
namespace {

using namespace account_space;
using services::CoreError;
using services::CoreErrorKind;
using services::HttpMethod;

// The typed phrase is compared with this text byte for byte when the partition is executed, and
// the status view hands out the same constant as requiredConfirmation, so what is shown and what
// is demanded cannot drift apart.
constexpr std::string_view kPartitionConfirmation = "PARTITION CONNECTED VIEW";
constexpr std::string_view kReviewStateUnavailable = "Partition review state is unavailable.";
constexpr std::string_view kPriorPartitionPending = "A prior partition still needs verification.";
constexpr std::string_view kPartitionStorageUnavailable = "Partition recovery storage is unavailable.";
constexpr std::string_view kReviewMalformed = "The partition review carrier is malformed.";
constexpr std::string_view kReviewExpiryInvalid = "The partition review carrier has invalid expiry.";
// One sentence answers for every failed check on a review whose file could be read and whose
// expiry could be parsed, so the reply does not tell which of the checks failed.
constexpr std::string_view kReviewRefused =
    "The partition review is expired, substituted, or belongs to another Actor realm.";
constexpr std::string_view kConsentMalformed = "The partition approval carrier is malformed.";
constexpr std::string_view kImportReviewFirst = "Import the matching partition review first.";
constexpr std::string_view kConsentRefused =
    "The partition approval is expired, duplicated, or bound to another review.";
constexpr std::string_view kInterruptedPartition =
    "An interrupted partition must be verified before it can be dismissed.";
constexpr std::string_view kImportBeforeApproving = "Import a fresh partition review before approving.";
constexpr std::string_view kImportBeforeContinuing = "Import a fresh partition review before continuing.";
constexpr std::string_view kApprovalExpiryInvalid = "The partition review expiry is invalid.";
constexpr std::string_view kApprovalExpired = "The partition review expired. Nothing was approved.";
constexpr std::string_view kExactPartitionConfirmation = "Type the exact partition confirmation.";
constexpr std::string_view kEveryIdentityMustApprove = "Every affected identity must approve the exact review.";
constexpr std::string_view kConsentNotEncoded = "Partition approval carrier could not be encoded.";
// Measured from the moment of import, with the upper end included. For a review imported at
// 12:00:00, an expiry of 12:05:00 is accepted and 12:05:01 is refused, as is 12:00:00 itself,
// because the expiry must lie strictly ahead.
constexpr auto kLongestReviewLife = std::chrono::seconds(300);

// ---- the review in progress and its view ----------------------------------------------

struct PartitionReviewInProgress {
  std::string actorRealm;
  std::string operationId;
  // Kept as the carrier's own text rather than a parsed time, because it is sent to the actor
  // service as it stands and each consent's expiry must equal it character for character.
  std::string expiresAt;
  AccountSpacePartitionReview reviewedScope;
  // Holds imported consents and the one issued to this identity side by side. Completeness is
  // judged on the whole list, so a stray extra entry blocks the execution just as a missing one
  // does.
  std::vector<AccountSpacePartitionConsent> approvals;
  std::optional<std::string> invitationFile;
  // Empty after a review is imported, and filled by the approve command with the path that writing
  // the consent carrier returned.
  std::optional<std::string> consentFile;
};

// The held review is stored through this description and read back through it on each clone. A
// field added to the struct but not here would be lost on the first round trip through the state.
const auto kPartitionReviewInProgress = json::record<PartitionReviewInProgress>(
    "PartitionReviewInProgress", json::field("actorRealm", &PartitionReviewInProgress::actorRealm),
    json::field("operationId", &PartitionReviewInProgress::operationId),
    json::field("expiresAt", &PartitionReviewInProgress::expiresAt),
    json::field("reviewedScope", &PartitionReviewInProgress::reviewedScope, kAccountSpacePartitionReview),
    json::field("approvals", &PartitionReviewInProgress::approvals, kAccountSpacePartitionConsent),
    json::optional("invitationFile", &PartitionReviewInProgress::invitationFile).write_null(),
    json::optional("consentFile", &PartitionReviewInProgress::consentFile).write_null());

// The one answer shape of status, cancel, approve, execute and both imports. The states used are
// idle, reviewed, verification_pending, retry_allowed and completed. Without a review the counts
// stay zero, the group list stays empty and the optional fields stay unset.
struct PartitionStatusView {
  std::string state;
  std::optional<std::uint64_t> membershipCount;
  std::vector<std::uint64_t> groupCounts;
  std::uint64_t approvalCount = 0;
  std::uint64_t requiredApprovalCount = 0;
  std::optional<std::string> expiresAt;
  std::optional<std::string> requiredConfirmation;
  std::optional<std::string> invitationFile;
  std::optional<std::string> consentFile;
};

const auto kPartitionStatusView = json::record<PartitionStatusView>(
    "AccountSpacePartitionStatusView", json::field("state", &PartitionStatusView::state),
    json::optional("membershipCount", &PartitionStatusView::membershipCount).write_null(),
    json::field("groupCounts", &PartitionStatusView::groupCounts),
    json::field("approvalCount", &PartitionStatusView::approvalCount),
    json::field("requiredApprovalCount", &PartitionStatusView::requiredApprovalCount),
    json::optional("expiresAt", &PartitionStatusView::expiresAt).write_null(),
    json::optional("requiredConfirmation", &PartitionStatusView::requiredConfirmation).write_null(),
    json::optional("invitationFile", &PartitionStatusView::invitationFile).write_null(),
    json::optional("consentFile", &PartitionStatusView::consentFile).write_null());

// The counts are derived from the reviewed scope on each call. For groups of two and three members
// with one approval held, membershipCount is 5, groupCounts is 2 and 3, approvalCount is 1 and
// requiredApprovalCount is 5. The state text is the caller's choice and is not checked against the
// review.
JsonText partition_connected_view(std::string state, const std::optional<PartitionReviewInProgress>& review) {
  PartitionStatusView view;
  view.state = std::move(state);
  if (review) {
    const auto& scope = review->reviewedScope;
    view.membershipCount = scope.membershipCount;
    for (const auto& group : scope.groups) view.groupCounts.push_back(group.memberPrincipalIds.size());
    view.approvalCount = review->approvals.size();
    // Each member has to approve, whichever group it ends up in, so the required number is the
    // whole membership and not the number of groups.
    view.requiredApprovalCount = scope.membershipCount;
    view.expiresAt = review->expiresAt;
    view.requiredConfirmation = std::string(kPartitionConfirmation);
    view.invitationFile = review->invitationFile;
    view.consentFile = review->consentFile;
  }
  return JsonText{json::write_text(kPartitionStatusView, view)};
}

// Gives the caller its own decoded copy, with the lock held only while reading. Changes to the
// copy reach the shared state only when the caller writes the review back. An empty optional means
// that no review is held, which callers must tell apart from an error.
Outcome<std::optional<PartitionReviewInProgress>> clone_optional_partition_review(
    PendingAccountSpacePartitionReview& state) {
  auto guard = lock_partition_review_state(state);
  if (!guard) return unexpected(guard.error());
  const PendingRecord& held = **guard;
  if (!held) return std::optional<PartitionReviewInProgress>();
  auto review = json::read_value(kPartitionReviewInProgress, *held);
  // A held value that cannot be decoded is an error and not an empty result. Otherwise a damaged
  // review would look like "nothing imported yet".
  if (!review) return fail(std::string(kReviewStateUnavailable));
  return std::optional<PartitionReviewInProgress>(std::move(*review));
}

// Overwrites the whole slot and merges nothing, so the caller must pass the complete review
// including the approvals gathered so far. Passing nullopt empties the slot.
Outcome<void> replace_partition_review(PendingAccountSpacePartitionReview& state,
                                       const std::optional<PartitionReviewInProgress>& review) {
  auto guard = lock_partition_review_state(state);
  if (!guard) return unexpected(guard.error());
  **guard = review ? PendingRecord(json::to_value(kPartitionReviewInProgress, *review)) : std::nullopt;
  return {};
}

// Joins the groups in order and keeps repeats on purpose. Groups of a, b and b, c give a, b, b, c,
// which lets the callers notice an identity that was placed in two groups.
std::vector<std::string> all_members(const AccountSpacePartitionReview& scope) {
  std::vector<std::string> members;
  for (const auto& group : scope.groups) {
    members.insert(members.end(), group.memberPrincipalIds.begin(), group.memberPrincipalIds.end());
  }
  return members;
}

// Zero means the identity is absent and more than one means it is listed repeatedly. The review
// import insists on exactly one, while the consent import only needs the issuer to be present.
std::size_t count_matching_identifiers(const std::vector<std::string>& ids, std::string_view id) {
  return static_cast<std::size_t>(std::count(ids.begin(), ids.end(), id));
}

// ---- the recorded execution -------------------------------------------------------------

Outcome<custody::CredentialStore> partition_store(const DesktopServices& services) {
  // Both a missing accessor and an accessor that yields no store end in the same storage error, so
  // a caller that must record an execution stops here instead of going on without a record.
  auto store = services.credential_store ? services.credential_store() : std::nullopt;
  if (!store) return fail(std::string(kPartitionStorageUnavailable));
  return std::move(*store);
}

// The record is looked up by app instance and principal. An empty optional means nothing is
// unsettled for this identity. Review import, cancel and execute refuse to go on when a record
// comes back, and status is the command that settles it.
Outcome<std::optional<PendingAccountSpacePartitionMutation>> load_pending_partition_mutation(
    const DesktopServices& services, const session::DesktopLinkedSession& linked) {
  auto store = partition_store(services);
  if (!store) return unexpected(store.error());
  auto loaded = load_pending_mutation(*store, PendingMutationKind::Partition, linked.appInstanceId,
                                      linked.principalId, *services.clock);
  if (!loaded) return unexpected(loaded.error());
  // Another identity's execution whose outcome was never proven is not
  // dropped silently: the person hears of it once.
  if (loaded->other_principal_record_removed) {
    return fail(std::string(other_principal_record_warning(PendingMutationKind::Partition)));
  }
  return std::move(loaded->record);
}

// Reports no failure to its callers. If the store cannot be opened the record simply remains, and
// the next status call asks the actor service about the same operation again.
void clear_pending_partition_mutation(const DesktopServices& services, const session::DesktopLinkedSession& linked) {
  if (auto store = partition_store(services)) {
    clear_pending_mutation(*store, PendingMutationKind::Partition, linked.appInstanceId);
  }
}

// Sends one request and decodes the answer by the given description. Errors of the call itself
// pass through unchanged, which the status command relies on to recognise a 404, and an answer of
// the wrong shape becomes a contract error. Success means only that the record could be decoded,
// so callers still have to compare its contents with what they asked for.
template <class T>
Result<T, CoreError> fetch_partition_record(const services::ActorClient& client, HttpMethod method,
                                            const std::string& path, const std::optional<json::Value>& body,
                                            const json::RecordDesc<T>& desc) {
  auto answer = host::fetch_actor_json(client, method, path, body);
  if (!answer) return unexpected(answer.error());
  auto record = json::read_value(desc, *answer);
  if (!record) return unexpected(CoreError::actor_hub_invalid_contract(record.error()));
  return std::move(*record);
}

// The principal comes from the client's own identity and never from a carrier. With rest set to
// "partition", the path is /actor/principals/, the principal id, then /account-space/partition.
// The rest is appended as it is, so anything variable in it must be validated beforehand.
std::string partition_principal_path(const services::ActorClient& client, std::string_view rest) {
  return "/actor/principals/" + client.identity.principalId + "/account-space/" + std::string(rest);
}

Outcome<JsonText> partition_failure(CoreErrorKind kind) { return fail(CoreError(kind).sentence()); }

// ---- carriers ----------------------------------------------------------------------------

Outcome<JsonText> list_account_space_partition_carriers(CommandCall&) {
  auto names = list_account_space_carriers();
  if (!names) return unexpected(names.error());
  json::Value::Array list;
  for (auto& name : *names) list.emplace_back(std::move(name));
  return JsonText{json::write_compact(json::Value(std::move(list)))};
}

Outcome<JsonText> import_account_space_partition_review_file(CommandCall& call) {
  auto name = call.text("fileName");
  if (!name) return unexpected(name.error());
  const auto& services = call.services();
  auto linked = load_linked_actor_session(services);
  if (!linked) return unexpected(linked.error());
  // A new review is not accepted while an earlier execution is unsettled. Status empties the held
  // review once that execution is proven complete, so a review imported in between would be thrown
  // away with it.
  auto pending = load_pending_partition_mutation(services, *linked);
  if (!pending) return unexpected(pending.error());
  if (*pending) return fail(std::string(kPriorPartitionPending));
  auto bytes = read_account_space_carrier_file(*name, kReviewCarrierBound);
  if (!bytes) return unexpected(bytes.error());
  auto carrier = read_partition_invitation_carrier(*bytes);
  if (!carrier) return fail(std::string(kReviewMalformed));
  auto expires = parse_rfc3339(carrier->expiresAt);
  if (!expires) return fail(std::string(kReviewExpiryInvalid));
  const UtcTime now = services.clock->now();
  if (carrier->contract != kReviewCarrierContract || carrier->version != kCarrierVersion) {
    return fail(std::string(kReviewRefused));
  }
  // Without a way to learn the local realm the carrier's realm cannot be compared, so the review
  // is refused rather than accepted unchecked.
  if (!services.actor_realm_id) return fail(std::string(kReviewRefused));
  auto realm = services.actor_realm_id();
  if (!realm) return unexpected(realm.error());
  const auto& scope = carrier->reviewedScope;
  // The review has to concern this session: same realm, same source space, and this principal
  // listed exactly once across all groups. A count of zero means the identity is not affected, and
  // two means the grouping is inconsistent. Nothing has been stored yet, so a refusal leaves an
  // earlier review and its approvals in place.
  if (carrier->actorRealm != *realm || !is_bounded_reference(carrier->operationId) || !(now < *expires) ||
      *expires > now + kLongestReviewLife || !verify_account_space_partition_review(scope) ||
      scope.source.accountSpaceId != linked->accountSpaceId ||
      count_matching_identifiers(all_members(scope), linked->principalId) != 1) {
    return fail(std::string(kReviewRefused));
  }
  auto path = account_space_carrier_path(*name);
  if (!path) return unexpected(path.error());
  // Kept and shown as text: bytes of the folder's path that are not UTF-8
  // as replacement characters.
  PartitionReviewInProgress review{carrier->actorRealm, carrier->operationId, carrier->expiresAt, scope, {},
                                   utf8_with_replacements(*path), std::nullopt};
  auto view = partition_connected_view("reviewed", review);
  // Whatever review was held, with its approvals, gives way to this one.
  if (auto kept = replace_partition_review(call.states().account_space_partition_review, review); !kept) {
    return unexpected(kept.error());
  }
  return view;
}

Outcome<JsonText> import_account_space_partition_consent_file(CommandCall& call) {
  auto name = call.text("fileName");
  if (!name) return unexpected(name.error());
  auto bytes = read_account_space_carrier_file(*name, kConsentCarrierBound);
  if (!bytes) return unexpected(bytes.error());
  auto carrier = read_partition_consent_carrier(*bytes);
  // The file is read and decoded before the held review is looked up, so a malformed carrier is
  // reported as malformed even when no review has been imported.
  if (!carrier) return fail(std::string(kConsentMalformed));
  auto& state = call.states().account_space_partition_review;
  auto held = clone_optional_partition_review(state);
  if (!held) return unexpected(held.error());
  if (!*held) return fail(std::string(kImportReviewFirst));
  PartitionReviewInProgress review = std::move(**held);

  const auto& consent = carrier->consent;
  auto expires = parse_rfc3339(consent.expiresAt);
  const auto members = all_members(review.reviewedScope);
  // Either match makes a duplicate. A second consent from the same issuer, even under a new
  // consent id, would make the list longer than the membership, and the completeness test, which
  // wants equal sizes, could then not succeed with this review.
  const bool duplicate = std::any_of(review.approvals.begin(), review.approvals.end(), [&](const auto& approval) {
    return approval.issuerPrincipalId == consent.issuerPrincipalId || approval.consentId == consent.consentId;
  });
  // The consent is tied to the held review by operation id, partition digest and expiry. The
  // expiry is compared as text, so the same instant written with and without fractional seconds
  // does not match. The test of expires has to stand before deadline_reached, which dereferences
  // it.
  if (carrier->contract != kConsentCarrierContract || carrier->version != kCarrierVersion ||
      carrier->operationId != review.operationId || carrier->partitionDigest != review.reviewedScope.partitionDigest ||
      !verify_account_space_partition_consent(consent) || consent.expiresAt != review.expiresAt || !expires ||
      deadline_reached(*expires, *call.services().clock) ||
      count_matching_identifiers(members, consent.issuerPrincipalId) == 0 || duplicate) {
    return fail(std::string(kConsentRefused));
  }
  // The approval goes into the local copy first, and the whole review is then written back. If
  // that write fails, the command reports the error and the approval is not held.
  review.approvals.push_back(consent);
  auto view = partition_connected_view("reviewed", review);
  if (auto kept = replace_partition_review(state, review); !kept) return unexpected(kept.error());
  return view;
}

// ---- status and cancel ------------------------------------------------------------------

Outcome<JsonText> account_space_partition_status(CommandCall& call) {
  const auto& services = call.services();
  auto linked = load_linked_actor_session(services);
  if (!linked) return unexpected(linked.error());
  auto pending = load_pending_partition_mutation(services, *linked);
  if (!pending) return unexpected(pending.error());
  auto& state = call.states().account_space_partition_review;
  // With no recorded execution the answer comes from memory alone. Only a recorded one leads to a
  // question to the actor service.
  if (!*pending) {
    auto held = clone_optional_partition_review(state);
    if (!held) return unexpected(held.error());
    return partition_connected_view(*held ? "reviewed" : "idle", *held);
  }

  auto current = load_linked_actor_session(services);
  if (!current) return unexpected(current.error());
  auto client = build_actor_client(services, *current);
  if (!client) return unexpected(client.error());
  const std::string operation_id = (*pending)->operationId;
  // The id becomes part of the request path, so a malformed one is not sent. The record stays,
  // because nothing has been learned about the outcome.
  if (!is_valid_opaque_id(operation_id)) return partition_connected_view("verification_pending", std::nullopt);
  auto status = fetch_partition_record(*client, HttpMethod::Get,
                                       partition_principal_path(*client, "partition-operations/" + operation_id),
                                       std::nullopt, kAccountSpacePartitionOperationStatus);
  if (!status) {
    const auto& error = status.error();
    // Only a 404 rejection counts as proof that the service does not know the operation. The
    // record is then cleared while the review stays in memory, so it can be executed again if it
    // is still valid. Any other failure, such as a 503 or no answer at all, proves nothing and
    // keeps the record.
    if (error.kind() == CoreErrorKind::ActorHubRejected && error.status() == 404) {
      clear_pending_partition_mutation(services, *linked);
      return partition_connected_view("retry_allowed", std::nullopt);
    }
    return partition_connected_view("verification_pending", std::nullopt);
  }
  // A status for another operation, or one that fails verification, is treated like no answer: the
  // record is kept and the question can be asked again.
  if (status->operationId != operation_id || !verify_account_space_partition_status(*status)) {
    return partition_connected_view("verification_pending", std::nullopt);
  }
  clear_pending_partition_mutation(services, *linked);
  // The review goes along with the record, as a later status call would otherwise still find it in
  // memory and report it as reviewed.
  if (auto emptied = replace_partition_review(state, std::nullopt); !emptied) return unexpected(emptied.error());
  return partition_connected_view("completed", std::nullopt);
}

Outcome<JsonText> cancel_account_space_partition(CommandCall& call) {
  const auto& services = call.services();
  auto linked = load_linked_actor_session(services);
  if (!linked) return unexpected(linked.error());
  auto pending = load_pending_partition_mutation(services, *linked);
  if (!pending) return unexpected(pending.error());
  // Cancel does not ask the service anything about a recorded execution. Status has to settle it
  // first, because dropping the record here would lose the only trace of a partition that may have
  // been carried out.
  if (*pending) return fail(std::string(kInterruptedPartition));
  // Succeeds when no review is held, too, and answers idle either way. Carrier files already
  // written are not deleted.
  if (auto emptied = replace_partition_review(call.states().account_space_partition_review, std::nullopt); !emptied) {
    return unexpected(emptied.error());
  }
  return partition_connected_view("idle", std::nullopt);
}

// ---- approve and execute ----------------------------------------------------------------

std::string new_consent_id() {
  // Eighteen random bytes become 36 hexadecimal digits, which with the 19-character prefix gives
  // an id of 55 characters.
  std::array<std::uint8_t, 18> bytes{};
  crypto::system_random(bytes);
  return "aspartitionconsent_" + crypto::to_hex(bytes);
}

// The limit counts bytes, not characters: 128 ASCII letters pass and 129 do not, while 64 two-byte
// characters already fill it.
bool is_realm_text(std::string_view realm) { return !realm.empty() && realm.size() <= 128; }

Outcome<JsonText> approve_account_space_partition(CommandCall& call) {
  const auto& services = call.services();
  auto linked = load_linked_actor_session(services);
  if (!linked) return unexpected(linked.error());
  auto& state = call.states().account_space_partition_review;
  auto held = clone_optional_partition_review(state);
  if (!held) return unexpected(held.error());
  if (!*held) return fail(std::string(kImportBeforeApproving));
  PartitionReviewInProgress review = std::move(**held);
  auto expires = parse_rfc3339(review.expiresAt);
  if (!expires) return fail(std::string(kApprovalExpiryInvalid));
  // Checked before an id is drawn or a request is sent, so the sentence saying that nothing was
  // approved holds.
  if (deadline_reached(*expires, *services.clock)) return fail(std::string(kApprovalExpired));
  // Chosen on this side, so that the returned consent can be matched to this very request.
  const std::string consent_id = new_consent_id();

  auto current = load_linked_actor_session(services);
  if (!current) return unexpected(current.error());
  auto client = build_actor_client(services, *current);
  if (!client) return unexpected(client.error());
  const auto& scope = review.reviewedScope;
  // The scope and its source space are checked again although the import did so, because the
  // linked session may have changed since then. The comparison uses the session from which the
  // client was built.
  if (!is_realm_text(review.actorRealm) || !is_valid_opaque_id(review.operationId) ||
      !is_valid_opaque_id(consent_id) || !verify_account_space_partition_review(scope) ||
      scope.source.accountSpaceId != current->accountSpaceId) {
    return partition_failure(CoreErrorKind::BrokerActivationMalformed);
  }
  json::Value body(json::Value::Object{
      {"actorRealm", review.actorRealm},
      {"consentId", consent_id},
      {"expiresAt", review.expiresAt},
      {"operationId", review.operationId},
      {"reviewedScope", json::to_value(kAccountSpacePartitionReview, scope)},
  });
  auto consent = fetch_partition_record(*client, HttpMethod::Post,
                                        partition_principal_path(*client, "partition-consents"), body,
                                        kAccountSpacePartitionConsent);
  if (!consent) return fail(consent.error().sentence());
  // A well-formed consent is not enough. It must name this identity as issuer and repeat the
  // requested id and expiry, since another desktop's import would refuse one whose expiry differs
  // from the review's.
  if (!verify_account_space_partition_consent(*consent) || consent->issuerPrincipalId != current->principalId ||
      consent->consentId != consent_id || consent->expiresAt != review.expiresAt) {
    return partition_failure(CoreErrorKind::RuntimeInvalidContract);
  }
  auto file_name = account_space_carrier_file_name("consent", review.operationId, current->principalId);
  if (!file_name) return unexpected(file_name.error());
  // The carrier wraps the consent with the operation id and partition digest, the two values by
  // which the importing desktop matches it to its own held review.
  const std::string text = write_partition_consent_carrier(
      {std::string(kConsentCarrierContract), std::string(kCarrierVersion), review.operationId, scope.partitionDigest,
       *consent});
  // An empty text is how the writer's failure shows here, and it is caught before a file is
  // created.
  if (text.empty()) return fail(std::string(kConsentNotEncoded));
  auto written = write_account_space_carrier_file(*file_name, text);
  if (!written) return unexpected(written.error());
  // Reached only after the carrier file has been written. If the write fails, the held review
  // stays as it was, without this approval.
  review.approvals.push_back(*consent);
  review.consentFile = *written;
  auto view = partition_connected_view("reviewed", review);
  // The lock is taken only now, so it is not held while the request and the file write are under
  // way.
  auto guard = lock_partition_review_state_for_approval(state);
  if (!guard) return unexpected(guard.error());
  **guard = PendingRecord(json::to_value(kPartitionReviewInProgress, review));
  return view;
}

bool approvals_complete(const PartitionReviewInProgress& review) {
  const auto members = all_members(review.reviewedScope);
  const std::set<std::string> member_set(members.begin(), members.end());
  std::set<std::string> issuers;
  for (const auto& approval : review.approvals) issuers.insert(approval.issuerPrincipalId);
  const auto count = review.reviewedScope.membershipCount;
  // All three comparisons are needed. With members a, b, c and approvals from a, b, a, the sizes
  // agree but the issuers do not. With approvals from a, b, c, c, the issuers agree but the size
  // is four. Groups a, b and b with a stated membership of three fail because only two distinct
  // members exist.
  return member_set.size() == count && member_set == issuers && review.approvals.size() == count;
}

// The receipt names the reviewed partition, carried out into as many groups
// as were reviewed, exactly one keeping the source space, with nothing
// migrated or inherited.
bool partition_receipt_matches(const AccountSpacePartitionReceipt& receipt, const PartitionReviewInProgress& review) {
  const auto& scope = review.reviewedScope;
  if (receipt.groups.size() != scope.groups.size()) return false;
  std::size_t retaining = 0;
  for (const auto& group : receipt.groups) {
    // Each resulting group must be a real part of the whole. For a membership of five, member
    // counts from one to four pass, while zero or five is refused, since a group of five would
    // mean that nothing was split.
    if (!is_valid_account_space_id(group.accountSpaceId) || group.revision == 0 ||
        !is_valid_opaque_id(group.primaryPrincipalId) || !is_sha256_digest_text(group.membershipDigest) ||
        group.memberCount < 1 || group.memberCount >= scope.membershipCount) {
      return false;
    }
    retaining += group.retainedSourceSpace ? 1 : 0;
  }
  // These comparisons bind the receipt to the reviewed operation, source space, source revision
  // and digest. The completion time only has to be readable and is not compared with anything.
  return receipt.contractFamily == "actor-account-space-partition-receipt" && receipt.contractVersion == "1" &&
         receipt.operationId == review.operationId && receipt.sourceAccountSpaceId == scope.source.accountSpaceId &&
         receipt.sourceRevision == scope.source.revision && receipt.partitionDigest == scope.partitionDigest &&
         !receipt.ownershipMigrated && !receipt.authorityInherited && parse_rfc3339(receipt.completedAt) &&
         retaining == 1;
}

Outcome<JsonText> execute_account_space_partition(CommandCall& call) {
  auto confirmation = call.text("confirmation");
  if (!confirmation) return unexpected(confirmation.error());
  // The comparison is exact, so different case or surrounding spaces fail. It comes before
  // everything else, and a wrong phrase therefore touches neither the review nor the store.
  if (*confirmation != kPartitionConfirmation) return fail(std::string(kExactPartitionConfirmation));
  auto& state = call.states().account_space_partition_review;
  auto held = clone_optional_partition_review(state);
  if (!held) return unexpected(held.error());
  if (!*held) return fail(std::string(kImportBeforeContinuing));
  const PartitionReviewInProgress review = std::move(**held);
  // Tested before the execution is recorded, so a partition that lacks approvals leaves no record
  // behind that would block later commands.
  if (!approvals_complete(review)) return fail(std::string(kEveryIdentityMustApprove));

  const auto& services = call.services();
  auto linked = load_linked_actor_session(services);
  if (!linked) return unexpected(linked.error());
  auto pending = load_pending_partition_mutation(services, *linked);
  if (!pending) return unexpected(pending.error());
  if (*pending) return fail(std::string(kPriorPartitionPending));
  auto store = partition_store(services);
  if (!store) return unexpected(store.error());
  const auto record = make_pending_mutation(review.operationId, linked->principalId, *services.clock);
  // The record must be stored before the request is sent. If the program stops or the answer is
  // lost afterwards, the stored operation id is what status uses to ask for the outcome. If
  // storing fails, nothing is sent.
  if (auto stored = store_pending_mutation(*store, PendingMutationKind::Partition, linked->appInstanceId, record);
      !stored) {
    return unexpected(stored.error());
  }
  // From here on the record stays through every failure.
  auto client = connect_actor_client_for_current_session(services);
  if (!client) return unexpected(client.error());
  const auto& scope = review.reviewedScope;
  const bool consents_valid = std::all_of(review.approvals.begin(), review.approvals.end(),
                                          [](const auto& c) { return verify_account_space_partition_consent(c); });
  // Repeats the checks against the identity of the connected client, which may differ from the
  // session read earlier. A refusal here sends no partition request, yet the record stands until
  // status learns from a 404 that the service does not know the operation.
  if (!is_realm_text(review.actorRealm) || !is_valid_opaque_id(review.operationId) ||
      !parse_rfc3339(record.submittedAt) || !verify_account_space_partition_review(scope) ||
      scope.source.accountSpaceId != client->identity.accountSpaceId || !consents_valid ||
      !approvals_complete(review)) {
    return partition_failure(CoreErrorKind::BrokerActivationMalformed);
  }
  json::Value::Array consents = services::project_member_consents(review.approvals);
  // The time in occurredAt is the record's own submittedAt and not a second reading of the clock,
  // so the request and the stored record carry the same moment.
  json::Value body(json::Value::Object{
      {"actorRealm", review.actorRealm},
      {"contract", "actor.account-space-partition-request.v1"},
      {"initiatingPrincipalId", client->identity.principalId},
      {"memberConsents", json::Value(std::move(consents))},
      {"occurredAt", record.submittedAt},
      {"operationId", review.operationId},
      {"reviewedScope", json::to_value(kAccountSpacePartitionReview, scope)},
  });
  auto receipt = fetch_partition_record(*client, HttpMethod::Post, partition_principal_path(*client, "partition"), body,
                                        kAccountSpacePartitionReceipt);
  // An error does not prove that the partition failed, for the answer may have been lost after the
  // work was done. Record and review are both kept, and status decides.
  if (!receipt) return fail(receipt.error().sentence());
  // A receipt that does not match the review is no proof either, so this path also leaves the
  // record for status to settle.
  if (!partition_receipt_matches(*receipt, review)) return partition_failure(CoreErrorKind::RuntimeInvalidContract);
  clear_pending_partition_mutation(services, *linked);
  if (auto emptied = replace_partition_review(state, std::nullopt); !emptied) return unexpected(emptied.error());
  return partition_connected_view("completed", std::nullopt);
}

}  // namespace

// The handlers have internal linkage, so this table is the only way to reach them from outside. A
// new command has to be entered here under the name by which it is called.
std::vector<CommandEntry> account_space_partition_commands() {
  return {
      {"account_space_partition_status", CommandKind::async, account_space_partition_status},
      {"approve_account_space_partition", CommandKind::async, approve_account_space_partition},
      {"cancel_account_space_partition", CommandKind::async, cancel_account_space_partition},
      {"execute_account_space_partition", CommandKind::async, execute_account_space_partition},
      {"import_account_space_partition_consent_file", CommandKind::async, import_account_space_partition_consent_file},
      {"import_account_space_partition_review_file", CommandKind::async, import_account_space_partition_review_file},
      {"list_account_space_partition_carriers", CommandKind::async, list_account_space_partition_carriers},
  };
}

}  // namespace quillmarsh::desktop

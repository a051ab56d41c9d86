// What still depends on this device and account (the device-access closure
// operations and the security-dependency inventory, read only), and one
// identity leaving a shared account space on its own (review, execute,
// status).
//
// A self-unlink is recorded in the credential store before its request
// leaves, and the record is removed only when the outcome is proven (a
// verified receipt, a verified completed status, or the service not knowing
// the operation), so an unlink whose answer was lost is always verified
// before another starts. The review in progress lives in memory only.
//
// Every request carries the request-bound gateway proof that the other
// desktop requests to the actor service carry: a request that names a
// principal in its path and changes its account space must be provably
// this installation's.

#include <array>
#include <cstdint>
#include <limits>

#include "base/crypto/hash.hpp"
#include "base/crypto/random.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/text/identifiers.hpp"
#include "base/time/rfc3339.hpp"
#include "core/account_space/account_space_checks.hpp"
#include "core/account_space/pending_mutation.hpp"
#include "core/host/enrollment_revocation.hpp"
#include "core/security_inventory/device_access_closure.hpp"
#include "core/security_inventory/security_dependency_inventory.hpp"
#include "desktop/src/account_gate/account_connection.hpp"
#include "desktop/src/account_gate/actor_session.hpp"
#include "desktop/src/command_dispatch.hpp"
#include "desktop/src/command_groups.hpp"
#include "desktop/src/command_support.hpp"

namespace quillmarsh::desktop {
namespace {

using account_space::AccountSpaceUnlinkReview;
using account_space::PendingMutationKind;
using services::CoreError;
using services::CoreErrorKind;
using services::HttpMethod;

// Fixed path with no principal in it, unlike the requests below that go through principal_path.
constexpr std::string_view kDeviceAccessClosurePath = "/actor/desktop/device-account/compromise-operations";
// Sent to the interface as requiredConfirmation after a review and compared with the typed text on
// execute, so both sides depend on this one spelling.
constexpr std::string_view kSelfUnlinkConfirmation = "SEPARATE THIS IDENTITY";
constexpr std::string_view kExactSeparationConfirmation = "Type the exact account separation confirmation.";
constexpr std::string_view kSeparationReviewUnavailable = "Account separation review state is unavailable.";
constexpr std::string_view kReviewSeparationAgain = "Review account separation again before continuing.";
// Returned by both review and execute while a record is pending; the status command is the one
// that settles such a record.
constexpr std::string_view kPriorSeparationPending = "A prior account separation still needs verification.";
constexpr std::string_view kSeparationStorageUnavailable = "Account separation recovery storage is unavailable.";

// Turns a core error into the sentence the person reads. The kind and the HTTP status are lost
// here, so code that must tell failures apart has to look at the CoreError first, as the status
// command does.
Outcome<JsonText> core_failure(const CoreError& error) { return fail(error.sentence()); }
Outcome<JsonText> core_failure(CoreErrorKind kind) { return core_failure(CoreError(kind)); }

// For principal "p1" and rest "unlink" this gives "/actor/principals/p1/account-space/unlink". The
// principal comes from the client's own identity, so path and client cannot name different ones.
std::string principal_path(const services::ActorClient& client, std::string_view rest) {
  return "/actor/principals/" + client.identity.principalId + "/account-space/" + std::string(rest);
}

// Checks only that the value fits the record description; a mismatch becomes an invalid-contract
// error. Whether the contents make sense is left to the verify functions, which each caller runs
// on the result.
template <class T>
Result<T, CoreError> read_answer(const json::RecordDesc<T>& desc, const json::Value& value) {
  auto record = json::read_value(desc, value);
  if (!record) return unexpected(CoreError::actor_hub_invalid_contract(record.error()));
  return std::move(*record);
}

// One request and the reading of its answer. A request error is passed on unchanged, because the
// status command needs its kind and status to recognise a 404.
template <class T>
Result<T, CoreError> fetch_record(const services::ActorClient& client, HttpMethod method, std::string_view path,
                                  const std::optional<json::Value>& body, const json::RecordDesc<T>& desc) {
  auto answer = host::fetch_actor_json(client, method, path, body);
  if (!answer) return unexpected(answer.error());
  return read_answer(desc, *answer);
}

Outcome<services::ActorClient> connect(const DesktopServices& services, const session::DesktopLinkedSession& linked) {
  return build_actor_client(services, linked);
}

// ---- inventories --------------------------------------------------------------------

Outcome<JsonText> device_access_closure_operations(CommandCall& call) {
  const auto& services = call.services();
  auto linked = load_linked_actor_session(services);
  if (!linked) return unexpected(linked.error());
  auto client = connect(services, *linked);
  if (!client) return unexpected(client.error());
  auto inventory = fetch_record(*client, HttpMethod::Get, kDeviceAccessClosurePath, std::nullopt,
                                security_inventory::kDeviceAccessClosureInventory);
  if (!inventory) return core_failure(inventory.error());
  // An inventory that has the right shape but fails this check is refused as a whole; no partial
  // list reaches the interface.
  if (!security_inventory::verify_device_access_closure_inventory(*inventory)) {
    return core_failure(CoreErrorKind::RuntimeInvalidContract);
  }
  // The operations alone: the contract names and the truncation flag stay here.
  std::string text = "[";
  // The array is put together by hand from separately written items, with a comma before each item
  // except the first: two items give "[a,b]", an empty inventory gives "[]".
  for (std::size_t i = 0; i < inventory->items.size(); ++i) {
    if (i > 0) text += ',';
    text += json::write_text(security_inventory::kDeviceAccessClosureSummary, inventory->items[i]);
  }
  text += ']';
  return JsonText{std::move(text)};
}

// Same steps as the closure operations, but the path is the principal's own and the verified
// record is returned whole, not only its items.
Outcome<JsonText> security_dependency_inventory(CommandCall& call) {
  const auto& services = call.services();
  auto linked = load_linked_actor_session(services);
  if (!linked) return unexpected(linked.error());
  auto client = connect(services, *linked);
  if (!client) return unexpected(client.error());
  auto inventory = fetch_record(*client, HttpMethod::Get, principal_path(*client, "security-dependency-inventory"),
                                std::nullopt, security_inventory::kSecurityDependencyInventory);
  if (!inventory) return core_failure(inventory.error());
  if (!security_inventory::verify_security_dependency_inventory(*inventory)) {
    return core_failure(CoreErrorKind::RuntimeInvalidContract);
  }
  return JsonText{json::write_text(security_inventory::kSecurityDependencyInventory, *inventory)};
}

// ---- self-unlink --------------------------------------------------------------------

struct SelfUnlinkView {
  // One of "idle", "reviewed", "completed", "retry_allowed" or "verification_pending"; the
  // interface tells the outcomes apart by this text alone.
  std::string state;
  // This and the confirmation text are filled only in the "reviewed" answer; self_unlink_view
  // leaves both empty for the other states.
  std::optional<std::uint64_t> membershipCount;
  std::optional<std::string> requiredConfirmation;
};

const auto kSelfUnlinkView = json::record<SelfUnlinkView>(
    "AccountSpaceSelfUnlinkStatusView", json::field("state", &SelfUnlinkView::state),
    json::optional("membershipCount", &SelfUnlinkView::membershipCount).write_null(),
    json::optional("requiredConfirmation", &SelfUnlinkView::requiredConfirmation).write_null());

JsonText self_unlink_view(std::string state) {
  return JsonText{json::write_text(kSelfUnlinkView, SelfUnlinkView{std::move(state), std::nullopt, std::nullopt})};
}

// A missing store provider and a provider that yields no store end in the same message, so callers
// need to handle only one failure.
Outcome<custody::CredentialStore> separation_store(const DesktopServices& services) {
  auto store = services.credential_store ? services.credential_store() : std::nullopt;
  if (!store) return fail(std::string(kSeparationStorageUnavailable));
  return std::move(*store);
}

// The pending self-unlink of this app instance and principal. Another
// principal's unverified record is removed (it would otherwise block this
// one for a day) but never silently: the person is told once.
Outcome<std::optional<account_space::PendingAccountSpaceSelfUnlink>> load_pending_self_unlink(
    const DesktopServices& services, const session::DesktopLinkedSession& linked) {
  // Review, execute and status all look for the record through here, so they agree on what counts
  // as pending. An empty optional in a successful result means that nothing is pending, while a
  // failure means that this is not known, and the callers stop.
  auto store = separation_store(services);
  if (!store) return unexpected(store.error());
  auto loaded = account_space::load_pending_mutation(*store, PendingMutationKind::SelfUnlink, linked.appInstanceId,
                                                     linked.principalId, *services.clock);
  if (!loaded) return unexpected(loaded.error());
  // The warning is returned as a failure, so the command that met the foreign record ends here.
  // Since that record is already gone, the same command can get past this point when it is called
  // again.
  if (loaded->other_principal_record_removed) {
    return fail(std::string(account_space::other_principal_record_warning(PendingMutationKind::SelfUnlink)));
  }
  return std::move(loaded->record);
}

// Call this only once the outcome is proven. If the store cannot be opened the record simply
// stays, which errs on the cautious side: the operation still counts as pending and the status
// command asks the service again.
void clear_pending_self_unlink(const DesktopServices& services, const session::DesktopLinkedSession& linked) {
  if (auto store = separation_store(services)) {
    account_space::clear_pending_mutation(*store, PendingMutationKind::SelfUnlink, linked.appInstanceId);
  }
}

// Returns a copy, so the lock is held only for the reading and not during the store and network
// work that follows in execute. A lock that cannot be taken is an error; no review held is an
// empty optional.
Outcome<std::optional<AccountSpaceUnlinkReview>> copy_unlink_review(PendingAccountSpaceUnlinkReview& state) {
  auto guard = lock_state(state, kSeparationReviewUnavailable);
  if (!guard) return unexpected(guard.error());
  const PendingRecord& held = **guard;
  if (!held) return std::optional<AccountSpaceUnlinkReview>();
  auto review = json::read_value(account_space::kAccountSpaceUnlinkReview, *held);
  // A held value that no longer reads as a review counts as none, so execute asks the person to
  // review again.
  if (!review) return std::optional<AccountSpaceUnlinkReview>();
  return std::optional<AccountSpaceUnlinkReview>(std::move(*review));
}

// Overwrites whatever was held: a newer review replaces the older one, and an empty optional
// clears the state.
Outcome<void> replace_unlink_review(PendingAccountSpaceUnlinkReview& state,
                                    const std::optional<AccountSpaceUnlinkReview>& review) {
  auto guard = lock_state(state, kSeparationReviewUnavailable);
  if (!guard) return unexpected(guard.error());
  **guard = review ? PendingRecord(json::to_value(account_space::kAccountSpaceUnlinkReview, *review)) : std::nullopt;
  return {};
}

// 18 random bytes become 36 hex digits, which with the 12-character prefix make an id of 48
// characters. Each execute draws a new one, so a retry is never mistaken for the earlier
// operation.
std::string new_unlink_operation_id() {
  std::array<std::uint8_t, 18> bytes{};
  crypto::system_random(bytes);
  return "asu_desktop_" + crypto::to_hex(bytes);
}

// First step of a self-unlink. It changes nothing at the service: it fetches the review, checks it
// and holds it in memory for execute to use.
Outcome<JsonText> review_account_space_self_unlink(CommandCall& call) {
  const auto& services = call.services();
  auto linked = load_linked_actor_session(services);
  if (!linked) return unexpected(linked.error());
  auto pending = load_pending_self_unlink(services, *linked);
  if (!pending) return unexpected(pending.error());
  // Stops before any request, since a new review would be pointless while an earlier unlink may
  // still have changed the account space.
  if (*pending) return fail(std::string(kPriorSeparationPending));
  auto current = load_linked_actor_session(services);
  // The client is built from this second reading of the session, not from the one used to look up
  // the pending record.
  if (!current) return unexpected(current.error());
  auto client = connect(services, *current);
  if (!client) return unexpected(client.error());
  auto review = fetch_record(*client, HttpMethod::Get, principal_path(*client, "unlink-review"), std::nullopt,
                             account_space::kAccountSpaceUnlinkReview);
  if (!review) return core_failure(review.error());
  // The review must also be for the space this client belongs to; one that describes another space
  // is refused before it is held.
  if (!account_space::verify_account_space_unlink_review(*review) ||
      review->accountSpaceId != client->identity.accountSpaceId) {
    return core_failure(CoreErrorKind::RuntimeInvalidContract);
  }
  // The review is held before the answer is given, so the interface is not told "reviewed" when
  // execute would find nothing to act on.
  if (auto kept = replace_unlink_review(call.states().account_space_unlink_review, *review); !kept) {
    return unexpected(kept.error());
  }
  return JsonText{json::write_text(
      kSelfUnlinkView, SelfUnlinkView{"reviewed", review->membershipCount, std::string(kSelfUnlinkConfirmation)})};
}

// The receipt proves exactly the unlink that was sent, of this principal,
// from the reviewed space into a new one of its own.
bool receipt_matches(const account_space::AccountSpaceUnlinkReceipt& receipt, const AccountSpaceUnlinkReview& review,
                     std::string_view operation_id, std::string_view principal_id) {
  // Every condition must hold, or the unlink counts as unproven. With a reviewed revision of 7,
  // the former space must now be at 8 and the new space at 1. Without the check against the
  // maximum, the addition would wrap to 0 and a receipt naming revision 0 would match. The
  // completion time only has to parse; it is not compared with anything.
  return receipt.contractFamily == "actor-account-space-unlink-receipt" && receipt.contractVersion == "1" &&
         receipt.operationId == operation_id && receipt.detachedPrincipalId == principal_id &&
         receipt.formerAccountSpaceId == review.accountSpaceId &&
         // The space's revision after the departure is one more than the
         // reviewed one; a reviewed revision at the top of the range has no
         // successor, so nothing can prove that departure.
         review.revision != std::numeric_limits<std::uint64_t>::max() &&
         receipt.formerAccountSpaceRevision == review.revision + 1 &&
         receipt.newAccountSpaceId != receipt.formerAccountSpaceId &&
         is_valid_account_space_id(receipt.newAccountSpaceId) && receipt.newAccountSpaceRevision == 1 &&
         !receipt.ownershipMigrated && !receipt.authorityInherited &&
         receipt.reviewedScope.accountSpaceId == review.accountSpaceId &&
         receipt.reviewedScope.revision == review.revision &&
         receipt.reviewedScope.membershipDigest == review.membershipDigest &&
         receipt.reviewedScope.membershipCount == review.membershipCount && parse_rfc3339(receipt.completedAt);
}

// Second step. The order matters: confirmation, held review, no pending record, new record stored,
// request sent, receipt matched, and only then record and review cleared.
Outcome<JsonText> execute_account_space_self_unlink(CommandCall& call) {
  auto confirmation = call.text("confirmation");
  if (!confirmation) return unexpected(confirmation.error());
  // Compared character for character, without trimming or case folding: "separate this identity"
  // is refused. Nothing has been read or stored yet at this point.
  if (*confirmation != kSelfUnlinkConfirmation) return fail(std::string(kExactSeparationConfirmation));
  auto& state = call.states().account_space_unlink_review;
  auto held = copy_unlink_review(state);
  if (!held) return unexpected(held.error());
  if (!*held) return fail(std::string(kReviewSeparationAgain));
  // Only the local copy is moved from. The held review stays until a receipt matches, so after
  // "retry_allowed" it can be executed again under a new operation id.
  const AccountSpaceUnlinkReview review = std::move(**held);

  const auto& services = call.services();
  auto linked = load_linked_actor_session(services);
  if (!linked) return unexpected(linked.error());
  auto pending = load_pending_self_unlink(services, *linked);
  if (!pending) return unexpected(pending.error());
  if (*pending) return fail(std::string(kPriorSeparationPending));

  auto store = separation_store(services);
  if (!store) return unexpected(store.error());
  // The same id goes into the stored record and the request body; it is what lets the status
  // command ask about this very operation after a lost answer.
  const std::string operation_id = new_unlink_operation_id();
  auto record = account_space::make_pending_mutation(operation_id, linked->principalId, *services.clock);
  // If the record cannot be stored, the command ends with nothing sent. Sending first would leave
  // a lost answer with no id to ask about.
  if (auto stored = account_space::store_pending_mutation(*store, PendingMutationKind::SelfUnlink,
                                                          linked->appInstanceId, record);
      !stored) {
    return unexpected(stored.error());
  }
  // From here on the record stays through every failure: the request may
  // have reached the service.
  auto current = load_linked_actor_session(services);
  if (!current) return unexpected(current.error());
  auto client = connect(services, *current);
  if (!client) return unexpected(client.error());
  // The review is checked again because the session may have moved to another space since it was
  // made. A refusal here sends nothing but leaves the record, so the status command has to settle
  // it before another attempt.
  if (!is_valid_opaque_id(operation_id) || !account_space::verify_account_space_unlink_review(review) ||
      review.accountSpaceId != client->identity.accountSpaceId) {
    return core_failure(CoreErrorKind::BrokerActivationMalformed);
  }
  // Keys in ascending byte order, as the value form writes them.
  json::Value body(json::Value::Object{
      {"accountSpaceId", review.accountSpaceId},
      {"accountSpaceRevision", review.revision},
      {"membershipCount", review.membershipCount},
      {"membershipDigest", review.membershipDigest},
      {"operationId", operation_id},
      {"reviewToken", review.reviewToken},
  });
  auto receipt = fetch_record(*client, HttpMethod::Post, principal_path(*client, "unlink"), body,
                              account_space::kAccountSpaceUnlinkReceipt);
  // An error does not show that the unlink failed, so both the record and the held review are left
  // as they are.
  if (!receipt) return core_failure(receipt.error());
  // An answer that does not match proves nothing either way; the record stays and the outcome has
  // to come from the status command.
  if (!receipt_matches(*receipt, review, operation_id, current->principalId)) {
    return core_failure(CoreErrorKind::RuntimeInvalidContract);
  }
  clear_pending_self_unlink(services, *current);
  // With the review gone, a second execute is told to review again instead of sending the same
  // review twice.
  if (auto emptied = replace_unlink_review(state, std::nullopt); !emptied) return unexpected(emptied.error());
  return self_unlink_view("completed");
}

// Settles a pending unlink by asking the service about its id. It never sends the unlink again; it
// either proves an outcome and clears the record, or leaves the record for a later call.
Outcome<JsonText> account_space_self_unlink_status(CommandCall& call) {
  const auto& services = call.services();
  auto linked = load_linked_actor_session(services);
  if (!linked) return unexpected(linked.error());
  auto pending = load_pending_self_unlink(services, *linked);
  if (!pending) return unexpected(pending.error());
  // Without a record there is nothing to ask, so this answer needs no request to the service.
  if (!*pending) return self_unlink_view("idle");

  auto client = connect(services, *linked);
  if (!client) return unexpected(client.error());
  const std::string& operation_id = (*pending)->operationId;
  // The stored id becomes part of the request path, so a malformed one is not sent. The record is
  // kept, as nothing has been proven.
  if (!is_valid_opaque_id(operation_id)) return self_unlink_view("verification_pending");
  auto status = fetch_record(*client, HttpMethod::Get, principal_path(*client, "unlink-operations/" + operation_id),
                             std::nullopt, account_space::kAccountSpaceUnlinkOperationStatus);
  if (!status) {
    const auto& error = status.error();
    // Only a rejection with status 404 means that the service does not know the operation. A 503,
    // a lost connection or an unreadable answer leaves the question open and gives
    // "verification_pending".
    if (error.kind() == CoreErrorKind::ActorHubRejected && error.status() == 404) {
      clear_pending_self_unlink(services, *linked);
      return self_unlink_view("retry_allowed");
    }
    return self_unlink_view("verification_pending");
  }
  // An answer about a different operation, or one that fails verification, is treated like no
  // answer: the record stays and the status can be asked again.
  if (status->operationId != operation_id || !account_space::verify_account_space_unlink_status(*status)) {
    return self_unlink_view("verification_pending");
  }
  clear_pending_self_unlink(services, *linked);
  return self_unlink_view("completed");
}

}  // namespace

// The names are the texts by which the commands are listed for dispatch, so renaming one also
// changes what callers must send.
std::vector<CommandEntry> account_space_commands() {
  return {
      {"account_space_self_unlink_status", CommandKind::async, account_space_self_unlink_status},
      {"device_access_closure_operations", CommandKind::async, device_access_closure_operations},
      {"execute_account_space_self_unlink", CommandKind::async, execute_account_space_self_unlink},
      {"review_account_space_self_unlink", CommandKind::async, review_account_space_self_unlink},
      {"security_dependency_inventory", CommandKind::async, security_dependency_inventory},
  };
}

}  // namespace quillmarsh::desktop

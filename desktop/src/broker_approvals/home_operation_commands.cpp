// Home native operations: the pending broker activation is claimed at the
// actor as one of this desktop's management pages, the page opens, and the
// operation is reported as opened. The two activation states are locked
// only to read or change them, never while the actor is asked; the claim
// decides before the exchange and again after it, so a claim that lost a
// race records nothing.

#include "base/json/record.hpp"
#include "core/keystead/home_operations.hpp"
#include "core/keystead/broker_approvals.hpp"
#include "desktop/src/command_dispatch.hpp"
#include "desktop/src/command_groups.hpp"
#include "desktop/src/command_support.hpp"
#include "desktop/src/keystead_host/keystead_host.hpp"

namespace quillmarsh::desktop {
namespace {

using signing::HomeNativeKeysteadOperation;

struct ClaimedOperation {
  std::string requestId;
  HomeNativeKeysteadOperation operation = HomeNativeKeysteadOperation::home_keystead_overview;
  friend bool operator==(const ClaimedOperation&, const ClaimedOperation&) = default;
};

// The claimed operation as the state keeps it.
const json::RecordDesc<ClaimedOperation>& claimed_operation_desc() {
  static const auto desc = json::record<ClaimedOperation>(
      "ClaimedHomeNativeOperation", json::field("requestId", &ClaimedOperation::requestId),
      json::field("operation", &ClaimedOperation::operation, signing::kHomeNativeKeysteadOperation));
  return desc;
}

std::optional<ClaimedOperation> claimed_of(const PendingRecord& record) {
  if (!record) return std::nullopt;
  auto read = json::read_value(claimed_operation_desc(), *record);
  if (!read) return std::nullopt;
  return std::move(*read);
}

JsonText claim_view(HomeNativeKeysteadOperation operation) {
  return JsonText{"{\"operation\":\"" + std::string(keystead::home_operation_name(operation)) +
                  "\",\"destination\":\"" + std::string(keystead::home_operation_destination(operation)) + "\"}"};
}

Outcome<std::optional<std::string>> pending_id(ActivationStates& states) {
  auto pending = lock_pending_activation_state(states.broker_activation);
  if (!pending) return unexpected(pending.error());
  return **pending;
}

Outcome<JsonText> claim_home_native_operation_activation(CommandCall& call) {
  auto& states = call.states();
  auto pending = pending_id(states);
  if (!pending) return unexpected(pending.error());
  if (!*pending) return JsonText{"null"};
  const std::string request_id = **pending;
  {
    auto claimed = lock_claimed_operation_state(states.home_native_operation);
    if (!claimed) return unexpected(claimed.error());
    if (auto held = claimed_of(**claimed)) {
      if (held->requestId == request_id) return claim_view(held->operation);
      return fail("Another Home native operation is already claimed");
    }
  }
  const auto& services = call.services();
  auto context = establish_custody_host_context(services);
  if (!context) return unexpected(context.error());
  auto request = keystead::claim_home_native_operation(context->client, request_id, services.clock->now());
  if (!request) {
    const auto end = request.error().end;
    if (end == keystead::HomeClaimEnd::retry) return fail(request.error().sentence());
    // The actor settled that this id opens no Home page: kept, it would
    // fail every later refresh until the program ends. It leaves the slot
    // (unless a newer link replaced it); a signing request it named is
    // still held by the actor and listed with the pending approvals.
    auto pending_now = lock_pending_activation_state(states.broker_activation);
    if (!pending_now) return unexpected(pending_now.error());
    if (**pending_now == request_id) **pending_now = std::nullopt;
    return fail(std::string(end == keystead::HomeClaimEnd::spent ? keystead::kHomeOperationSpent
                                                                   : keystead::kLinkOpensNoHomeOperation));
  }
  auto still = pending_id(states);
  if (!still) return unexpected(still.error());
  if (*still != request_id) return fail("The pending Home native operation changed during claim");
  const ClaimedOperation mine{request_id, request->operationKind};
  {
    auto claimed = lock_claimed_operation_state(states.home_native_operation);
    if (!claimed) return unexpected(claimed.error());
    if (!**claimed) {
      **claimed = json::to_value(claimed_operation_desc(), mine);
    } else if (claimed_of(**claimed) != mine) {
      return fail("Another Home native operation won the local claim");
    }
  }
  return claim_view(mine.operation);
}

Outcome<JsonText> complete_home_native_operation_activation(CommandCall& call) {
  auto& states = call.states();
  std::optional<ClaimedOperation> claimed;
  {
    auto held = lock_claimed_operation_state(states.home_native_operation);
    if (!held) return unexpected(held.error());
    claimed = claimed_of(**held);
  }
  if (!claimed) return fail("No Home native operation has been opened");
  const auto& services = call.services();
  auto context = establish_custody_host_context(services);
  if (!context) return unexpected(context.error());
  auto completed =
      keystead::complete_home_native_operation(context->client, claimed->requestId, claimed->operation);
  // A completion the actor refuses for the request itself would be refused
  // again on every refresh, the claim answering from the claimed state each
  // time: the page is open, so the operation is set aside like a completed
  // one, with its own sentence.
  const bool set_aside = !completed && keystead::actor_refused_the_request(completed.error());
  if (!completed && !set_aside) return fail(completed.error().sentence());
  // Once the actor recorded the completion, a failure here must say so.
  const auto local_failure = [&completed](const Failure& failure) {
    if (!completed) return fail(failure.message);
    return fail(keystead::done_remotely_not_finished(keystead::DoneRemotely::completion_recorded, failure.message));
  };
  {
    auto held = lock_claimed_operation_state(states.home_native_operation);
    if (!held) return local_failure(held.error());
    if (claimed_of(**held) == claimed) **held = std::nullopt;
  }
  {
    auto pending = lock_pending_activation_state(states.broker_activation);
    if (!pending) return local_failure(pending.error());
    if (**pending == claimed->requestId) **pending = std::nullopt;
  }
  if (set_aside) return fail(std::string(keystead::kHomeCompletionSetAside));
  return JsonText{"{\"operation\":\"" + std::string(keystead::home_operation_name(claimed->operation)) +
                  "\",\"state\":\"consumed\"}"};
}

}  // namespace

std::vector<CommandEntry> home_operation_commands() {
  return {
      {"claim_home_native_operation_activation", CommandKind::async, claim_home_native_operation_activation},
      {"complete_home_native_operation_activation", CommandKind::async, complete_home_native_operation_activation},
  };
}

}  // namespace quillmarsh::desktop

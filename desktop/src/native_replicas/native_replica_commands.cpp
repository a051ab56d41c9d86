// The native replica commands. The read-only replica ceremonies are not
// carried out on this system: each command reads its arguments, checks the
// request completely under the native account operation lock, and refuses
// with its one fixed sentence, whatever the check said.

#include <functional>

#include "core/replicas/approval_request.hpp"
#include "core/replicas/journals.hpp"
#include "core/replicas/pairing_request.hpp"
#include "desktop/src/command_dispatch.hpp"
#include "desktop/src/command_groups.hpp"
#include "desktop/src/command_support.hpp"
#include "desktop/src/desktop_services.hpp"

namespace quillmarsh::desktop {
namespace {

Outcome<JsonText> native_replica_pairing(CommandCall& call) {
  auto request = call.read_with<replicas::PairingRequest>("request", replicas::read_pairing_request);
  if (!request) return unexpected(request.error());
  auto expected = call.text("expectedDeviceAccountId");
  if (!expected) return unexpected(expected.error());
  const auto& services = call.services();
  return run_locked_blocking<JsonText>(
      *services.blocking,
      [&]() -> Outcome<JsonText> {
        // The body never succeeds here; its own sentence (an invalid request
        // or the refusal of this system) gives way to the command's.
        (void)replicas::run_native_replica_pairing(*request, *expected, services.clock->now());
        return fail(std::string(replicas::kPairingFailed));
      },
      replicas::kPairingTaskFailed, *services.native_operations);
}

// The approval and exchange bodies never succeed here either; their own
// sentences give way to the command's.
template <class Request>
Outcome<JsonText> run_ceremony(CommandCall& call, json::Read<Request> (*reader)(const json::Value&),
                               Outcome<void> (*body)(const Request&, std::string_view), std::string_view failed,
                               std::string_view task_failed) {
  auto request = call.read_with<Request>("request", reader);
  if (!request) return unexpected(request.error());
  auto expected = call.text("expectedDeviceAccountId");
  if (!expected) return unexpected(expected.error());
  const auto& services = call.services();
  return run_locked_blocking<JsonText>(
      *services.blocking,
      [&]() -> Outcome<JsonText> {
        (void)body(*request, *expected);
        return fail(std::string(failed));
      },
      task_failed, *services.native_operations);
}

Outcome<JsonText> native_replica_approval(CommandCall& call) {
  return run_ceremony<replicas::ApprovalRequest>(call, replicas::read_approval_request,
                                                 replicas::run_native_replica_approval, replicas::kApprovalFailed,
                                                 replicas::kApprovalTaskFailed);
}

Outcome<JsonText> native_replica_exchange(CommandCall& call) {
  return run_ceremony<replicas::ExchangeRequest>(call, replicas::read_exchange_request,
                                                 replicas::run_native_replica_exchange, replicas::kExchangeFailed,
                                                 replicas::kExchangeTaskFailed);
}

// The journal bodies' own sentences reach the page unchanged; a body never
// succeeds on this system, so no result record is ever written.
Outcome<JsonText> run_journal_body(const CommandCall& call, std::function<Outcome<void>()> body,
                                   std::string_view task_failed) {
  const auto& services = call.services();
  return run_locked_blocking<JsonText>(
      *services.blocking,
      [body = std::move(body)]() -> Outcome<JsonText> {
        auto ran = body();
        if (!ran) return unexpected(ran.error());
        return json_null();
      },
      task_failed, *services.native_operations);
}

Outcome<JsonText> initialize_native_replica_journals(CommandCall& call) {
  auto confirmation = call.text("confirmation");
  if (!confirmation) return unexpected(confirmation.error());
  return run_journal_body(
      call, [text = *confirmation] { return replicas::run_replica_journal_initialization(text); },
      replicas::kJournalInitializationTaskFailed);
}

Outcome<JsonText> native_replica_preparation_status(CommandCall& call) {
  auto role = call.text("role");
  if (!role) return unexpected(role.error());
  auto family = call.text("runtimeFamilyId");
  if (!family) return unexpected(family.error());
  auto lane = call.text("runtimeNetworkLaneId");
  if (!lane) return unexpected(lane.error());
  auto refresh = call.optional_text("refreshOperation");
  if (!refresh) return unexpected(refresh.error());
  return run_journal_body(
      call, [r = *role, op = *refresh] { return replicas::run_replica_preparation_status(r, op); },
      replicas::kPreparationStatusTaskFailed);
}

Outcome<JsonText> native_replica_reconstruction_review(CommandCall& call) {
  auto selection = call.record("selection", replicas::kReplicaReconstructionSelection);
  if (!selection) return unexpected(selection.error());
  return run_journal_body(
      call, [s = *selection] { return replicas::run_replica_reconstruction_review(s); },
      replicas::kRecoveryInventoryTaskFailed);
}

}  // namespace

std::vector<CommandEntry> native_replica_commands() {
  return {
      {"initialize_native_replica_journals", CommandKind::async, initialize_native_replica_journals},
      {"native_replica_approval", CommandKind::async, native_replica_approval},
      {"native_replica_exchange", CommandKind::async, native_replica_exchange},
      {"native_replica_pairing", CommandKind::async, native_replica_pairing},
      {"native_replica_preparation_status", CommandKind::async, native_replica_preparation_status},
      {"native_replica_reconstruction_review", CommandKind::async, native_replica_reconstruction_review},
  };
}

}  // namespace quillmarsh::desktop

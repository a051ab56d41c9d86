// What the web UI may see of a fresh-identity separation: its status,
// checkpoint, attention reason and three times, never its ids or digests.
// Read straight from the journal, without the native account operation
// lock, so the status can be shown while an operation runs.
//
// And the way out of an operation whose seven-day window passed unfinished:
// nothing can be written to such a journal, and a new operation cannot
// begin while it exists. Abandoning it needs the person's typed
// confirmation and the account service's own account of what was done: an
// operation whose fresh identity the service already made active is not
// abandoned, and the answer says whether the old access was closed. An
// abandoned candidate's own session and gateway key are removed with it;
// the old app instance keeps everything.

#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/text/identifiers.hpp"
#include "desktop/src/account_gate/account_connection.hpp"
#include "desktop/src/command_support.hpp"
#include "core/fresh_identity/closure_receipt.hpp"
#include "core/fresh_identity/separation_journal.hpp"
#include "desktop/src/account_gate/actor_session.hpp"
#include "desktop/src/account_space/fresh_identity_drive.hpp"
#include "desktop/src/command_dispatch.hpp"
#include "desktop/src/command_groups.hpp"
#include "desktop/src/desktop_services.hpp"

namespace quillmarsh::desktop {
namespace {

using namespace fresh_identity;

constexpr std::string_view kJournalStorageUnavailable = "Protected fresh-identity recovery storage is unavailable.";

struct FreshIdentityPresentation {
  std::string contract;
  FreshIdentityStatus status = FreshIdentityStatus::pending;
  FreshIdentityCheckpoint checkpoint = FreshIdentityCheckpoint::prepared;
  std::string attentionReason;
  std::string startedAt;
  std::string updatedAt;
  std::string expiresAt;
};

const auto kFreshIdentityPresentation = json::record<FreshIdentityPresentation>(
    "FreshIdentityPresentation", json::field("contract", &FreshIdentityPresentation::contract),
    json::field("status", &FreshIdentityPresentation::status, kFreshIdentityStatus),
    json::field("checkpoint", &FreshIdentityPresentation::checkpoint, kFreshIdentityCheckpoint),
    json::field("attentionReason", &FreshIdentityPresentation::attentionReason),
    json::field("startedAt", &FreshIdentityPresentation::startedAt),
    json::field("updatedAt", &FreshIdentityPresentation::updatedAt),
    json::field("expiresAt", &FreshIdentityPresentation::expiresAt));

FreshIdentityPresentation fresh_identity_presentation(const FreshIdentitySeparationRecord& record) {
  return {"quillmarsh.desktop.fresh-identity-presentation.v1",
          record.status,
          record.checkpoint,
          record.attentionReason,
          record.startedAt,
          record.updatedAt,
          record.expiresAt};
}

Outcome<JsonText> fresh_identity_status(CommandCall& call) {
  const auto& services = call.services();
  auto store = services.credential_store ? services.credential_store() : std::nullopt;
  if (!store) return fail(std::string(kJournalStorageUnavailable));
  auto journal = read_fresh_identity_separation_journal(FreshIdentityJournalEntry{*store});
  if (!journal) return fail(std::string(journal.error().sentence()));
  if (!*journal) return json_null();
  return JsonText{json::write_text(kFreshIdentityPresentation, fresh_identity_presentation(**journal))};
}

constexpr std::string_view kAbandonConfirmation = "ABANDON EXPIRED FRESH IDENTITY";
constexpr std::string_view kExactAbandonConfirmation = "Type the exact confirmation to abandon the expired operation.";
constexpr std::string_view kNothingPending = "No fresh-identity operation is pending.";
constexpr std::string_view kNotExpired = "The fresh-identity operation has not expired. Resume it instead.";
constexpr std::string_view kAlreadyActive =
    "The account service already made the fresh identity active on this device. The operation cannot be abandoned.";
constexpr std::string_view kSlotMismatch =
    "The account service reports another identity on this device. Nothing was abandoned.";
constexpr std::string_view kAbandonTaskFailed = "Fresh-identity task failed.";
constexpr std::string_view kCandidateCleanupFailed =
    "The fresh identity's credentials on this device could not be removed. Nothing was abandoned.";

struct FreshIdentityAbandonment {
  std::string state;
  bool oldAccessClosed = false;
};

const auto kFreshIdentityAbandonment = json::record<FreshIdentityAbandonment>(
    "FreshIdentityAbandonment", json::field("state", &FreshIdentityAbandonment::state),
    json::field("oldAccessClosed", &FreshIdentityAbandonment::oldAccessClosed));

Outcome<JsonText> abandon_expired(const DesktopServices& services) {
  auto store = services.credential_store ? services.credential_store() : std::nullopt;
  if (!store) return fail(std::string(kJournalStorageUnavailable));
  const FreshIdentityJournalEntry entry{*store};
  auto journal = read_fresh_identity_separation_journal(entry);
  if (!journal) return fail(std::string(journal.error().sentence()));
  if (!*journal) return fail(std::string(kNothingPending));
  const FreshIdentitySeparationRecord record = **journal;
  const UtcTime now = services.clock->now();
  if (record.status == FreshIdentityStatus::completed || !fresh_identity_journal_expired(record, now)) {
    return fail(std::string(kNotExpired));
  }
  // What the account service did for this operation, in its own words.
  auto client = negotiated_account_service(services);
  if (!client) return unexpected(client.error());
  auto slot = client->describe_fresh_identity_credential_slot(format_fresh_identity_timestamp(now));
  if (!slot) return fail(slot.error().sentence());
  if (slot->activeAppInstanceId == record.candidateAppInstanceId) return fail(std::string(kAlreadyActive));
  if (slot->activeAppInstanceId != record.oldAppInstanceId) return fail(std::string(kSlotMismatch));
  const bool closed = slot->completedClosureOperationId == fresh_identity_closure_operation_id(record.operationId);
  // The service never made the candidate active, and a new operation makes a
  // candidate of its own: nothing can use the candidate's session and gateway
  // key any more. They go before the journal, so a failed removal leaves an
  // operation that can be abandoned again rather than secrets nothing names.
  // An id no key could have been stored under has nothing to remove.
  if (is_valid_opaque_id(record.candidateAppInstanceId)) {
    if (auto removed = delete_app_instance_credentials(*store, kOwnApplicationId, record.candidateAppInstanceId);
        !removed) {
      return fail(std::string(kCandidateCleanupFailed));
    }
  }
  if (auto abandoned = abandon_expired_fresh_identity_separation(entry, record, now); !abandoned) {
    return fail(std::string(abandoned.error().sentence()));
  }
  // The closure receipt belongs to the abandoned operation alone.
  (void)clear_fresh_identity_closure_receipt(ClosureReceiptEntry{*store});
  return JsonText{json::write_text(kFreshIdentityAbandonment, FreshIdentityAbandonment{"abandoned", closed})};
}

Outcome<JsonText> abandon_expired_fresh_identity(CommandCall& call) {
  auto confirmation = call.text("confirmation");
  if (!confirmation) return unexpected(confirmation.error());
  if (*confirmation != kAbandonConfirmation) return fail(std::string(kExactAbandonConfirmation));
  const auto& services = call.services();
  return run_locked_blocking<JsonText>(
      *services.blocking, [&services]() { return abandon_expired(services); }, kAbandonTaskFailed,
      *services.native_operations);
}

// ---- starting and continuing ----------------------------------------------------------

constexpr std::string_view kStartConfirmation = "START FRESH ON THIS DEVICE";
constexpr std::string_view kExactStartConfirmation = "Type the exact fresh-identity confirmation.";
constexpr std::string_view kCustodyNotReady = "Protected Keystead custody must be ready before starting fresh.";
constexpr std::string_view kResumeExisting = "Resume the existing fresh-identity operation before starting another.";
constexpr std::string_view kBeginTaskFailed = "Fresh-identity task failed.";
constexpr std::string_view kResumeTaskFailed = "Fresh-identity resume task failed.";

Outcome<FreshIdentityJournalEntry> open_journal_entry(const DesktopServices& services) {
  auto store = services.credential_store ? services.credential_store() : std::nullopt;
  if (!store) return fail(std::string(kJournalStorageUnavailable));
  return FreshIdentityJournalEntry{*store};
}

Outcome<FreshIdentitySeparationRecord> run_begin_fresh_identity(const DesktopServices& services) {
  auto old = load_linked_actor_session(services);
  if (!old) return unexpected(old.error());
  auto client = build_actor_client(services, *old);
  if (!client) return unexpected(client.error());
  auto ready = services.protected_host_ready ? services.protected_host_ready(*client, *old) : Outcome<bool>(false);
  if (!ready || !*ready) return fail(std::string(kCustodyNotReady));
  auto entry = open_journal_entry(services);
  if (!entry) return unexpected(entry.error());
  auto existing = read_fresh_identity_separation_journal(*entry);
  if (!existing) return fail(std::string(existing.error().sentence()));
  if (*existing) return fail(std::string(kResumeExisting));
  // A receipt left by an earlier operation never serves this one.
  if (auto cleared = clear_fresh_identity_closure_receipt(ClosureReceiptEntry{entry->store}); !cleared) {
    return fail(format_fresh_identity_error(FreshIdentityError::owner(cleared.error())));
  }
  const std::string operation_id = generate_prefixed_random_id(services.random, "fresh_");
  const std::string candidate = generate_prefixed_random_id(services.random, "freshapp_");
  auto begun = begin_fresh_identity_separation(*entry, operation_id, old->principalId, old->appInstanceId, candidate,
                                               {}, services.clock->now());
  if (!begun) return fail(std::string(begun.error().sentence()));
  return drive_pending_fresh_identity_operation(services, *entry, false);
}

Outcome<FreshIdentitySeparationRecord> run_resume_fresh_identity(const DesktopServices& services) {
  auto entry = open_journal_entry(services);
  if (!entry) return unexpected(entry.error());
  return drive_pending_fresh_identity_operation(services, *entry, true);
}

Outcome<JsonText> presentation_result(Outcome<FreshIdentitySeparationRecord> record) {
  if (!record) return unexpected(record.error());
  return JsonText{json::write_text(kFreshIdentityPresentation, fresh_identity_presentation(*record))};
}

Outcome<JsonText> begin_fresh_identity(CommandCall& call) {
  auto confirmation = call.text("confirmation");
  if (!confirmation) return unexpected(confirmation.error());
  if (*confirmation != kStartConfirmation) return fail(std::string(kExactStartConfirmation));
  const auto& services = call.services();
  return presentation_result(run_locked_blocking<FreshIdentitySeparationRecord>(
      *services.blocking, [&services]() { return run_begin_fresh_identity(services); }, kBeginTaskFailed,
      *services.native_operations));
}

Outcome<JsonText> resume_fresh_identity(CommandCall& call) {
  const auto& services = call.services();
  return presentation_result(run_locked_blocking<FreshIdentitySeparationRecord>(
      *services.blocking, [&services]() { return run_resume_fresh_identity(services); }, kResumeTaskFailed,
      *services.native_operations));
}

}  // namespace

std::vector<CommandEntry> fresh_identity_commands() {
  return {
      {"abandon_expired_fresh_identity", CommandKind::async, abandon_expired_fresh_identity},
      {"begin_fresh_identity", CommandKind::async, begin_fresh_identity},
      {"resume_fresh_identity", CommandKind::async, resume_fresh_identity},
      {"fresh_identity_status", CommandKind::sync, fresh_identity_status},
  };
}

}  // namespace quillmarsh::desktop

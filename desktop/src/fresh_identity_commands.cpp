// What the web UI may see of a fresh-identity separation: its status,
// checkpoint, attention reason and three times, never its ids or digests.
// Read straight from the journal, without the native account operation
// lock, so the status can be shown while an operation runs.

#include "base/json/record.hpp"
#include "core/fresh_identity/separation_journal.hpp"
#include "desktop/src/command_dispatch.hpp"
#include "desktop/src/command_groups.hpp"
#include "desktop/src/desktop_services.hpp"

namespace quillmarsh::desktop {
namespace {

using namespace fresh_identity;

constexpr std::string_view kJournalStorageUnavailable = "Protected fresh-identity recovery storage is unavailable.";

// The complete set of values written for the web UI. A further journal field reaches it only when
// added here, in the JSON record below and in fresh_identity_presentation.
struct FreshIdentityPresentation {
  std::string contract;
  FreshIdentityStatus status = FreshIdentityStatus::pending;
  FreshIdentityCheckpoint checkpoint = FreshIdentityCheckpoint::prepared;
  std::string attentionReason;
  std::string startedAt;
  std::string updatedAt;
  std::string expiresAt;
};

// The quoted names are the JSON keys, so renaming a C++ member leaves the output as it was, while
// changing a literal changes what the UI receives.
const auto kFreshIdentityPresentation = json::record<FreshIdentityPresentation>(
    "FreshIdentityPresentation", json::field("contract", &FreshIdentityPresentation::contract),
    json::field("status", &FreshIdentityPresentation::status, kFreshIdentityStatus),
    json::field("checkpoint", &FreshIdentityPresentation::checkpoint, kFreshIdentityCheckpoint),
    json::field("attentionReason", &FreshIdentityPresentation::attentionReason),
    json::field("startedAt", &FreshIdentityPresentation::startedAt),
    json::field("updatedAt", &FreshIdentityPresentation::updatedAt),
    json::field("expiresAt", &FreshIdentityPresentation::expiresAt));

FreshIdentityPresentation fresh_identity_presentation(const FreshIdentitySeparationRecord& record) {
  // Filled by position, so the order must match the struct. The members after checkpoint are all
  // strings: swapping startedAt and updatedAt would still compile and show the wrong times.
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
  // The accessor itself may be unset, and calling an empty one must be avoided. An unset accessor
  // and one that gives no store end in the same failure.
  auto store = services.credential_store ? services.credential_store() : std::nullopt;
  if (!store) return fail(std::string(kJournalStorageUnavailable));
  auto journal = read_fresh_identity_separation_journal(FreshIdentityJournalEntry{*store});
  if (!journal) return fail(std::string(journal.error().sentence()));
  // The Outcome wraps an optional: here the read succeeded but found no separation, which the UI
  // gets as null and not as an error. Past this line both dereferences of journal are valid.
  if (!*journal) return json_null();
  return JsonText{json::write_text(kFreshIdentityPresentation, fresh_identity_presentation(**journal))};
}

}  // namespace

// The handler reads the journal directly and does not hand the work to run_blocking, in line with
// its sync kind.
std::vector<CommandEntry> fresh_identity_commands() {
  return {
      {"fresh_identity_status", CommandKind::sync, fresh_identity_status},
  };
}

}  // namespace quillmarsh::desktop

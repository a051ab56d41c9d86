#pragma once

// The retained stages of a contact-point change, one prepared and one pending
// operation per app instance, each in its own credential-store entry (sealed
// like every small secret here). A stage is only believed when it belongs to
// the current principal, actor service and app instance; the device account
// it was prepared for is checked by the operations that act on it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/time/clock.hpp"
#include "core/contacts/contact_records.hpp"
#include "core/custody/stored_credentials.hpp"

namespace quillmarsh::contacts {

inline constexpr std::string_view kPreparedSlotPrefix = "public-contact-prepared-v1:";
inline constexpr std::string_view kPendingSlotPrefix = "public-contact-pending-v1:";
inline constexpr std::string_view kAccountDigestDomain = "quillmarsh.desktop.contact-account.v1\n";

inline constexpr std::string_view kRetryStorageUnavailable = "Protected contact retry storage is unavailable.";
inline constexpr std::string_view kPendingInvalid = "Retained contact operation is invalid.";
inline constexpr std::string_view kPreparedInvalid = "Retained contact preparation is invalid.";
inline constexpr std::string_view kPendingForeign = "Retained contact operation belongs to another account or Actor.";
inline constexpr std::string_view kPreparedForeign = "Retained contact preparation belongs to another account or Actor.";
inline constexpr std::string_view kNoRetainedOperation = "No retained contact operation is available.";
inline constexpr std::string_view kPendingOtherAccount = "Retained contact operation belongs to another selected account.";
inline constexpr std::string_view kPreparedOtherAccount =
    "Retained contact preparation belongs to another selected account.";
inline constexpr std::string_view kApprovedNotCancellable =
    "An approved result cannot be cancelled; retry its exact submission.";

// What a retained stage must belong to.
struct ContactOwner {
  custody::CredentialStore store;
  std::string principalId;
  std::string actorOrigin;
  std::string appInstanceId;
};

std::string contact_account_digest(std::string_view device_account_id);

Outcome<std::optional<PreparedMutation>> load_prepared_contact_mutation(const ContactOwner& owner);
Outcome<std::optional<PendingMutation>> load_pending_contact_mutation(const ContactOwner& owner);
Outcome<void> store_prepared_contact_mutation(const ContactOwner& owner, const PreparedMutation& record);
Outcome<void> store_pending_contact_mutation(const ContactOwner& owner, const PendingMutation& record);
Outcome<void> clear_prepared_contact_mutation(const ContactOwner& owner);
Outcome<void> clear_pending_contact_mutation(const ContactOwner& owner);

Outcome<PendingMutation> find_pending_contact_mutation(const ContactOwner& owner, std::string_view device_account_id,
                                                       std::string_view operation_id);

// Whether the actor service says the pending operation's intent is used up
// (already applied there). The caller asks the service; none when it could
// not tell.
using IntentConsumedCheck = std::function<std::optional<bool>(const PendingMutation&)>;

// Cancels the prepared operation, or a pending one not yet approved. An
// approved one is kept for its exact resubmission, unless it can never be
// submitted again: its intent has expired, or the actor service reports it
// consumed. Such a dead operation would otherwise block every new change.
// The answer is the cancelled operation id.
Outcome<std::string> cancel_retained_contact_operation(const ContactOwner& owner, std::string_view device_account_id,
                                                       std::string_view operation_id, const Clock& clock,
                                                       const IntentConsumedCheck& intent_consumed = {});

}  // namespace quillmarsh::contacts

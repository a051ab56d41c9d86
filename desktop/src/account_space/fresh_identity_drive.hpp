#pragma once

// Drives a pending fresh-identity separation once: loads what the six owner
// operations need (the caller's verified identity, the old app instance's
// session, the account service's credential slot, the two service
// endpoints), builds them, and runs the separation engine as a plain advance
// or as the person's explicit resume. A completed journal is removed here.
// Called only from the begin and resume commands, on the blocking pool,
// under the native account operation lock.

#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/crypto/random.hpp"
#include "core/fresh_identity/separation_engine.hpp"
#include "desktop/src/desktop_services.hpp"

namespace quillmarsh::desktop {

inline constexpr std::string_view kNoFreshIdentityPending = "No fresh-identity operation is pending.";
inline constexpr std::string_view kOldCredentialUnavailable =
    "The old credential is unavailable before access closure completed.";
inline constexpr std::string_view kCopyNotImplemented =
    "Desktop selected-data copy is not implemented; start-fresh currently supports no-copy only.";
inline constexpr std::string_view kRevocationDeliveryPending =
    "Actor closed device authority, but Userauth revocation delivery is pending. Keep the candidate and use account "
    "recovery before resuming.";
inline constexpr std::string_view kClosureNotPersisted = "Account Service did not persist the exact old-access closure.";
inline constexpr std::string_view kFreshCredentialNotSelected =
    "Account Service did not select the exact fresh credential.";

Outcome<fresh_identity::FreshIdentitySeparationRecord> drive_pending_fresh_identity_operation(
    const DesktopServices& services, const fresh_identity::FreshIdentityJournalEntry& entry, bool explicit_resume);

// The prefix and 36 lowercase hex digits of 18 random bytes.
std::string generate_prefixed_random_id(const crypto::FillRandom& random, std::string_view prefix);

// The old app instance's entries that go once the candidate is active: its
// installed session, a pending alignment and its gateway key. Absent ones
// are skipped.
Outcome<void> delete_app_instance_credentials(const custody::CredentialStore& store, std::string_view application_id,
                                              std::string_view app_instance_id);

}  // namespace quillmarsh::desktop

#pragma once

// The one check of a fresh-identity logical credential slot: the account
// service applies it to every slot it keeps and answers, the desktop to every
// slot it is answered.

#include <string_view>

#include "core/account_service/records.hpp"

namespace quillmarsh::account_service {

inline constexpr std::string_view kFreshIdentitySlotContract = "quillmarsh.desktop.logical-credential-slot.v1";

// "fic_" and 48 lowercase hex digits.
bool is_fresh_identity_closure_operation_id(std::string_view text) noexcept;

// The contract; physical and active app instances of the fresh-identity id
// rule; a readable `updatedAt`; the pending candidate and its expiry both
// empty or both present, the candidate not the active instance and the
// expiry after `updatedAt` by at most seven days; an empty or well-formed
// completed closure.
bool validate_fresh_identity_credential_slot(const FreshIdentityCredentialSlotRecord& slot);

}  // namespace quillmarsh::account_service

#pragma once

// The self-unlink the signed-in commands target carries out: the review the
// Actor hands out for the signed-in session's account space, the pending
// unlink a status call has to verify, and the Actor's answers that prove
// each, for the target and its seeds.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/account_space/account_space_records.hpp"

namespace quillmarsh::fuzz::self_unlink {

// The unlink a lost answer left pending; its status is asked by this id.
inline constexpr std::string_view kPendingOperationId = "asu_desktop_0123456789abcdef0123456789abcdef0123";

inline account_space::AccountSpaceUnlinkReview review(std::string account_space_id) {
  return {"actor-account-space-unlink-review", "1", std::move(account_space_id), 4,
          "sha256:" + std::string(64, '3'), 3, "unlink-review-token-1"};
}

inline account_space::AccountSpaceUnlinkOperationStatus completed_status() {
  return {"actor-account-space-unlink-operation-status", "1", std::string(kPendingOperationId), "completed", false,
          false, "2029-06-01T00:00:00Z"};
}

// The receipt of the reviewed unlink of `principal_id` under `operation_id`.
inline account_space::AccountSpaceUnlinkReceipt receipt(const account_space::AccountSpaceUnlinkReview& reviewed,
                                                         std::string operation_id, std::string principal_id) {
  return {"actor-account-space-unlink-receipt",
          "1",
          std::move(operation_id),
          std::move(principal_id),
          reviewed.accountSpaceId,
          reviewed.revision + 1,
          "as_separated_0001",
          1,
          false,
          false,
          "2029-06-01T00:00:00Z",
          {reviewed.accountSpaceId, reviewed.revision, reviewed.membershipDigest, reviewed.membershipCount}};
}

}  // namespace quillmarsh::fuzz::self_unlink

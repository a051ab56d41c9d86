#pragma once

// The closure receipt: the actor-signed lifecycle receipt that closes the old
// app instance's access, kept in the credential store from the moment the
// actor service answered it until the candidate is active. A closure that was
// interrupted is retried with exactly this receipt, so the account service
// sees one closure however often it is asked.

#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/record.hpp"
#include "core/account_service/records.hpp"
#include "core/custody/stored_credentials.hpp"

namespace quillmarsh::fresh_identity {

struct PendingFreshIdentityClosureReceipt {
  std::string contract;
  std::string closureOperationId;
  std::string oldAppInstanceId;
  std::string candidateAppInstanceId;
  account_service::ActorLifecycleReceipt lifecycleReceipt;
  friend bool operator==(const PendingFreshIdentityClosureReceipt&,
                         const PendingFreshIdentityClosureReceipt&) = default;
};

inline const auto kPendingFreshIdentityClosureReceipt = json::record<PendingFreshIdentityClosureReceipt>(
    "PendingFreshIdentityClosureReceipt",
    json::field("contract", &PendingFreshIdentityClosureReceipt::contract),
    json::field("closureOperationId", &PendingFreshIdentityClosureReceipt::closureOperationId),
    json::field("oldAppInstanceId", &PendingFreshIdentityClosureReceipt::oldAppInstanceId),
    json::field("candidateAppInstanceId", &PendingFreshIdentityClosureReceipt::candidateAppInstanceId),
    json::field("lifecycleReceipt", &PendingFreshIdentityClosureReceipt::lifecycleReceipt,
                account_service::kActorLifecycleReceipt));

inline constexpr std::string_view kClosureReceiptContract = "quillmarsh.desktop.fresh-identity-closure-receipt.v1";
inline constexpr std::string_view kClosureReceiptEntry = "fresh-identity-closure-receipt-v1";
inline constexpr std::size_t kClosureReceiptLimit = 8'192;

inline constexpr std::string_view kClosureReceiptInvalid = "Protected closure-receipt record is invalid.";
inline constexpr std::string_view kClosureReceiptNotDurable = "Protected closure-receipt write was not durable.";
inline constexpr std::string_view kClosureReceiptUnavailable = "Protected closure-receipt storage is unavailable.";
inline constexpr std::string_view kClosureReceiptSubstituted = "Protected closure-receipt record is substituted.";
inline constexpr std::string_view kClosureReceiptCleanupFailed = "Protected closure-receipt cleanup failed.";

// The opened entry: the credential store and the application it belongs to.
struct ClosureReceiptEntry {
  custody::CredentialStore store;
  std::string service = "com.tarnwick.desktop.quillmarsh";
};

template <class T>
using ReceiptResult = Result<T, std::string>;

// Writes the receipt of one closure, replacing an earlier one, and reads it
// back.
ReceiptResult<void> store_fresh_identity_closure_receipt(const ClosureReceiptEntry& entry,
                                                         std::string_view closure_operation_id,
                                                         std::string_view old_app_instance_id,
                                                         std::string_view candidate_app_instance_id,
                                                         const account_service::ActorLifecycleReceipt& receipt);

// The stored receipt of exactly this closure, none when nothing is stored.
// A receipt stored for anything else is refused and left in place.
ReceiptResult<std::optional<account_service::ActorLifecycleReceipt>> reuse_fresh_identity_closure_receipt(
    const ClosureReceiptEntry& entry, std::string_view closure_operation_id, std::string_view old_app_instance_id,
    std::string_view candidate_app_instance_id);

// An entry already gone counts as removed.
ReceiptResult<void> clear_fresh_identity_closure_receipt(const ClosureReceiptEntry& entry);

}  // namespace quillmarsh::fresh_identity

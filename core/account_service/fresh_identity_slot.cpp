/*
 * Decides whether a credential slot record is consistent in itself, looking only at the record and
 * never at the current time. Checks run from the contract and ids to the times, then the optional
 * pending pair, and the first failure ends them.
 */
#include "core/account_service/fresh_identity_slot.hpp"

#include <chrono>

#include "base/encoding/hex.hpp"
#include "base/text/identifiers.hpp"
#include "base/time/rfc3339.hpp"

namespace quillmarsh::account_service {

namespace {

constexpr auto kLongestPending = std::chrono::seconds(604800);

// 3 to 192 bytes, a letter or digit first, then letters, digits and + - . : @ _.
bool is_slot_app_instance_id(std::string_view text) noexcept { return is_valid_bounded_opaque_id(text, 192); }

}  // namespace

// The length test has to come first: `substr(4)` throws on a text shorter than 4 bytes, which
// would end the program in a noexcept function. 52 is the 4-byte prefix plus 48 digits.
bool is_fresh_identity_closure_operation_id(std::string_view text) noexcept {
  return text.size() == 52 && text.starts_with("fic_") && is_lowercase_hex(text.substr(4), 48);
}

bool validate_fresh_identity_credential_slot(const FreshIdentityCredentialSlotRecord& slot) {
  if (slot.contract != kFreshIdentitySlotContract || !is_slot_app_instance_id(slot.physicalAppInstanceId) ||
      !is_slot_app_instance_id(slot.activeAppInstanceId)) {
    return false;
  }
  auto updated = parse_rfc3339(slot.updatedAt);
  if (!updated) return false;
  if (slot.pendingExpiresAt.empty() != slot.pendingCandidateAppInstanceId.empty()) return false;
  if (!slot.pendingCandidateAppInstanceId.empty()) {
    if (!is_slot_app_instance_id(slot.pendingCandidateAppInstanceId) ||
        slot.pendingCandidateAppInstanceId == slot.activeAppInstanceId) {
      return false;
    }
    auto expires = parse_rfc3339(slot.pendingExpiresAt);
    // The expiry must be strictly later than `updatedAt`. A gap of exactly 604800 seconds passes,
    // 604801 is refused.
    if (!expires || !(*expires > *updated) || *expires - *updated > kLongestPending) return false;
  }
  return slot.completedClosureOperationId.empty() ||
         is_fresh_identity_closure_operation_id(slot.completedClosureOperationId);
}

}  // namespace quillmarsh::account_service

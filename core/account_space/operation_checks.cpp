#include <string_view>

#include "base/text/digest_text.hpp"
#include "base/text/identifiers.hpp"
#include "base/time/rfc3339.hpp"
#include "core/account_space/account_space_checks.hpp"

namespace quillmarsh::account_space {
namespace {

constexpr std::uint64_t kMinMembers = 2;
constexpr std::uint64_t kMaxMembers = 256;
constexpr std::uint64_t kMinResultGroups = 2;
constexpr std::uint64_t kMaxResultGroups = 16;
constexpr std::string_view kConsentIdPrefix = "aspartitionconsent_";

bool is_time(std::string_view text) { return parse_rfc3339(text).has_value(); }

}  // namespace

bool verify_account_space_unlink_review(const AccountSpaceUnlinkReview& r) {
  if (r.contractFamily != "actor-account-space-unlink-review" || r.contractVersion != "1") return false;
  if (!is_valid_account_space_id(r.accountSpaceId)) return false;
  if (r.revision < 1) return false;
  if (!is_sha256_digest_text(r.membershipDigest)) return false;
  if (r.membershipCount < kMinMembers || r.membershipCount > kMaxMembers) return false;
  return is_valid_opaque_id(r.reviewToken);
}

bool verify_account_space_unlink_status(const AccountSpaceUnlinkOperationStatus& s) {
  if (s.contractFamily != "actor-account-space-unlink-operation-status" || s.contractVersion != "1") return false;
  if (!is_valid_opaque_id(s.operationId)) return false;
  if (s.status != "completed") return false;
  if (s.ownershipMigrated || s.authorityInherited) return false;
  return is_time(s.completedAt);
}

bool verify_account_space_partition_consent(const AccountSpacePartitionConsent& c) {
  if (!is_valid_opaque_id(c.issuerPrincipalId)) return false;
  if (!c.consentId.starts_with(kConsentIdPrefix) || !is_valid_opaque_id(c.consentId)) return false;
  if (!is_sha256_digest_text(c.consentDigest)) return false;
  return is_time(c.expiresAt);
}

bool verify_account_space_partition_status(const AccountSpacePartitionOperationStatus& s) {
  if (s.contractFamily != "actor-account-space-partition-operation-status" || s.contractVersion != "1") return false;
  if (!is_valid_opaque_id(s.operationId)) return false;
  if (s.status != "completed") return false;
  if (s.resultGroupCount < kMinResultGroups || s.resultGroupCount > kMaxResultGroups) return false;
  if (s.ownershipMigrated || s.authorityInherited) return false;
  return is_time(s.completedAt);
}

}  // namespace quillmarsh::account_space

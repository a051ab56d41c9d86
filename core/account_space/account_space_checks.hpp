#pragma once

// The checks every account-space record passes before it is shown, approved
// or acted on. Each is a predicate that reads the record, changes nothing
// and carries no reason: the calling command turns false into its own
// refusal. None compares a time in a record with the clock.

#include "core/account_space/account_space_records.hpp"

namespace quillmarsh::account_space {

// The partition review: its contract, source and bounds; every principal of
// the source space in exactly one group, each group smaller than the space
// and holding its primary principal; exactly one group keeping the source
// space; and every group's membership digest and the partition digest equal
// to the digests recomputed here.
bool verify_account_space_partition_review(const AccountSpacePartitionReview& review);

// The self-unlink review: contract, account space, revision, membership
// digest and count (2 to 256), review token.
bool verify_account_space_unlink_review(const AccountSpaceUnlinkReview& review);

// A self-unlink that completed without migrating ownership or inheriting
// authority.
bool verify_account_space_unlink_status(const AccountSpaceUnlinkOperationStatus& status);

// Another principal's partition consent: issuer, "aspartitionconsent_" id,
// digest and an expiry time (not compared with the clock here).
bool verify_account_space_partition_consent(const AccountSpacePartitionConsent& consent);

// A partition that completed into 2 to 16 groups without migrating ownership
// or inheriting authority.
bool verify_account_space_partition_status(const AccountSpacePartitionOperationStatus& status);

}  // namespace quillmarsh::account_space

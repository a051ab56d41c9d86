#pragma once

// The partition carrier files that travel by hand between the computers of
// the identities sharing an account space: the review carrier (read only
// here) and the consent carrier (written by an approval, read on the other
// computers), their records, names and the folder they live in.
//
// The folder is "Quillmarsh Account Space Carriers" in the home folder. A
// carrier is read without following a link, within its bound, and is
// written once: created only when absent, never replaced, flushed before
// success. Writes go only into a folder that is this user's own and that no
// one else may write to, so another user cannot plant or swap carriers
// between the check and the write.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/record.hpp"
#include "core/account_space/account_space_records.hpp"

namespace quillmarsh::account_space {

struct AccountSpacePartitionInvitationCarrier {
  std::string contract;
  std::string version;
  std::string actorRealm;
  std::string operationId;
  std::string expiresAt;
  AccountSpacePartitionReview reviewedScope;
  friend bool operator==(const AccountSpacePartitionInvitationCarrier&,
                         const AccountSpacePartitionInvitationCarrier&) = default;
};

inline const auto kAccountSpacePartitionInvitationCarrier = json::record<AccountSpacePartitionInvitationCarrier>(
    "AccountSpacePartitionInvitationCarrier",
    json::field("contract", &AccountSpacePartitionInvitationCarrier::contract),
    json::field("version", &AccountSpacePartitionInvitationCarrier::version),
    json::field("actorRealm", &AccountSpacePartitionInvitationCarrier::actorRealm),
    json::field("operationId", &AccountSpacePartitionInvitationCarrier::operationId),
    json::field("expiresAt", &AccountSpacePartitionInvitationCarrier::expiresAt),
    json::field("reviewedScope", &AccountSpacePartitionInvitationCarrier::reviewedScope, kAccountSpacePartitionReview));

struct AccountSpacePartitionConsentCarrier {
  std::string contract;
  std::string version;
  std::string operationId;
  std::string partitionDigest;
  AccountSpacePartitionConsent consent;
  friend bool operator==(const AccountSpacePartitionConsentCarrier&,
                         const AccountSpacePartitionConsentCarrier&) = default;
};

inline const auto kAccountSpacePartitionConsentCarrier = json::record<AccountSpacePartitionConsentCarrier>(
    "AccountSpacePartitionConsentCarrier", json::field("contract", &AccountSpacePartitionConsentCarrier::contract),
    json::field("version", &AccountSpacePartitionConsentCarrier::version),
    json::field("operationId", &AccountSpacePartitionConsentCarrier::operationId),
    json::field("partitionDigest", &AccountSpacePartitionConsentCarrier::partitionDigest),
    json::field("consent", &AccountSpacePartitionConsentCarrier::consent, kAccountSpacePartitionConsent));

inline constexpr std::string_view kReviewCarrierContract = "quillmarsh.account-space-partition-review.v1";
inline constexpr std::string_view kConsentCarrierContract = "quillmarsh.account-space-partition-consent.v1";
inline constexpr std::string_view kCarrierVersion = "1.0.0";
inline constexpr std::size_t kReviewCarrierBound = 65'536;
inline constexpr std::size_t kConsentCarrierBound = 8'192;
inline constexpr std::size_t kCarrierWriteBound = 65'536;
inline constexpr std::size_t kCarrierListLimit = 64;

inline constexpr std::string_view kCarrierFolderUnresolved = "Could not resolve the Account Space carrier folder.";
inline constexpr std::string_view kCarrierFolderUnreadable = "Account Space carrier folder could not be read.";
inline constexpr std::string_view kCarrierNameInvalid = "Account Space carrier name is invalid.";
inline constexpr std::string_view kCarrierIdentityInvalid = "Account Space carrier identity is invalid.";
inline constexpr std::string_view kCarrierUnavailable = "Account Space carrier is unavailable.";
inline constexpr std::string_view kCarrierNotInspected = "Account Space carrier could not be inspected.";
inline constexpr std::string_view kCarrierOverBound = "Account Space carrier exceeds its bounded contract.";
inline constexpr std::string_view kCarrierIncomplete = "Account Space carrier is incomplete.";
inline constexpr std::string_view kCarrierFolderNotCreated = "Account Space carrier folder could not be created.";
inline constexpr std::string_view kCarrierFolderNotPrivate =
    "Account Space carrier folder must belong to you and be writable by no one else.";
inline constexpr std::string_view kCarrierDifferentContent =
    "An Account Space carrier with different content already exists.";
inline constexpr std::string_view kCarrierNotWritten = "Account Space carrier could not be written.";
inline constexpr std::string_view kCarrierNotDurable = "Account Space carrier could not be durably written.";

// The carrier folder under HOME (else USERPROFILE).
Outcome<std::string> account_space_carriers_folder();

// 29 to 128 bytes, the carrier prefix and ".json", ASCII letters, digits,
// '-' and '.' only: a name that can point nowhere but into the folder.
bool is_account_space_carrier_name(std::string_view name);

// The folder joined with a checked name.
Outcome<std::string> account_space_carrier_path(std::string_view name);

// "quillmarsh-account-partition-<kind>-<sha256 hex of kind\nfirst\nsecond\n>.json".
Outcome<std::string> account_space_carrier_file_name(std::string_view kind, std::string_view first,
                                                     std::string_view second);

// The carrier's bytes, 1 to `bound` of them, from a regular file that is
// not a link. Refused by the step that failed: not opened, "unavailable"
// (a link, "exceeds"); its metadata not read, "could not be inspected";
// no regular file, empty or over the bound, "exceeds"; not read whole,
// "incomplete".
Outcome<std::string> read_account_space_carrier_file(std::string_view name, std::size_t bound);

// Creates the carrier once in the checked folder and gives its full path
// as text (bytes that are not UTF-8 as replacement characters); identical
// bytes already there count as written.
Outcome<std::string> write_account_space_carrier_file(std::string_view name, std::string_view bytes);

// The carrier names in the folder, sorted in byte order, at most 64 (the
// first 64 of the sorted names, so the listing never depends on the order
// the system happens to deliver). A missing folder lists nothing.
Outcome<std::vector<std::string>> list_account_space_carriers();

// Readers of carrier text: one JSON value with only white space around it.
json::Read<AccountSpacePartitionInvitationCarrier> read_partition_invitation_carrier(std::string_view text);
json::Read<AccountSpacePartitionConsentCarrier> read_partition_consent_carrier(std::string_view text);
// Compact, keys in declaration order, nothing after the closing brace.
std::string write_partition_consent_carrier(const AccountSpacePartitionConsentCarrier& carrier);

}  // namespace quillmarsh::account_space

/*
 * Pairs plain structs with json::record descriptors that tie each JSON key to a member pointer,
 * and declares the readers that apply them. A reader takes a parsed value or text, walks it by the
 * descriptor and yields a record that owns its strings and lists. Larger records reuse the
 * descriptors of smaller ones, so the parts have to be defined first, and a change to a part
 * reaches each record that nests it. A field lives in two places, struct and descriptor, and the
 * two must be kept in step by hand.
 */
#pragma once

// The records of account-space self-unlink and partition: what the actor
// service sends (reviews, receipts, operation statuses, consents) and the
// partition review that travels in the review carrier file. Each record has
// one descriptor, read from a parsed answer or, for the partition review and
// its parts, straight from the carrier's JSON text.
//
// Revisions and counts are both unsigned 64-bit integers and read the same
// numbers; a failure names "u64" for a revision and "usize" for a count.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.hpp"

namespace quillmarsh::account_space {

// What a caller is shown before an unlink: one revision of a space with its membership digest and
// count. The receipt later repeats these four values in its reviewedScope, without the contract
// fields and the token.
struct AccountSpaceUnlinkReview {
  std::string contractFamily;
  std::string contractVersion;
  std::string accountSpaceId;
  // The initial zero only keeps a default-constructed record from holding an indeterminate number;
  // it is not a marker for "no revision".
  std::uint64_t revision = 0;
  std::string membershipDigest;
  std::uint64_t membershipCount = 0;
  std::string reviewToken;
  // Compares the members in declaration order. A member added to the struct joins the comparison
  // by itself but not the descriptor: left out there, it would keep its initial value after a
  // read, and two answers that differ only in that key would compare equal.
  friend bool operator==(const AccountSpaceUnlinkReview&, const AccountSpaceUnlinkReview&) = default;
};

// The quoted key is the wire name and the member pointer is where it lands, so renaming a C++
// member leaves the JSON as it was, while editing the string changes what is read. Being inline,
// the descriptor is one object shared by the whole program.
inline const auto kAccountSpaceUnlinkReview = json::record<AccountSpaceUnlinkReview>(
    "AccountSpaceUnlinkReview", json::field("contractFamily", &AccountSpaceUnlinkReview::contractFamily),
    json::field("contractVersion", &AccountSpaceUnlinkReview::contractVersion),
    json::field("accountSpaceId", &AccountSpaceUnlinkReview::accountSpaceId),
    json::field("revision", &AccountSpaceUnlinkReview::revision),
    json::field("membershipDigest", &AccountSpaceUnlinkReview::membershipDigest),
    json::count_field("membershipCount", &AccountSpaceUnlinkReview::membershipCount),
    json::field("reviewToken", &AccountSpaceUnlinkReview::reviewToken));

// Has the same names and types as the matching part of AccountSpaceUnlinkReview but is a type of
// its own, so the two cannot be compared with ==. A caller matches them field by field: a review
// at revision 7 with 3 members fits a scope with 7, 3, the same space id and the same digest.
struct AccountSpaceUnlinkReceiptScope {
  std::string accountSpaceId;
  std::uint64_t revision = 0;
  std::string membershipDigest;
  std::uint64_t membershipCount = 0;
  friend bool operator==(const AccountSpaceUnlinkReceiptScope&, const AccountSpaceUnlinkReceiptScope&) = default;
};

// Has to stand above kAccountSpaceUnlinkReceipt, which names it in its initializer; this order
// also makes it initialized first.
inline const auto kAccountSpaceUnlinkReceiptScope = json::record<AccountSpaceUnlinkReceiptScope>(
    "AccountSpaceUnlinkReceiptScope", json::field("accountSpaceId", &AccountSpaceUnlinkReceiptScope::accountSpaceId),
    json::field("revision", &AccountSpaceUnlinkReceiptScope::revision),
    json::field("membershipDigest", &AccountSpaceUnlinkReceiptScope::membershipDigest),
    json::count_field("membershipCount", &AccountSpaceUnlinkReceiptScope::membershipCount));

// The result of an unlink, with the space left behind and the new one each given by id and
// revision, next to the scope that had been reviewed.
struct AccountSpaceUnlinkReceipt {
  std::string contractFamily;
  std::string contractVersion;
  std::string operationId;
  std::string detachedPrincipalId;
  std::string formerAccountSpaceId;
  // Held apart from reviewedScope.revision. The descriptor reads each from its own key and sets no
  // rule between them, so code that needs the two to agree has to compare them.
  std::uint64_t formerAccountSpaceRevision = 0;
  std::string newAccountSpaceId;
  std::uint64_t newAccountSpaceRevision = 0;
  bool ownershipMigrated = false;
  bool authorityInherited = false;
  // Kept as the text received, not parsed into a time. Equality is therefore by bytes: two
  // spellings of the same instant make two receipts unequal.
  std::string completedAt;
  AccountSpaceUnlinkReceiptScope reviewedScope;
  // Reaches into reviewedScope through that type's own operator==; without one there, this
  // defaulted comparison would be deleted.
  friend bool operator==(const AccountSpaceUnlinkReceipt&, const AccountSpaceUnlinkReceipt&) = default;
};

// The last field passes a third argument, the descriptor of the nested object, since
// "reviewedScope" is a record and not a plain string, number or flag.
inline const auto kAccountSpaceUnlinkReceipt = json::record<AccountSpaceUnlinkReceipt>(
    "AccountSpaceUnlinkReceipt", json::field("contractFamily", &AccountSpaceUnlinkReceipt::contractFamily),
    json::field("contractVersion", &AccountSpaceUnlinkReceipt::contractVersion),
    json::field("operationId", &AccountSpaceUnlinkReceipt::operationId),
    json::field("detachedPrincipalId", &AccountSpaceUnlinkReceipt::detachedPrincipalId),
    json::field("formerAccountSpaceId", &AccountSpaceUnlinkReceipt::formerAccountSpaceId),
    json::field("formerAccountSpaceRevision", &AccountSpaceUnlinkReceipt::formerAccountSpaceRevision),
    json::field("newAccountSpaceId", &AccountSpaceUnlinkReceipt::newAccountSpaceId),
    json::field("newAccountSpaceRevision", &AccountSpaceUnlinkReceipt::newAccountSpaceRevision),
    json::field("ownershipMigrated", &AccountSpaceUnlinkReceipt::ownershipMigrated),
    json::field("authorityInherited", &AccountSpaceUnlinkReceipt::authorityInherited),
    json::field("completedAt", &AccountSpaceUnlinkReceipt::completedAt),
    json::field("reviewedScope", &AccountSpaceUnlinkReceipt::reviewedScope, kAccountSpaceUnlinkReceiptScope));

// A shorter answer than the receipt: it names the operation and its status but carries no space
// ids, revisions or scope, so it cannot stand in for a receipt.
struct AccountSpaceUnlinkOperationStatus {
  std::string contractFamily;
  std::string contractVersion;
  std::string operationId;
  // Plain text and not an enum, so a status word the program does not know still fits the member;
  // code that branches on it needs a case for unknown words.
  std::string status;
  bool ownershipMigrated = false;
  bool authorityInherited = false;
  std::string completedAt;
  friend bool operator==(const AccountSpaceUnlinkOperationStatus&, const AccountSpaceUnlinkOperationStatus&) = default;
};

inline const auto kAccountSpaceUnlinkOperationStatus = json::record<AccountSpaceUnlinkOperationStatus>(
    "AccountSpaceUnlinkOperationStatus",
    json::field("contractFamily", &AccountSpaceUnlinkOperationStatus::contractFamily),
    json::field("contractVersion", &AccountSpaceUnlinkOperationStatus::contractVersion),
    json::field("operationId", &AccountSpaceUnlinkOperationStatus::operationId),
    json::field("status", &AccountSpaceUnlinkOperationStatus::status),
    json::field("ownershipMigrated", &AccountSpaceUnlinkOperationStatus::ownershipMigrated),
    json::field("authorityInherited", &AccountSpaceUnlinkOperationStatus::authorityInherited),
    json::field("completedAt", &AccountSpaceUnlinkOperationStatus::completedAt));

// Used in two ways: read alone by the value and text readers, and nested under "consent" in
// AccountSpacePartitionConsentCarrier.
struct AccountSpacePartitionConsent {
  std::string issuerPrincipalId;
  std::string consentId;
  std::string consentDigest;
  // Stored as text; reading a consent does not compare it with a clock, so expiry is for the
  // caller to judge.
  std::string expiresAt;
  friend bool operator==(const AccountSpacePartitionConsent&, const AccountSpacePartitionConsent&) = default;
};

// The order of these fields also shapes a file. write_partition_consent_carrier writes through
// this descriptor, and write_account_space_carrier_file accepts an existing file only when its
// bytes are identical. If "expiresAt" moved ahead of "consentId", repeating the write of an
// unchanged consent would meet the older file and be refused as different content.
inline const auto kAccountSpacePartitionConsent = json::record<AccountSpacePartitionConsent>(
    "AccountSpacePartitionConsent", json::field("issuerPrincipalId", &AccountSpacePartitionConsent::issuerPrincipalId),
    json::field("consentId", &AccountSpacePartitionConsent::consentId),
    json::field("consentDigest", &AccountSpacePartitionConsent::consentDigest),
    json::field("expiresAt", &AccountSpacePartitionConsent::expiresAt));

// One resulting space as the receipt reports it. It gives a count and a digest of the members,
// where AccountSpacePartitionGroup in the review lists their ids.
struct AccountSpacePartitionReceiptGroup {
  std::string accountSpaceId;
  std::uint64_t revision = 0;
  std::string primaryPrincipalId;
  std::string membershipDigest;
  std::uint64_t memberCount = 0;
  // Spelled "retained" here and "retains" in the review's group. The JSON keys differ in the same
  // way, so neither group's descriptor can serve for the other.
  bool retainedSourceSpace = false;
  friend bool operator==(const AccountSpacePartitionReceiptGroup&, const AccountSpacePartitionReceiptGroup&) = default;
};

// Serves three readers: the single group, the list of groups and the whole receipt. A key changed
// here changes all three.
inline const auto kAccountSpacePartitionReceiptGroup = json::record<AccountSpacePartitionReceiptGroup>(
    "AccountSpacePartitionReceiptGroup",
    json::field("accountSpaceId", &AccountSpacePartitionReceiptGroup::accountSpaceId),
    json::field("revision", &AccountSpacePartitionReceiptGroup::revision),
    json::field("primaryPrincipalId", &AccountSpacePartitionReceiptGroup::primaryPrincipalId),
    json::field("membershipDigest", &AccountSpacePartitionReceiptGroup::membershipDigest),
    json::count_field("memberCount", &AccountSpacePartitionReceiptGroup::memberCount),
    json::field("retainedSourceSpace", &AccountSpacePartitionReceiptGroup::retainedSourceSpace));

// The result of a partition: the source space with its revision, the digest of the split and the
// spaces that came out of it.
struct AccountSpacePartitionReceipt {
  std::string contractFamily;
  std::string contractVersion;
  std::string operationId;
  std::string sourceAccountSpaceId;
  std::uint64_t sourceRevision = 0;
  std::string partitionDigest;
  // Kept in the order received, and vector equality respects that order: a receipt with groups A,
  // B is not equal to one with B, A.
  std::vector<AccountSpacePartitionReceiptGroup> groups;
  bool ownershipMigrated = false;
  bool authorityInherited = false;
  std::string completedAt;
  friend bool operator==(const AccountSpacePartitionReceipt&, const AccountSpacePartitionReceipt&) = default;
};

// For "groups" the third argument describes one element; that the field is a list follows from the
// member being a vector.
inline const auto kAccountSpacePartitionReceipt = json::record<AccountSpacePartitionReceipt>(
    "AccountSpacePartitionReceipt", json::field("contractFamily", &AccountSpacePartitionReceipt::contractFamily),
    json::field("contractVersion", &AccountSpacePartitionReceipt::contractVersion),
    json::field("operationId", &AccountSpacePartitionReceipt::operationId),
    json::field("sourceAccountSpaceId", &AccountSpacePartitionReceipt::sourceAccountSpaceId),
    json::field("sourceRevision", &AccountSpacePartitionReceipt::sourceRevision),
    json::field("partitionDigest", &AccountSpacePartitionReceipt::partitionDigest),
    json::field("groups", &AccountSpacePartitionReceipt::groups, kAccountSpacePartitionReceiptGroup),
    json::field("ownershipMigrated", &AccountSpacePartitionReceipt::ownershipMigrated),
    json::field("authorityInherited", &AccountSpacePartitionReceipt::authorityInherited),
    json::field("completedAt", &AccountSpacePartitionReceipt::completedAt));

// Reports the partition by the number of its groups alone; the groups themselves are in
// AccountSpacePartitionReceipt.
struct AccountSpacePartitionOperationStatus {
  std::string contractFamily;
  std::string contractVersion;
  std::string operationId;
  std::string status;
  // Zero is also the initial value, so the number alone does not tell a reported zero from a
  // record that was never filled.
  std::uint64_t resultGroupCount = 0;
  bool ownershipMigrated = false;
  bool authorityInherited = false;
  std::string completedAt;
  friend bool operator==(const AccountSpacePartitionOperationStatus&,
                         const AccountSpacePartitionOperationStatus&) = default;
};

// Has the keys of the unlink status plus "resultGroupCount". The two stay separate descriptors, so
// a key added to one does not appear in the other.
inline const auto kAccountSpacePartitionOperationStatus = json::record<AccountSpacePartitionOperationStatus>(
    "AccountSpacePartitionOperationStatus",
    json::field("contractFamily", &AccountSpacePartitionOperationStatus::contractFamily),
    json::field("contractVersion", &AccountSpacePartitionOperationStatus::contractVersion),
    json::field("operationId", &AccountSpacePartitionOperationStatus::operationId),
    json::field("status", &AccountSpacePartitionOperationStatus::status),
    json::count_field("resultGroupCount", &AccountSpacePartitionOperationStatus::resultGroupCount),
    json::field("ownershipMigrated", &AccountSpacePartitionOperationStatus::ownershipMigrated),
    json::field("authorityInherited", &AccountSpacePartitionOperationStatus::authorityInherited),
    json::field("completedAt", &AccountSpacePartitionOperationStatus::completedAt));

// --- The partition review of the review carrier (read from its text). ---

// The account space being split.
struct AccountSpacePartitionGraph {
  // The same id, revision and digest as in the unlink scope but without a count, which the
  // partition review holds one level up as membershipCount.
  std::string accountSpaceId;
  std::uint64_t revision = 0;
  std::string membershipDigest;
  friend bool operator==(const AccountSpacePartitionGraph&, const AccountSpacePartitionGraph&) = default;
};

// Defined ahead of kAccountSpacePartitionReview, which uses it for the object under "source".
inline const auto kAccountSpacePartitionGraph = json::record<AccountSpacePartitionGraph>(
    "AccountSpacePartitionGraph", json::field("accountSpaceId", &AccountSpacePartitionGraph::accountSpaceId),
    json::field("revision", &AccountSpacePartitionGraph::revision),
    json::field("membershipDigest", &AccountSpacePartitionGraph::membershipDigest));

// One group of principals the space is split into.
struct AccountSpacePartitionGroup {
  // A vector keeps order and repeats, so reading neither sorts the ids nor merges equal ones, and
  // two groups with the same ids in another order are unequal.
  std::vector<std::string> memberPrincipalIds;
  // Read on its own, with no rule in the descriptor that it be among memberPrincipalIds; code that
  // relies on that has to look it up.
  std::string primaryPrincipalId;
  std::string membershipDigest;
  // A flag on each group, so that just one group keeps the source space is a matter for the whole
  // list and not something a single group can show.
  bool retainsSourceSpace = false;
  friend bool operator==(const AccountSpacePartitionGroup&, const AccountSpacePartitionGroup&) = default;
};

// "memberPrincipalIds" needs no element descriptor because its elements are plain strings, unlike
// "groups" in the review, whose elements are records.
inline const auto kAccountSpacePartitionGroup = json::record<AccountSpacePartitionGroup>(
    "AccountSpacePartitionGroup", json::field("memberPrincipalIds", &AccountSpacePartitionGroup::memberPrincipalIds),
    json::field("primaryPrincipalId", &AccountSpacePartitionGroup::primaryPrincipalId),
    json::field("membershipDigest", &AccountSpacePartitionGroup::membershipDigest),
    json::field("retainsSourceSpace", &AccountSpacePartitionGroup::retainsSourceSpace));

// The full proposal for a split: the source space, the groups with their member ids and a digest
// for the partition. AccountSpacePartitionInvitationCarrier wraps it under "reviewedScope" with
// the operation id and expiry.
struct AccountSpacePartitionReview {
  std::string contract;
  AccountSpacePartitionGraph source;
  std::uint64_t membershipCount = 0;
  std::vector<AccountSpacePartitionGroup> groups;
  // The consent carrier and the partition receipt have a field of the same name, which lets a
  // caller match either of them to this review. The digest is read as text and not recomputed from
  // the groups.
  std::string partitionDigest;
  std::string reviewToken;
  friend bool operator==(const AccountSpacePartitionReview&, const AccountSpacePartitionReview&) = default;
};

// Used directly by the text reader below and nested in kAccountSpacePartitionInvitationCarrier, so
// a key added here alters the review carrier's format too.
inline const auto kAccountSpacePartitionReview = json::record<AccountSpacePartitionReview>(
    "AccountSpacePartitionReview", json::field("contract", &AccountSpacePartitionReview::contract),
    json::field("source", &AccountSpacePartitionReview::source, kAccountSpacePartitionGraph),
    json::field("membershipCount", &AccountSpacePartitionReview::membershipCount),
    json::field("groups", &AccountSpacePartitionReview::groups, kAccountSpacePartitionGroup),
    json::field("partitionDigest", &AccountSpacePartitionReview::partitionDigest),
    json::field("reviewToken", &AccountSpacePartitionReview::reviewToken));

// --- Readers of a parsed (and screened) answer: an object by keys, an array
// by position; the failure is the reading message alone, without a position.

json::Read<AccountSpaceUnlinkReview> read_account_space_unlink_review_from_json_value(json::Value value);
// Reads a scope standing alone; inside a receipt the same descriptor is reached through
// "reviewedScope".
json::Read<AccountSpaceUnlinkReceiptScope> read_account_space_unlink_receipt_scope_from_json_value(json::Value value);
json::Read<AccountSpaceUnlinkReceipt> read_account_space_unlink_receipt_from_json_value(json::Value value);
json::Read<AccountSpaceUnlinkOperationStatus> read_account_space_unlink_operation_status_from_json_value(
    json::Value value);
json::Read<AccountSpacePartitionConsent> read_account_space_partition_consent_from_json_value(json::Value value);
json::Read<AccountSpacePartitionReceiptGroup> read_account_space_partition_receipt_group_from_json_value(
    json::Value value);
// Takes the list itself as the outermost value, not an object holding it under "groups".
json::Read<std::vector<AccountSpacePartitionReceiptGroup>> read_account_space_partition_receipt_groups_from_json_value(
    json::Value value);
json::Read<AccountSpacePartitionReceipt> read_account_space_partition_receipt_from_json_value(json::Value value);
json::Read<AccountSpacePartitionOperationStatus> read_account_space_partition_operation_status_from_json_value(
    json::Value value);

// --- Readers of carrier text: a repeated key is a "duplicate field", and a
// failure names the line and column where reading stopped.

json::Read<AccountSpacePartitionReview> read_account_space_partition_review_from_json_text(std::string_view text);
// The view needs to stay valid only during the call, since the groups hold their strings in
// std::string members.
json::Read<std::vector<AccountSpacePartitionGroup>> read_account_space_partition_groups_from_json_text(
    std::string_view text);
// Reads a bare consent object. A consent carrier, with its contract, version and digest around the
// consent, is read by read_partition_consent_carrier.
json::Read<AccountSpacePartitionConsent> read_account_space_partition_consent_from_json_text(std::string_view text);

}  // namespace quillmarsh::account_space

/*
 * Gives the two requests as variants of plain structs, with the functions that read and run them
 * and the texts they fail with. A JSON value becomes a variant through one of the read functions,
 * and that variant then goes to the matching run function together with the expected account id.
 * The structs hold unchecked text, so being able to build or read one says nothing about whether
 * its values are acceptable. The peer and ceremony records are defined here, inline, because the
 * approval views use them too.
 */
#pragma once

// The requests of the replica approval ceremony and of the exchange that
// follows it, each tagged by "action" (read as the pairing request is), and
// their checks. On this system neither ceremony is carried out: a request
// that passes its checks is refused all the same.

#include <string>
#include <string_view>
#include <variant>

#include "base/core/result.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"

namespace quillmarsh::replicas {

// Part of every request in both variants, and checked before anything specific to the case.
struct ApprovalScope {
  // Must be "source" or "target" for the request to pass its checks.
  std::string role;
  std::string runtimeFamilyId;
  std::string runtimeNetworkLaneId;
};
// A struct around a single string because the JSON nests it: {"peerConsentId": "..."} stands under
// the key "peer".
struct PeerSelection {
  std::string peerConsentId;
};
// Both members must be SHA-256 digests in hex text. The same type serves as ceremony in the
// approvals and as localCeremony in the exchange.
struct ApprovalSelection {
  std::string ceremonyId;
  std::string reviewDigest;
};

// Read in the requests, and written in the approval views.
inline const auto kPeerSelection =
    json::record<PeerSelection>("PeerSelection", json::field("peerConsentId", &PeerSelection::peerConsentId));
// Shared by reading and writing, so renaming a key here changes both the accepted requests and the
// views.
inline const auto kApprovalSelection =
    json::record<ApprovalSelection>("ApprovalSelection", json::field("ceremonyId", &ApprovalSelection::ceremonyId),
                                    json::field("reviewDigest", &ApprovalSelection::reviewDigest));

namespace approval {
struct Issue {
  ApprovalScope scope;
  PeerSelection peer;
};
struct Resume {
  ApprovalScope scope;
  PeerSelection peer;
  ApprovalSelection ceremony;
};
struct List {
  ApprovalScope scope;
};
struct Approve {
  ApprovalScope scope;
  PeerSelection peer;
  ApprovalSelection ceremony;
  // Has to equal ceremony.reviewDigest; a different digest is refused even when well formed.
  std::string displayedReviewDigest;
  // Has to be exactly "APPROVE READ-ONLY REPLICA".
  std::string confirmation;
};
// Names no peer, so cancelling is checked on the scope, the ceremony and its own phrase, "CANCEL
// REPLICA APPROVAL".
struct Cancel {
  ApprovalScope scope;
  ApprovalSelection ceremony;
  std::string confirmation;
};
}  // namespace approval
using ApprovalRequest =
    std::variant<approval::Issue, approval::Resume, approval::List, approval::Approve, approval::Cancel>;

namespace exchange {
struct ListRetained {
  ApprovalScope scope;
  ApprovalSelection localCeremony;
};
struct RetryRetained {
  ApprovalScope scope;
  PeerSelection peer;
  ApprovalSelection localCeremony;
  // Checked as a digest selector; a bad one is answered with kExchangeRefusal, not
  // kApprovalRefusal.
  std::string operation;
  std::string confirmation;
};
struct PrepareFiles {
  ApprovalScope scope;
};
// Same content as PrepareFiles, yet a type of its own, because the type is what tells the two
// actions apart inside the variant.
struct ListFiles {
  ApprovalScope scope;
};
struct ExportApproval {
  ApprovalScope scope;
  PeerSelection peer;
  ApprovalSelection localCeremony;
};
struct PreviewPeerApproval {
  ApprovalScope scope;
  PeerSelection peer;
  ApprovalSelection localCeremony;
  std::string fileName;
};
struct Prepare {
  ApprovalScope scope;
  PeerSelection peer;
  ApprovalSelection localCeremony;
  std::string fileName;
  // Checked for its form as a hex SHA-256 digest, along with the file name and the phrase "PREPARE
  // READ-ONLY REPLICA".
  std::string previewDigest;
  std::string confirmation;
};
}  // namespace exchange
using ExchangeRequest =
    std::variant<exchange::ListRetained, exchange::RetryRetained, exchange::PrepareFiles, exchange::ListFiles,
                 exchange::ExportApproval, exchange::PreviewPeerApproval, exchange::Prepare>;

// The records behind both read functions name no bounds or phrases; those are checked only when
// the request is run.
json::Read<ApprovalRequest> read_approval_request(const json::Value& value);
json::Read<ExchangeRequest> read_exchange_request(const json::Value& value);

// The exchange returns this text too, when the scope, peer or ceremony is at fault.
inline constexpr std::string_view kApprovalRefusal =
    "Native replica approval is unavailable, changed, expired or denied. Refresh this account's ceremony.";
inline constexpr std::string_view kExchangeRefusal =
    "Replica approval exchange is unavailable, changed, expired or denied. Reload this account's status; no "
    "automatic retry was made.";
// Returned in place of a success, once every check of an approval has held.
inline constexpr std::string_view kApprovalsUnavailable = "Native replica approvals are unavailable on this platform.";
inline constexpr std::string_view kExchangeUnavailable =
    "Native replica approval exchange is unavailable on this platform.";
inline constexpr std::string_view kApprovalFailed =
    "Native replica approval failed or was denied. Load the current ceremony before retrying; signing may already "
    "have been attempted.";
inline constexpr std::string_view kExchangeFailed =
    "Native replica exchange failed or was denied. Preparation may already be reserved or sent; load preparation "
    "status and refresh its receipt before another attempt.";
inline constexpr std::string_view kApprovalTaskFailed = "Native replica approval task failed.";
inline constexpr std::string_view kExchangeTaskFailed =
    "Native replica exchange task failed; reconcile preparation status before retrying.";

Outcome<void> run_native_replica_approval(const ApprovalRequest& request, std::string_view expected_device_account_id);
// Like the approval run, never returns success; callers have to handle the failure text in every
// case.
Outcome<void> run_native_replica_exchange(const ExchangeRequest& request, std::string_view expected_device_account_id);

}  // namespace quillmarsh::replicas

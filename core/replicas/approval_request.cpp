/*
 * Turns the two action-tagged JSON requests into typed variants and checks their values, with
 * every run ending in a failed outcome. Reading goes through json::read_action_tagged, which is
 * given a tag list and a function that picks the record for a tag's position. Running checks the
 * account id first, then the scope, then what the particular case carries. The first check that
 * fails decides the message, so their order is visible to the caller. A request that passes them
 * all gets the "unavailable on this platform" message instead of a refusal, and nothing is kept
 * between calls.
 */
#include "core/replicas/approval_request.hpp"

#include "base/json/record.hpp"
#include "base/text/digest_text.hpp"
#include "base/json/action_tagged.hpp"
#include "core/replicas/journals.hpp"
#include "core/replicas/pairing_request.hpp"

namespace quillmarsh::replicas {
namespace {

using json::field;
using json::record;

// Takes role as plain text; the two accepted words are enforced later by scope_holds, when the
// request is run.
const auto kApprovalScope = record<ApprovalScope>("ApprovalScope", field("role", &ApprovalScope::role),
                                                  field("runtimeFamilyId", &ApprovalScope::runtimeFamilyId),
                                                  field("runtimeNetworkLaneId", &ApprovalScope::runtimeNetworkLaneId));

namespace a = approval;
// Nests kApprovalScope, so that record has to stay defined above this one and the others that use
// it.
const auto kIssue = record<a::Issue>("variant ApprovalRequest::Issue", field("scope", &a::Issue::scope, kApprovalScope),
                                     field("peer", &a::Issue::peer, kPeerSelection));
const auto kResume = record<a::Resume>(
    "variant ApprovalRequest::Resume", field("scope", &a::Resume::scope, kApprovalScope),
    field("peer", &a::Resume::peer, kPeerSelection), field("ceremony", &a::Resume::ceremony, kApprovalSelection));
const auto kApprovalList =
    record<a::List>("variant ApprovalRequest::List", field("scope", &a::List::scope, kApprovalScope));
// Carries the review digest twice, once inside ceremony and once as displayedReviewDigest; the run
// function requires the two to be equal.
const auto kApprove = record<a::Approve>(
    "variant ApprovalRequest::Approve", field("scope", &a::Approve::scope, kApprovalScope),
    field("peer", &a::Approve::peer, kPeerSelection), field("ceremony", &a::Approve::ceremony, kApprovalSelection),
    field("displayedReviewDigest", &a::Approve::displayedReviewDigest),
    field("confirmation", &a::Approve::confirmation));
const auto kApprovalCancel = record<a::Cancel>(
    "variant ApprovalRequest::Cancel", field("scope", &a::Cancel::scope, kApprovalScope),
    field("ceremony", &a::Cancel::ceremony, kApprovalSelection), field("confirmation", &a::Cancel::confirmation));
// A tag's position here is the case number in read_approval_variant: "approve" stands at 3 and so
// is read with kApprove. Reordering this list without the switch would read a request as the wrong
// action.
constexpr std::array<std::string_view, 5> kApprovalTags = {"issue", "resume", "list", "approve", "cancel"};

namespace e = exchange;
const auto kListRetained = record<e::ListRetained>(
    "variant ExchangeRequest::ListRetained", field("scope", &e::ListRetained::scope, kApprovalScope),
    field("localCeremony", &e::ListRetained::localCeremony, kApprovalSelection));
// The key is localCeremony in the exchange cases and ceremony in the approval ones, though both
// nest the same kApprovalSelection shape.
const auto kRetryRetained = record<e::RetryRetained>(
    "variant ExchangeRequest::RetryRetained", field("scope", &e::RetryRetained::scope, kApprovalScope),
    field("peer", &e::RetryRetained::peer, kPeerSelection),
    field("localCeremony", &e::RetryRetained::localCeremony, kApprovalSelection),
    field("operation", &e::RetryRetained::operation), field("confirmation", &e::RetryRetained::confirmation));
const auto kExchangePrepareFiles = record<e::PrepareFiles>(
    "variant ExchangeRequest::PrepareFiles", field("scope", &e::PrepareFiles::scope, kApprovalScope));
const auto kExchangeListFiles =
    record<e::ListFiles>("variant ExchangeRequest::ListFiles", field("scope", &e::ListFiles::scope, kApprovalScope));
const auto kExportApproval = record<e::ExportApproval>(
    "variant ExchangeRequest::ExportApproval", field("scope", &e::ExportApproval::scope, kApprovalScope),
    field("peer", &e::ExportApproval::peer, kPeerSelection),
    field("localCeremony", &e::ExportApproval::localCeremony, kApprovalSelection));
const auto kPreviewPeerApproval = record<e::PreviewPeerApproval>(
    "variant ExchangeRequest::PreviewPeerApproval", field("scope", &e::PreviewPeerApproval::scope, kApprovalScope),
    field("peer", &e::PreviewPeerApproval::peer, kPeerSelection),
    field("localCeremony", &e::PreviewPeerApproval::localCeremony, kApprovalSelection),
    field("fileName", &e::PreviewPeerApproval::fileName));
const auto kPrepare = record<e::Prepare>(
    "variant ExchangeRequest::Prepare", field("scope", &e::Prepare::scope, kApprovalScope),
    field("peer", &e::Prepare::peer, kPeerSelection),
    field("localCeremony", &e::Prepare::localCeremony, kApprovalSelection), field("fileName", &e::Prepare::fileName),
    field("previewDigest", &e::Prepare::previewDigest), field("confirmation", &e::Prepare::confirmation));
// Positions again match the switch, here in read_exchange_variant: "list_retained" is 0 and
// "prepare", at 6, falls to its default.
constexpr std::array<std::string_view, 7> kExchangeTags = {
    "list_retained", "retry_retained", "prepare_files", "list_files", "export_approval", "preview_peer_approval",
    "prepare"};

// Expects a position within kApprovalTags. The default stands for 4, "cancel", so a sixth tag
// added without its own case would be read as a Cancel.
json::Read<ApprovalRequest> read_approval_variant(std::size_t tag, json::Held&& rest) {
  using json::read_variant_as;
  switch (tag) {
    case 0: return read_variant_as<ApprovalRequest>(kIssue, std::move(rest));
    case 1: return read_variant_as<ApprovalRequest>(kResume, std::move(rest));
    case 2: return read_variant_as<ApprovalRequest>(kApprovalList, std::move(rest));
    case 3: return read_variant_as<ApprovalRequest>(kApprove, std::move(rest));
    default: return read_variant_as<ApprovalRequest>(kApprovalCancel, std::move(rest));
  }
}

// Takes over rest, which is moved into exactly one of the records. As above, the last tag has no
// number of its own, so a new tag needs a case before the default.
json::Read<ExchangeRequest> read_exchange_variant(std::size_t tag, json::Held&& rest) {
  using json::read_variant_as;
  switch (tag) {
    case 0: return read_variant_as<ExchangeRequest>(kListRetained, std::move(rest));
    case 1: return read_variant_as<ExchangeRequest>(kRetryRetained, std::move(rest));
    case 2: return read_variant_as<ExchangeRequest>(kExchangePrepareFiles, std::move(rest));
    case 3: return read_variant_as<ExchangeRequest>(kExchangeListFiles, std::move(rest));
    case 4: return read_variant_as<ExchangeRequest>(kExportApproval, std::move(rest));
    case 5: return read_variant_as<ExchangeRequest>(kPreviewPeerApproval, std::move(rest));
    default: return read_variant_as<ExchangeRequest>(kPrepare, std::move(rest));
  }
}

// The role comparison is exact: "source" passes, while "Source" and an empty role do not. Both
// runtime identifiers have to hold as well.
bool scope_holds(const ApprovalScope& s) {
  return (s.role == "source" || s.role == "target") && is_runtime_identifier(s.runtimeFamilyId) &&
         is_runtime_identifier(s.runtimeNetworkLaneId);
}
// Checks the form of both values only; whether such a ceremony exists is not looked up.
bool selection_holds(const ApprovalSelection& s) { return is_hex_sha256_text(s.ceremonyId) && is_hex_sha256_text(s.reviewDigest); }

// Works for either variant because each of their cases has a member named scope; a new case
// without one would not compile. The lambda's explicit return type matters: without it the scope
// would be returned as a copy and the outer reference would dangle. The result is valid only as
// long as the request is.
const ApprovalScope& scope_of(const auto& request) {
  return std::visit([](const auto& r) -> const ApprovalScope& { return r.scope; }, request);
}

// Also used by the exchange, for a bad scope, peer or ceremony.
Outcome<void> approval_refusal() { return fail(std::string(kApprovalRefusal)); }
Outcome<void> exchange_refusal() { return fail(std::string(kExchangeRefusal)); }

}  // namespace

json::Read<ApprovalRequest> read_approval_request(const json::Value& value) {
  return json::read_action_tagged<ApprovalRequest>(value, "ApprovalRequest", kApprovalTags, read_approval_variant);
}

json::Read<ExchangeRequest> read_exchange_request(const json::Value& value) {
  return json::read_action_tagged<ExchangeRequest>(value, "ExchangeRequest", kExchangeTags, read_exchange_variant);
}

Outcome<void> run_native_replica_approval(const ApprovalRequest& request, std::string_view expected_device_account_id) {
  // Only the length is looked at, in bytes: 1 to 256 pass, 0 and 257 are refused. The id is not
  // compared with anything in the request.
  if (expected_device_account_id.empty() || expected_device_account_id.size() > 256) return approval_refusal();
  if (!scope_holds(scope_of(request))) return approval_refusal();
  // For each case exactly one branch remains after compilation and yields a bool. A case added to
  // the variant without a branch here would leave the lambda returning nothing, and std::visit
  // would then not compile.
  const bool holds = std::visit(
      [](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, approval::Issue>) return is_hex_sha256_text(r.peer.peerConsentId);
        if constexpr (std::is_same_v<T, approval::Resume>) {
          return is_hex_sha256_text(r.peer.peerConsentId) && selection_holds(r.ceremony);
        }
        // A list carries nothing beyond the scope, which has already been checked.
        if constexpr (std::is_same_v<T, approval::List>) return true;
        if constexpr (std::is_same_v<T, approval::Approve>) {
          // The confirmation must match letter for letter, so a lower-case or padded phrase is
          // refused. A well-formed displayedReviewDigest is not enough: it has to be the
          // ceremony's own reviewDigest, so that the approval applies to the review that was
          // displayed.
          return is_hex_sha256_text(r.peer.peerConsentId) && selection_holds(r.ceremony) &&
                 r.confirmation == "APPROVE READ-ONLY REPLICA" && is_hex_sha256_text(r.displayedReviewDigest) &&
                 r.displayedReviewDigest == r.ceremony.reviewDigest;
        }
        if constexpr (std::is_same_v<T, approval::Cancel>) {
          return selection_holds(r.ceremony) && r.confirmation == "CANCEL REPLICA APPROVAL";
        }
      },
      request);
  if (!holds) return approval_refusal();
  // Reached only when all checks held, which lets the caller tell a valid request on this platform
  // from a refused one.
  return fail(std::string(kApprovalsUnavailable));
}

// Same order as the approval run, but with two refusal messages. A bad account id gives the
// exchange's, a bad scope the approval's.
Outcome<void> run_native_replica_exchange(const ExchangeRequest& request, std::string_view expected_device_account_id) {
  if (expected_device_account_id.empty() || expected_device_account_id.size() > 256) return exchange_refusal();
  if (!scope_holds(scope_of(request))) return approval_refusal();
  // The ceremony's own values are the approval's to refuse; what the
  // exchange adds is the exchange's.
  auto approved = [](const PeerSelection& peer, const ApprovalSelection& ceremony) {
    // The pair of checks shared by the cases that name both a peer and a local ceremony.
    return is_hex_sha256_text(peer.peerConsentId) && selection_holds(ceremony);
  };
  // The lambda's return type is spelled out because its branches return different expressions,
  // among them an empty {} that stands for success.
  Outcome<void> checked = std::visit(
      [&](const auto& r) -> Outcome<void> {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, exchange::ListRetained>) {
          // Has no peer to check, so it calls selection_holds directly instead of approved.
          return selection_holds(r.localCeremony) ? Outcome<void>{} : approval_refusal();
        } else if constexpr (std::is_same_v<T, exchange::RetryRetained>) {
          if (!approved(r.peer, r.localCeremony)) return approval_refusal();
          // The operation goes through is_digest_selector, not the hex check used for the
          // ceremony's values. Since the ceremony is checked first, a request wrong in both gets
          // the approval's message.
          if (!is_digest_selector(r.operation) || r.confirmation != "RETRY RETAINED REPLICA PREPARATION") {
            return exchange_refusal();
          }
          return {};
        } else if constexpr (std::is_same_v<T, exchange::PrepareFiles> || std::is_same_v<T, exchange::ListFiles>) {
          return {};
        } else if constexpr (std::is_same_v<T, exchange::ExportApproval>) {
          return approved(r.peer, r.localCeremony) ? Outcome<void>{} : approval_refusal();
        } else if constexpr (std::is_same_v<T, exchange::PreviewPeerApproval>) {
          if (!approved(r.peer, r.localCeremony)) return approval_refusal();
          // The file name is judged only once the peer and ceremony hold.
          return is_replica_file_name(r.fileName) ? Outcome<void>{} : exchange_refusal();
        } else {
          // This last branch serves Prepare. A new case without its own branch would land here,
          // and would compile only if it had all the members used below.
          if (!approved(r.peer, r.localCeremony)) return approval_refusal();
          // The file name, the preview digest's form and the exact phrase share one message, so
          // the caller cannot tell which of them failed.
          if (!is_replica_file_name(r.fileName) || !is_hex_sha256_text(r.previewDigest) ||
              r.confirmation != "PREPARE READ-ONLY REPLICA") {
            return exchange_refusal();
          }
          return {};
        }
      },
      request);
  // A refusal is passed on unchanged to keep its message; only a success is replaced by the
  // unavailable outcome below.
  if (!checked) return checked;
  return fail(std::string(kExchangeUnavailable));
}

}  // namespace quillmarsh::replicas

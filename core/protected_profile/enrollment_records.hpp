#pragma once

// The records a protected-profile enrollment carries between the actor
// service and this desktop (an existing member of the profile), and the
// checks each passes right after it is read: the workflow status, the
// proposals waiting for this member, the prepared enrollment (a signing
// intent with its review) and the approval result. Also the binding check
// of the enrollment consent the intent carries, which the signing-intent
// verification runs on every enrollment intent. Every check is pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "core/services/actor_client.hpp"
#include "core/services/core_error.hpp"
#include "core/signing/signing_records.hpp"

namespace quillmarsh::protected_profile {

inline constexpr std::string_view kWorkflowStatusContract = "quillmarsh.actor-protected-profile-enrollment-workflow.v1";
inline constexpr std::string_view kProposalListContract =
    "quillmarsh.keystead.protected-profile-enrollment-proposals.v1";
inline constexpr std::string_view kPreparationContract = "quillmarsh.keystead.protected-profile-enrollment-request.v1";
inline constexpr std::string_view kApprovalContract = "quillmarsh.keystead.protected-profile-enrollment-result.v1";
inline constexpr std::string_view kConsentContract = "quillmarsh.protected-domain-enrollment-consent.v1";
inline constexpr std::string_view kConsentIntent = "authorize_protected_domain_replication_and_failover_writes";
inline constexpr std::size_t kMaxProposals = 256;
inline constexpr std::size_t kMaxConsentBytes = 32'768;
inline constexpr std::size_t kMaxEffectBytes = 1024;

struct ProtectedProfileEnrollmentProposalSummary {
  std::string enrollmentId;
  std::string memberId;
  std::string proposalDigest;
  std::int64_t receivedAt = 0;
  std::int64_t expiresAt = 0;
  friend bool operator==(const ProtectedProfileEnrollmentProposalSummary&,
                         const ProtectedProfileEnrollmentProposalSummary&) = default;
};

inline const auto kProtectedProfileEnrollmentProposalSummary = json::record<ProtectedProfileEnrollmentProposalSummary>(
    "ProtectedProfileEnrollmentProposalSummary",
    json::field("enrollmentId", &ProtectedProfileEnrollmentProposalSummary::enrollmentId),
    json::field("memberId", &ProtectedProfileEnrollmentProposalSummary::memberId),
    json::field("proposalDigest", &ProtectedProfileEnrollmentProposalSummary::proposalDigest),
    json::field("receivedAt", &ProtectedProfileEnrollmentProposalSummary::receivedAt),
    json::field("expiresAt", &ProtectedProfileEnrollmentProposalSummary::expiresAt));

struct ProtectedProfileEnrollmentProposalList {
  std::string contract;
  std::vector<ProtectedProfileEnrollmentProposalSummary> proposals;

  friend bool operator==(const ProtectedProfileEnrollmentProposalList&, const ProtectedProfileEnrollmentProposalList&) = default;
};

inline const auto kProtectedProfileEnrollmentProposalList = json::record<ProtectedProfileEnrollmentProposalList>(
    "ProtectedProfileEnrollmentProposalList", json::field("contract", &ProtectedProfileEnrollmentProposalList::contract),
    json::field("proposals", &ProtectedProfileEnrollmentProposalList::proposals,
                kProtectedProfileEnrollmentProposalSummary));

struct ProtectedProfileEnrollmentReview {
  std::string enrollmentId;
  std::string memberId;
  std::string memberRole;
  std::string effect;
  std::int64_t expiresAt = 0;
  std::int64_t enrollmentExpiresAt = 0;
  friend bool operator==(const ProtectedProfileEnrollmentReview&, const ProtectedProfileEnrollmentReview&) = default;
};

inline const auto kProtectedProfileEnrollmentReview = json::record<ProtectedProfileEnrollmentReview>(
    "ProtectedProfileEnrollmentReview", json::field("enrollmentId", &ProtectedProfileEnrollmentReview::enrollmentId),
    json::field("memberId", &ProtectedProfileEnrollmentReview::memberId),
    json::field("memberRole", &ProtectedProfileEnrollmentReview::memberRole),
    json::field("effect", &ProtectedProfileEnrollmentReview::effect),
    json::field("expiresAt", &ProtectedProfileEnrollmentReview::expiresAt),
    json::field("enrollmentExpiresAt", &ProtectedProfileEnrollmentReview::enrollmentExpiresAt));

struct ProtectedProfileEnrollmentPreparation {
  std::string contract;
  signing::KeysteadSigningIntent intent;
  ProtectedProfileEnrollmentReview review;
  friend bool operator==(const ProtectedProfileEnrollmentPreparation&,
                         const ProtectedProfileEnrollmentPreparation&) = default;
};

inline const auto kProtectedProfileEnrollmentPreparation = json::record<ProtectedProfileEnrollmentPreparation>(
    "ProtectedProfileEnrollmentPreparation", json::field("contract", &ProtectedProfileEnrollmentPreparation::contract),
    json::field("intent", &ProtectedProfileEnrollmentPreparation::intent, signing::kKeysteadSigningIntent),
    json::field("review", &ProtectedProfileEnrollmentPreparation::review, kProtectedProfileEnrollmentReview));

struct ProtectedProfileEnrollmentApproval {
  std::string contract;
  std::string state;
  std::string enrollmentId;
  std::string memberId;
  std::string consentDigest;
  friend bool operator==(const ProtectedProfileEnrollmentApproval&, const ProtectedProfileEnrollmentApproval&) = default;
};

inline const auto kProtectedProfileEnrollmentApproval = json::record<ProtectedProfileEnrollmentApproval>(
    "ProtectedProfileEnrollmentApproval", json::field("contract", &ProtectedProfileEnrollmentApproval::contract),
    json::field("state", &ProtectedProfileEnrollmentApproval::state),
    json::field("enrollmentId", &ProtectedProfileEnrollmentApproval::enrollmentId),
    json::field("memberId", &ProtectedProfileEnrollmentApproval::memberId),
    json::field("consentDigest", &ProtectedProfileEnrollmentApproval::consentDigest));

struct ProtectedProfileEnrollmentWorkflowStatus {
  std::string contract;
  std::string enrollmentId;
  std::string localMemberId;
  std::string state;
  std::int64_t expiresAt = 0;
  friend bool operator==(const ProtectedProfileEnrollmentWorkflowStatus&,
                         const ProtectedProfileEnrollmentWorkflowStatus&) = default;
};

inline const auto kProtectedProfileEnrollmentWorkflowStatus = json::record<ProtectedProfileEnrollmentWorkflowStatus>(
    "ProtectedProfileEnrollmentWorkflowStatus",
    json::field("contract", &ProtectedProfileEnrollmentWorkflowStatus::contract),
    json::field("enrollmentId", &ProtectedProfileEnrollmentWorkflowStatus::enrollmentId),
    json::field("localMemberId", &ProtectedProfileEnrollmentWorkflowStatus::localMemberId),
    json::field("state", &ProtectedProfileEnrollmentWorkflowStatus::state),
    json::field("expiresAt", &ProtectedProfileEnrollmentWorkflowStatus::expiresAt));

// ---- the checks ---------------------------------------------------------------

// Refused: "runtime returned an invalid or mismatched public contract".
Result<ProtectedProfileEnrollmentWorkflowStatus, services::CoreError> verify_protected_profile_workflow_status(
    ProtectedProfileEnrollmentWorkflowStatus status);
bool verify_protected_profile_proposal_summary(const ProtectedProfileEnrollmentProposalSummary& summary);
// The list's contract, its bound and every summary; one bad summary refuses
// the whole list ("runtime returned an invalid or mismatched public
// contract").
Result<std::vector<ProtectedProfileEnrollmentProposalSummary>, services::CoreError>
verify_protected_profile_proposal_list(ProtectedProfileEnrollmentProposalList list);
bool verify_protected_profile_enrollment_review(const ProtectedProfileEnrollmentReview& review);
// Against the session that asked and the enrollment and member it asked
// for. Refused: "actor-hub signing intent is invalid, expired, or
// mismatched".
Result<ProtectedProfileEnrollmentPreparation, services::CoreError> verify_protected_profile_enrollment_preparation(
    ProtectedProfileEnrollmentPreparation preparation, const services::ActorRequestIdentity& identity,
    std::string_view enrollment_id, std::string_view member_id);
bool verify_protected_profile_enrollment_approval(const ProtectedProfileEnrollmentApproval& approval,
                                                  const ProtectedProfileEnrollmentPreparation& preparation);

// The binding an enrollment intent carries, with the consent text inside
// it, checked against the intent and the session's principal.
bool verify_protected_profile_binding(const signing::ProtectedProfileEnrollmentIntentBinding& binding,
                                      const signing::KeysteadSigningIntent& intent,
                                      const services::ActorRequestIdentity& identity);

// Compact text, object members in byte order at every depth: what the
// consent text must already be, byte for byte.
std::string canonical_json_text(const json::Value& value);
// The consent's `expiresAt` when it is a signed 64-bit integer; none when
// the text is no JSON object or the member is missing or of another kind.
std::optional<std::int64_t> read_consent_expiry(std::string_view consent_json);

// "sha256:" and the hex SHA-256 of the label line, the intent id line and
// the intent hash line: binds the shown review to exactly one intent.
std::string protected_enrollment_review_handle(std::string_view intent_id, std::string_view intent_hash);

}  // namespace quillmarsh::protected_profile

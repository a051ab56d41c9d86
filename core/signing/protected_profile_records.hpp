#pragma once

// The records that carry a protected-profile enrollment between the actor
// service and this desktop: the open proposals, the review the person sees,
// the prepared signing intent, the service's answer to a signed approval and
// the status of the enrollment workflow. The intent binding itself sits with
// the signing intent it is part of (signing_records.hpp).
//
// Every record refuses keys outside its own names and may arrive as an array
// of its fields in this order; a nested record may take either form whatever
// form its container has. What the values must be is checked by the
// enrollment workflow right after reading, not here.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.hpp"
#include "core/signing/signing_records.hpp"

namespace quillmarsh::signing {

inline constexpr std::string_view kProtectedProfileEnrollmentProposalsContract =
    "quillmarsh.keystead.protected-profile-enrollment-proposals.v1";
inline constexpr std::string_view kProtectedProfileEnrollmentRequestContract =
    "quillmarsh.keystead.protected-profile-enrollment-request.v1";
inline constexpr std::string_view kProtectedProfileEnrollmentResultContract =
    "quillmarsh.keystead.protected-profile-enrollment-result.v1";
inline constexpr std::string_view kProtectedProfileEnrollmentWorkflowContract =
    "quillmarsh.actor-protected-profile-enrollment-workflow.v1";

// One proposed enrollment waiting for this member's decision.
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

// The open proposals, in the service's order.
struct ProtectedProfileEnrollmentProposalList {
  std::string contract;
  std::vector<ProtectedProfileEnrollmentProposalSummary> proposals;
  friend bool operator==(const ProtectedProfileEnrollmentProposalList&,
                         const ProtectedProfileEnrollmentProposalList&) = default;
};

inline const auto kProtectedProfileEnrollmentProposalList = json::record<ProtectedProfileEnrollmentProposalList>(
    "ProtectedProfileEnrollmentProposalList",
    json::field("contract", &ProtectedProfileEnrollmentProposalList::contract),
    json::field("proposals", &ProtectedProfileEnrollmentProposalList::proposals,
                kProtectedProfileEnrollmentProposalSummary));

// What the person is shown before approving.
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

// The signing intent an approval will answer, with its review.
struct ProtectedProfileEnrollmentPreparation {
  std::string contract;
  KeysteadSigningIntent intent;
  ProtectedProfileEnrollmentReview review;
  friend bool operator==(const ProtectedProfileEnrollmentPreparation&,
                         const ProtectedProfileEnrollmentPreparation&) = default;
};

inline const auto kProtectedProfileEnrollmentPreparation = json::record<ProtectedProfileEnrollmentPreparation>(
    "ProtectedProfileEnrollmentPreparation",
    json::field("contract", &ProtectedProfileEnrollmentPreparation::contract),
    json::field("intent", &ProtectedProfileEnrollmentPreparation::intent, kKeysteadSigningIntent),
    json::field("review", &ProtectedProfileEnrollmentPreparation::review, kProtectedProfileEnrollmentReview));

// The service's answer to a posted, signed approval.
struct ProtectedProfileEnrollmentApproval {
  std::string contract;
  std::string state;
  std::string enrollmentId;
  std::string memberId;
  std::string consentDigest;
  friend bool operator==(const ProtectedProfileEnrollmentApproval&,
                         const ProtectedProfileEnrollmentApproval&) = default;
};

inline const auto kProtectedProfileEnrollmentApproval = json::record<ProtectedProfileEnrollmentApproval>(
    "ProtectedProfileEnrollmentApproval", json::field("contract", &ProtectedProfileEnrollmentApproval::contract),
    json::field("state", &ProtectedProfileEnrollmentApproval::state),
    json::field("enrollmentId", &ProtectedProfileEnrollmentApproval::enrollmentId),
    json::field("memberId", &ProtectedProfileEnrollmentApproval::memberId),
    json::field("consentDigest", &ProtectedProfileEnrollmentApproval::consentDigest));

// The enrollment workflow this desktop takes part in as a member.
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

}  // namespace quillmarsh::signing

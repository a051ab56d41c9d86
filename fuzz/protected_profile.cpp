// Reads arbitrary bytes as the records of a protected-profile enrollment that
// the actor service sends: the workflow status, a proposal summary and the
// proposal list, the review, the prepared enrollment with its signing
// intent, and the approval result; and as the consent document an
// enrollment binding carries. Each record keeps the record roads
// (record_roads.hpp). A record that reads goes through its own check, which
// may refuse, never crash; a preparation that passes its check names the
// enrollment and member it was checked for, an approval that passes holds
// what an approval must (checked here on its own), and a consent that reads
// has a canonical text that is already canonical.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding/hex.hpp"
#include "base/json/reader.hpp"
#include "core/protected_profile/enrollment_records.hpp"
#include "fuzz/record_roads.hpp"

namespace {

using namespace quillmarsh;
using namespace quillmarsh::protected_profile;
using fuzz::check;

template <class T>
auto text_reader(const json::RecordDesc<T>& desc) {
  return [&desc](std::string_view text) { return json::read_text(desc, text); };
}

services::ActorRequestIdentity identity_for(std::string principal, std::string registration) {
  services::ActorRequestIdentity identity{};
  identity.principalId = std::move(principal);
  identity.actorRegistrationId = std::move(registration);
  identity.platform = "windows";
  identity.applicationId = "com.tarnwick.desktop.quillmarsh";
  return identity;
}

void consent_checks(std::string_view text) {
  (void)read_consent_expiry(text);
  auto value = json::parse(text);
  if (!value) return;
  const std::string canonical = canonical_json_text(*value);
  auto again = json::parse(canonical);
  check(again.has_value());
  check(canonical_json_text(*again) == canonical);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  fuzz::check_record_roads(kProtectedProfileEnrollmentWorkflowStatus, text,
                           text_reader(kProtectedProfileEnrollmentWorkflowStatus));
  fuzz::check_record_roads(kProtectedProfileEnrollmentProposalSummary, text,
                           text_reader(kProtectedProfileEnrollmentProposalSummary));
  fuzz::check_record_roads(kProtectedProfileEnrollmentProposalList, text,
                           text_reader(kProtectedProfileEnrollmentProposalList));
  fuzz::check_record_roads(kProtectedProfileEnrollmentReview, text, text_reader(kProtectedProfileEnrollmentReview));
  fuzz::check_record_roads(kProtectedProfileEnrollmentPreparation, text,
                           text_reader(kProtectedProfileEnrollmentPreparation));
  fuzz::check_record_roads(kProtectedProfileEnrollmentApproval, text, text_reader(kProtectedProfileEnrollmentApproval));

  if (auto status = json::read_text(kProtectedProfileEnrollmentWorkflowStatus, text)) {
    (void)verify_protected_profile_workflow_status(std::move(*status));
  }
  if (auto summary = json::read_text(kProtectedProfileEnrollmentProposalSummary, text)) {
    (void)verify_protected_profile_proposal_summary(*summary);
  }
  if (auto list = json::read_text(kProtectedProfileEnrollmentProposalList, text)) {
    const std::size_t count = list->proposals.size();
    if (auto checked = verify_protected_profile_proposal_list(std::move(*list))) {
      check(checked->size() == count && count <= kMaxProposals);
    }
  }
  if (auto review = json::read_text(kProtectedProfileEnrollmentReview, text)) {
    (void)verify_protected_profile_enrollment_review(*review);
  }
  if (auto preparation = json::read_text(kProtectedProfileEnrollmentPreparation, text)) {
    // Checked for the principal, registration, enrollment and member the
    // record names itself, so the deeper checks are reached too.
    const auto& binding = preparation->intent.protectedProfileEnrollment;
    const std::string principal = binding ? binding->localApprovingPrincipalId : "";
    const auto identity = identity_for(principal, preparation->intent.actorRegistrationRef);
    const std::string enrollment = preparation->review.enrollmentId;
    const std::string member = preparation->review.memberId;
    if (binding) {
      (void)verify_protected_profile_binding(*binding, preparation->intent, identity);
      consent_checks(binding->consentJson);
    }
    if (auto checked = verify_protected_profile_enrollment_preparation(*preparation, identity, enrollment, member)) {
      check(checked->review.enrollmentId == enrollment && checked->review.memberId == member);
      ProtectedProfileEnrollmentApproval approval{std::string(kApprovalContract), "approved", enrollment, member, ""};
      (void)verify_protected_profile_enrollment_approval(approval, *checked);
      check(protected_enrollment_review_handle(checked->intent.intentId, "h").size() == 71);
    }
  }
  if (auto approval = json::read_text(kProtectedProfileEnrollmentApproval, text)) {
    // Checked against a preparation of the enrollment and member the
    // approval names itself, so its other rules are reached: an approval the
    // check takes is the enrollment result's contract, the state "approved",
    // the preparation's enrollment and member, and a consent digest of
    // "sha256:" and 64 lowercase hexadecimal digits.
    ProtectedProfileEnrollmentPreparation named{};
    named.review.enrollmentId = approval->enrollmentId;
    named.review.memberId = approval->memberId;
    check(!verify_protected_profile_enrollment_approval(*approval, ProtectedProfileEnrollmentPreparation{}) ||
          (approval->enrollmentId.empty() && approval->memberId.empty()));
    if (verify_protected_profile_enrollment_approval(*approval, named)) {
      const std::string_view digest = approval->consentDigest;
      check(approval->contract == "quillmarsh.keystead.protected-profile-enrollment-result.v1" &&
            approval->state == "approved" && approval->enrollmentId == named.review.enrollmentId &&
            approval->memberId == named.review.memberId && digest.starts_with("sha256:") &&
            is_lowercase_hex(digest.substr(7), 64));
    }
  }
  consent_checks(text);
  return 0;
}

/*
 * Checks enrollment records after they have been read, giving back the record, a yes or no, or an
 * error. A preparation takes the longest path: its ids are tied to the request, its review to the
 * consent's expiry, and then the consent text is parsed, compared with the binding, held to its
 * canonical form and hashed against the intent. No check here reads a clock; times are only
 * compared with one another or with a lower bound of 1.
 */
#include "core/protected_profile/enrollment_records.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/text/digest_text.hpp"
#include "base/text/identifiers.hpp"
#include "base/text/white_space.hpp"
#include "core/signing/signing_intent.hpp"

namespace quillmarsh::protected_profile {
namespace {

using json::Value;
using services::CoreError;
using services::CoreErrorKind;
using signing::KeysteadSigningIntent;
using signing::ProtectedProfileEnrollmentIntentBinding;

constexpr std::string_view kControllerKeyPrefix = "p256:x963:";
constexpr std::string_view kReviewHandleLabel = "quillmarsh.desktop.protected-profile-enrollment-review.v1";

bool is_identifier_text(std::string_view text) { return is_bounded_identifier(text, 128); }

bool is_member_role(std::string_view role) {
  return role == "voter" || role == "full-data-replica" || role == "writer";
}

// "p256:x963:" and the padded standard base64 of 65 bytes starting with 4,
// exactly as that encoding writes them. The point is not checked against
// the curve here.
bool is_controller_key_text(std::string_view text) {
  if (!text.starts_with(kControllerKeyPrefix)) return false;
  const std::string_view tail = text.substr(kControllerKeyPrefix.size());
  auto bytes = base64_decode(tail, Base64Decoding::canonical);
  // The size is tested before the first byte is read. 65 bytes make 88 base64 characters, so with
  // the 10-character prefix an accepted text is 98 long.
  return bytes && bytes->size() == 65 && (*bytes)[0] == 4 &&
         base64_encode(std::span<const std::uint8_t>(*bytes)) == tail;
}

// A JSON integer no larger than the largest signed 64-bit value.
std::optional<std::int64_t> signed_integer(const Value* value) {
  // Null stands for a missing member, so callers can pass the result of find() directly. Negative
  // integers are let through; a caller needing a lower bound tests it itself.
  if (value == nullptr || !value->is_integer()) return std::nullopt;
  if (value->kind() == json::Kind::negative_integer) return value->as_negative();
  // 9223372036854775807 is accepted and 9223372036854775808 gives none, so the cast below cannot
  // change the value.
  if (value->as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(value->as_unsigned());
}

// A missing member or one that is not a string counts as a mismatch.
bool string_is(const Value* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->as_string() == expected;
}

// Four entries with all four names found leave no room for an extra or repeated member. The three
// names in the loop are tested for presence, the digest for its value.
bool closure_holds(const Value* closure, std::string_view digest) {
  if (closure == nullptr || !closure->is_object() || closure->as_object().size() != 4) return false;
  for (std::string_view key : {"byteCount", "checkpoint", "objectCount"}) {
    if (closure->find(key) == nullptr) return false;
  }
  const Value* found = closure->find("digest");
  // 71 is the 7 characters of "sha256:" plus 64 hex digits.
  return found != nullptr && found->is_string() && found->as_string().size() == 71 && found->as_string() == digest;
}

// The consent document the binding carries, member by member.
bool consent_holds(const Value& consent, const ProtectedProfileEnrollmentIntentBinding& binding) {
  static constexpr std::array<std::string_view, 16> kMembers{
      "actorId",   "actorOrigin",    "actorSignature", "configurationDigest",       "consentId", "contract",
      "controllerPublicKey", "controllerSignature", "expiresAt", "initialClosure", "intent", "issuedAt",
      "localApprovingPrincipalId", "memberId", "memberRole", "proposalDigest"};
  // The count works together with the loop below: sixteen entries and sixteen names found means
  // nothing unknown is present. A new consent member therefore has to be added to kMembers, or
  // every consent carrying it is refused.
  if (!consent.is_object() || consent.as_object().size() != kMembers.size()) return false;
  for (std::string_view key : kMembers) {
    if (consent.find(key) == nullptr) return false;
  }
  // Both pointers are dereferenced below without a null test, which holds only because the loop
  // above has already found every member.
  const Value* consent_id = consent.find("consentId");
  const Value* proposal = consent.find("proposalDigest");
  // Values that also stand in the binding must equal their copies there, so code that reads the
  // binding's fields sees what the hashed consent text says.
  if (!string_is(consent.find("contract"), kConsentContract) || !consent_id->is_string() ||
      !is_identifier_text(consent_id->as_string()) || !proposal->is_string() || proposal->as_string().size() != 71 ||
      proposal->as_string() != binding.proposalDigest ||
      !closure_holds(consent.find("initialClosure"), binding.initialClosureDigest) ||
      !string_is(consent.find("localApprovingPrincipalId"), binding.localApprovingPrincipalId) ||
      !string_is(consent.find("memberId"), binding.memberId) ||
      !string_is(consent.find("controllerPublicKey"), binding.controllerPublicKey) ||
      !string_is(consent.find("intent"), kConsentIntent) || !string_is(consent.find("actorSignature"), "") ||
      !string_is(consent.find("controllerSignature"), "")) {
    return false;
  }
  const auto issued = signed_integer(consent.find("issuedAt"));
  if (!issued || *issued < 1) return false;
  const auto expires = signed_integer(consent.find("expiresAt"));
  // The order is strict: issued 5 and expires 5 is refused, 5 and 6 passes. As issuedAt is at
  // least 1, expiresAt needs no lower bound of its own.
  return expires && *issued < *expires;
}

// Returns just the error wrapper, so one helper serves functions whose Result types differ.
auto contract_refused() { return unexpected(CoreError(CoreErrorKind::RuntimeInvalidContract)); }
auto intent_refused() { return unexpected(CoreError(CoreErrorKind::SigningIntentInvalid)); }

}  // namespace

Result<ProtectedProfileEnrollmentWorkflowStatus, CoreError> verify_protected_profile_workflow_status(
    ProtectedProfileEnrollmentWorkflowStatus status) {
  // "expired" is a valid answer here, not a refusal, so a caller has to look at the state itself.
  if (status.contract != kWorkflowStatusContract || !is_identifier_text(status.enrollmentId) ||
      !is_identifier_text(status.localMemberId) ||
      (status.state != "completed" && status.state != "pending" && status.state != "expired") || status.expiresAt < 1) {
    return contract_refused();
  }
  return status;
}

// With receivedAt at least 1 and strictly below expiresAt, the smallest pair that passes is 1 and
// 2.
bool verify_protected_profile_proposal_summary(const ProtectedProfileEnrollmentProposalSummary& summary) {
  return is_identifier_text(summary.enrollmentId) && is_identifier_text(summary.memberId) &&
         is_sha256_digest_text(summary.proposalDigest) && summary.receivedAt >= 1 &&
         summary.receivedAt < summary.expiresAt;
}

Result<std::vector<ProtectedProfileEnrollmentProposalSummary>, CoreError> verify_protected_profile_proposal_list(
    ProtectedProfileEnrollmentProposalList list) {
  // The bound is tested before the summaries are walked: 256 proposals pass, 257 are refused. An
  // empty list passes, since all_of holds for an empty range.
  if (list.contract != kProposalListContract || list.proposals.size() > kMaxProposals ||
      !std::all_of(list.proposals.begin(), list.proposals.end(), verify_protected_profile_proposal_summary)) {
    return contract_refused();
  }
  // A member of a parameter is not moved implicitly; without std::move the whole vector would be
  // copied.
  return std::move(list.proposals);
}

// The effect text must hold something besides white space and is limited in bytes, not characters.
// Trimming serves the test alone; the record keeps its text as received. The review has to expire
// strictly before the enrollment does.
bool verify_protected_profile_enrollment_review(const ProtectedProfileEnrollmentReview& review) {
  return is_identifier_text(review.enrollmentId) && is_identifier_text(review.memberId) &&
         is_member_role(review.memberRole) && !trim_unicode_white_space(review.effect).empty() &&
         review.effect.size() <= kMaxEffectBytes && review.expiresAt >= 1 &&
         review.expiresAt < review.enrollmentExpiresAt;
}

Result<ProtectedProfileEnrollmentPreparation, CoreError> verify_protected_profile_enrollment_preparation(
    ProtectedProfileEnrollmentPreparation preparation, const services::ActorRequestIdentity& identity,
    std::string_view enrollment_id, std::string_view member_id) {
  const auto& intent = preparation.intent;
  const auto& review = preparation.review;
  // Has to come before the dereference below, as the binding is optional in a signing intent.
  if (!intent.protectedProfileEnrollment) return intent_refused();
  const auto& binding = *intent.protectedProfileEnrollment;
  // The ids are tied in a chain, request to review and review to binding: if "e1" was asked for
  // and the review says "e1" but the binding "e2", the preparation is refused. An intent that
  // already carries a state is refused too.
  if (preparation.contract != kPreparationContract || intent.operationKind != "protected_profile_enrollment" ||
      intent.actorRegistrationRef != identity.actorRegistrationId || !intent.state.empty() ||
      review.enrollmentId != enrollment_id || review.memberId != member_id ||
      binding.enrollmentId != review.enrollmentId || binding.memberId != review.memberId) {
    return intent_refused();
  }
  // Ties the enrollment expiry in the review to the one inside the consent text. Since the review
  // check below wants expiresAt before enrollmentExpiresAt, an accepted review also ends before
  // the consent.
  const auto consent_expiry = read_consent_expiry(binding.consentJson);
  if (!consent_expiry || *consent_expiry != review.enrollmentExpiresAt) return intent_refused();
  if (!verify_protected_profile_enrollment_review(review) ||
      !verify_protected_profile_binding(binding, intent, identity)) {
    return intent_refused();
  }
  return preparation;
}

// Pairs the result with the preparation it answers through the enrollment and member ids; the
// consent digest is tested for its form.
bool verify_protected_profile_enrollment_approval(const ProtectedProfileEnrollmentApproval& approval,
                                                  const ProtectedProfileEnrollmentPreparation& preparation) {
  return approval.contract == kApprovalContract && approval.state == "approved" &&
         approval.enrollmentId == preparation.review.enrollmentId &&
         approval.memberId == preparation.review.memberId && is_sha256_digest_text(approval.consentDigest);
}

// Goes from field forms and the session's principal to the consent text itself. The size bound is
// tested before this function parses the text, and every failure gives the same plain false.
bool verify_protected_profile_binding(const ProtectedProfileEnrollmentIntentBinding& binding,
                                      const KeysteadSigningIntent& intent,
                                      const services::ActorRequestIdentity& identity) {
  if (!is_identifier_text(binding.enrollmentId) || binding.localApprovingPrincipalId != identity.principalId ||
      !is_identifier_text(binding.memberId) || !is_sha256_digest_text(binding.proposalDigest) ||
      !is_sha256_digest_text(binding.initialClosureDigest) || !is_controller_key_text(binding.controllerPublicKey) ||
      binding.consentJson.empty() || binding.consentJson.size() > kMaxConsentBytes ||
      intent.humanSummary.risk != "high") {
    return false;
  }
  auto consent = json::parse(binding.consentJson);
  if (!consent || !consent_holds(*consent, binding)) return false;
  // The members were checked on the parsed value but the hash below covers the raw text. Demanding
  // identical bytes makes both speak of one spelling: a consent with an added space parses equally
  // well and is refused here.
  if (canonical_json_text(*consent) != binding.consentJson) return false;
  // The intent's hash value is bare hex, without the "sha256:" prefix that the digest fields
  // carry.
  return crypto::to_hex(crypto::sha256(binding.consentJson)) == intent.payloadHash.value;
}

std::string canonical_json_text(const Value& value) {
  // The compact writer already holds object members in byte order and
  // escapes exactly the quotation mark, the reverse solidus and the control
  // characters.
  return json::write_compact(value);
}

// Looks at this one member alone, so a returned value says nothing about the rest of the consent
// and may be zero or negative.
std::optional<std::int64_t> read_consent_expiry(std::string_view consent_json) {
  auto consent = json::parse(consent_json);
  if (!consent || !consent->is_object()) return std::nullopt;
  return signed_integer(consent->find("expiresAt"));
}

std::string protected_enrollment_review_handle(std::string_view intent_id, std::string_view intent_hash) {
  // The line breaks keep the parts apart: without them the ids "ab" and "c" would give the same
  // text as "a" and "bc". Any change to the label, the order or the final line break changes every
  // handle.
  std::string text(kReviewHandleLabel);
  text += '\n';
  text += intent_id;
  text += '\n';
  text += intent_hash;
  text += '\n';
  return sha256_prefixed_hex(text);
}

}  // namespace quillmarsh::protected_profile

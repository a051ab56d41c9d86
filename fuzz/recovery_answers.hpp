#pragma once

// The recovery scope the exchange-answers target checks the Actor's
// recovery answers against, and the records made for it by the recovery
// tests' own builders: the preparation this desktop approved and retained,
// the Actor's result carrying the promotion evidence for it, and the
// takeover intent for that evidence. The target and its seed maker take
// them from here, so a seed is an answer the target's checks accept.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/record.hpp"
#include "base/time/rfc3339.hpp"
#include "core/recovery/recovery_promotion_records.hpp"
#include "core/session/linked_session.hpp"
#include "tests/support/recovery_records.hpp"

namespace quillmarsh::fuzz::recovery_answers {

inline const UtcTime kNow = *parse_rfc3339("2026-03-01T10:00:00Z");
// Issued ten seconds before now: every record is inside its window.
inline constexpr std::int64_t kIssuedAt = 1'772'359'200 - 10;
inline constexpr std::string_view kPreparationIntentId = "ksi-prep-1";
inline constexpr std::string_view kTakeoverIntentId = "ksi-takeover-1";

inline const recovery::RecoveryPromotionExpectation kScope{.authorityRealmId = "realm-main",
                                                           .ownerPrincipalId = "prn_alice",
                                                           .actorRegistrationId = "reg_0001",
                                                           .recoveryAuthorityId = "recovery-authority-1",
                                                           .recoveryKeyRef = "recovery-key-1"};

inline recovery::PreparationAuthorization preparation_authorization() {
  return test_support::recovery_preparation_authorization(kScope, kIssuedAt);
}

inline json::Value promotion_evidence() {
  return json::to_value(recovery::kPromotionEvidence,
                        test_support::recovery_promotion_evidence(preparation_authorization(), kIssuedAt));
}

// The preparation as this desktop retains it for `session` once approved.
// Its host signature is not checked where the result is read, so it is left
// empty.
inline recovery::RetainedPreparationApproval retained_preparation(const session::DesktopLinkedSession& session) {
  const auto authorization = preparation_authorization();
  const auto answer = test_support::recovery_preparation_answer(authorization, std::string(kPreparationIntentId),
                                                                "realm-main", kScope.actorRegistrationId);
  return test_support::recovery_retained_preparation(
      session, kScope,
      {std::string(recovery::kPreparationApprovalContract), std::string(kPreparationIntentId),
       answer.find("authorizationDigest")->as_string(), ""},
      authorization);
}

// The Actor's result for the retained preparation: its promotion evidence,
// consumed five seconds after the preparation was issued.
inline json::Value preparation_result() {
  return test_support::recovery_preparation_result(preparation_authorization(), std::string(kPreparationIntentId),
                                                   promotion_evidence(), "2026-03-01T09:59:55Z");
}

// The Actor's takeover intent for that evidence.
inline json::Value takeover_answer() {
  const auto evidence = test_support::recovery_promotion_evidence(preparation_authorization(), kIssuedAt);
  const auto authorization = test_support::recovery_takeover_authorization(
      kScope, evidence, test_support::recovery_evidence_digest(promotion_evidence()), kIssuedAt);
  return test_support::recovery_takeover_answer(authorization, std::string(kTakeoverIntentId), kScope);
}

}  // namespace quillmarsh::fuzz::recovery_answers

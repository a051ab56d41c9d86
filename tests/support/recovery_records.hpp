#pragma once

// The records of recovery promotion as the Actor service makes them, each
// consistent in every member, so the core's checks can be tested member by
// member and the fuzz targets start from answers those checks accept. No
// HTTP and no test framework: the fuzz seed maker links them too.

#include <cstdint>
#include <string>

#include "base/json/value.hpp"
#include "core/recovery/recovery_promotion_records.hpp"
#include "core/session/linked_session.hpp"

namespace quillmarsh::test_support {

recovery::PreparationAuthorization recovery_preparation_authorization(
    const recovery::RecoveryPromotionExpectation& scope, std::int64_t issued_at);
// The whole preparation answer for the authorization, consistent in every
// member (digest, signing message, payload hash, summary, review).
json::Value recovery_preparation_answer(const recovery::PreparationAuthorization& authorization,
                                        std::string intent_id, std::string actor_hub_id,
                                        std::string actor_registration_id);
recovery::PromotionEvidence recovery_promotion_evidence(const recovery::PreparationAuthorization& authorization,
                                                        std::int64_t issued_at, int votes = 2);
json::Value recovery_preparation_result(const recovery::PreparationAuthorization& authorization,
                                        std::string intent_id, const json::Value& evidence, std::string consumed_at);
recovery::RecoveryPromotionAuthorization recovery_takeover_authorization(
    const recovery::RecoveryPromotionExpectation& scope, const recovery::PromotionEvidence& evidence,
    std::string evidence_digest, std::int64_t issued_at);
// The authorization value carries the empty `signature` member.
json::Value recovery_takeover_answer(const recovery::RecoveryPromotionAuthorization& authorization,
                                     std::string intent_id, const recovery::RecoveryPromotionExpectation& scope);
std::string recovery_evidence_digest(const json::Value& evidence);
// The preparation as the desktop retains it for `session` once `approval` is
// given.
recovery::RetainedPreparationApproval recovery_retained_preparation(const session::DesktopLinkedSession& session,
                                                                    const recovery::RecoveryPromotionExpectation& scope,
                                                                    recovery::PreparationApproval approval,
                                                                    recovery::PreparationAuthorization authorization);

}  // namespace quillmarsh::test_support

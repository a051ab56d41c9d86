#pragma once

// The preparation, the first signed step of recovery promotion: the
// current replicas are asked for durable promises to fence the failed
// writer and accept a candidate at a later term. The Actor's preparation
// answer is checked byte for byte, the person's approval is signed and
// retained in the credential store, and the Actor's result (the promotion
// evidence, a quorum of signed votes) is checked before the retained
// approval goes.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/value.hpp"
#include "base/time/clock.hpp"
#include "core/custody/stored_credentials.hpp"
#include "core/keystead/host_signing.hpp"
#include "core/recovery/recovery_promotion_records.hpp"
#include "core/services/actor_client.hpp"
#include "core/services/core_error.hpp"
#include "core/session/linked_session.hpp"

namespace quillmarsh::recovery {

inline constexpr std::string_view kPreparationAuthorizationContract =
    "quillmarsh.protected-recovery-promotion-preparation-authorization.v1";
inline constexpr std::string_view kPreparationAnswerContract =
    "quillmarsh.keystead.protected-failover-takeover-preparation-request.v1";
inline constexpr std::string_view kPreparationResultContract =
    "quillmarsh.keystead.protected-failover-takeover-preparation-result.v1";
inline constexpr std::string_view kPreparationReviewHandleLabel =
    "quillmarsh.desktop.recovery-promotion-preparation-review.v1";
inline constexpr std::string_view kPromotionEvidenceContract = "quillmarsh.protected-writer-promotion-evidence.v1";
inline constexpr std::string_view kPromotionVoteContract = "quillmarsh.protected-writer-promotion-vote.v1";
inline constexpr std::string_view kSecondApprovalNotice =
    "Durable promises may fence the current writer; a second approval is required to install the candidate.";

struct PendingRecoveryPreparation {
  PreparationAuthorization authorization;
  std::string authorizationDigest;
  std::string signingMessage;
  std::string intentId;
  RecoveryPreparationReviewView view;
};

// What the Actor's accepted preparation result hands on.
struct PreparationResult {
  std::string intentId;
  json::Value promotionEvidence;
};

std::string recovery_preparation_entry_name(const session::DesktopLinkedSession& session);

// The effect text the intent's summary must carry.
std::string preparation_effect_text(const PreparationAuthorization& authorization);

// The scope and the protected Actor context (the Actor client's URL and
// identity) agree with the linked session.
Result<void, services::CoreError> check_recovery_context(const services::ActorClient& actor,
                                                         const RecoveryPromotionExpectation& scope,
                                                         const session::DesktopLinkedSession& session,
                                                         const services::VerifiedApplicationIdentity& identity,
                                                         const Clock& clock);

Result<PendingRecoveryPreparation, services::CoreError> build_recovery_preparation_review(
    std::string_view answer, const RecoveryPromotionExpectation& scope, UtcTime now);

bool validate_preparation_authorization(const PreparationAuthorization& authorization,
                                        const RecoveryPromotionExpectation& scope, std::int64_t now);

Result<void, services::CoreError> approve_and_retain_recovery_preparation(
    const PendingRecoveryPreparation& pending, std::string_view handle, std::string_view confirmation,
    const keystead::ProtectedHostKey& key, const RecoveryPromotionExpectation& scope,
    const session::DesktopLinkedSession& session, const services::VerifiedApplicationIdentity& identity,
    const custody::CredentialStore& store, const Clock& clock);

Result<RetainedPreparationApproval, services::CoreError> load_retained_recovery_preparation(
    const RecoveryPromotionExpectation& scope, const session::DesktopLinkedSession& session,
    const services::VerifiedApplicationIdentity& identity, const Clock& clock, const custody::CredentialStore& store);

Result<void, services::CoreError> check_retained_preparation_context(const services::ActorClient& actor,
                                                                     const RetainedPreparationApproval& retained);

Result<PreparationResult, services::CoreError> check_preparation_result(std::string_view answer,
                                                                        const RetainedPreparationApproval& retained,
                                                                        UtcTime now);

// Whether a retained preparation entry of this app instance can be proven
// useless: its bytes are not a retained preparation at all, or it is this
// session's and its authorization has expired. Nothing else qualifies, so
// a discard never throws away an approval that could still be finished.
enum class RetainedPreparationDisposition { absent, usable_or_unproven, unreadable, expired, unavailable };
RetainedPreparationDisposition classify_retained_recovery_preparation(const session::DesktopLinkedSession& session,
                                                                      const custody::CredentialStore& store,
                                                                      UtcTime now);

}  // namespace quillmarsh::recovery

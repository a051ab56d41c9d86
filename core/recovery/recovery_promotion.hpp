#pragma once

// The protected failover takeover, the second signed step of recovery
// promotion: the request built from validated promotion evidence, every
// check of the Actor's takeover answer, the review the person sees, the
// signed approval retained in the credential store until the Actor's result
// has been checked, and its conclusion. Also the canonical text and the
// labeled digest every signed or digested recovery record rests on.
//
// The person's approval is signed once; a retained approval is submitted
// again unchanged until its result checks out, and only then deleted.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

inline constexpr std::string_view kTakeoverRequestContract = "quillmarsh.actor-protected-profile-takeover-request.v1";
inline constexpr std::string_view kTakeoverAnswerContract =
    "quillmarsh.keystead.protected-failover-takeover-request.v1";
inline constexpr std::string_view kTakeoverResultContract = "quillmarsh.keystead.protected-failover-takeover-result.v1";
inline constexpr std::string_view kTakeoverAuthorizationContract =
    "quillmarsh.protected-recovery-promotion-authorization.v1";
inline constexpr std::string_view kTakeoverReviewHandleLabel = "quillmarsh.desktop.recovery-promotion-review.v1";
inline constexpr std::size_t kRecoveryAnswerMaxBytes = 65'536;
inline constexpr std::size_t kRecoverySigningMessageMaxBytes = 32'768;

// --- Shared rules of recovery promotion ---

// 1 to 128 letters, digits, '-', '.', ':' or '_'.
bool is_recovery_identifier(std::string_view text) noexcept;
// Standard padded Base64 of a strict DER P-256 signature, re-encoding to
// the same text.
bool is_canonical_signature_text(std::string_view text);
// Standard padded Base64 of exactly 64 bytes (88 characters). Attestation,
// candidate and vote signatures are checked for this form only: the
// service that vouches for them is reached over pinned TLS.
bool is_canonical_64_byte_signature_text(std::string_view text);

// Numbers must be integers in the signed 64-bit range; objects keep their
// members in byte order of the names. RuntimeInvalidContract otherwise.
Result<json::Value, services::CoreError> canonicalize_json_for_signing(const json::Value& value);
// The canonical value written compactly.
Result<std::string, services::CoreError> canonical_json_text(const json::Value& value);
// "sha256:" over the label, a line feed, then the message.
std::string labeled_sha256_digest(std::string_view label, std::string_view message);

// The object's member names, as a set, are exactly `names`.
bool has_exact_members(const json::Value& value, std::initializer_list<std::string_view> names);

// The approval as the request body's value (members then sort by name).
json::Value write_approval_value(const RecoveryPromotionApproval& approval);
json::Value write_approval_value(const PreparationApproval& approval);
// The Actor's takeover result from a parsed object; ActorHubInvalidContract.
Result<RecoveryPromotionResult, services::CoreError> read_recovery_promotion_result_value(const json::Value& value);

// --- The takeover ---

struct RecoveryPromotionTakeoverReview {
  std::string intentId;
  std::string authorizationId;
  std::string authorizationDigest;
  std::string signingMessage;
  RecoveryPromotionReviewView view;
};

struct AuthorizedTakeover {
  RecoveryPromotionApproval approval;
  std::string authorizationId;
  std::string failedWriterMemberId;
  std::string writerMemberId;
  std::int64_t term = 0;
};

std::string recovery_promotion_entry_name(const session::DesktopLinkedSession& session);

json::Value build_takeover_request_value(const json::Value& evidence);
std::string native_evidence_authority_realm_id(const json::Value& evidence);
std::string native_evidence_owner_principal_id(const json::Value& evidence);

Result<RecoveryPromotionTakeoverReview, services::CoreError> build_failover_takeover_review(
    std::string_view answer, const RecoveryPromotionExpectation& scope, UtcTime now);

Result<void, services::CoreError> approve_and_retain_recovery_promotion(
    const RecoveryPromotionTakeoverReview& review, std::string_view handle, std::string_view confirmation,
    const keystead::ProtectedHostKey& key, const RecoveryPromotionExpectation& scope,
    const session::DesktopLinkedSession& session, const services::VerifiedApplicationIdentity& identity,
    const custody::CredentialStore& store, const Clock& clock);

Result<AuthorizedTakeover, services::CoreError> authorize_failover_takeover(
    const RecoveryPromotionExpectation& scope, const session::DesktopLinkedSession& session,
    const services::VerifiedApplicationIdentity& identity, const custody::CredentialStore& store, const Clock& clock);

Result<void, services::CoreError> check_failover_takeover_result(const RecoveryPromotionResult& result,
                                                                 const AuthorizedTakeover& authorized);

Result<void, services::CoreError> conclude_failover_takeover(std::string_view intent_id,
                                                             const RecoveryPromotionExpectation& scope,
                                                             const session::DesktopLinkedSession& session,
                                                             const services::VerifiedApplicationIdentity& identity,
                                                             const custody::CredentialStore& store,
                                                             const Clock& clock);

Result<RecoveryPromotionExpectation, services::CoreError> load_retained_recovery_promotion(
    const session::DesktopLinkedSession& session, const services::VerifiedApplicationIdentity& identity,
    const custody::CredentialStore& store, const Clock& clock);

// Shared by both retained records: absent -> write, identical bytes ->
// success without writing, other bytes -> RuntimeInvalidContract and the
// entry unchanged, store unusable -> GatewayProofUnavailable.
Result<void, services::CoreError> retain_once(const custody::CredentialStore& store, std::string_view service,
                                              std::string_view entry, const std::string& text);

}  // namespace quillmarsh::recovery

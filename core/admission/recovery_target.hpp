#pragma once

// Source-absent recovery: the signed request for a recovery target, the
// recovery target a recovery authority's authentication service answers with
// (a short-lived statement signed with Ed25519), its verification into an
// admission target, and the signed admission request sent for that target.
//
// Request digests and proofs: the request's signed fields (all but
// requestDigest and applicationProofSignature) are written as canonical JSON
// (compact, object keys ascending at every depth); the digest is "sha256:" and
// the lowercase hex SHA-256 of the request's digest domain, a line feed and
// that text; the proof is the app instance's ES256 signature (DER, padded
// standard base64) over the proof domain, "POST", the request path, the
// audience and the digest, each ended by a line feed.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/time/clock.hpp"
#include "base/url/url.hpp"
#include "core/admission/source_absent_target.hpp"
#include "core/gateway/gateway_key.hpp"
#include "core/services/core_error.hpp"

namespace quillmarsh::admission {

inline constexpr std::string_view kUserauthAudience = "quillmarsh-rt-userauth";

inline constexpr std::string_view kRecoveryTargetRequestPath = "/api/device-native/source-absent-recovery-target";
inline constexpr std::string_view kRecoveryTargetRequestContract =
    "quillmarsh.userauth.source-absent-recovery-target-request.v1";
inline constexpr std::string_view kRecoveryTargetRequestDigestDomain =
    "quillmarsh.userauth.source-absent-recovery-target-request-digest.v1";
inline constexpr std::string_view kRecoveryTargetRequestProofDomain =
    "quillmarsh.userauth.source-absent-recovery-target-request-proof.v1";
inline constexpr std::string_view kRecoveryTargetContract = "quillmarsh.userauth.source-absent-recovery-target.v1";

inline constexpr std::string_view kAdmissionRequestPath = "/api/device-native/source-absent-admission";
// No version suffix on this one; the version is in contractVersion.
inline constexpr std::string_view kAdmissionRequestContract = "quillmarsh.userauth.source-absent-native-admission-request";
inline constexpr std::string_view kAdmissionRequestDigestDomain =
    "quillmarsh.userauth.source-absent-native-admission-request-digest.v1";
inline constexpr std::string_view kAdmissionRequestProofDomain =
    "quillmarsh.userauth.source-absent-native-admission-request-proof.v1";
inline constexpr std::string_view kAdmissionResponseContract = "quillmarsh.actor.source-absent-native-admission-response";

// How long a recovery-target request is valid after it was issued, and the
// longest a recovery or admission target may be valid ahead of now.
inline constexpr std::int64_t kRecoveryTargetRequestLifetimeSeconds = 30;
inline constexpr std::int64_t kTargetWindowSeconds = 60;
inline constexpr std::size_t kRecoveryTargetBodyMaxBytes = 65'536;

// This installation as the requester states it; the service echoes it.
struct SourceAbsentInstallation {
  std::string applicationId;
  std::string appInstanceId;
  std::string appPublicKey;
  std::string credentialId;
  std::string deviceId;
  std::string platform;
  std::string signerIdentity;
  friend bool operator==(const SourceAbsentInstallation&, const SourceAbsentInstallation&) = default;
};

struct SourceAbsentRecoveryTargetRecord {
  std::string contract;
  std::string contractVersion;
  std::string credentialId;
  std::string deviceId;
  std::int64_t expiresAt = 0;
  SourceAbsentInstallation installation;
  std::string principalId;
  std::string replacementActorMemberId;
  std::string replacementActorOrigin;
  std::string replacementActorRuntimeId;
  std::string replacementActorTrustKeyRef;
  std::string replacementUserauthOrigin;
  std::int64_t sourceLossBoundaryAt = 0;
  std::string sourceUserauthRealmId;
  std::string witnessDigest;
  std::string recordDigest;
  std::string issuerRealmId;
  std::string issuerRuntimeId;
  std::string issuerKeyId;
  std::string issuerPublicKey;
  std::string signature;
  friend bool operator==(const SourceAbsentRecoveryTargetRecord&, const SourceAbsentRecoveryTargetRecord&) = default;
};

inline const auto kSourceAbsentInstallation = json::record<SourceAbsentInstallation>(
    "SourceAbsentInstallation", json::field("applicationId", &SourceAbsentInstallation::applicationId),
    json::field("appInstanceId", &SourceAbsentInstallation::appInstanceId),
    json::field("appPublicKey", &SourceAbsentInstallation::appPublicKey),
    json::field("credentialId", &SourceAbsentInstallation::credentialId),
    json::field("deviceId", &SourceAbsentInstallation::deviceId),
    json::field("platform", &SourceAbsentInstallation::platform),
    json::field("signerIdentity", &SourceAbsentInstallation::signerIdentity));

inline const auto kSourceAbsentRecoveryTargetRecord = json::record<SourceAbsentRecoveryTargetRecord>(
    "SourceAbsentRecoveryTargetRecord", json::field("contract", &SourceAbsentRecoveryTargetRecord::contract),
    json::field("contractVersion", &SourceAbsentRecoveryTargetRecord::contractVersion),
    json::field("credentialId", &SourceAbsentRecoveryTargetRecord::credentialId),
    json::field("deviceId", &SourceAbsentRecoveryTargetRecord::deviceId),
    json::field("expiresAt", &SourceAbsentRecoveryTargetRecord::expiresAt),
    json::field("installation", &SourceAbsentRecoveryTargetRecord::installation, kSourceAbsentInstallation),
    json::field("principalId", &SourceAbsentRecoveryTargetRecord::principalId),
    json::field("replacementActorMemberId", &SourceAbsentRecoveryTargetRecord::replacementActorMemberId),
    json::field("replacementActorOrigin", &SourceAbsentRecoveryTargetRecord::replacementActorOrigin),
    json::field("replacementActorRuntimeId", &SourceAbsentRecoveryTargetRecord::replacementActorRuntimeId),
    json::field("replacementActorTrustKeyRef", &SourceAbsentRecoveryTargetRecord::replacementActorTrustKeyRef),
    json::field("replacementUserauthOrigin", &SourceAbsentRecoveryTargetRecord::replacementUserauthOrigin),
    json::field("sourceLossBoundaryAt", &SourceAbsentRecoveryTargetRecord::sourceLossBoundaryAt),
    json::field("sourceUserauthRealmId", &SourceAbsentRecoveryTargetRecord::sourceUserauthRealmId),
    json::field("witnessDigest", &SourceAbsentRecoveryTargetRecord::witnessDigest),
    json::field("recordDigest", &SourceAbsentRecoveryTargetRecord::recordDigest),
    json::field("issuerRealmId", &SourceAbsentRecoveryTargetRecord::issuerRealmId),
    json::field("issuerRuntimeId", &SourceAbsentRecoveryTargetRecord::issuerRuntimeId),
    json::field("issuerKeyId", &SourceAbsentRecoveryTargetRecord::issuerKeyId),
    json::field("issuerPublicKey", &SourceAbsentRecoveryTargetRecord::issuerPublicKey),
    json::field("signature", &SourceAbsentRecoveryTargetRecord::signature));

// Whole documents: one value (object or array form) and only white space after it.
json::Read<SourceAbsentRecoveryTargetRecord> deserialize_source_absent_recovery_target_record(std::string_view text);
json::Read<SourceAbsentInstallation> deserialize_source_absent_installation(std::string_view text);
json::Read<PersistedSourceAbsentAdmissionTarget> deserialize_persisted_source_absent_admission_target(
    std::string_view text);

// The record's value with every key but those `without` names, as canonical text.
std::string source_absent_record_canonical_text(const SourceAbsentRecoveryTargetRecord& record,
                                                std::span<const std::string_view> without);
// "sha256:" and the hex SHA-256 of the canonical text without recordDigest,
// the four issuer fields and the signature; no domain text before it.
std::string source_absent_record_digest(const SourceAbsentRecoveryTargetRecord& record);
// The contract, a line feed and the canonical text without the signature.
std::string source_absent_record_signing_text(const SourceAbsentRecoveryTargetRecord& record);

// What the caller assembles for one recovery authority.
struct SourceAbsentRequestContext {
  Url userauthOrigin;
  std::string expectedIssuerRealmId;
  std::string expectedIssuerRuntimeId;
  std::string sourceUserauthRealmId;
  std::string principalId;
  std::string credentialId;
  std::string applicationId;
  std::string appInstanceId;
  std::string appPublicKey;
  std::string deviceId;
  std::string platform;
  std::string signerIdentity;
  Url actorOrigin;
  std::string replacementActorRuntimeId;
  std::string replacementActorTrustKeyRef;
};

// https, or http to exactly "localhost" or "127.0.0.1"; no user name or
// password, path "/", no query, no fragment; any port.
bool is_service_origin_url(const Url& url);
bool is_sha256_digest_text_any_case(std::string_view text) noexcept;
// 1 to 512 bytes, no carriage return or line feed.
bool is_single_line_text(std::string_view text) noexcept;

Result<void, services::CoreError> validate_source_absent_request_context(const SourceAbsentRequestContext& context);
// The target's form (check_source_absent_target), then sourceLossBoundaryAt <=
// now < expiresAt <= now + 60 s; else AlignmentBootstrapInvalid.
Result<void, services::CoreError> check_source_absent_target_window(const SourceAbsentAdmissionTarget& target,
                                                                    UtcTime now);

struct SourceAbsentRecoveryTargetRequest {
  std::string contract;
  std::string contractVersion;
  std::string requestPath;
  std::string audience;
  std::string sourceUserauthRealmId;
  std::string principalId;
  std::string credentialId;
  SourceAbsentInstallation installation;
  std::string nonce;
  std::int64_t issuedAt = 0;
  std::int64_t expiresAt = 0;
  std::string requestDigest;
  std::string applicationProofSignature;
};

struct SourceAbsentAdmissionRequest {
  std::string contract;
  std::string contractVersion;
  std::string requestPath;
  std::string audience;
  std::string sourceUserauthRealmId;
  std::string replacementActorMemberId;
  std::string principalId;
  std::string credentialId;
  SourceAbsentInstallation installation;
  std::string nonce;
  std::int64_t issuedAt = 0;
  std::int64_t expiresAt = 0;
  std::int64_t sourceLossBoundaryAt = 0;
  std::string requestDigest;
  std::string applicationProofSignature;
};

// The context and nonce checked (AlignmentBootstrapInvalid), issuedAt = now in
// whole seconds and expiresAt 30 s later, digest and proof made.
Result<SourceAbsentRecoveryTargetRequest, services::CoreError> build_source_absent_recovery_target_request(
    const gateway::GatewayClient& gateway, const SourceAbsentRequestContext& context, std::string_view nonce,
    UtcTime now);
// The canonical text of the eleven signed fields.
std::string source_absent_recovery_target_digest_text(const SourceAbsentRecoveryTargetRequest& request);
// All thirteen fields as canonical JSON.
std::string encode_source_absent_recovery_target_body(const SourceAbsentRecoveryTargetRequest& request);

// Checks the answer body against the context, the expected issuer and now,
// and gives the admission target. Unreadable: ActorHubInvalidContract with
// the reader's failure; a context or target form fault:
// AlignmentBootstrapInvalid; anything else: RuntimeInvalidContract.
Result<SourceAbsentAdmissionTarget, services::CoreError> verify_source_absent_recovery_target(
    std::string_view body, const SourceAbsentRequestContext& context, std::string_view expected_issuer_key_id,
    std::span<const std::uint8_t> expected_issuer_public_key, UtcTime now);

// The nonce and the target's form and window at `now` checked, the clock read
// once more (still before expiresAt), then digest and proof made; every
// refusal AlignmentBootstrapInvalid.
Result<SourceAbsentAdmissionRequest, services::CoreError> build_source_absent_admission_request(
    const gateway::GatewayClient& gateway, const SourceAbsentAdmissionTarget& target, std::string_view nonce,
    UtcTime now, const Clock& clock = system_clock());
// The canonical text of the thirteen signed fields.
std::string source_absent_admission_digest_text(const SourceAbsentAdmissionRequest& request);
// All fifteen fields as canonical JSON.
std::string encode_source_absent_admission_body(const SourceAbsentAdmissionRequest& request);

}  // namespace quillmarsh::admission

/*
 * Builds and signs the two requests of source-absent recovery and verifies the signed answer that
 * comes between them. A checked context becomes a recovery-target request; the answer to it is
 * held against the same context and an issuer key the caller supplies, and yields an admission
 * target; that target, while its window is open, becomes the admission request. Both requests
 * share one signing path: a field list gives the canonical text, the text gives the digest, and
 * the digest goes into the proof message. The encode functions write the same field list plus
 * digest and proof, so what is signed and what is sent cannot drift apart. No state is kept
 * between calls.
 */
#include "core/admission/recovery_target.hpp"

#include <algorithm>
#include <limits>

#include "base/crypto/ed25519.hpp"
#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/text/identifiers.hpp"
#include "core/services/canonical_json.hpp"

namespace quillmarsh::admission {
namespace {

using services::CoreError;
using services::CoreErrorKind;

auto fail(CoreErrorKind kind) { return unexpected(CoreError(kind)); }

constexpr std::size_t kMaxNonceBytes = 512;
constexpr std::size_t kMaxProofMessageBytes = 16'384;

// is_single_line_text already stops at 512 bytes, so raising kMaxNonceBytes alone lets no longer
// nonce through.
bool is_request_nonce(std::string_view nonce) { return is_single_line_text(nonce) && nonce.size() <= kMaxNonceBytes; }

json::Value installation_value(const SourceAbsentInstallation& installation) {
  return json::to_value(kSourceAbsentInstallation, installation);
}

// Hashes in pieces, so the text is not copied to put the domain before it. The result is 71
// characters: 7 for the prefix and 64 hex digits.
std::string prefixed_sha256(std::string_view domain, std::string_view text) {
  crypto::Sha256 hash;
  hash.update(domain);
  hash.update("\n");
  hash.update(text);
  return "sha256:" + lower_hex_encode(hash.finish());
}

// The digest and the proof over it, filled into the request.
template <class Request>
Result<void, CoreError> sign_request(const gateway::GatewayClient& gateway, Request& request,
                                     std::string_view digest_text, std::string_view digest_domain,
                                     std::string_view proof_domain) {
  // The digest has to be set first, because it is the last line of the message signed below.
  request.requestDigest = prefixed_sha256(digest_domain, digest_text);
  std::string message;
  // The order of these five lines is part of what is signed. The other request fields are not
  // listed, since the digest already covers them.
  for (const std::string_view line :
       {proof_domain, std::string_view("POST"), std::string_view(request.requestPath),
        std::string_view(request.audience), std::string_view(request.requestDigest)}) {
    message.append(line).push_back('\n');
  }
  // The limit is tested before the gateway is asked for a signature; a message of exactly 16384
  // bytes still passes.
  if (message.empty() || message.size() > kMaxProofMessageBytes) return fail(CoreErrorKind::AlignmentBootstrapInvalid);
  request.applicationProofSignature = gateway::sign_p256_der_base64(gateway, message);
  return {};
}

// The members both requests sign (the object keeps them sorted).
template <class Request>
json::Value::Object shared_signed_fields(const Request& r) {
  // requestDigest and applicationProofSignature are left out because both are computed from this
  // object. The body starts from the same object, so a field missing here is neither signed nor
  // sent.
  json::Value::Object o;
  o.emplace("audience", r.audience);
  o.emplace("contract", r.contract);
  o.emplace("contractVersion", r.contractVersion);
  o.emplace("credentialId", r.credentialId);
  o.emplace("expiresAt", r.expiresAt);
  o.emplace("installation", installation_value(r.installation));
  o.emplace("issuedAt", r.issuedAt);
  o.emplace("nonce", r.nonce);
  o.emplace("principalId", r.principalId);
  o.emplace("requestPath", r.requestPath);
  o.emplace("sourceUserauthRealmId", r.sourceUserauthRealmId);
  return o;
}

json::Value::Object recovery_request_signed_fields(const SourceAbsentRecoveryTargetRequest& r) {
  return shared_signed_fields(r);
}

// Adds the two fields that only the admission request has, which brings the eleven shared ones to
// thirteen.
json::Value::Object admission_request_signed_fields(const SourceAbsentAdmissionRequest& r) {
  json::Value::Object o = shared_signed_fields(r);
  o.emplace("replacementActorMemberId", r.replacementActorMemberId);
  o.emplace("sourceLossBoundaryAt", r.sourceLossBoundaryAt);
  return o;
}

// The request's body: its signed members with the digest and the proof.
template <class Request>
std::string signed_body(json::Value::Object signed_fields, const Request& request) {
  // Digest and proof are copied as they stand, not computed again, so the request must not change
  // between signing and encoding.
  signed_fields.emplace("requestDigest", request.requestDigest);
  signed_fields.emplace("applicationProofSignature", request.applicationProofSignature);
  return services::canonical_json_text(json::Value(std::move(signed_fields)));
}

// This installation as both requests name it, for the credential, device,
// platform and signer that `source` (the request context or the target)
// gives.
template <class Source>
SourceAbsentInstallation this_installation(const gateway::GatewayClient& gateway, const Source& source) {
  // The application id, instance id and public key come from the gateway, not from `source`. The
  // verifier compares the answer's installation with the context's own copies, so a context must
  // carry the gateway's values or an answer echoing this installation is refused.
  return SourceAbsentInstallation{
      .applicationId = gateway.application_id(),
      .appInstanceId = gateway.app_instance_id(),
      .appPublicKey = gateway.public_key_text(),
      .credentialId = source.credentialId,
      .deviceId = source.deviceId,
      .platform = source.platform,
      .signerIdentity = source.signerIdentity,
  };
}

// Succeeds only if the decoded bytes have exactly the given length; on failure `out` keeps what it
// held.
bool decodes_to(std::string_view text, std::size_t length, std::vector<std::uint8_t>& out) {
  auto bytes = base64_decode(text);
  if (!bytes || bytes->size() != length) return false;
  out = std::move(*bytes);
  return true;
}

}  // namespace

// The record comes back with its contract, times, digest and signature unchecked;
// verify_source_absent_recovery_target does that.
json::Read<SourceAbsentRecoveryTargetRecord> deserialize_source_absent_recovery_target_record(std::string_view text) {
  return json::read_text(kSourceAbsentRecoveryTargetRecord, text);
}
json::Read<SourceAbsentInstallation> deserialize_source_absent_installation(std::string_view text) {
  return json::read_text(kSourceAbsentInstallation, text);
}
json::Read<PersistedSourceAbsentAdmissionTarget> deserialize_persisted_source_absent_admission_target(
    std::string_view text) {
  return json::read_text(kPersistedSourceAbsentAdmissionTarget, text);
}

// Writes the text from the parsed record, not from the received bytes, so the sender's spacing and
// key order have no effect on the digest or the signature check.
std::string source_absent_record_canonical_text(const SourceAbsentRecoveryTargetRecord& record,
                                                std::span<const std::string_view> without) {
  json::Value value = json::to_value(kSourceAbsentRecoveryTargetRecord, record);
  auto& object = value.as_object();
  for (const std::string_view key : without) {
    // Only top-level keys are dropped, never those inside installation, and a name that is not
    // present is passed over.
    if (auto it = object.find(key); it != object.end()) object.erase(it);
  }
  return services::canonical_json_text(value);
}

std::string source_absent_record_digest(const SourceAbsentRecoveryTargetRecord& record) {
  // The digest cannot cover itself. The issuer fields are left out here too, but they stay in the
  // signing text, so the signature covers them.
  static constexpr std::string_view kWithout[] = {"recordDigest", "issuerRealmId", "issuerRuntimeId",
                                                  "issuerKeyId",  "issuerPublicKey", "signature"};
  const std::string text = source_absent_record_canonical_text(record, kWithout);
  return "sha256:" + lower_hex_encode(crypto::sha256(text));
}

std::string source_absent_record_signing_text(const SourceAbsentRecoveryTargetRecord& record) {
  // recordDigest stays in, so the signature covers the digest as well as the fields it was made
  // from.
  static constexpr std::string_view kWithout[] = {"signature"};
  return std::string(kRecoveryTargetContract) + "\n" + source_absent_record_canonical_text(record, kWithout);
}

bool is_service_origin_url(const Url& url) {
  const auto host = url.host();
  // The host may be absent, so it is tested before it is dereferenced; only the http case looks at
  // it.
  const bool scheme_ok =
      url.scheme() == "https" || (url.scheme() == "http" && host && (*host == "localhost" || *host == "127.0.0.1"));
  return scheme_ok && !url.has_credentials() && url.path() == "/" && !url.query() && !url.fragment();
}

bool is_sha256_digest_text_any_case(std::string_view text) noexcept {
  // 71 is the 7 characters of the prefix plus 64 hex digits. Only the digits may be in either
  // case; the prefix must be lowercase.
  if (text.size() != 71 || !text.starts_with("sha256:")) return false;
  for (const char c : text.substr(7)) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool is_single_line_text(std::string_view text) noexcept {
  return !text.empty() && text.size() <= 512 && text.find_first_of("\r\n") == std::string_view::npos;
}

Result<void, CoreError> validate_source_absent_request_context(const SourceAbsentRequestContext& c) {
  // The lower limits 10 and 8 are the lengths of the two key prefixes. What follows a prefix is
  // not decoded here.
  const bool ok = is_service_origin_url(c.userauthOrigin) && is_service_origin_url(c.actorOrigin) &&
                  is_valid_opaque_id(c.expectedIssuerRealmId) && is_valid_opaque_id(c.expectedIssuerRuntimeId) &&
                  is_valid_opaque_id(c.sourceUserauthRealmId) && is_valid_opaque_id(c.principalId) &&
                  is_valid_opaque_id(c.credentialId) && is_valid_opaque_id(c.applicationId) &&
                  is_valid_opaque_id(c.appInstanceId) && c.appPublicKey.size() >= 10 &&
                  c.appPublicKey.starts_with("p256:x963:") && is_valid_opaque_id(c.deviceId) &&
                  is_valid_opaque_id(c.platform) && is_valid_opaque_id(c.signerIdentity) &&
                  c.replacementActorTrustKeyRef.size() >= 8 && c.replacementActorTrustKeyRef.size() <= 512 &&
                  c.replacementActorTrustKeyRef.starts_with("ed25519:") &&
                  is_valid_opaque_id(c.replacementActorRuntimeId);
  if (!ok) return fail(CoreErrorKind::AlignmentBootstrapInvalid);
  return {};
}

Result<void, CoreError> check_source_absent_target_window(const SourceAbsentAdmissionTarget& target, UtcTime now) {
  // The form comes first, and its own error is passed on unchanged.
  if (auto checked = check_source_absent_target(target); !checked) return checked;
  // With now at 1000 s, an expiresAt of 1060 passes while 1061 and 1000 are refused; a loss
  // boundary of exactly 1000 passes. The difference is taken only once expiresAt is known to be
  // later than now.
  if (now < target.sourceLossBoundaryAt || !(now < target.expiresAt) ||
      target.expiresAt - now > std::chrono::seconds(kTargetWindowSeconds)) {
    return fail(CoreErrorKind::AlignmentBootstrapInvalid);
  }
  return {};
}

Result<SourceAbsentRecoveryTargetRequest, CoreError> build_source_absent_recovery_target_request(
    const gateway::GatewayClient& gateway, const SourceAbsentRequestContext& context, std::string_view nonce,
    UtcTime now) {
  if (auto checked = validate_source_absent_request_context(context); !checked) return unexpected(checked.error());
  if (!is_request_nonce(nonce)) return fail(CoreErrorKind::AlignmentBootstrapInvalid);
  const std::int64_t issued_at = now.unix_seconds();
  // A clock this far off cannot have issued a request anyone will accept.
  if (issued_at > std::numeric_limits<std::int64_t>::max() - kRecoveryTargetRequestLifetimeSeconds) {
    return fail(CoreErrorKind::AlignmentBootstrapInvalid);
  }
  SourceAbsentRecoveryTargetRequest request{
      .contract = std::string(kRecoveryTargetRequestContract),
      .contractVersion = "1",
      .requestPath = std::string(kRecoveryTargetRequestPath),
      .audience = std::string(kUserauthAudience),
      .sourceUserauthRealmId = context.sourceUserauthRealmId,
      .principalId = context.principalId,
      .credentialId = context.credentialId,
      .installation = this_installation(gateway, context),
      .nonce = std::string(nonce),
      .issuedAt = issued_at,
      .expiresAt = issued_at + kRecoveryTargetRequestLifetimeSeconds,
      .requestDigest = {},
      .applicationProofSignature = {},
  };
  // Every signed field must be in place by now, since a later change would no longer match the
  // digest. The digest text is a temporary that lives until the call returns, which is long enough
  // for the view sign_request takes.
  if (auto signed_ok = sign_request(gateway, request, source_absent_recovery_target_digest_text(request),
                                    kRecoveryTargetRequestDigestDomain, kRecoveryTargetRequestProofDomain);
      !signed_ok) {
    return unexpected(signed_ok.error());
  }
  return request;
}

// Gives the same text before and after signing, because digest and proof are not among the fields.
std::string source_absent_recovery_target_digest_text(const SourceAbsentRecoveryTargetRequest& request) {
  return services::canonical_json_text(json::Value(recovery_request_signed_fields(request)));
}

std::string encode_source_absent_recovery_target_body(const SourceAbsentRecoveryTargetRequest& request) {
  return signed_body(recovery_request_signed_fields(request), request);
}

// Runs from cheap checks to costly ones and builds the target only after the signature holds, so
// no value from the record reaches the caller before that. The context must be the one the request
// was made for.
Result<SourceAbsentAdmissionTarget, CoreError> verify_source_absent_recovery_target(
    std::string_view body, const SourceAbsentRequestContext& context, std::string_view expected_issuer_key_id,
    std::span<const std::uint8_t> expected_issuer_public_key, UtcTime now) {
  // Most refusals share this kind, so the caller cannot tell from it which check failed.
  constexpr auto kMismatch = CoreErrorKind::RuntimeInvalidContract;
  if (auto checked = validate_source_absent_request_context(context); !checked) return unexpected(checked.error());
  // The size is tested before parsing, so the reader never gets more than 65536 bytes.
  if (body.empty() || body.size() > kRecoveryTargetBodyMaxBytes) return fail(kMismatch);
  if (!is_valid_opaque_id(expected_issuer_key_id)) return fail(kMismatch);
  auto read = deserialize_source_absent_recovery_target_record(body);
  if (!read) return unexpected(CoreError::actor_hub_invalid_contract(std::move(read.error())));
  const SourceAbsentRecoveryTargetRecord& r = *read;

  // Both instants go into the target at the end; a number that gives no instant is refused before
  // any arithmetic is done on it.
  const auto expires = calendar_instant(r.expiresAt);
  const auto boundary = calendar_instant(r.sourceLossBoundaryAt);
  if (!expires || !boundary) return fail(kMismatch);
  auto userauth_origin = Url::parse(r.replacementUserauthOrigin);
  auto actor_origin = Url::parse(r.replacementActorOrigin);
  if (!userauth_origin || !actor_origin) return fail(kMismatch);
  if (r.contract != kRecoveryTargetContract || r.contractVersion != "1") return fail(kMismatch);

  const std::int64_t now_seconds = now.unix_seconds();
  // The same window as in check_source_absent_target_window, here in whole seconds on the record's
  // own numbers, and refused with kMismatch.
  if (!(r.expiresAt > now_seconds) || r.expiresAt - now_seconds > kTargetWindowSeconds ||
      r.sourceLossBoundaryAt > now_seconds) {
    return fail(kMismatch);
  }
  if (!is_single_line_text(r.issuerRealmId) || !is_single_line_text(r.issuerRuntimeId) ||
      r.issuerRealmId != context.expectedIssuerRealmId || r.issuerRuntimeId != context.expectedIssuerRuntimeId) {
    return fail(kMismatch);
  }
  if (r.issuerKeyId != expected_issuer_key_id) return fail(kMismatch);
  std::vector<std::uint8_t> issuer_key;
  // Compares decoded bytes, not base64 text. The lengths must agree as well, so an expected key of
  // any other size is refused here.
  if (!decodes_to(r.issuerPublicKey, crypto::ed25519_public_key_size, issuer_key) ||
      !std::ranges::equal(issuer_key, expected_issuer_public_key)) {
    return fail(kMismatch);
  }

  const SourceAbsentInstallation& i = r.installation;
  // The credential and device ids stand both in the record and in its installation, and both
  // copies must match the context. Origins are compared in parsed form, so spellings that parse to
  // the same href agree. replacementActorMemberId has no counterpart in the context; it is taken
  // from the record on the strength of the signature.
  const bool matches =
      r.principalId == context.principalId && r.credentialId == context.credentialId &&
      r.deviceId == context.deviceId && r.sourceUserauthRealmId == context.sourceUserauthRealmId &&
      userauth_origin->href() == context.userauthOrigin.href() && actor_origin->href() == context.actorOrigin.href() &&
      r.replacementActorRuntimeId == context.replacementActorRuntimeId &&
      r.replacementActorTrustKeyRef == context.replacementActorTrustKeyRef &&
      i.applicationId == context.applicationId && i.appInstanceId == context.appInstanceId &&
      i.appPublicKey == context.appPublicKey && i.credentialId == context.credentialId &&
      i.deviceId == context.deviceId && i.platform == context.platform && i.signerIdentity == context.signerIdentity;
  if (!matches) return fail(kMismatch);
  // Only the form of witnessDigest is checked, as there is no value here to compare it with.
  if (!is_sha256_digest_text_any_case(r.witnessDigest)) return fail(kMismatch);
  // Computed again from the parsed fields and compared exactly; the computed hex is lowercase, so
  // a recordDigest in uppercase is refused.
  if (r.recordDigest != source_absent_record_digest(r)) return fail(kMismatch);

  // Verified with the key the caller expects, never with the record's own.
  std::vector<std::uint8_t> signature;
  if (!decodes_to(r.signature, crypto::ed25519_signature_size, signature)) return fail(kMismatch);
  auto authority = crypto::Ed25519PublicKey::from_bytes(expected_issuer_public_key);
  if (!authority) return fail(kMismatch);
  // The text begins with the contract constant, which r.contract was already found to equal.
  const std::string signed_text = source_absent_record_signing_text(r);
  if (!authority->verify(crypto::as_bytes(signed_text), signature)) return fail(kMismatch);

  // The actor origin, runtime and trust key were needed only for the comparison and are not
  // carried over. Moving the origin out is fine now that its href has been compared.
  SourceAbsentAdmissionTarget target{
      .userauthOrigin = std::move(*userauth_origin),
      .sourceUserauthRealmId = r.sourceUserauthRealmId,
      .replacementActorMemberId = r.replacementActorMemberId,
      .principalId = r.principalId,
      .credentialId = r.credentialId,
      .deviceId = r.deviceId,
      .platform = i.platform,
      .signerIdentity = i.signerIdentity,
      .sourceLossBoundaryAt = *boundary,
      .expiresAt = *expires,
  };
  // Uses the whole seconds from above, so both window checks judge the same instant. A refusal
  // here carries this check's own error, not kMismatch.
  if (auto checked = check_source_absent_target_window(target, UtcTime::from_unix_seconds(now_seconds)); !checked) {
    return unexpected(checked.error());
  }
  return target;
}

Result<SourceAbsentAdmissionRequest, CoreError> build_source_absent_admission_request(
    const gateway::GatewayClient& gateway, const SourceAbsentAdmissionTarget& target, std::string_view nonce,
    UtcTime now, const Clock& clock) {
  if (!is_request_nonce(nonce)) return fail(CoreErrorKind::AlignmentBootstrapInvalid);
  // The target is checked again because time may have passed since it was verified.
  if (auto checked = check_source_absent_target_window(target, now); !checked) return unexpected(checked.error());
  // However long the caller took since `now`, the target must still hold.
  if (!(clock.now() < target.expiresAt)) return fail(CoreErrorKind::AlignmentBootstrapInvalid);
  // The request lasts as long as the target, not a fixed 30 s: issued at 1000 for a target ending
  // at 1045, it expires at 1045. issuedAt is the caller's `now`, not the later clock reading.
  SourceAbsentAdmissionRequest request{
      .contract = std::string(kAdmissionRequestContract),
      .contractVersion = "1",
      .requestPath = std::string(kAdmissionRequestPath),
      .audience = std::string(kUserauthAudience),
      .sourceUserauthRealmId = target.sourceUserauthRealmId,
      .replacementActorMemberId = target.replacementActorMemberId,
      .principalId = target.principalId,
      .credentialId = target.credentialId,
      .installation = this_installation(gateway, target),
      .nonce = std::string(nonce),
      .issuedAt = now.unix_seconds(),
      .expiresAt = target.expiresAt.unix_seconds(),
      .sourceLossBoundaryAt = target.sourceLossBoundaryAt.unix_seconds(),
      .requestDigest = {},
      .applicationProofSignature = {},
  };
  // The admission domains differ from those of the recovery-target request, so a digest or proof
  // made for one kind does not fit the other.
  if (auto signed_ok = sign_request(gateway, request, source_absent_admission_digest_text(request),
                                    kAdmissionRequestDigestDomain, kAdmissionRequestProofDomain);
      !signed_ok) {
    return unexpected(signed_ok.error());
  }
  return request;
}

std::string source_absent_admission_digest_text(const SourceAbsentAdmissionRequest& request) {
  return services::canonical_json_text(json::Value(admission_request_signed_fields(request)));
}

// Meant for a request that build_source_absent_admission_request returned; one filled by hand
// would be encoded with whatever digest and proof it holds, even empty ones.
std::string encode_source_absent_admission_body(const SourceAbsentAdmissionRequest& request) {
  return signed_body(admission_request_signed_fields(request), request);
}

}  // namespace quillmarsh::admission

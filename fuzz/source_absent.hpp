/*
 * Builds a request context and a recovery record that agree by construction: the record takes its
 * device, origin, realm and issuer members from the context, so a changed context string carries
 * into both. Signing comes last, because the digest and signature are made from what the record
 * holds at that moment. After altering a signed record, call sign() again to renew them. Nothing
 * here reads a clock or a random source.
 */
#pragma once

// The source-absent recovery as the recovery-target fuzz target and its seed
// maker know it: the request context of this device, the issuer's test key,
// and a recovery target record signed by that key, valid at the target's
// time.

#include <array>
#include <cstdint>
#include <string>

#include "base/crypto/ed25519.hpp"
#include "base/encoding/base64.hpp"
#include "base/time/utc_time.hpp"
#include "base/url/url.hpp"
#include "core/admission/recovery_target.hpp"

namespace quillmarsh::fuzz::source_absent {

inline constexpr std::int64_t kNow = 1'772'359'200;  // 2026-03-01T10:00:00Z
inline constexpr std::string_view kIssuerKeyId = "issuer-key-1";

// Built once, on the first call, and shared by reference afterwards.
inline const crypto::Ed25519PrivateKey& issuer_key() {
  static const auto key = [] {
    std::array<std::uint8_t, 32> seed{};
    // Runs from 0x70 at i = 0 to 0x8f at i = 31, so each process derives the same key pair.
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(0x70 + i);
    return *crypto::Ed25519PrivateKey::from_seed(seed);
  }();
  return key;
}

// Values go by position and most are plain strings, so two swapped neighbours would still compile.
inline admission::SourceAbsentRequestContext context() {
  return admission::SourceAbsentRequestContext{*Url::parse("https://auth.quillmarsh.example/"),
                                               "realm-issuer",
                                               "runtime-issuer",
                                               "realm-1",
                                               "prn_0001",
                                               "cred-0001",
                                               "com.tarnwick.desktop.quillmarsh",
                                               "inst-0001",
                                               "p256:x963:BAAA",
                                               "device-1",
                                               "windows",
                                               "signer-1",
                                               *Url::parse("https://actor.quillmarsh.example/"),
                                               "runtime-2",
                                               "ed25519:trust-key-2"};
}

// The record's digest and signature made anew over its other members, by
// the issuer's key.
inline void sign(admission::SourceAbsentRecoveryTargetRecord& r) {
  r.issuerKeyId = std::string(kIssuerKeyId);
  r.issuerPublicKey = base64_encode(issuer_key().public_key().bytes());
  // Follows the two issuer members, which must already be in place when the digest is taken.
  r.recordDigest = admission::source_absent_record_digest(r);
  r.signature = base64_encode(issuer_key().sign(crypto::as_bytes(admission::source_absent_record_signing_text(r))));
}

inline admission::SourceAbsentRecoveryTargetRecord valid_record() {
  const auto c = context();
  admission::SourceAbsentRecoveryTargetRecord r;
  r.contract = std::string(admission::kRecoveryTargetContract);
  r.contractVersion = "1";
  r.credentialId = c.credentialId;
  r.deviceId = c.deviceId;
  // With the loss boundary below, this puts kNow strictly inside the window: 1772359190 <
  // 1772359200 < 1772359230.
  r.expiresAt = kNow + 30;
  // The credential and device ids appear here and at the top level; both copies come from c, so
  // they match.
  r.installation = {c.applicationId, c.appInstanceId, c.appPublicKey, c.credentialId, c.deviceId, c.platform,
                    c.signerIdentity};
  r.principalId = c.principalId;
  r.replacementActorMemberId = "member-0001";
  // Uses the parsed URL's own text, so the record carries the same spelling the context gives.
  r.replacementActorOrigin = c.actorOrigin.href();
  r.replacementActorRuntimeId = c.replacementActorRuntimeId;
  r.replacementActorTrustKeyRef = c.replacementActorTrustKeyRef;
  r.replacementUserauthOrigin = c.userauthOrigin.href();
  r.sourceLossBoundaryAt = kNow - 10;
  r.sourceUserauthRealmId = c.sourceUserauthRealmId;
  // Has a digest's form, 7 + 64 = 71 characters, but is computed from nothing.
  r.witnessDigest = "sha256:" + std::string(64, 'a');
  r.issuerRealmId = c.expectedIssuerRealmId;
  r.issuerRuntimeId = c.expectedIssuerRuntimeId;
  sign(r);
  return r;
}

}  // namespace quillmarsh::fuzz::source_absent

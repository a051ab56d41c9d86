// Reads arbitrary bytes as a recovery authority's recovery target, as the
// installation it echoes, and as the admission target kept in the credential
// store. Each must keep the record roads (record_roads.hpp). A recovery
// target's canonical text must read back as the same record; read as the
// recovery service's answer (as it came, and signed anew by the issuer's test
// key) it passes only as a target of this device that holds the target's
// rules, written here (target_holds): its contract and version 1; an expiry
// after now and at most 60 s ahead, and a source-loss boundary not after now;
// the issuer's realm and runtime the context expects, the expected key id,
// and that key as its public key; this device's principal, credential, device
// and source realm; the replacement services' addresses, runtime and trust
// key the context names; the installation this very one; a witness digest of
// "sha256:" and 64 hex digits of either case; and the issuer's Ed25519
// signature over its signing text, checked by OpenSSL (the seeds
// "made-target-*" stand on those bounds, signed); a stored target that
// restores must store and restore again as the same target, and holds what
// a stored target must, by the rules written here (stored_target_holds), not
// the restore's own check; the seeds "stored-*" stand on those bounds.

#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding/base64.hpp"
#include "base/url/url.hpp"
#include "core/admission/recovery_target.hpp"
#include "core/admission/source_absent_target.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/source_absent.hpp"
#include "fuzz/text_rules.hpp"

namespace {

using namespace quillmarsh;

bool ed25519_verifies(std::span<const std::uint8_t> key, std::string_view text, std::span<const std::uint8_t> sig) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
                  EVP_DigestVerify(ctx, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(text.data()),
                                   text.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

// The rules a recovery target this device takes holds.
bool target_holds(const admission::SourceAbsentRecoveryTargetRecord& r) {
  namespace sa = fuzz::source_absent;
  const auto c = sa::context();
  const auto i = r.installation;
  const bool hex = r.witnessDigest.size() == 71 && r.witnessDigest.starts_with("sha256:") &&
                   r.witnessDigest.find_first_not_of("0123456789abcdefABCDEF", 7) == std::string::npos;
  auto userauth = Url::parse(r.replacementUserauthOrigin);
  auto actor = Url::parse(r.replacementActorOrigin);
  auto issuer = base64_decode(r.issuerPublicKey);
  auto signature = base64_decode(r.signature);
  const auto expected = sa::issuer_key().public_key().bytes();
  return r.contract == "quillmarsh.userauth.source-absent-recovery-target.v1" && r.contractVersion == "1" &&
         sa::kNow < r.expiresAt && r.expiresAt <= sa::kNow + 60 && r.sourceLossBoundaryAt <= sa::kNow &&
         r.issuerRealmId == c.expectedIssuerRealmId && r.issuerRuntimeId == c.expectedIssuerRuntimeId &&
         r.issuerKeyId == sa::kIssuerKeyId && issuer && std::ranges::equal(*issuer, expected) &&
         r.principalId == c.principalId && r.credentialId == c.credentialId && r.deviceId == c.deviceId &&
         r.sourceUserauthRealmId == c.sourceUserauthRealmId && userauth &&
         userauth->href() == c.userauthOrigin.href() &&
         actor && actor->href() == c.actorOrigin.href() && r.replacementActorRuntimeId == c.replacementActorRuntimeId &&
         r.replacementActorTrustKeyRef == c.replacementActorTrustKeyRef && i.applicationId == c.applicationId &&
         i.appInstanceId == c.appInstanceId && i.appPublicKey == c.appPublicKey && i.credentialId == c.credentialId &&
         i.deviceId == c.deviceId && i.platform == c.platform && i.signerIdentity == c.signerIdentity && hex &&
         signature && signature->size() == 64 &&
         ed25519_verifies(expected, admission::source_absent_record_signing_text(r), *signature);
}

// A stored target restores only with an address of the authentication
// service (https, or http on this machine alone: 127.0.0.1 or localhost) at
// its root with no credentials, query or fragment; seven opaque
// identifiers; and a source-loss boundary before its expiry, both within the
// years 0000 to 9999.
bool stored_target_holds(const admission::PersistedSourceAbsentAdmissionTarget& stored,
                         const admission::SourceAbsentAdmissionTarget& target) {
  constexpr std::int64_t kFirst = -62'167'219'200;  // 0000-01-01T00:00:00Z
  constexpr std::int64_t kLast = 253'402'300'799;   // 9999-12-31T23:59:59Z
  const auto& origin = target.userauthOrigin;
  const bool local = origin.host() == "127.0.0.1" || origin.host() == "localhost";
  if (!(origin.scheme() == "https" || (origin.scheme() == "http" && local)) || origin.path() != "/" ||
      origin.has_credentials() || origin.query() || origin.fragment()) {
    return false;
  }
  for (const std::string* id : {&stored.sourceUserauthRealmId, &stored.replacementActorMemberId, &stored.principalId,
                                &stored.credentialId, &stored.deviceId, &stored.platform, &stored.signerIdentity}) {
    if (!fuzz::is_opaque_id_text(*id)) return false;
  }
  return stored.sourceLossBoundaryAt >= kFirst && stored.expiresAt <= kLast &&
         stored.sourceLossBoundaryAt < stored.expiresAt &&
         target.sourceLossBoundaryAt.unix_seconds() == stored.sourceLossBoundaryAt &&
         target.expiresAt.unix_seconds() == stored.expiresAt && target.principalId == stored.principalId &&
         target.deviceId == stored.deviceId && target.credentialId == stored.credentialId &&
         target.platform == stored.platform && target.signerIdentity == stored.signerIdentity &&
         target.sourceUserauthRealmId == stored.sourceUserauthRealmId &&
         target.replacementActorMemberId == stored.replacementActorMemberId;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmarsh;
  using namespace quillmarsh::admission;
  using fuzz::check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  fuzz::check_record_roads(kSourceAbsentRecoveryTargetRecord, text, deserialize_source_absent_recovery_target_record);
  fuzz::check_record_roads(kSourceAbsentInstallation, text, deserialize_source_absent_installation);
  fuzz::check_record_roads(kPersistedSourceAbsentAdmissionTarget, text,
                           deserialize_persisted_source_absent_admission_target);

  if (auto record = deserialize_source_absent_recovery_target_record(text)) {
    auto canonical = json::parse(source_absent_record_canonical_text(*record, std::span<const std::string_view>{}));
    check(canonical.has_value());
    auto back = json::read_value(kSourceAbsentRecoveryTargetRecord, std::move(*canonical));
    check(back && *back == *record);
    check(source_absent_record_digest(*record).starts_with("sha256:"));
    check(source_absent_record_signing_text(*record).starts_with(std::string(kRecoveryTargetContract) + "\n"));
  }

  // As the recovery service's answer: as it came, and signed anew by the
  // issuer's key the context expects, so the checks behind the signature
  // run. A target that passes is this device's.
  namespace sa = fuzz::source_absent;
  const auto context = sa::context();
  check(validate_source_absent_request_context(context).has_value());
  const auto issuer = sa::issuer_key().public_key().bytes();
  const UtcTime now = UtcTime::from_unix_seconds(sa::kNow);
  const auto verified = [&](std::string_view body) {
    auto target = verify_source_absent_recovery_target(body, context, sa::kIssuerKeyId, issuer, now);
    if (!target) {
      check(!target.error().sentence().empty());
      return;
    }
    check(target->principalId == context.principalId && target->deviceId == context.deviceId &&
          target->credentialId == context.credentialId);
    auto record = deserialize_source_absent_recovery_target_record(body);
    check(record && target_holds(*record));
  };
  verified(text);
  if (auto record = deserialize_source_absent_recovery_target_record(text)) {
    sa::sign(*record);
    verified(json::write_text(kSourceAbsentRecoveryTargetRecord, *record));
  }

  if (auto stored = deserialize_persisted_source_absent_admission_target(text)) {
    if (auto target = restore_source_absent_target(*stored)) {
      check(stored_target_holds(*stored, *target));
      auto again = restore_source_absent_target(persist_source_absent_target(*target));
      check(again && *again == *target);
    }
  }
  return 0;
}

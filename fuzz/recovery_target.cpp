// Reads arbitrary bytes as a recovery authority's recovery target, as the
// installation it echoes, and as the admission target kept in the credential
// store. Each must keep the record roads (record_roads.hpp). A recovery
// target's canonical text must read back as the same record; read as the
// recovery service's answer (as it came, and signed anew by the issuer's test
// key) it passes only as a target of this device; a stored target that
// restores must store and restore again as the same target, and holds what
// a stored target must, by the rules written here (stored_target_holds), not
// the restore's own check; the seeds "stored-*" stand on those bounds.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/admission/recovery_target.hpp"
#include "core/admission/source_absent_target.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/source_absent.hpp"
#include "fuzz/text_rules.hpp"

namespace {

using namespace quillmarsh;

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

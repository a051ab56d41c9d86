// Reads arbitrary bytes as a recovery authority's recovery target, as the
// installation it echoes, and as the admission target kept in the credential
// store. Each must keep the record roads (record_roads.hpp). A recovery
// target's canonical text must read back as the same record; read as the
// recovery service's answer (as it came, and signed anew by the issuer's test
// key) it passes only as a target of this device; a stored target that
// restores must store and restore again as the same target.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/admission/recovery_target.hpp"
#include "core/admission/source_absent_target.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/source_absent.hpp"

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
      check(check_source_absent_target(*target).has_value());
      auto again = restore_source_absent_target(persist_source_absent_target(*target));
      check(again && *again == *target);
    }
  }
  return 0;
}

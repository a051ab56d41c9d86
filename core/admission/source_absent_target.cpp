/*
 * Checks the admission target and moves it in and out of the credential store as JSON text, next
 * to the credential id it has to agree with. The id must be stored first, because both storing and
 * reading a target compare the two. The same rule check runs in both directions, while the limits
 * against the clock apply only when storing. Instants are turned into whole Unix seconds for the
 * store and back into instants on reading.
 */
#include "core/admission/source_absent_target.hpp"

#include "base/core/secret.hpp"
#include "base/text/identifiers.hpp"
#include "core/custody/stored_credentials.hpp"

namespace quillmarsh::admission {
namespace {

using services::CoreError;
using services::CoreErrorKind;

auto target_fail(CoreErrorKind kind) { return unexpected(CoreError(kind)); }

// The instance id is part of the entry name, so instances under one application id keep separate
// entries: instance "a1" gives "userauth-source-absent-target-v1:a1".
std::string entry(std::string_view prefix, const gateway::GatewayClient& gateway) {
  return std::string(prefix) + gateway.app_instance_id();
}

// The view borrows the bytes and must not outlive them; callers that keep the text copy it.
std::string_view text_of(const SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

SecretBytes bytes_of(std::string_view text) {
  return SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

std::optional<UtcTime> calendar_instant(std::int64_t unix_seconds) {
  constexpr std::int64_t kFirstSecondOf0000 = -62'167'219'200;
  constexpr std::int64_t kLastSecondOf9999 = 253'402'300'799;
  // Both ends are inclusive: 253402300799 is the last second of 9999 and passes, one more gives
  // none. The test comes before the conversion because a stored number can be any 64-bit value.
  if (unix_seconds < kFirstSecondOf0000 || unix_seconds > kLastSecondOf9999) return std::nullopt;
  return UtcTime::from_unix_seconds(unix_seconds);
}

Result<void, CoreError> check_source_absent_target(const SourceAbsentAdmissionTarget& target) {
  const auto& origin = target.userauthOrigin;
  const auto host = origin.host();
  // Plain http only where nothing leaves the machine, as every other service
  // address of the core.
  const bool scheme_ok = origin.scheme() == "https" ||
                         (origin.scheme() == "http" && (host == "127.0.0.1" || host == "localhost"));
  // Only a bare origin passes. A path such as "/x", user info, a query or a fragment is refused,
  // so the request paths are later joined to nothing but scheme, host and port.
  if (!scheme_ok || origin.path() != "/" || origin.has_credentials() || origin.query() || origin.fragment()) {
    return target_fail(CoreErrorKind::AlignmentBootstrapInvalid);
  }
  // The boundary must lie strictly before the expiry; two equal instants fail. This compares the
  // target's own instants only, without regard to the present time.
  if (!is_valid_opaque_id(target.sourceUserauthRealmId) || !is_valid_opaque_id(target.replacementActorMemberId) ||
      !is_valid_opaque_id(target.principalId) || !is_valid_opaque_id(target.credentialId) ||
      !is_valid_opaque_id(target.deviceId) || !is_valid_opaque_id(target.platform) ||
      !is_valid_opaque_id(target.signerIdentity) || !(target.sourceLossBoundaryAt < target.expiresAt)) {
    return target_fail(CoreErrorKind::AlignmentBootstrapInvalid);
  }
  return {};
}

Result<SourceAbsentAdmissionTarget, CoreError> restore_source_absent_target(
    const PersistedSourceAbsentAdmissionTarget& persisted) {
  auto origin = Url::parse(persisted.userauthOrigin);
  const auto boundary = calendar_instant(persisted.sourceLossBoundaryAt);
  const auto expires = calendar_instant(persisted.expiresAt);
  // All three are tested together before any is dereferenced below.
  if (!origin || !boundary || !expires) return target_fail(CoreErrorKind::StoredSessionInvalid);
  SourceAbsentAdmissionTarget target{
      .userauthOrigin = std::move(*origin),
      .sourceUserauthRealmId = persisted.sourceUserauthRealmId,
      .replacementActorMemberId = persisted.replacementActorMemberId,
      .principalId = persisted.principalId,
      .credentialId = persisted.credentialId,
      .deviceId = persisted.deviceId,
      .platform = persisted.platform,
      .signerIdentity = persisted.signerIdentity,
      .sourceLossBoundaryAt = *boundary,
      .expiresAt = *expires,
  };
  // What was read from the store gets the full rule check again, so a changed entry cannot bring
  // in, say, a plain http origin on another host.
  if (auto checked = check_source_absent_target(target); !checked) return unexpected(checked.error());
  return target;
}

PersistedSourceAbsentAdmissionTarget persist_source_absent_target(const SourceAbsentAdmissionTarget& target) {
  return PersistedSourceAbsentAdmissionTarget{
      .userauthOrigin = target.userauthOrigin.href(),
      .sourceUserauthRealmId = target.sourceUserauthRealmId,
      .replacementActorMemberId = target.replacementActorMemberId,
      .principalId = target.principalId,
      .credentialId = target.credentialId,
      .deviceId = target.deviceId,
      .platform = target.platform,
      .signerIdentity = target.signerIdentity,
      .sourceLossBoundaryAt = target.sourceLossBoundaryAt.unix_seconds(),
      .expiresAt = target.expiresAt.unix_seconds(),
  };
}

Result<std::string, CoreError> read_source_absent_credential_id(const gateway::GatewayClient& gateway) {
  auto read = custody::read_stored_credential(gateway.credential_store(), gateway.application_id(),
                                              entry(kSourceAbsentCredentialIdEntryPrefix, gateway));
  // A missing entry and a malformed id give the same error, so a caller cannot tell them apart.
  if (!read.found()) return target_fail(CoreErrorKind::StoredSessionInvalid);
  const std::string_view id = text_of(read.bytes());
  if (!is_valid_opaque_id(id)) return target_fail(CoreErrorKind::StoredSessionInvalid);
  // Copies the id, since the view points into the read result, which ends with this function.
  return std::string(id);
}

Result<void, CoreError> store_source_absent_credential_id(const gateway::GatewayClient& gateway,
                                                          std::string_view credential_id) {
  // Applies the rule that reading applies, so an id that could not be read back is never written.
  if (!is_valid_opaque_id(credential_id)) return target_fail(CoreErrorKind::StoredSessionInvalid);
  return custody::write_stored_credential(gateway.credential_store(), gateway.application_id(),
                                          entry(kSourceAbsentCredentialIdEntryPrefix, gateway),
                                          bytes_of(credential_id));
}

Result<SourceAbsentAdmissionTarget, CoreError> read_source_absent_target(const gateway::GatewayClient& gateway) {
  auto read = custody::read_stored_credential(gateway.credential_store(), gateway.application_id(),
                                              entry(kSourceAbsentTargetEntryPrefix, gateway));
  if (!read.found()) return target_fail(CoreErrorKind::StoredSessionInvalid);
  auto persisted = json::read_text(kPersistedSourceAbsentAdmissionTarget, text_of(read.bytes()));
  // Text that does not parse into the record is a contract fault, unlike a missing entry, which is
  // an invalid session.
  if (!persisted) return unexpected(CoreError::actor_hub_invalid_contract(persisted.error()));
  auto target = restore_source_absent_target(*persisted);
  if (!target) return unexpected(target.error());
  auto credential_id = read_source_absent_credential_id(gateway);
  if (!credential_id) return unexpected(credential_id.error());
  // A target stored for an earlier credential id is refused once the id has been replaced.
  if (*credential_id != target->credentialId) return target_fail(CoreErrorKind::StoredSessionInvalid);
  return std::move(*target);
}

Result<void, CoreError> store_source_absent_target(const gateway::GatewayClient& gateway,
                                                   const SourceAbsentAdmissionTarget& target, const Clock& clock) {
  // Taken once, so that the comparisons below all see the same instant.
  const UtcTime now = clock.now();
  if (auto checked = check_source_absent_target(target); !checked) return checked;
  // The boundary may be now but not later, and the expiry must be after now by at most 60 seconds.
  // With now at 1000, a boundary of 1000 passes, as do expiries of 1001 and 1060, while 1000 and
  // 1061 fail.
  if (target.sourceLossBoundaryAt > now || !(target.expiresAt > now) ||
      target.expiresAt > now + std::chrono::seconds(60)) {
    return target_fail(CoreErrorKind::AlignmentBootstrapInvalid);
  }
  // Needs the credential id to be in the store already; without it the target is not written.
  auto credential_id = read_source_absent_credential_id(gateway);
  if (!credential_id) return unexpected(credential_id.error());
  if (*credential_id != target.credentialId) return target_fail(CoreErrorKind::StoredSessionInvalid);
  const std::string text = json::write_text(kPersistedSourceAbsentAdmissionTarget, persist_source_absent_target(target));
  return custody::write_stored_credential(gateway.credential_store(), gateway.application_id(),
                                          entry(kSourceAbsentTargetEntryPrefix, gateway), bytes_of(text));
}

}  // namespace quillmarsh::admission

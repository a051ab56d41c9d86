/*
 * Turns a parsed JSON value into a credential witness record and, as a separate step, judges
 * whether that record is consistent; reading does not apply the judgement, so a caller needs both.
 */
#include "core/security_inventory/protected_credential_status.hpp"

namespace quillmarsh::security_inventory {

json::Read<ProtectedNativeCredentialStatus> read_protected_native_credential_status_from_json_value(
    json::Value value) {
  return json::read_value(kProtectedNativeCredentialStatus, std::move(value));
}

bool verify_protected_native_credential_status(const ProtectedNativeCredentialStatus& s) {
  if (s.contractFamily != "actor-protected-native-credential-witness-status") return false;
  if (s.contractVersion != "1") return false;
  if (!s.authorityConfigured) return false;
  if (s.status == "not_enrolled") {
    return !s.credentialRevision && !s.accountSpaceRevision && !s.securityFloor && !s.tombstoneFloor &&
           !s.witnessedAt && !s.accountSpaceCurrent;
  }
  // Presence is tested first because the range checks below dereference these optionals.
  if (!s.credentialRevision || !s.accountSpaceRevision || !s.securityFloor || !s.tombstoneFloor || !s.witnessedAt ||
      !s.accountSpaceCurrent) {
    return false;
  }
  if (*s.witnessedAt <= 0 || *s.accountSpaceRevision <= 0 || *s.credentialRevision <= 0) return false;
  if (*s.securityFloor < 0 || *s.tombstoneFloor < 0) return false;
  if (s.status == "active") return *s.tombstoneFloor == 0;
  // With a security floor of 5, a tombstone floor of 5 passes and 4 fails; with a security floor
  // of 0 it must still be at least 1.
  if (s.status == "revoked") return *s.tombstoneFloor > 0 && *s.tombstoneFloor >= *s.securityFloor;
  return false;
}

}  // namespace quillmarsh::security_inventory

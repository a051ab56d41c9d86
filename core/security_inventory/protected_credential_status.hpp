#pragma once

// The actor service's witness of the person's protected native credential:
// whether one is enrolled, active or revoked, the revisions it was witnessed
// at and its security and tombstone floors; with the check that ties the
// presence of the numbers to the status and keeps them in range.

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record.hpp"

namespace quillmarsh::security_inventory {

struct ProtectedNativeCredentialStatus {
  std::string contractFamily;
  std::string contractVersion;
  std::string status;
  bool authorityConfigured = false;
  std::optional<std::int64_t> credentialRevision;
  std::optional<std::int64_t> accountSpaceRevision;
  std::optional<bool> accountSpaceCurrent;
  std::optional<std::int64_t> securityFloor;
  std::optional<std::int64_t> tombstoneFloor;
  std::optional<std::int64_t> witnessedAt;
  friend bool operator==(const ProtectedNativeCredentialStatus&, const ProtectedNativeCredentialStatus&) = default;
};

inline const auto kProtectedNativeCredentialStatus = json::record<ProtectedNativeCredentialStatus>(
    "ProtectedNativeCredentialStatus", json::field("contractFamily", &ProtectedNativeCredentialStatus::contractFamily),
    json::field("contractVersion", &ProtectedNativeCredentialStatus::contractVersion),
    json::field("status", &ProtectedNativeCredentialStatus::status),
    json::field("authorityConfigured", &ProtectedNativeCredentialStatus::authorityConfigured),
    json::optional("credentialRevision", &ProtectedNativeCredentialStatus::credentialRevision),
    json::optional("accountSpaceRevision", &ProtectedNativeCredentialStatus::accountSpaceRevision),
    json::optional("accountSpaceCurrent", &ProtectedNativeCredentialStatus::accountSpaceCurrent),
    json::optional("securityFloor", &ProtectedNativeCredentialStatus::securityFloor),
    json::optional("tombstoneFloor", &ProtectedNativeCredentialStatus::tombstoneFloor),
    json::optional("witnessedAt", &ProtectedNativeCredentialStatus::witnessedAt));

// Reader of the parsed answer: an object by keys, an array by position; the
// failure is the reading message alone, without a position.
json::Read<ProtectedNativeCredentialStatus> read_protected_native_credential_status_from_json_value(
    json::Value value);

// True when the witness may be acted on: its contract, a configured
// authority, and either "not_enrolled" with no numbers at all, or "active"
// (tombstone floor 0) or "revoked" (tombstone floor above 0 and at least the
// security floor) with every number present and in range.
bool verify_protected_native_credential_status(const ProtectedNativeCredentialStatus& status);

}  // namespace quillmarsh::security_inventory

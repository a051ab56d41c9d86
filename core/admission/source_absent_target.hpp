#pragma once

// The source-absent admission target: where an app instance whose source
// device is gone is admitted, kept between the recovery-target exchange and
// the admission exchange in the credential store, together with the app
// instance's source-absent credential id.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/record.hpp"
#include "base/time/clock.hpp"
#include "base/url/url.hpp"
#include "core/gateway/gateway_key.hpp"
#include "core/services/core_error.hpp"

namespace quillmarsh::admission {

inline constexpr std::string_view kSourceAbsentCredentialIdEntryPrefix = "userauth-source-absent-credential-id-v1:";
inline constexpr std::string_view kSourceAbsentTargetEntryPrefix = "userauth-source-absent-target-v1:";

struct PersistedSourceAbsentAdmissionTarget {
  std::string userauthOrigin;
  std::string sourceUserauthRealmId;
  std::string replacementActorMemberId;
  std::string principalId;
  std::string credentialId;
  std::string deviceId;
  std::string platform;
  std::string signerIdentity;
  std::int64_t sourceLossBoundaryAt = 0;
  std::int64_t expiresAt = 0;
  friend bool operator==(const PersistedSourceAbsentAdmissionTarget&,
                         const PersistedSourceAbsentAdmissionTarget&) = default;
};

inline const auto kPersistedSourceAbsentAdmissionTarget = json::record<PersistedSourceAbsentAdmissionTarget>(
    "PersistedSourceAbsentAdmissionTarget",
    json::field("userauthOrigin", &PersistedSourceAbsentAdmissionTarget::userauthOrigin),
    json::field("sourceUserauthRealmId", &PersistedSourceAbsentAdmissionTarget::sourceUserauthRealmId),
    json::field("replacementActorMemberId", &PersistedSourceAbsentAdmissionTarget::replacementActorMemberId),
    json::field("principalId", &PersistedSourceAbsentAdmissionTarget::principalId),
    json::field("credentialId", &PersistedSourceAbsentAdmissionTarget::credentialId),
    json::field("deviceId", &PersistedSourceAbsentAdmissionTarget::deviceId),
    json::field("platform", &PersistedSourceAbsentAdmissionTarget::platform),
    json::field("signerIdentity", &PersistedSourceAbsentAdmissionTarget::signerIdentity),
    json::field("sourceLossBoundaryAt", &PersistedSourceAbsentAdmissionTarget::sourceLossBoundaryAt),
    json::field("expiresAt", &PersistedSourceAbsentAdmissionTarget::expiresAt));

struct SourceAbsentAdmissionTarget {
  Url userauthOrigin;
  std::string sourceUserauthRealmId;
  std::string replacementActorMemberId;
  std::string principalId;
  std::string credentialId;
  std::string deviceId;
  std::string platform;
  std::string signerIdentity;
  UtcTime sourceLossBoundaryAt;
  UtcTime expiresAt;
  friend bool operator==(const SourceAbsentAdmissionTarget&, const SourceAbsentAdmissionTarget&) = default;
};

// Unix seconds as an instant when they fall within the years 0000 to 9999
// that a date-time can be written in; else none.
std::optional<UtcTime> calendar_instant(std::int64_t unix_seconds);

// https with path "/", or http only to 127.0.0.1 or localhost; the ids by
// their rules; the loss boundary before the expiry. Else AlignmentBootstrapInvalid.
Result<void, services::CoreError> check_source_absent_target(const SourceAbsentAdmissionTarget& target);
// From the stored form: an origin or instant that cannot be read is
// StoredSessionInvalid; then the check above.
Result<SourceAbsentAdmissionTarget, services::CoreError> restore_source_absent_target(
    const PersistedSourceAbsentAdmissionTarget& persisted);
PersistedSourceAbsentAdmissionTarget persist_source_absent_target(const SourceAbsentAdmissionTarget& target);

Result<std::string, services::CoreError> read_source_absent_credential_id(const gateway::GatewayClient& gateway);
Result<void, services::CoreError> store_source_absent_credential_id(const gateway::GatewayClient& gateway,
                                                                    std::string_view credential_id);
Result<SourceAbsentAdmissionTarget, services::CoreError> read_source_absent_target(
    const gateway::GatewayClient& gateway);
Result<void, services::CoreError> store_source_absent_target(const gateway::GatewayClient& gateway,
                                                             const SourceAbsentAdmissionTarget& target,
                                                             const Clock& clock = system_clock());

}  // namespace quillmarsh::admission

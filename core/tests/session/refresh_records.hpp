#pragma once

// What a session refresh works on, shared by the refresh tests and the
// session-refresh fuzz target: the session it accepts, the account the
// account service lists for it and the completion answer the service gives.

#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "core/account_service/desktop_records.hpp"
#include "core/session/linked_session.hpp"
#include "core/tests/session/session_test_support.hpp"

namespace quillmarsh::session::testing {

inline const std::string kRefreshToken = "tok_" + std::string(40, 'a');
inline const std::string kNewToken = "tok_" + std::string(40, 'n');
inline constexpr std::string_view kNow = "2029-06-01T00:00:00Z";

// A session the refresh accepts: the desktop's application, linked
// device-natively, its one runtime family.
inline DesktopLinkedSession refreshable_session() {
  auto s = good_session();
  s.platform = "linux";
  s.runtimeFamilies = {"home"};
  s.expiresAt = "2029-06-02T00:00:00Z";
  return s;
}

// The completion answer for `s`, as the service sends it.
inline json::Value::Object refreshed_answer(const DesktopLinkedSession& s) {
  return json::Value::Object{
      {"contractFamily", "userauth-device-native-session-refresh"},
      {"contractVersion", "1"},
      {"principalId", s.principalId},
      {"accountSpaceId", s.accountSpaceId},
      {"accountSpaceRevision", json::Value(s.accountSpaceRevision)},
      {"actorRegistrationId", s.actorRegistrationId},
      {"actorBaseUrl", s.actorBaseUrl},
      {"accessToken", kNewToken},
      {"routingAttestation", attestation_for(kNewToken)},
      {"deviceId", s.deviceId},
      {"appInstanceId", s.appInstanceId},
      {"applicationId", s.applicationId},
      {"platform", s.platform},
      {"signerIdentity", s.signerIdentity},
      {"assuranceClass", s.assuranceClass},
      {"runtimeFamilies", json::Value(json::Value::Array{json::Value("home")})},
      {"keysteadAuthorityGranted", false},
      {"keysteadHostPresencePublicKey", ""},
      {"keysteadHostPresenceProvider", ""},
      {"keysteadHostPresenceAssuranceClass", ""},
      {"keysteadHostPresenceVerifiedAt", ""},
      {"expiresAt", "2029-06-08T00:00:00Z"},
  };
}

// The selected, aligned account the account service lists for `s`.
inline account_service::desktop::DeviceAccountSummary selected_account_for(const DesktopLinkedSession& s) {
  account_service::desktop::DeviceAccountSummary a;
  a.contract = "quillmarsh.device-account.registry-record.v3";
  a.deviceAccountId = "dacc_0001";
  a.actorRegistrationId = s.actorRegistrationId;
  a.actorAccountSpaceId = s.accountSpaceId;
  a.actorAccountSpaceRevision = s.accountSpaceRevision;
  a.actorEndpointId = "endpoint-1";
  a.selected = true;
  a.display = json::Value(json::Value::Object{{"label", json::Value("Account")}});
  a.deviceFamilyId = "family-1";
  a.alignmentState = "aligned";
  a.updatedAt = "2029-05-01T00:00:00Z";
  return a;
}

}  // namespace quillmarsh::session::testing

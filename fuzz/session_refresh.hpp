#pragma once

// The session the session-refresh target refreshes, the account the account
// service lists for it, and the completion answer the service gives for it,
// which the seed maker writes and the fuzzer bends.

#include <string>
#include <string_view>

#include "base/crypto/hash.hpp"
#include "base/json/value.hpp"
#include "core/account_service/desktop_records.hpp"
#include "core/session/linked_session.hpp"

namespace quillmarsh::fuzz::refresh {

inline constexpr std::string_view kNow = "2029-06-01T00:00:00Z";
inline constexpr std::string_view kChallengeExpiry = "2029-06-01T00:02:00Z";
inline constexpr std::string_view kToken = "tok_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
inline constexpr std::string_view kNewToken = "tok_nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn";

inline std::string route_for(std::string_view token) {
  return R"({"version":"quillmarsh-native-session-route-v1","claims":{"bearerSha256":")" +
         crypto::to_hex(crypto::sha256(token)) + R"("}})";
}

// A session the refresh accepts: the desktop's application, linked
// device-natively, its one runtime family.
inline session::DesktopLinkedSession refreshable_session() {
  return session::DesktopLinkedSession{
      .contract = std::string(session::kLinkedSessionContract),
      .principalId = "prn_0001",
      .accountSpaceId = "as_0001",
      .accountSpaceRevision = 2,
      .actorRegistrationId = "reg-0001",
      .actorBaseUrl = "https://actor.example/",
      .deviceId = "any device text",
      .appInstanceId = "inst-0001",
      .applicationId = "com.tarnwick.desktop.quillmarsh",
      .platform = "linux",
      .signerIdentity = "CN=Tarnwick",
      .runtimeFamilies = {"home"},
      .authProvider = "device_native",
      .assuranceClass = "device_key_unattested_desktop",
      .linkedAt = "whenever",
      .expiresAt = "2029-06-02T00:00:00Z",
  };
}

inline account_service::desktop::DeviceAccountSummary selected_account(const session::DesktopLinkedSession& s) {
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

// The completion answer for the session, as the service sends it.
inline json::Value::Object refreshed_answer(const session::DesktopLinkedSession& s) {
  return json::Value::Object{
      {"contractFamily", "userauth-device-native-session-refresh"},
      {"contractVersion", "1"},
      {"principalId", s.principalId},
      {"accountSpaceId", s.accountSpaceId},
      {"accountSpaceRevision", json::Value(s.accountSpaceRevision)},
      {"actorRegistrationId", s.actorRegistrationId},
      {"actorBaseUrl", s.actorBaseUrl},
      {"accessToken", std::string(kNewToken)},
      {"routingAttestation", route_for(kNewToken)},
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

}  // namespace quillmarsh::fuzz::refresh

#pragma once

// A valid linked session and its pieces, shared by the session tests.

#include <string>

#include "base/crypto/hash.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "core/session/linked_session.hpp"

namespace quillmarsh::session::testing {

inline constexpr std::string_view kApp = "com.tarnwick.desktop.quillmarsh";
inline constexpr std::string_view kInstance = "inst-0001";

inline UtcTime at(std::string_view text) { return *parse_rfc3339(text); }

inline DesktopLinkedSession good_session() {
  return DesktopLinkedSession{
      .contract = std::string(kLinkedSessionContract),
      .principalId = "prn_0001",
      .accountSpaceId = "as_0001",
      .accountSpaceRevision = 2,
      .actorRegistrationId = "reg-0001",
      .actorBaseUrl = "https://actor.example/",
      .deviceId = "any device text",
      .appInstanceId = std::string(kInstance),
      .applicationId = std::string(kApp),
      .platform = "windows",
      .signerIdentity = "CN=Tarnwick",
      .runtimeFamilies = {"quillmarsh-rt-userauth"},
      .authProvider = "device_native",
      .assuranceClass = "device_key_unattested_desktop",
      .linkedAt = "whenever",
      .expiresAt = "2030-01-01T00:00:00Z",
  };
}

inline std::string attestation_for(std::string_view token) {
  return R"({"version":"quillmarsh-native-session-route-v1","claims":{"bearerSha256":")" +
         crypto::to_hex(crypto::sha256(token)) + R"("}})";
}

}  // namespace quillmarsh::session::testing

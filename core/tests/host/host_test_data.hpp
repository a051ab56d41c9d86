#pragma once

// Shared inputs of the native-host tests: one identity, one challenge whose
// bytes are 0x00..0x1f, and the texts built from them.

#include <string>

#include "base/time/rfc3339.hpp"
#include "core/host/first_native_host.hpp"
#include "core/services/actor_client.hpp"

namespace quillmarsh::host::testdata {

inline const std::string kDesktopApp = "com.tarnwick.desktop.quillmarsh";
inline const std::string kRealm = "realm-main";
inline const std::string kInstance = "inst-0001";
// base64url of the bytes 0x00..0x1f, and "sha256:" with their SHA-256.
inline const std::string kChallenge32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
inline const std::string kChallenge32Digest =
    "sha256:630dcd2966c4336691125448bbb25b4ff412a49c732db2c8abc1b8581bd710dd";
inline const std::string kChallengeRef = "knhc_0123456789abcdef0123456789abcdef0123456789abcdef";
inline const std::string kNowText = "2026-03-01T10:00:00Z";

inline UtcTime at(std::string_view text) { return *parse_rfc3339(text); }
inline UtcTime now() { return at(kNowText); }

inline services::ActorRequestIdentity identity() {
  return services::ActorRequestIdentity{
      .principalId = "prn_alice",
      .accountSpaceId = "as_home",
      .actorRegistrationId = "reg_0001",
      .appInstanceId = kInstance,
      .platform = "windows",
      .applicationId = kDesktopApp,
      .signerIdentity = "CN=Quillmarsh Test",
      .accountSpaceRevision = 7,
  };
}

inline FirstNativeKeysteadHostChallenge challenge(std::string expires_at = "2026-03-01T10:02:00Z") {
  return FirstNativeKeysteadHostChallenge{
      .contract = "quillmarsh.keystead.first-native-host-challenge.v1",
      .challengeRef = kChallengeRef,
      .challenge = kChallenge32,
      .challengeDigest = kChallenge32Digest,
      .expiresAt = std::move(expires_at),
  };
}

inline FirstNativeKeysteadHostKey host_key(std::string public_key) {
  return FirstNativeKeysteadHostKey{"P-256", "keystead_vault", std::move(public_key), true};
}

inline FirstNativeKeysteadHostUserPresenceEvidence evidence() {
  return {"sha256:" + std::string(64, 'a'), "desktop_local_account_service"};
}

}  // namespace quillmarsh::host::testdata

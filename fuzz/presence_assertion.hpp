#pragma once

// What the first-native-host target checks an account service's presence
// assertion against (the realm, the signed-in app instance, its installation
// key and a host key, each key made for fuzzing only, at the target's time),
// and an assertion of that shape, which the seed maker writes; the target
// makes its presence proof.

#include <array>
#include <cstdint>
#include <string>

#include "base/crypto/p256.hpp"
#include "core/account_service/records.hpp"
#include "core/host/first_native_host.hpp"
#include "core/host/host_presence.hpp"
#include "fuzz/signed_in.hpp"

namespace quillmarsh::fuzz::presence_assertion {

// The key a fuzz run names by the last byte of its scalar.
inline crypto::P256PrivateKey key(std::uint8_t last) {
  std::array<std::uint8_t, 32> scalar{};
  scalar[31] = last;
  return *crypto::P256PrivateKey::from_scalar(scalar);
}

inline std::string key_text(const crypto::P256PrivateKey& k) { return crypto::p256_public_key_text(k.public_key()); }

inline const std::string& installation_key() {
  static const std::string text = key_text(key(11));
  return text;
}

inline const account_service::FirstNativeKeysteadHostKey& host_key() {
  static const account_service::FirstNativeKeysteadHostKey k{"P-256", "keystead_vault", key_text(key(13)), true};
  return k;
}

inline constexpr std::string_view kRealm = "realm-main";

// Issued ten seconds before 2026-03-01T10:00:00Z, good for a minute.
inline account_service::FirstNativeKeysteadHostUserPresenceAssertion shape() {
  const auto& id = kSignedInIdentity;
  account_service::FirstNativeKeysteadHostUserPresenceAssertion a;
  a.contract = std::string(host::kFirstNativeHostPresenceAssertionContract);
  a.activationIntent = std::string(host::kFirstNativeHostActivationIntent);
  a.actorRealm = std::string(kRealm);
  a.actorRegistrationId = id.actorRegistrationId;
  a.appInstanceId = id.appInstanceId;
  a.applicationId = id.applicationId;
  a.expiresAt = "2026-03-01T10:00:50Z";
  a.hostKey = host_key();
  a.issuedAt = "2026-03-01T09:59:50Z";
  a.platform = id.platform;
  a.presenceNonce = "presence_nonce_" + std::string(64, 'a');
  a.principalId = id.principalId;
  a.proof = {"ES256", "", ""};
  a.requestBodySha256 = "sha256:" + std::string(64, '0');
  a.userPresenceEvidence = {"sha256:" + std::string(64, '0'), std::string(host::kDesktopPresenceProvider)};
  return a;
}

}  // namespace quillmarsh::fuzz::presence_assertion

#pragma once

// The two answers of the authentication service's device-native exchanges:
// the request-bound challenge and the session it issues once the challenge
// is answered. The readers check the JSON shape only (every field present,
// of its kind, no other key); the feature that asked checks the values.
// Both answers are read without the secret-bearing field screen, since the
// session carries an access token.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/secret.hpp"
#include "base/json/record.hpp"

namespace quillmarsh::session {

struct DeviceNativeChallenge {
  std::string contractFamily;
  std::string contractVersion;
  std::string challengeId;
  std::string nonce;
  std::string requestMethod;
  std::string requestPath;
  std::string requestBodySha256;
  std::string expiresAt;
  friend bool operator==(const DeviceNativeChallenge&, const DeviceNativeChallenge&) = default;
};

inline const auto kDeviceNativeChallenge = json::record<DeviceNativeChallenge>(
    "DeviceNativeChallenge", json::field("contractFamily", &DeviceNativeChallenge::contractFamily),
    json::field("contractVersion", &DeviceNativeChallenge::contractVersion),
    json::field("challengeId", &DeviceNativeChallenge::challengeId),
    json::field("nonce", &DeviceNativeChallenge::nonce),
    json::field("requestMethod", &DeviceNativeChallenge::requestMethod),
    json::field("requestPath", &DeviceNativeChallenge::requestPath),
    json::field("requestBodySha256", &DeviceNativeChallenge::requestBodySha256),
    json::field("expiresAt", &DeviceNativeChallenge::expiresAt));

struct DeviceNativeSessionBootstrap {
  std::string contractFamily;
  std::string contractVersion;
  std::string principalId;
  std::string accountSpaceId;
  std::uint64_t accountSpaceRevision = 0;
  std::string actorRegistrationId;
  std::optional<std::string> deviceCredentialId;  // absent or null: none
  SecretString accessToken;
  std::optional<std::string> routingAttestation;  // absent: none; null refused
  std::string deviceId;
  std::string appInstanceId;
  std::string applicationId;
  std::string platform;
  std::string signerIdentity;
  std::string assuranceClass;
  std::vector<std::string> runtimeFamilies;
  bool keysteadAuthorityGranted = false;
  std::string keysteadHostPresencePublicKey;
  std::string keysteadHostPresenceProvider;
  std::string keysteadHostPresenceAssuranceClass;
  std::string keysteadHostPresenceVerifiedAt;
  std::string expiresAt;
};

inline const auto kDeviceNativeSessionBootstrap = json::record<DeviceNativeSessionBootstrap>(
    "DeviceNativeSessionBootstrap", json::field("contractFamily", &DeviceNativeSessionBootstrap::contractFamily),
    json::field("contractVersion", &DeviceNativeSessionBootstrap::contractVersion),
    json::field("principalId", &DeviceNativeSessionBootstrap::principalId),
    json::field("accountSpaceId", &DeviceNativeSessionBootstrap::accountSpaceId),
    json::field("accountSpaceRevision", &DeviceNativeSessionBootstrap::accountSpaceRevision),
    json::field("actorRegistrationId", &DeviceNativeSessionBootstrap::actorRegistrationId),
    json::optional("deviceCredentialId", &DeviceNativeSessionBootstrap::deviceCredentialId),
    json::field("accessToken", &DeviceNativeSessionBootstrap::accessToken),
    json::optional_not_null("routingAttestation", &DeviceNativeSessionBootstrap::routingAttestation),
    json::field("deviceId", &DeviceNativeSessionBootstrap::deviceId),
    json::field("appInstanceId", &DeviceNativeSessionBootstrap::appInstanceId),
    json::field("applicationId", &DeviceNativeSessionBootstrap::applicationId),
    json::field("platform", &DeviceNativeSessionBootstrap::platform),
    json::field("signerIdentity", &DeviceNativeSessionBootstrap::signerIdentity),
    json::field("assuranceClass", &DeviceNativeSessionBootstrap::assuranceClass),
    json::field("runtimeFamilies", &DeviceNativeSessionBootstrap::runtimeFamilies),
    json::field("keysteadAuthorityGranted", &DeviceNativeSessionBootstrap::keysteadAuthorityGranted),
    json::field("keysteadHostPresencePublicKey", &DeviceNativeSessionBootstrap::keysteadHostPresencePublicKey),
    json::field("keysteadHostPresenceProvider", &DeviceNativeSessionBootstrap::keysteadHostPresenceProvider),
    json::field("keysteadHostPresenceAssuranceClass",
                &DeviceNativeSessionBootstrap::keysteadHostPresenceAssuranceClass),
    json::field("keysteadHostPresenceVerifiedAt", &DeviceNativeSessionBootstrap::keysteadHostPresenceVerifiedAt),
    json::field("expiresAt", &DeviceNativeSessionBootstrap::expiresAt));

// From the answer body's JSON text; only white space may follow the record.
json::Read<DeviceNativeChallenge> parse_device_native_challenge(std::string_view body);
// From an answer already parsed, which the reader consumes.
json::Read<DeviceNativeChallenge> device_native_challenge_from_json_value(json::Value&& value);

json::Read<DeviceNativeSessionBootstrap> parse_device_native_session_bootstrap(std::string_view body);
json::Read<DeviceNativeSessionBootstrap> device_native_session_bootstrap_from_json_value(json::Value&& value);

}  // namespace quillmarsh::session

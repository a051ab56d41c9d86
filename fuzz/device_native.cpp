// Reads arbitrary bytes as the authentication service's device-native
// challenge and session answers: both readers (from text, and from a value
// already parsed) must keep the record roads (record_roads.hpp), and what
// either takes has its record's form, written here (record_shape.hpp): every
// member present and no other key, the session's credential id and route
// attestation alone optional. What the sign-in does with the values is the
// device-native start target's.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/session/device_native_records.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/record_shape.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmarsh;
  using namespace quillmarsh::session;
  using fuzz::check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  fuzz::check_record_roads(kDeviceNativeChallenge, text, parse_device_native_challenge);
  fuzz::check_record_roads(kDeviceNativeSessionBootstrap, text, parse_device_native_session_bootstrap);

  static const fuzz::RecordShape kChallenge{{"contractFamily", "contractVersion", "challengeId", "nonce",
                                             "requestMethod", "requestPath", "requestBodySha256", "expiresAt"},
                                            {}};
  static const fuzz::RecordShape kBootstrap{
      {"contractFamily", "contractVersion", "principalId", "accountSpaceId", "accountSpaceRevision",
       "actorRegistrationId", "accessToken", "deviceId", "appInstanceId", "applicationId", "platform",
       "signerIdentity", "assuranceClass", "runtimeFamilies", "keysteadAuthorityGranted",
       "keysteadHostPresencePublicKey", "keysteadHostPresenceProvider", "keysteadHostPresenceAssuranceClass",
       "keysteadHostPresenceVerifiedAt", "expiresAt"},
      {"deviceCredentialId", "routingAttestation"}};
  if (parse_device_native_challenge(text)) check(fuzz::has_shape(*json::parse(text), kChallenge));
  if (parse_device_native_session_bootstrap(text)) check(fuzz::has_shape(*json::parse(text), kBootstrap));

  // The readers of a parsed answer are the value roads of the same records.
  if (auto tree = json::parse(text)) {
    json::Value copy = *tree;
    auto challenge = device_native_challenge_from_json_value(std::move(*tree));
    auto expected = json::read_value(kDeviceNativeChallenge, copy);
    check(challenge.has_value() == expected.has_value());
    if (challenge) check(*challenge == *expected);
    auto session = device_native_session_bootstrap_from_json_value(std::move(copy));
    if (auto from_text = parse_device_native_session_bootstrap(text)) {
      check(session && json::write_text(kDeviceNativeSessionBootstrap, *session) ==
                           json::write_text(kDeviceNativeSessionBootstrap, *from_text));
    }
  }
  return 0;
}

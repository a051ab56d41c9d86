// The device-native start target's two answers of the shape its checks take:
// the challenge bound to the target's app instance ("@binding-digest@",
// which the target fills in), expiring a minute after the target's time,
// and the session bootstrap for the signed-in identity, joined by a zero
// byte; and the same bootstrap with a source-absent credential id.

#include <string>

#include "base/json/record.hpp"
#include "core/session/device_native_records.hpp"
#include "core/tests/session/session_test_support.hpp"
#include "fuzz/seeds/seed_writer.hpp"
#include "fuzz/signed_in.hpp"

namespace quillmarsh::fuzz {
namespace {

void make_device_native_seeds(SeedWriter& out) {
  const session::DeviceNativeChallenge challenge{"userauth-device-native-challenge",
                                                 "1",
                                                 "dnct1." + std::string(32, 'c') + "." + std::string(43, 'd'),
                                                 std::string(43, 'A'),
                                                 "POST",
                                                 "/actor/device-native-memberships",
                                                 "@binding-digest@",
                                                 "2026-03-01T10:01:00Z"};
  const auto& id = kSignedInIdentity;
  const std::string token = "tok_" + std::string(40, 'a');
  session::DeviceNativeSessionBootstrap bootstrap;
  bootstrap.contractFamily = "userauth-device-native-session-bootstrap";
  bootstrap.contractVersion = "1";
  bootstrap.principalId = id.principalId;
  bootstrap.accountSpaceId = id.accountSpaceId;
  bootstrap.accountSpaceRevision = 1;
  bootstrap.actorRegistrationId = id.actorRegistrationId;
  bootstrap.accessToken = SecretString(token);
  bootstrap.routingAttestation = session::testing::attestation_for(token);
  bootstrap.deviceId = "dev-0001";
  bootstrap.appInstanceId = id.appInstanceId;
  bootstrap.applicationId = id.applicationId;
  bootstrap.platform = id.platform;
  bootstrap.signerIdentity = "quillmarsh-test-signer";
  bootstrap.assuranceClass = "device_key_unattested_desktop";
  bootstrap.runtimeFamilies = {"home"};
  bootstrap.expiresAt = "2026-03-08T10:00:00Z";
  const std::string challenge_text = json::write_text(session::kDeviceNativeChallenge, challenge);
  out.write("device_native_start", "made-start",
            challenge_text + std::string(1, '\0') + json::write_text(session::kDeviceNativeSessionBootstrap, bootstrap));
  bootstrap.deviceCredentialId = "cred-0001";
  out.write("device_native_start", "made-start-source-absent",
            challenge_text + std::string(1, '\0') + json::write_text(session::kDeviceNativeSessionBootstrap, bootstrap));
}

const SeedMaker device_native_seeds(make_device_native_seeds);

}  // namespace
}  // namespace quillmarsh::fuzz

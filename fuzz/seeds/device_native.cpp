// The device-native start target's two answers of the shape its checks take:
// the challenge bound to the target's app instance ("@binding-digest@",
// which the target fills in), expiring a minute after the target's time,
// and the session bootstrap for the signed-in identity, joined by a zero
// byte; and the same bootstrap with a source-absent credential id. Beside
// them, the challenge on each bound of its expiry (taken at now + 125 s and
// one second past now, refused one second later and at now) and of its id's
// parts.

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
  const std::string bootstrap_text = json::write_text(session::kDeviceNativeSessionBootstrap, bootstrap);
  bootstrap.deviceCredentialId = "cred-0001";
  out.write("device_native_start", "made-start-source-absent",
            challenge_text + std::string(1, '\0') + json::write_text(session::kDeviceNativeSessionBootstrap, bootstrap));
  const auto bound = [&](std::string_view name, auto change) {
    session::DeviceNativeChallenge changed = challenge;
    change(changed);
    out.write("device_native_start", "made-challenge-" + std::string(name),
              json::write_text(session::kDeviceNativeChallenge, changed) + std::string(1, '\0') + bootstrap_text);
  };
  using C = session::DeviceNativeChallenge;
  bound("expiry-125s", [](C& c) { c.expiresAt = "2026-03-01T10:02:05Z"; });
  bound("expiry-126s", [](C& c) { c.expiresAt = "2026-03-01T10:02:06Z"; });
  bound("expiry-1s", [](C& c) { c.expiresAt = "2026-03-01T10:00:01Z"; });
  bound("expiry-now", [](C& c) { c.expiresAt = "2026-03-01T10:00:00Z"; });
  bound("id-middle-32", [](C& c) { c.challengeId = "dnct1." + std::string(32, 'c') + "." + std::string(43, 'd'); });
  bound("id-middle-31", [](C& c) { c.challengeId = "dnct1." + std::string(31, 'c') + "." + std::string(43, 'd'); });
  bound("id-middle-3900", [](C& c) { c.challengeId = "dnct1." + std::string(3900, 'c') + "." + std::string(43, 'd'); });
  bound("id-middle-3901", [](C& c) { c.challengeId = "dnct1." + std::string(3901, 'c') + "." + std::string(43, 'd'); });
  bound("id-last-42", [](C& c) { c.challengeId = "dnct1." + std::string(32, 'c') + "." + std::string(42, 'd'); });
  bound("id-last-44", [](C& c) { c.challengeId = "dnct1." + std::string(32, 'c') + "." + std::string(44, 'd'); });
  bound("id-marks", [](C& c) { c.challengeId = "dnct1.-_" + std::string(30, 'c') + "." + std::string(42, 'd') + "_"; });
  bound("id-fourth-part", [](C& c) { c.challengeId = "dnct1." + std::string(32, 'c') + "." + std::string(43, 'd') + ".e"; });
  bound("id-other-head", [](C& c) { c.challengeId = "dnct2." + std::string(32, 'c') + "." + std::string(43, 'd'); });
}

const SeedMaker device_native_seeds(make_device_native_seeds);

}  // namespace
}  // namespace quillmarsh::fuzz

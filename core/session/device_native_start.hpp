#pragma once

// Device-native sign-in of an app instance that has no account yet: a
// request-bound challenge answered with the app instance's gateway key and a
// proof of work, then the session bootstrap the authentication service
// issues. The linked session it yields is checked field by field and kept as
// the app instance's installed session credential before it is returned.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/crypto/random.hpp"
#include "base/json/record.hpp"
#include "base/time/clock.hpp"
#include "base/url/url.hpp"
#include "core/admission/admission_work.hpp"
#include "core/gateway/gateway_key.hpp"
#include "core/services/actor_client.hpp"
#include "core/services/core_error.hpp"
#include "core/services/http_client.hpp"
#include "core/session/linked_session.hpp"
#include "core/session/session_refresh.hpp"

namespace quillmarsh::session {

inline constexpr std::string_view kDeviceNativeChallengePath = "/api/device-native/challenge";
inline constexpr std::string_view kDeviceNativeSessionBootstrapPath = "/api/device-native/session-bootstrap";
inline constexpr std::string_view kDeviceNativeMembershipsPath = "/actor/device-native-memberships";
inline constexpr std::string_view kGatewayRequestProofContract = "quillmarsh.keystead-gateway-request.v1";
// Each answer of the two exchanges is read whole before it is parsed, so it
// is bounded, and each exchange has its own total time-out.
inline constexpr std::size_t kDeviceNativeAnswerMaxBytes = 65'536;

// The five texts that identify the app instance, written compact in this
// order; the challenge names the SHA-256 of exactly these bytes.
struct DeviceNativeApplicationBinding {
  std::string platform;
  std::string applicationId;
  std::string signerIdentity;
  std::string appInstanceId;
  std::string appInstancePublicKey;
};

inline const auto kDeviceNativeApplicationBinding = json::record<DeviceNativeApplicationBinding>(
    "DeviceNativeApplicationBinding", json::field("platform", &DeviceNativeApplicationBinding::platform),
    json::field("applicationId", &DeviceNativeApplicationBinding::applicationId),
    json::field("signerIdentity", &DeviceNativeApplicationBinding::signerIdentity),
    json::field("appInstanceId", &DeviceNativeApplicationBinding::appInstanceId),
    json::field("appInstancePublicKey", &DeviceNativeApplicationBinding::appInstancePublicKey));

struct DeviceNativeChallengeRequest {
  std::string contractFamily;
  std::string contractVersion;
  std::string platform;
  std::string applicationId;
  std::string signerIdentity;
  std::string appInstanceId;
  std::string appInstancePublicKey;
  admission::AdmissionWork admissionWork;
};

inline const auto kDeviceNativeChallengeRequest = json::record<DeviceNativeChallengeRequest>(
    "DeviceNativeChallengeRequest", json::field("contractFamily", &DeviceNativeChallengeRequest::contractFamily),
    json::field("contractVersion", &DeviceNativeChallengeRequest::contractVersion),
    json::field("platform", &DeviceNativeChallengeRequest::platform),
    json::field("applicationId", &DeviceNativeChallengeRequest::applicationId),
    json::field("signerIdentity", &DeviceNativeChallengeRequest::signerIdentity),
    json::field("appInstanceId", &DeviceNativeChallengeRequest::appInstanceId),
    json::field("appInstancePublicKey", &DeviceNativeChallengeRequest::appInstancePublicKey),
    json::field("admissionWork", &DeviceNativeChallengeRequest::admissionWork, admission::kAdmissionWork));

// "sha256:" and the lower-case hex SHA-256 of the binding's compact text.
std::string device_native_binding_digest(const DeviceNativeApplicationBinding& binding);

// The seven-line text the gateway key signs for a challenge.
std::string gateway_request_proof_text(std::string_view method, std::string_view path,
                                       std::string_view body_sha256, std::string_view nonce,
                                       std::string_view app_instance_id, std::string_view public_key_text);

// What the start takes from its surroundings, as a refresh does: the clock,
// randomness, the exchanges' HTTP settings and the proof-of-work search.
using DeviceNativeStartEnvironment = SessionRefreshEnvironment;

// Signs the app instance in and stores the installed session credential
// (and the source-absent credential id, when the service issued one).
Result<DesktopLinkedSession, services::CoreError> start_device_native_session(
    const gateway::GatewayClient& gateway, const Url& userauth_base_url, const Url& actor_base_url,
    const services::VerifiedApplicationIdentity& identity, const std::vector<std::string>& runtime_families,
    const DeviceNativeStartEnvironment& environment = {});

}  // namespace quillmarsh::session

#include "core/session/device_native_start.hpp"

#include "base/json/writer.hpp"
#include "base/text/digest_text.hpp"
#include "base/text/identifiers.hpp"
#include "base/time/rfc3339.hpp"
#include "core/admission/source_absent_target.hpp"
#include "core/host/host_presence.hpp"
#include "core/services/session_authorization.hpp"
#include "core/session/device_native_records.hpp"
#include "core/session/installed_session.hpp"

namespace quillmarsh::session {
namespace {

using services::CoreError;
using services::CoreErrorKind;
using services::HttpFailure;
using services::HttpFailureCause;
using services::HttpFailureKind;

constexpr std::string_view kChallengeRequestFamily = "userauth-device-native-challenge-request";
constexpr std::string_view kChallengeFamily = "userauth-device-native-challenge";
constexpr std::string_view kBootstrapRequestFamily = "userauth-device-native-session-bootstrap-request";
constexpr std::string_view kBootstrapFamily = "userauth-device-native-session-bootstrap";
constexpr std::string_view kChallengeRefused = "Userauth rejected the device-native challenge";
constexpr std::string_view kProofRefused = "Userauth rejected the device-native proof";
constexpr std::chrono::seconds kChallengeMaxAhead{125};
constexpr std::size_t kMaxRuntimeFamilies = 8;
constexpr std::size_t kSignerIdentityMax = 256;

CoreError bootstrap_invalid() { return CoreErrorKind::AlignmentBootstrapInvalid; }
CoreError stored_invalid() { return CoreErrorKind::StoredSessionInvalid; }

bool is_known_platform(std::string_view platform) {
  return platform == "windows" || platform == "macos" || platform == "linux";
}

Result<void, CoreError> check_inputs(const gateway::GatewayClient& gateway,
                                     const services::VerifiedApplicationIdentity& identity,
                                     const std::vector<std::string>& runtime_families) {
  if (identity.applicationId != gateway.application_id() || !is_known_platform(identity.platform) ||
      !is_valid_bounded_opaque_id(identity.signerIdentity, kSignerIdentityMax) || runtime_families.empty() ||
      runtime_families.size() > kMaxRuntimeFamilies) {
    return unexpected(bootstrap_invalid());
  }
  for (const auto& family : runtime_families) {
    if (!is_valid_opaque_id(family)) return unexpected(bootstrap_invalid());
  }
  return {};
}

// One POST of a JSON body; a non-2xx status is refused with `refused`
// without reading on, and the body is bounded by the request.
Result<std::string, CoreError> post_json(const services::HttpClient& http, const Url& base, std::string_view path,
                                         std::string body, std::string_view refused) {
  auto url = base.join(path);
  if (!url) return unexpected(bootstrap_invalid());
  services::HttpRequest request;
  request.method = services::HttpMethod::Post;
  request.url = url->href();
  request.json_body = std::move(body);
  request.max_response_bytes = kDeviceNativeAnswerMaxBytes;
  auto sent = http.send(request);
  if (!sent) return unexpected(CoreError::actor_hub_request_failed(sent.error()));
  if (!sent->is_success()) return unexpected(CoreError::actor_hub_rejected(sent->status, refused));
  return std::string(sent->body_text());
}

CoreError undecodable(const Url& base, std::string_view path) {
  auto url = base.join(path);
  return CoreError::actor_hub_request_failed(
      HttpFailure(HttpFailureKind::Decode, HttpFailureCause::Unspecified, url ? url->href() : std::string()));
}

Result<void, CoreError> check_challenge(const DeviceNativeChallenge& challenge, std::string_view binding_digest,
                                        UtcTime now) {
  auto expires = parse_rfc3339(challenge.expiresAt);
  if (!expires) return unexpected(bootstrap_invalid());
  // The canonical unpadded form of exactly 32 bytes covers the decoding,
  // the length and the re-encoding checks at once.
  if (challenge.contractFamily != kChallengeFamily || challenge.contractVersion != "1" ||
      !is_valid_challenge_token(challenge.challengeId) || !is_canonical_base64url_32(challenge.nonce) ||
      challenge.requestMethod != "POST" || challenge.requestPath != kDeviceNativeMembershipsPath ||
      challenge.requestBodySha256 != binding_digest) {
    return unexpected(bootstrap_invalid());
  }
  if (!(now < *expires) || now + kChallengeMaxAhead < *expires) return unexpected(bootstrap_invalid());
  return {};
}

Result<void, CoreError> check_bootstrap(const DeviceNativeSessionBootstrap& bootstrap,
                                        const gateway::GatewayClient& gateway,
                                        const services::VerifiedApplicationIdentity& identity,
                                        const std::vector<std::string>& runtime_families, const Clock& clock) {
  const bool matches =
      bootstrap.contractFamily == kBootstrapFamily && bootstrap.contractVersion == "1" &&
      bootstrap.appInstanceId == gateway.app_instance_id() && bootstrap.applicationId == gateway.application_id() &&
      bootstrap.platform == identity.platform && bootstrap.signerIdentity == identity.signerIdentity &&
      bootstrap.assuranceClass == services::kUnattestedDesktopAssurance && !bootstrap.keysteadAuthorityGranted &&
      host::verify_host_presence_evidence(bootstrap, gateway.public_key_text(), clock) &&
      bootstrap.runtimeFamilies == runtime_families && is_valid_opaque_id(bootstrap.principalId) &&
      is_valid_account_space_id(bootstrap.accountSpaceId) && bootstrap.accountSpaceRevision != 0 &&
      is_valid_opaque_id(bootstrap.actorRegistrationId) && is_valid_opaque_id(bootstrap.deviceId);
  if (!matches) return unexpected(stored_invalid());
  return {};
}

DesktopLinkedSession linked_session_of(const DeviceNativeSessionBootstrap& bootstrap, const Url& actor_base_url,
                                       UtcTime now) {
  return DesktopLinkedSession{
      .contract = std::string(kLinkedSessionContract),
      .principalId = bootstrap.principalId,
      .accountSpaceId = bootstrap.accountSpaceId,
      .accountSpaceRevision = bootstrap.accountSpaceRevision,
      .actorRegistrationId = bootstrap.actorRegistrationId,
      .actorBaseUrl = actor_base_url.href(),
      .deviceId = bootstrap.deviceId,
      .appInstanceId = bootstrap.appInstanceId,
      .applicationId = bootstrap.applicationId,
      .platform = bootstrap.platform,
      .signerIdentity = bootstrap.signerIdentity,
      .runtimeFamilies = bootstrap.runtimeFamilies,
      .authProvider = "device_native",
      .assuranceClass = bootstrap.assuranceClass,
      .linkedAt = format_rfc3339_utc_offset(now),
      .expiresAt = bootstrap.expiresAt,
  };
}

}  // namespace

std::string device_native_binding_digest(const DeviceNativeApplicationBinding& binding) {
  return sha256_prefixed_hex(json::write_text(kDeviceNativeApplicationBinding, binding));
}

std::string gateway_request_proof_text(std::string_view method, std::string_view path, std::string_view body_sha256,
                                       std::string_view nonce, std::string_view app_instance_id,
                                       std::string_view public_key_text) {
  std::string text;
  for (std::string_view line :
       {kGatewayRequestProofContract, method, path, body_sha256, nonce, app_instance_id, public_key_text}) {
    text.append(line);
    text.push_back('\n');
  }
  return text;
}

Result<DesktopLinkedSession, CoreError> start_device_native_session(
    const gateway::GatewayClient& gateway, const Url& userauth_base_url, const Url& actor_base_url,
    const services::VerifiedApplicationIdentity& identity, const std::vector<std::string>& runtime_families,
    const DeviceNativeStartEnvironment& environment) {
  const Clock& clock = *environment.clock;
  if (auto inputs = check_inputs(gateway, identity, runtime_families); !inputs) return unexpected(inputs.error());

  const DeviceNativeApplicationBinding binding{identity.platform, identity.applicationId, identity.signerIdentity,
                                               gateway.app_instance_id(), gateway.public_key_text()};
  auto work = environment.solve_work(
      admission::AdmissionWorkIdentity{binding.platform, binding.applicationId, binding.signerIdentity,
                                       binding.appInstanceId, binding.appInstancePublicKey},
      clock, environment.random);
  if (!work) return unexpected(bootstrap_invalid());
  const DeviceNativeChallengeRequest challenge_request{
      std::string(kChallengeRequestFamily), "1", binding.platform, binding.applicationId, binding.signerIdentity,
      binding.appInstanceId, binding.appInstancePublicKey, std::move(*work)};
  const std::string binding_digest = device_native_binding_digest(binding);

  const services::HttpClient http(environment.http);
  auto challenge_body = post_json(http, userauth_base_url, kDeviceNativeChallengePath,
                                  json::write_text(kDeviceNativeChallengeRequest, challenge_request), kChallengeRefused);
  if (!challenge_body) return unexpected(challenge_body.error());
  auto challenge = parse_device_native_challenge(*challenge_body);
  if (!challenge) return unexpected(undecodable(userauth_base_url, kDeviceNativeChallengePath));
  if (auto checked = check_challenge(*challenge, binding_digest, clock.now()); !checked) {
    return unexpected(checked.error());
  }

  const std::string proof =
      gateway_request_proof_text(challenge->requestMethod, challenge->requestPath, challenge->requestBodySha256,
                                 challenge->nonce, gateway.app_instance_id(), gateway.public_key_text());
  json::Value::Object bootstrap_request{
      {"challengeId", challenge->challengeId},
      {"contractFamily", std::string(kBootstrapRequestFamily)},
      {"contractVersion", "1"},
      {"nonce", challenge->nonce},
      {"proof", json::Value(json::Value::Object{{"appInstanceProofSignature", gateway::sign_p256_der_base64(gateway, proof)}})},
  };
  auto bootstrap_body = post_json(http, userauth_base_url, kDeviceNativeSessionBootstrapPath,
                                  json::write_compact(json::Value(std::move(bootstrap_request))), kProofRefused);
  if (!bootstrap_body) return unexpected(bootstrap_body.error());
  auto bootstrap = parse_device_native_session_bootstrap(*bootstrap_body);
  secure_clear(bootstrap_body->data(), bootstrap_body->capacity());
  if (!bootstrap) return unexpected(undecodable(userauth_base_url, kDeviceNativeSessionBootstrapPath));
  if (auto checked = check_bootstrap(*bootstrap, gateway, identity, runtime_families, clock); !checked) {
    return unexpected(checked.error());
  }

  DesktopLinkedSession session = linked_session_of(*bootstrap, actor_base_url, clock.now());
  if (auto verified = verify_linked_session_for(session, gateway.application_id(), gateway.app_instance_id(),
                                                identity, clock);
      !verified) {
    return unexpected(verified.error());
  }
  if (bootstrap->deviceCredentialId) {
    if (!is_valid_opaque_id(*bootstrap->deviceCredentialId)) return unexpected(stored_invalid());
    if (!admission::store_source_absent_credential_id(gateway, *bootstrap->deviceCredentialId)) {
      return unexpected(CoreError(CoreErrorKind::GatewayProofUnavailable));
    }
  }
  const std::string_view token = bootstrap->accessToken.view();
  if (!is_valid_access_token_text(token)) return unexpected(stored_invalid());
  std::optional<std::string_view> attestation;
  if (bootstrap->routingAttestation) attestation = *bootstrap->routingAttestation;
  if (auto route = services::verify_native_session_route(token, attestation); !route) return unexpected(stored_invalid());
  if (auto stored = store_installed_session_credential(gateway, token, attestation, session, clock); !stored) {
    return unexpected(stored.error());
  }
  return session;
}

}  // namespace quillmarsh::session

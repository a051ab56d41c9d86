#include "core/session/device_native_records.hpp"

#include <chrono>

#include "base/crypto/p256.hpp"
#include "base/time/rfc3339.hpp"

namespace quillmarsh::session {

json::Read<DeviceNativeChallenge> parse_device_native_challenge(std::string_view body) {
  return json::read_text(kDeviceNativeChallenge, body);
}

json::Read<DeviceNativeChallenge> device_native_challenge_from_json_value(json::Value&& value) {
  return json::read_value(kDeviceNativeChallenge, std::move(value));
}

json::Read<DeviceNativeSessionBootstrap> parse_device_native_session_bootstrap(std::string_view body) {
  return json::read_text(kDeviceNativeSessionBootstrap, body);
}

json::Read<DeviceNativeSessionBootstrap> device_native_session_bootstrap_from_json_value(json::Value&& value) {
  return json::read_value(kDeviceNativeSessionBootstrap, std::move(value));
}

bool verify_host_presence_evidence(const DeviceNativeSessionBootstrap& bootstrap,
                                   std::string_view installation_public_key, const Clock& clock) {
  const auto& key = bootstrap.keysteadHostPresencePublicKey;
  const auto& provider = bootstrap.keysteadHostPresenceProvider;
  const auto& assurance = bootstrap.keysteadHostPresenceAssuranceClass;
  const auto& verified_at = bootstrap.keysteadHostPresenceVerifiedAt;
  if (key.empty() && provider.empty() && assurance.empty() && verified_at.empty()) return true;
  if (!crypto::is_valid_p256_key_text(key) || key == installation_public_key) return false;
  if (provider != kHostPresenceProvider || assurance != kHostPresenceAssuranceClass) return false;
  auto verified = parse_rfc3339(verified_at);
  if (!verified) return false;
  // No lower bound: the evidence may be old; only a time from the future is refused.
  return !(clock.now() + std::chrono::seconds(5) < *verified);
}

}  // namespace quillmarsh::session

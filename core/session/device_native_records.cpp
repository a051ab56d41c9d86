#include "core/session/device_native_records.hpp"

#include <utility>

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

}  // namespace quillmarsh::session

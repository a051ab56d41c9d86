#pragma once

// The access token and the routing attestation that go with it: the one
// binding check the desktop makes on an attestation (it names the token's
// SHA-256), and the decoration every authenticated request receives.

#include <optional>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/value.hpp"
#include "core/services/core_error.hpp"
#include "core/services/http_client.hpp"

namespace quillmarsh::services {

inline constexpr std::string_view kRoutingHeaderName = "X-Quillmarsh-Native-Authority-Routing";
inline constexpr std::string_view kRoutingAttestationVersion = "quillmarsh-native-session-route-v1";
inline constexpr std::size_t kRoutingAttestationMaxBytes = 2048;
inline constexpr std::string_view kUnattestedDesktopAssurance = "device_key_unattested_desktop";

// Absent, or 1..2048 bytes of one JSON object whose `version` is the route
// version and whose `claims.bearerSha256` is the lower-case hex SHA-256 of
// the token; else StoredSessionInvalid.
Result<void, CoreError> verify_native_session_route(std::string_view access_token,
                                                    std::optional<std::string_view> attestation);

// The answer's `routingAttestation` (absent: none; a text: that text; any
// other kind, null included: refused), with the token's format and the
// binding checked. The text is borrowed from the answer.
Result<std::optional<std::string_view>, CoreError> read_routing_attestation(const json::Value& answer,
                                                                            std::string_view access_token);

// Adds the routing header (unpadded URL-safe base64 of the attestation) when
// there is one. The caller has set "Authorization: Bearer <token>".
Result<HttpRequest, CoreError> attach_session_authorization(HttpRequest request, std::string_view access_token,
                                                            std::optional<std::string_view> attestation);

// `deviceCredentialId` ("dnc_" and 1..128 of [A-Za-z0-9_-]) and
// `assuranceClass` "device_key_unattested_desktop"; gives the class.
Result<std::string_view, CoreError> read_device_credential_assurance(const json::Value& answer);

}  // namespace quillmarsh::services

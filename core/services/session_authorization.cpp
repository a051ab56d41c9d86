#include "core/services/session_authorization.hpp"

#include <algorithm>

#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "base/text/identifiers.hpp"

namespace quillmarsh::services {
namespace {

auto session_invalid() { return unexpected(CoreError(CoreErrorKind::StoredSessionInvalid)); }

const json::String* string_member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto* member = object.find(key);
  return member != nullptr && member->is_string() ? &member->as_string() : nullptr;
}

}  // namespace

Result<void, CoreError> verify_native_session_route(std::string_view access_token,
                                                    std::optional<std::string_view> attestation) {
  if (!attestation) return {};
  if (attestation->empty() || attestation->size() > kRoutingAttestationMaxBytes) return session_invalid();
  auto value = json::parse(*attestation);
  if (!value) return session_invalid();
  const std::string digest = crypto::to_hex(crypto::sha256(access_token));
  const auto* version = string_member(*value, "version");
  if (version == nullptr || *version != kRoutingAttestationVersion) return session_invalid();
  const auto* claims = value->is_object() ? value->find("claims") : nullptr;
  const auto* bearer = claims != nullptr ? string_member(*claims, "bearerSha256") : nullptr;
  if (bearer == nullptr || *bearer != digest) return session_invalid();
  return {};
}

Result<std::optional<std::string_view>, CoreError> read_routing_attestation(const json::Value& answer,
                                                                            std::string_view access_token) {
  std::optional<std::string_view> attestation;
  if (const auto* member = answer.is_object() ? answer.find("routingAttestation") : nullptr) {
    if (!member->is_string()) return session_invalid();
    attestation = member->as_string();
  }
  if (!is_valid_access_token_text(access_token)) return session_invalid();
  if (auto verified = verify_native_session_route(access_token, attestation); !verified) {
    return unexpected(verified.error());
  }
  return attestation;
}

Result<HttpRequest, CoreError> attach_session_authorization(HttpRequest request, std::string_view access_token,
                                                            std::optional<std::string_view> attestation) {
  if (!is_valid_access_token_text(access_token)) return session_invalid();
  if (auto verified = verify_native_session_route(access_token, attestation); !verified) {
    return unexpected(verified.error());
  }
  if (attestation) {
    request.headers.push_back(
        HttpHeader{std::string(kRoutingHeaderName), SecretString(base64url_encode(*attestation))});
  }
  return request;
}

Result<std::string_view, CoreError> read_device_credential_assurance(const json::Value& answer) {
  const auto* credential = string_member(answer, "deviceCredentialId");
  const auto* assurance = string_member(answer, "assuranceClass");
  if (credential == nullptr || assurance == nullptr) return session_invalid();
  constexpr std::string_view kPrefix = "dnc_";
  const std::string_view id(*credential);
  if (!id.starts_with(kPrefix) || id.size() <= kPrefix.size() || id.size() > kPrefix.size() + 128) {
    return session_invalid();
  }
  const bool allowed = std::all_of(id.begin() + kPrefix.size(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (!allowed || *assurance != kUnattestedDesktopAssurance) return session_invalid();
  return kUnattestedDesktopAssurance;
}

}  // namespace quillmarsh::services

#pragma once

// The actor service's authorization of a source before a portable key leaves
// one of the person's devices for another: the source application instance
// and host, the invitation, roles and inventory status, and the source
// authorization key (an elliptic-curve JSON web key) that the source proves.
// Read from parsed values (the key and its JSON web key also from text) and
// written back as JSON object values. Every field is required and unknown
// keys are refused; the contents are checked by the key replication feature.

#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "core/services/actor_client.hpp"

namespace quillmarsh::admission {

struct PortableSourceAuthorizationPublicKeyJwk {
  std::string kty;
  std::string crv;
  std::string x;
  std::string y;
  friend bool operator==(const PortableSourceAuthorizationPublicKeyJwk&,
                         const PortableSourceAuthorizationPublicKeyJwk&) = default;
};

struct PortableSourceAuthorizationKey {
  std::string keyId;
  std::string algorithm;
  PortableSourceAuthorizationPublicKeyJwk publicKeyJwk;
  friend bool operator==(const PortableSourceAuthorizationKey&, const PortableSourceAuthorizationKey&) = default;
};

struct PortableSourceAuthorization {
  std::string contract;
  std::string authorizationId;
  std::string actorRef;
  std::string actorRuntimeId;
  std::string actorTrustKeyRef;
  std::string actorRegistrationId;
  std::string sourceAppInstanceId;
  services::VerifiedApplicationIdentity sourceApplicationIdentity;
  std::string sourceApplicationInstancePublicKey;
  std::string sourceHostRef;
  PortableSourceAuthorizationKey sourceAuthorizationKey;
  std::string invitationId;
  std::vector<std::string> roles;
  std::string inventoryStatus;
  std::string issuedAt;
  std::string expiresAt;
  std::string actorSignature;
  friend bool operator==(const PortableSourceAuthorization&, const PortableSourceAuthorization&) = default;
};

inline const auto kPortableSourceAuthorizationPublicKeyJwk = json::record<PortableSourceAuthorizationPublicKeyJwk>(
    "PortableSourceAuthorizationPublicKeyJwk", json::field("kty", &PortableSourceAuthorizationPublicKeyJwk::kty),
    json::field("crv", &PortableSourceAuthorizationPublicKeyJwk::crv),
    json::field("x", &PortableSourceAuthorizationPublicKeyJwk::x),
    json::field("y", &PortableSourceAuthorizationPublicKeyJwk::y));

inline const auto kPortableSourceAuthorizationKey = json::record<PortableSourceAuthorizationKey>(
    "PortableSourceAuthorizationKey", json::field("keyId", &PortableSourceAuthorizationKey::keyId),
    json::field("algorithm", &PortableSourceAuthorizationKey::algorithm),
    json::field("publicKeyJwk", &PortableSourceAuthorizationKey::publicKeyJwk,
                kPortableSourceAuthorizationPublicKeyJwk));

inline const auto kPortableSourceAuthorization = json::record<PortableSourceAuthorization>(
    "PortableSourceAuthorization", json::field("contract", &PortableSourceAuthorization::contract),
    json::field("authorizationId", &PortableSourceAuthorization::authorizationId),
    json::field("actorRef", &PortableSourceAuthorization::actorRef),
    json::field("actorRuntimeId", &PortableSourceAuthorization::actorRuntimeId),
    json::field("actorTrustKeyRef", &PortableSourceAuthorization::actorTrustKeyRef),
    json::field("actorRegistrationId", &PortableSourceAuthorization::actorRegistrationId),
    json::field("sourceAppInstanceId", &PortableSourceAuthorization::sourceAppInstanceId),
    json::field("sourceApplicationIdentity", &PortableSourceAuthorization::sourceApplicationIdentity,
                services::kVerifiedApplicationIdentity),
    json::field("sourceApplicationInstancePublicKey", &PortableSourceAuthorization::sourceApplicationInstancePublicKey),
    json::field("sourceHostRef", &PortableSourceAuthorization::sourceHostRef),
    json::field("sourceAuthorizationKey", &PortableSourceAuthorization::sourceAuthorizationKey,
                kPortableSourceAuthorizationKey),
    json::field("invitationId", &PortableSourceAuthorization::invitationId),
    json::field("roles", &PortableSourceAuthorization::roles),
    json::field("inventoryStatus", &PortableSourceAuthorization::inventoryStatus),
    json::field("issuedAt", &PortableSourceAuthorization::issuedAt),
    json::field("expiresAt", &PortableSourceAuthorization::expiresAt),
    json::field("actorSignature", &PortableSourceAuthorization::actorSignature));

// Readers: the record or the reader's failure.
json::Read<PortableSourceAuthorization> read_portable_source_authorization(const json::Value& value);
json::Read<PortableSourceAuthorizationKey> read_portable_source_authorization_key(const json::Value& value);
json::Read<PortableSourceAuthorizationKey> read_portable_source_authorization_key(std::string_view text);
json::Read<PortableSourceAuthorizationPublicKeyJwk> read_portable_source_authorization_jwk(const json::Value& value);
json::Read<PortableSourceAuthorizationPublicKeyJwk> read_portable_source_authorization_jwk(std::string_view text);

// Writers: an object value holding every key (kept sorted as every object value is).
json::Value portable_source_authorization_value(const PortableSourceAuthorization& authorization);
json::Value portable_source_authorization_key_value(const PortableSourceAuthorizationKey& key);
json::Value portable_source_authorization_jwk_value(const PortableSourceAuthorizationPublicKeyJwk& jwk);

}  // namespace quillmarsh::admission

// A device transfer's fixed parts for tests: a test Actor key that authorizes
// the source, the trust map that names it, and a two-key bundle.

#pragma once

#include <string>
#include <vector>

#include "base/crypto/ed25519.hpp"
#include "base/encoding/base64.hpp"
#include "base/time/rfc3339.hpp"
#include "core/key_transfer/device_transfer.hpp"
#include "core/key_transfer/transfer_encodings.hpp"

namespace quillmarsh::key_transfer::testdata {

inline const UtcTime kNow = parse_rfc3339("2026-05-01T10:00:00Z").value();
inline const auto kActor = crypto::Ed25519PrivateKey::from_seed(std::vector<std::uint8_t>(32, 9)).value();

inline ActorTrustKeys trust_keys() {
  const auto b = kActor.public_key().bytes();
  return {{"runtime-1", std::vector<std::uint8_t>(b.begin(), b.end())}};
}

inline admission::PortableSourceAuthorization authorize(const std::string& invitation_id,
                                                 const admission::PortableSourceAuthorizationKey& key) {
  const auto b = kActor.public_key().bytes();
  admission::PortableSourceAuthorization a{
      .contract = "quillmarsh.keystead.portable-source-authorization.v1",
      .authorizationId = "psa_1",
      .actorRef = "actor:1",
      .actorRuntimeId = "runtime-1",
      .actorTrustKeyRef = "ed25519:" + base64_encode(std::span<const std::uint8_t>(b.data(), b.size())),
      .actorRegistrationId = "reg-1",
      .sourceAppInstanceId = "app-source",
      .sourceApplicationIdentity = {"linux", "com.tarnwick.desktop.quillmarsh", "signer"},
      .sourceApplicationInstancePublicKey = "pk",
      .sourceHostRef = "keystead-host:app-source",
      .sourceAuthorizationKey = key,
      .invitationId = invitation_id,
      .roles = {"keystead_host", "portable_key_source"},
      .inventoryStatus = "active",
      .issuedAt = "2026-05-01T10:00:00Z",
      .expiresAt = "2026-05-01T10:04:00Z",
      .actorSignature = "",
  };
  json::Value v = admission::portable_source_authorization_value(a);
  v.as_object().erase("actorSignature");
  a.actorSignature = "Ed25519:runtime-1:" + base64_encode(kActor.sign(crypto::as_bytes(canonical_json_bytes(v).value())));
  return a;
}

inline custody::PortableKeyBundle bundle() {
  custody::PortableKeyBundle b;
  b.format = std::string(custody::kPortableBundleFormat);
  b.bundleId = "pkb_0123456789abcdef";
  b.createdAt = "2026-05-01T10:00:00Z";
  b.sourceHostRef = "keystead-host:app-source";
  b.destinationConfirmationSecret = "kcp_0123456789abcdef";
  custody::PortableKeyRecord k;
  k.keyRef = "key_b";
  k.privateKeyWif = "KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWn";
  k.publicKeyCompressed = "02" + std::string(64, 'a');
  k.label = "Savings";
  k.keyType = "identity";
  k.category = "personal";
  k.role = "owner";
  k.status = "active";
  k.network = "mainnet";
  k.source = "generated";
  b.keys.push_back(k);
  k.keyRef = "key_a";
  b.keys.push_back(k);
  return b;
}

}  // namespace quillmarsh::key_transfer::testdata

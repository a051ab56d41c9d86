// A device transfer's fixed parts for tests: a test Actor key that authorizes
// the source, the trust map that names it, and a two-key bundle.

#pragma once

#include <string>
#include <vector>

#include "base/crypto/base58.hpp"
#include "base/crypto/ed25519.hpp"
#include "base/crypto/secp256k1.hpp"
#include "base/encoding/hex.hpp"
#include "base/encoding/base64.hpp"
#include "base/time/rfc3339.hpp"
#include "core/key_transfer/device_transfer.hpp"
#include "core/key_transfer/transfer_encodings.hpp"

namespace quillmarsh::key_transfer::testdata {

inline const UtcTime kNow = parse_rfc3339("2026-05-01T10:00:00Z").value();
// A fixed seed gives the same key on each run, and Ed25519 signing is deterministic, so signatures
// repeat too.
inline const auto kActor = crypto::Ed25519PrivateKey::from_seed(std::vector<std::uint8_t>(32, 9)).value();

// The map key must match both actorRuntimeId and the id inside the signature text that authorize()
// writes.
inline ActorTrustKeys trust_keys() {
  const auto b = kActor.public_key().bytes();
  return {{"runtime-1", std::vector<std::uint8_t>(b.begin(), b.end())}};
}

// Builds an authorization for one invitation and source key, valid from kNow for four minutes, and
// signs it with kActor. A test that changes a field afterwards leaves the signature stale.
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
  // The signature covers the canonical JSON without the actorSignature member, since it can't
  // cover itself. The member is erased, not left as an empty string, which would give different
  // bytes to sign.
  json::Value v = admission::portable_source_authorization_value(a);
  v.as_object().erase("actorSignature");
  a.actorSignature = "Ed25519:runtime-1:" + base64_encode(kActor.sign(crypto::as_bytes(canonical_json_bytes(v).value())));
  return a;
}

// The WIF text of a 32-byte secret for a network's version byte; a
// compressed key unless `compressed` is false.
inline std::string wif_of(std::span<const std::uint8_t> secret, std::uint8_t version = 0x80, bool compressed = true) {
  // Version byte, then the secret, then 0x01 for a compressed key: 34 bytes for a 32-byte secret,
  // or 33 without the marker. The marker tells a reader which public key form, and so which
  // address, belongs to the secret.
  std::vector<std::uint8_t> payload{version};
  payload.insert(payload.end(), secret.begin(), secret.end());
  if (compressed) payload.push_back(0x01);
  return crypto::base58check_encode(payload);
}

// A 32-byte secret whose last byte is `n`, the rest zero.
inline std::vector<std::uint8_t> small_secret(std::uint8_t n) {
  std::vector<std::uint8_t> s(32, 0);
  // Secp256k1 secrets are big-endian, so the last byte makes the number equal to n. Zero is no
  // valid private key, so portable_key needs n of at least 1.
  s[31] = n;
  return s;
}

// A mainnet key record whose WIF, public key and address agree.
inline custody::PortableKeyRecord portable_key(std::string key_ref, std::uint8_t n) {
  const auto secret = small_secret(n);
  const auto key = crypto::Secp256k1PrivateKey::from_secret(secret).value();
  custody::PortableKeyRecord k;
  k.keyRef = std::move(key_ref);
  // The default compressed WIF matches the compressed public key that the next fields are derived
  // from.
  k.privateKeyWif = wif_of(secret);
  k.publicKeyCompressed = lower_hex_encode(key.public_key().compressed());
  k.address = custody::derive_portable_key_address(key.public_key().compressed(), "mainnet").value();
  k.label = "Savings";
  k.keyType = "identity";
  k.category = "personal";
  k.role = "owner";
  k.status = "active";
  k.network = "mainnet";
  k.source = "generated";
  return k;
}

inline custody::PortableKeyBundle bundle() {
  custody::PortableKeyBundle b;
  b.format = std::string(custody::kPortableBundleFormat);
  b.bundleId = "pkb_0123456789abcdef";
  b.createdAt = "2026-05-01T10:00:00Z";
  b.sourceHostRef = "keystead-host:app-source";
  b.destinationConfirmationSecret = "kcp_0123456789abcdef";
  // The two secrets differ, so the addresses do too. The references are out of alphabetical order,
  // so code under test can't count on sorted keys.
  b.keys.push_back(portable_key("key_b", 1));
  b.keys.push_back(portable_key("key_a", 2));
  return b;
}

}  // namespace quillmarsh::key_transfer::testdata

/*
 * Defines the envelope's JSON form and derives from it the texts that both ends must reproduce
 * exactly: the associated data, the signed material and the transfer code. Signing and verifying
 * go through the same canonical serialization, so the layout of the received JSON does not affect
 * the result. The source's P-256 key is also made here, along with a proof that binds it to one
 * invitation and app instance. The order is fixed: associated data first, then the signature, then
 * the code.
 */
#include "core/key_transfer/replication_envelope.hpp"

#include <algorithm>

#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "core/key_transfer/transfer_encodings.hpp"
#include "core/key_transfer/transfer_records.hpp"

namespace quillmarsh::key_transfer {

const json::RecordDesc<DeviceProtection>& device_protection_desc() {
  static const auto desc = json::record<DeviceProtection>(
      "DeviceProtection", json::field("kind", &DeviceProtection::kind),
      json::field("algorithm", &DeviceProtection::algorithm),
      json::field("recipientId", &DeviceProtection::recipientId));
  return desc;
}

const json::RecordDesc<KeyReplicationEnvelope>& key_replication_envelope_desc() {
  using E = KeyReplicationEnvelope;
  // This list decides what is sent, signed and coded, since the material and the code are both
  // built from it. A member added here is covered by both without further edits, but ends with
  // different lists will no longer agree. A struct field left out here is neither sent nor signed.
  static const auto desc = json::record<E>(
      "KeyReplicationEnvelope", json::field("format", &E::format), json::field("replicationId", &E::replicationId),
      json::field("invitationId", &E::invitationId), json::field("targetHostRef", &E::targetHostRef),
      json::field("comparisonCode", &E::comparisonCode),
      json::field("bundleDescriptor", &E::bundleDescriptor, custody::portable_key_bundle_descriptor_desc()),
      json::field("protection", &E::protection, device_protection_desc()), json::field("createdAt", &E::createdAt),
      json::field("expiresAt", &E::expiresAt), json::field("associatedData", &E::associatedData),
      json::field("wrappedDataKey", &E::wrappedDataKey), json::field("iv", &E::iv),
      json::field("ciphertext", &E::ciphertext),
      json::field("sourceAuthorizationKey", &E::sourceAuthorizationKey, admission::kPortableSourceAuthorizationKey),
      json::field("sourceHostAuthorization", &E::sourceHostAuthorization, admission::kPortableSourceAuthorization),
      json::field("sourceSignature", &E::sourceSignature), json::field("transferCode", &E::transferCode));
  return desc;
}

// Only fits the text to the record; the ids, codes, times and signature are checked afterwards by
// read_envelope_frames.
json::Read<KeyReplicationEnvelope> deserialize_key_replication_envelope(std::string_view text) {
  return json::read_text(key_replication_envelope_desc(), text);
}

custody::PortableKeyBundleDescriptor describe_portable_key_bundle(const custody::PortableKeyBundle& bundle) {
  // The summary travels unencrypted, so it tells whether a seed is present but carries no seed or
  // private key.
  custody::PortableKeyBundleDescriptor d{
      .bundleId = bundle.bundleId,
      .createdAt = bundle.createdAt,
      .sourceHostRef = bundle.sourceHostRef,
      .includesSeed = bundle.seedMaterial.has_value(),
      .keyCount = bundle.keys.size(),
      .keyRefs = {},
  };
  for (const auto& k : bundle.keys) d.keyRefs.push_back(k.keyRef);
  // Sorting makes the summary independent of bundle order: keys listed as "b", "a" give the
  // references "a", "b". The target compares whole descriptors, so both ends need the same order.
  std::stable_sort(d.keyRefs.begin(), d.keyRefs.end());
  return d;
}

Outcome<std::string> transfer_associated_data(std::string_view replication_id, std::string_view invitation_id,
                                              const custody::PortableKeyBundleDescriptor& descriptor,
                                              std::string_view protection_kind) {
  json::Value::Object o;
  // Uses the constant instead of an envelope's field; the reader has already required the two to
  // be equal.
  o.emplace("format", std::string(kEnvelopeFormat));
  o.emplace("replicationId", std::string(replication_id));
  o.emplace("protectionKind", std::string(protection_kind));
  o.emplace("bundleDescriptor", json::to_value(custody::portable_key_bundle_descriptor_desc(), descriptor));
  o.emplace("invitationId", std::string(invitation_id));
  return canonical_json_bytes(json::Value(std::move(o)));
}

Outcome<PortableSourceKey> generate_portable_source_key() {
  auto key = crypto::P256PrivateKey::generate();
  const auto point = key.public_key().uncompressed();
  // An uncompressed P-256 point is the byte 0x04 followed by two 32-byte coordinates, 65 bytes in
  // all. The key id is a fingerprint of this form.
  if (point.size() != 65 || point[0] != 0x04) return fail("portable source key could not be encoded");
  admission::PortableSourceAuthorizationKey pub{
      .keyId = fingerprint_id("dck_", point),
      .algorithm = std::string(kSourceKeyAlgorithm),
      .publicKeyJwk = {"EC", "P-256", base64url_encode(key.public_key().x()), base64url_encode(key.public_key().y())},
  };
  // The private key is moved only after its public half has been read into pub.
  return PortableSourceKey{std::move(key), std::move(pub)};
}

Outcome<std::string> sign_envelope_material(const PortableSourceKey& key, const json::Value& material) {
  auto bytes = canonical_json_bytes(material);
  if (!bytes) return std::unexpected(bytes.error());
  const auto sig = key.key.sign(crypto::as_bytes(*bytes));
  return std::string(kSourceKeyAlgorithm) + ":" + key.publicKey.keyId + ":" + base64_encode(sig);
}

json::Value envelope_transfer_material(const KeyReplicationEnvelope& envelope) {
  json::Value v = json::to_value(key_replication_envelope_desc(), envelope);
  // A signature cannot cover itself, and the transfer code does not exist yet when the source
  // signs, so both are taken out. Signer and verifier share this function and so agree on the
  // bytes.
  v.as_object().erase("sourceSignature");
  v.as_object().erase("transferCode");
  return v;
}

Outcome<std::string> envelope_transfer_code(const KeyReplicationEnvelope& envelope) {
  json::Value v = json::to_value(key_replication_envelope_desc(), envelope);
  // The signature stays in, so the code changes with it and must be computed after signing.
  v.as_object().erase("transferCode");
  auto bytes = canonical_json_bytes(v);
  if (!bytes) return std::unexpected(bytes.error());
  return derive_transfer_code(*bytes);
}

Outcome<void> verify_envelope_source_signature(const KeyReplicationEnvelope& envelope) {
  constexpr std::string_view kInvalid = "device transfer source signature is invalid";
  const auto& key = envelope.sourceAuthorizationKey;
  const std::string_view sig = envelope.sourceSignature;
  const auto first = sig.find(':');
  const auto second = first == std::string_view::npos ? std::string_view::npos : sig.find(':', first + 1);
  // For "ECDSA_P256_SHA256:dck_ab:..." the colons are at 17 and 24, so the algorithm is the first
  // 17 characters, the key id is the 6 from position 18, and the signature starts at 25. With
  // fewer than two colons, second is npos and the text is refused.
  if (second == std::string_view::npos || sig.substr(0, first) != kSourceKeyAlgorithm ||
      sig.substr(first + 1, second - first - 1) != key.keyId) {
    return fail(std::string(kInvalid));
  }
  // The raw signature is r and s at 32 bytes each, hence exactly 64.
  auto raw = decode_canonical_base64(sig.substr(second + 1), 64, 64, "device transfer source signature");
  if (!raw) return std::unexpected(raw.error());
  auto coordinate = [](std::string_view text) -> Outcome<std::vector<std::uint8_t>> {
    auto bytes = base64url_decode(text, Base64Decoding::canonical);
    // Each coordinate must be a full 32 bytes, leading zeros included, and re-encode to the same
    // text, so a value has just one accepted spelling.
    if (!bytes || bytes->size() != 32 || base64url_encode(*bytes) != text) {
      return fail("device transfer source key coordinate is invalid");
    }
    return std::move(*bytes);
  };
  auto x = coordinate(key.publicKeyJwk.x);
  if (!x) return std::unexpected(x.error());
  auto y = coordinate(key.publicKeyJwk.y);
  if (!y) return std::unexpected(y.error());
  // Rebuilds the 65-byte form that generate_portable_source_key starts from.
  std::vector<std::uint8_t> point{0x04};
  point.insert(point.end(), x->begin(), x->end());
  point.insert(point.end(), y->begin(), y->end());
  auto pub = crypto::P256PublicKey::from_uncompressed(point);
  // This also catches a point that could not be loaded, so pub is usable below.
  if (key.algorithm != kSourceKeyAlgorithm || key.publicKeyJwk.kty != "EC" || key.publicKeyJwk.crv != "P-256" || !pub) {
    return fail("device transfer source key is invalid");
  }
  auto material = canonical_json_bytes(envelope_transfer_material(envelope));
  if (!material) return std::unexpected(material.error());
  if (!pub->verify(crypto::as_bytes(*material), *raw)) return fail(std::string(kInvalid));
  return {};
}

const json::RecordDesc<PortableSourceAuthorizationRequest>& portable_source_authorization_request_desc() {
  using R = PortableSourceAuthorizationRequest;
  static const auto desc = json::record<R>(
      "PortableSourceAuthorizationRequest", json::field("contract", &R::contract),
      json::field("invitationId", &R::invitationId),
      json::field("sourceAuthorizationKey", &R::sourceAuthorizationKey, admission::kPortableSourceAuthorizationKey),
      json::field("sourceAuthorizationProofSignature", &R::sourceAuthorizationProofSignature));
  return desc;
}

Outcome<std::string> source_binding_proof_bytes(const admission::PortableSourceAuthorizationKey& key,
                                                std::string_view invitation_id, std::string_view app_instance_id) {
  json::Value::Object o;
  o.emplace("contract", std::string(kSourceBindingProofContract));
  o.emplace("invitationId", std::string(invitation_id));
  o.emplace("sourceAppInstanceId", std::string(app_instance_id));
  o.emplace("sourceAuthorizationKey", admission::portable_source_authorization_key_value(key));
  // The host reference is derived from the instance id, not passed in: "abc" gives
  // "keystead-host:abc". The proof therefore cannot name a host that disagrees with its instance.
  o.emplace("sourceHostRef", "keystead-host:" + std::string(app_instance_id));
  auto bytes = canonical_json_bytes(json::Value(std::move(o)));
  if (!bytes) return fail(std::string(kMetadataNotEncoded));
  return bytes;
}

Outcome<PortableSourceAuthorizationRequest> sign_source_binding_proof(const PortableSourceKey& key,
                                                                      std::string_view invitation_id,
                                                                      std::string_view app_instance_id) {
  auto bytes = source_binding_proof_bytes(key.publicKey, invitation_id, app_instance_id);
  if (!bytes) return std::unexpected(bytes.error());
  const auto sig = key.key.sign(crypto::as_bytes(*bytes));
  // The app instance id is signed but not carried in the request, so a verifier must supply it to
  // rebuild the bytes. The signature here is plain base64, without the algorithm and key id prefix
  // used for envelopes.
  return PortableSourceAuthorizationRequest{std::string(kSourceAuthorizationRequestContract),
                                            std::string(invitation_id), key.publicKey, base64_encode(sig)};
}

}  // namespace quillmarsh::key_transfer

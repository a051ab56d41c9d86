#pragma once

// The envelope that carries portable keys from the source desktop to the
// target, and the byte strings both sides derive from it: the associated
// data of the encryption, the transfer material the source key signs, the
// transfer code a person types on the target, and the bundle's summary.
// Also the source's one-transfer P-256 key and the proof of holding it that
// the Actor service is asked to authorize.

#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/crypto/p256.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "core/admission/portable_source_authorization.hpp"
#include "core/custody/portable_records.hpp"

namespace quillmarsh::key_transfer {

inline constexpr std::string_view kEnvelopeFormat = "quillmarsh-keystead-key-replication-envelope-v1";
inline constexpr std::string_view kProtectionKind = "target_device";
inline constexpr std::string_view kProtectionAlgorithm = "RSA-OAEP-3072-SHA256+A256GCM";
inline constexpr std::string_view kSourceKeyAlgorithm = "ECDSA_P256_SHA256";
inline constexpr std::string_view kSourceAuthorizationRequestContract =
    "quillmarsh.keystead.portable-source-authorization-request.v1";
inline constexpr std::string_view kSourceBindingProofContract = "quillmarsh.keystead.portable-source-binding-proof.v1";

struct DeviceProtection {
  std::string kind;
  std::string algorithm;
  std::string recipientId;
  friend bool operator==(const DeviceProtection&, const DeviceProtection&) = default;
};

struct KeyReplicationEnvelope {
  std::string format;
  std::string replicationId;
  std::string invitationId;
  std::string targetHostRef;
  std::string comparisonCode;
  custody::PortableKeyBundleDescriptor bundleDescriptor;
  DeviceProtection protection;
  std::string createdAt;
  std::string expiresAt;
  std::string associatedData;
  std::string wrappedDataKey;
  std::string iv;
  std::string ciphertext;
  admission::PortableSourceAuthorizationKey sourceAuthorizationKey;
  admission::PortableSourceAuthorization sourceHostAuthorization;
  std::string sourceSignature;
  std::string transferCode;
  friend bool operator==(const KeyReplicationEnvelope&, const KeyReplicationEnvelope&) = default;
};

const json::RecordDesc<DeviceProtection>& device_protection_desc();
const json::RecordDesc<KeyReplicationEnvelope>& key_replication_envelope_desc();
json::Read<KeyReplicationEnvelope> deserialize_key_replication_envelope(std::string_view text);

custody::PortableKeyBundleDescriptor describe_portable_key_bundle(const custody::PortableKeyBundle& bundle);

Outcome<std::string> transfer_associated_data(std::string_view replication_id, std::string_view invitation_id,
                                              const custody::PortableKeyBundleDescriptor& descriptor,
                                              std::string_view protection_kind);

struct PortableSourceKey {
  crypto::P256PrivateKey key;
  admission::PortableSourceAuthorizationKey publicKey;
};

Outcome<PortableSourceKey> generate_portable_source_key();

// "ECDSA_P256_SHA256:" + keyId + ":" + base64 of r ‖ s over the SHA-256 of
// the canonical text of the given object (the 15 signed members).
Outcome<std::string> sign_envelope_material(const PortableSourceKey& key, const json::Value& material);

// The envelope's object value without `sourceSignature` and
// `transferCode`: the bytes the source signature covers.
json::Value envelope_transfer_material(const KeyReplicationEnvelope& envelope);
// Six digits over the canonical text of every member but `transferCode`.
Outcome<std::string> envelope_transfer_code(const KeyReplicationEnvelope& envelope);
// Whether `sourceSignature` is the source key's signature over the
// material. The failure is "device transfer source signature is invalid" or
// the decoding text of the signature segment.
Outcome<void> verify_envelope_source_signature(const KeyReplicationEnvelope& envelope);

struct PortableSourceAuthorizationRequest {
  std::string contract;
  std::string invitationId;
  admission::PortableSourceAuthorizationKey sourceAuthorizationKey;
  std::string sourceAuthorizationProofSignature;
  friend bool operator==(const PortableSourceAuthorizationRequest&, const PortableSourceAuthorizationRequest&) =
      default;
};
const json::RecordDesc<PortableSourceAuthorizationRequest>& portable_source_authorization_request_desc();

Outcome<PortableSourceAuthorizationRequest> sign_source_binding_proof(const PortableSourceKey& key,
                                                                      std::string_view invitation_id,
                                                                      std::string_view app_instance_id);
// The canonical text the proof signature covers (for the verifying peer).
Outcome<std::string> source_binding_proof_bytes(const admission::PortableSourceAuthorizationKey& key,
                                                std::string_view invitation_id, std::string_view app_instance_id);

}  // namespace quillmarsh::key_transfer

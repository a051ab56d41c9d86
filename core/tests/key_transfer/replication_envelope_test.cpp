#include "core/key_transfer/replication_envelope.hpp"

#include <gtest/gtest.h>

#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "core/key_transfer/transfer_encodings.hpp"

namespace quillmarsh::key_transfer {
namespace {

custody::PortableKeyBundle bundle() {
  custody::PortableKeyBundle b;
  b.format = std::string(custody::kPortableBundleFormat);
  b.bundleId = "pkb_0123456789abcdef";
  b.createdAt = "2026-05-01T10:00:00Z";
  b.sourceHostRef = "keystead-host:app-source";
  for (const char* ref : {"key2", "a", "key10", "B"}) {
    custody::PortableKeyRecord k;
    k.keyRef = ref;
    b.keys.push_back(k);
  }
  return b;
}

KeyReplicationEnvelope signed_envelope(const PortableSourceKey& key) {
  KeyReplicationEnvelope e{};
  e.format = std::string(kEnvelopeFormat);
  e.replicationId = "krt_0123456789abcdef0123456789abcdef";
  e.invitationId = "kri_0123456789abcdef0123456789abcdef";
  e.targetHostRef = "keystead-host:app-target";
  e.comparisonCode = "123456";
  e.bundleDescriptor = describe_portable_key_bundle(bundle());
  e.protection = {std::string(kProtectionKind), std::string(kProtectionAlgorithm), "krr_0123"};
  e.createdAt = "2026-05-01T10:00:01.000Z";
  e.expiresAt = "2026-05-01T10:05:00.000Z";
  e.associatedData = transfer_associated_data(e.replicationId, e.invitationId, e.bundleDescriptor, kProtectionKind).value();
  e.wrappedDataKey = base64_encode(std::string(384, 'w'));
  e.iv = base64_encode(std::string(12, 'i'));
  e.ciphertext = base64_encode(std::string(40, 'c'));
  e.sourceAuthorizationKey = key.publicKey;
  e.sourceSignature = sign_envelope_material(key, envelope_transfer_material(e)).value();
  e.transferCode = envelope_transfer_code(e).value();
  return e;
}

TEST(ReplicationEnvelope, DescriptorAndAssociatedData) {
  const auto d = describe_portable_key_bundle(bundle());
  EXPECT_EQ(d.keyRefs, (std::vector<std::string>{"B", "a", "key10", "key2"}));
  EXPECT_EQ(d.keyCount, 4u);
  EXPECT_FALSE(d.includesSeed);
  const auto ad = transfer_associated_data("krt_x", "kri_y", d, kProtectionKind).value();
  EXPECT_TRUE(ad.starts_with("{\"bundleDescriptor\":{\"bundleId\""));
  EXPECT_NE(ad.find("\"protectionKind\":\"target_device\""), std::string::npos);
}

TEST(ReplicationEnvelope, SourceKeyForms) {
  auto key = generate_portable_source_key().value();
  EXPECT_EQ(key.publicKey.keyId.size(), 28u);
  EXPECT_TRUE(key.publicKey.keyId.starts_with("dck_"));
  EXPECT_EQ(key.publicKey.publicKeyJwk.x.size(), 43u);
  EXPECT_EQ(key.publicKey.publicKeyJwk.y.size(), 43u);
  auto request = sign_source_binding_proof(key, "kri_abc", "app-1").value();
  EXPECT_EQ(request.contract, kSourceAuthorizationRequestContract);
  const auto proof = source_binding_proof_bytes(key.publicKey, "kri_abc", "app-1").value();
  EXPECT_TRUE(proof.starts_with("{\"contract\":\"quillmarsh.keystead.portable-source-binding-proof.v1\""));
  const auto sig = base64_decode(request.sourceAuthorizationProofSignature).value();
  EXPECT_TRUE(key.key.public_key().verify(crypto::as_bytes(proof), sig));
}

TEST(ReplicationEnvelope, SignatureAndTransferCodeBindTheEnvelope) {
  auto key = generate_portable_source_key().value();
  const auto e = signed_envelope(key);
  EXPECT_EQ(e.sourceSignature.size(), std::string("ECDSA_P256_SHA256:").size() + 28 + 1 + 88);
  EXPECT_TRUE(verify_envelope_source_signature(e));

  // Read back from text with members in another order and escaped solidus.
  auto text = canonical_json_bytes(json::to_value(key_replication_envelope_desc(), e)).value();
  auto back = deserialize_key_replication_envelope(" " + text + "\n");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);
  EXPECT_TRUE(verify_envelope_source_signature(*back));

  auto iv = e;
  iv.iv[0] = iv.iv[0] == 'A' ? 'B' : 'A';
  EXPECT_EQ(verify_envelope_source_signature(iv).error().message, "device transfer source signature is invalid");
  auto ref = e;
  ref.bundleDescriptor.keyRefs[0] = "C";
  EXPECT_FALSE(verify_envelope_source_signature(ref));

  auto resigned = e;
  resigned.sourceSignature = sign_envelope_material(generate_portable_source_key().value(),
                                                    envelope_transfer_material(e))
                                 .value();
  EXPECT_EQ(canonical_json_bytes(envelope_transfer_material(resigned)).value(),
            canonical_json_bytes(envelope_transfer_material(e)).value());
  EXPECT_NE(envelope_transfer_code(resigned).value(), e.transferCode);

  auto extra = text;
  extra.insert(1, "\"more\":1,");
  EXPECT_FALSE(deserialize_key_replication_envelope(extra));
}

}  // namespace
}  // namespace quillmarsh::key_transfer

// The portable custody records of the shape their readers take, which the
// portable-bundle and encrypted-backup targets judge by their rules: a key
// bundle with one key, its descriptor, an import comparison of it, and an
// encrypted backup envelope of that descriptor (its ciphertext stands for
// one; the envelope's reader checks forms only), bound by its associated
// data.

#include <cstdint>
#include <string>
#include <vector>

#include "base/encoding/base64.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "core/custody/portable_records.hpp"
#include "fuzz/seeds/seed_writer.hpp"

namespace quillmarsh::fuzz {
namespace {

void make_custody_record_seeds(SeedWriter& out) {
  using namespace custody;
  const PortableKeyBundleDescriptor descriptor{"pkb_0123456789abcdef", "2026-03-01T10:00:00Z",
                                               "keystead-host:inst-0001", false, 1, {"key_1"}};
  PortableKeyRecord key;
  key.keyRef = "key_1";
  key.privateKeyWif = "KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWn";
  key.publicKeyCompressed = "02" + std::string(64, 'a');
  key.label = "Signing key";
  key.keyType = "secp256k1";
  key.category = "signin";
  key.role = "identity";
  key.status = "active";
  key.network = "mainnet";
  key.source = "generated";
  key.createdAt = "2026-03-01T10:00:00Z";
  PortableKeyBundle bundle;
  bundle.format = std::string(kPortableBundleFormat);
  bundle.bundleId = descriptor.bundleId;
  bundle.createdAt = descriptor.createdAt;
  bundle.sourceHostRef = descriptor.sourceHostRef;
  bundle.keys = {key};
  out.write("custody_bundle", "made-bundle", json::write_text(portable_key_bundle_desc(), bundle));
  out.write("custody_bundle", "made-descriptor", json::write_text(portable_key_bundle_descriptor_desc(), descriptor));
  KeyImportComparison comparison;
  comparison.bundleId = descriptor.bundleId;
  comparison.entries = {{"key_1", key.publicKeyCompressed, "add", ""}};
  comparison.summary = {1, 0, 0, "none", false};
  comparison.comparisonHash = "sha256:" + std::string(64, 'c');
  comparison.confirmationText = "IMPORT";
  comparison.descriptor = descriptor;
  out.write("custody_bundle", "made-comparison", json::write_text(key_import_comparison_desc(), comparison));
  // The vault state holding that key with its descriptor, and a seed; and
  // with the key's address given.
  PortableVaultState state;
  state.format = std::string(kPortableVaultFormat);
  PortableKeyDescriptor stored;
  stored.keyRef = key.keyRef;
  stored.publicKeyCompressed = key.publicKeyCompressed;
  stored.label = key.label;
  stored.keyClass = "signin";
  stored.network = key.network;
  stored.source = key.source;
  stored.status = key.status;
  stored.createdAt = "2026-03-01T10:00:00Z";
  state.records = {{stored, key}};
  state.seed = PortableSeedMaterial{
      std::string(kPortableSeedFormat),
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about", 0};
  out.write("custody_vault_state", "made-state", json::write_text(portable_vault_state_desc(), state));
  state.records[0].key.address = "1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH";
  state.records[0].descriptor.address = state.records[0].key.address;
  state.seed.reset();
  out.write("custody_vault_state", "made-state-address", json::write_text(portable_vault_state_desc(), state));
  // One past the texts' bound: a key's text, its optional address and a
  // descriptor's text that are no text.
  const auto with = [&](std::string_view name, std::string_view part, std::string_view key, json::Value v) {
    json::Value changed = json::to_value(portable_vault_state_desc(), state);
    changed.as_object()["records"].as_array()[0].as_object()[std::string(part)].as_object()[std::string(key)] = v;
    out.write("custody_vault_state", name, json::write_compact(changed));
  };
  with("made-state-key-label-number", "key", "label", json::Value(std::uint64_t{5}));
  with("made-state-key-address-true", "key", "address", json::Value(true));
  with("made-state-descriptor-label-number", "descriptor", "label", json::Value(std::uint64_t{5}));

  const std::string format(kBackupEnvelopeFormat);
  const std::string replication = "krt_0123456789abcdef";
  const json::Value metadata(json::Value::Object{
      {"bundleDescriptor", json::to_value(portable_key_bundle_descriptor_desc(), descriptor)},
      {"format", format},
      {"invitationId", ""},
      {"protectionKind", "user_passphrase"},
      {"replicationId", replication}});
  const EncryptedBackupEnvelope envelope{
      format,
      replication,
      descriptor,
      {"user_passphrase", "PBKDF2-SHA256+A256GCM", 600000, std::nullopt, std::nullopt,
       base64_encode(std::vector<std::uint8_t>(16, 0x11))},
      "2026-03-01T10:00:00Z",
      json::write_compact(metadata),
      base64_encode(std::vector<std::uint8_t>(12, 0x22)),
      base64_encode(std::vector<std::uint8_t>(48, 0x33))};
  out.write("custody_backup_envelope", "made-envelope", json::write_text(encrypted_backup_envelope_desc(), envelope));
}

const SeedMaker custody_record_seeds(make_custody_record_seeds);

}  // namespace
}  // namespace quillmarsh::fuzz

// Encrypted key backups: a bundle sealed with AES-256-GCM under a key derived
// from the person's passphrase, its public descriptor bound to the
// ciphertext through the associated data.

#include "base/crypto/aead.hpp"
#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/text/identifiers.hpp"
#include "base/text/utf8.hpp"
#include "base/text/white_space.hpp"
#include "custody-helper/src/vault.hpp"

namespace quillmarsh::custody_helper {

namespace {

constexpr std::string_view kProtectionKind = "user_passphrase";
constexpr std::string_view kProtectionAlgorithm = "PBKDF2-SHA256+A256GCM";
// This equals the lowest count check_envelope accepts, and it has to stay between the two limits
// below, or the backups written here would be refused when they are opened.
constexpr std::uint32_t kIterationsWritten = 600000;
constexpr std::uint32_t kIterationsMin = 600000;
// The count is read from the envelope before any passphrase can be tried, so this ceiling bounds
// the derivation work one file can demand.
constexpr std::uint32_t kIterationsMax = 2000000;
// This limit applies to the JSON text, the next one to decoded bytes. Base64 turns three bytes
// into four characters, so a text of 16777216 characters can carry at most 12582912 bytes of
// ciphertext, and the text limit is met first.
constexpr std::size_t kMaxEnvelope = 16777216;
constexpr std::size_t kMaxCiphertext = 16777216;
constexpr std::size_t kMaxDescriptorKeys = 10000;

// Gives a view, not a copy: the text must outlive the span.
std::span<const std::uint8_t> backup_text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Counts Unicode scalar values, not bytes: twelve two-byte letters pass with 24 bytes, while
// eleven ASCII letters fail. Text that yields no count is refused too. Export and opening share
// this rule, so a passphrase accepted for one is accepted for the other.
Outcome<void> check_passphrase(std::string_view passphrase) {
  auto count = utf8_scalar_count(passphrase);
  if (!count || *count < 12 || *count > 1024) {
    return fail("encrypted key backup passphrase must contain between 12 and 1024 characters");
  }
  return {};
}

// Builds the associated data for both sides: export seals with this text, and check_envelope
// rebuilds it for comparison. A changed member name, or another value for the empty invitationId,
// would make existing backups fail that comparison.
std::string build_backup_metadata(std::string_view format, std::string_view replication_id,
                                  const PortableKeyBundleDescriptor& descriptor, std::string_view kind) {
  json::Value::Object o;
  o.insert_or_assign("bundleDescriptor", json::to_value(portable_key_bundle_descriptor_desc(), descriptor));
  o.insert_or_assign("format", json::Value(std::string(format)));
  o.insert_or_assign("invitationId", json::Value(std::string()));
  o.insert_or_assign("protectionKind", json::Value(std::string(kind)));
  o.insert_or_assign("replicationId", json::Value(std::string(replication_id)));
  return json::write_compact(json::Value(std::move(o)));
}

// Both size limits are inclusive and count decoded bytes. Encoding the bytes again and comparing
// leaves one accepted spelling per value: "QUI=" stands for the bytes "AB", and "QUJ=", which
// differs only in unused bits, would not come back the same.
Outcome<std::vector<std::uint8_t>> decode_backup_field(std::string_view text, std::size_t min, std::size_t max,
                                                       std::string_view label) {
  auto bytes = base64_decode(text);
  if (!bytes) return fail(std::string(label) + " is not valid base64");
  if (bytes->size() < min || bytes->size() > max || base64_encode(*bytes) != text) {
    return fail(std::string(label) + " is not canonical or has an invalid size");
  }
  return std::move(*bytes);
}

Outcome<void> check_envelope_descriptor(const PortableKeyBundleDescriptor& d) {
  const auto invalid = [] { return fail("encrypted key backup descriptor is invalid"); };
  if (!is_prefixed_token(d.bundleId, "pkb_", 12) || !is_rfc3339_date_time(d.createdAt) ||
      trim_unicode_white_space(d.sourceHostRef).empty()) {
    return invalid();
  }
  // An empty key list is accepted only when the backup holds a seed; a backup of neither is
  // refused.
  if (d.keyCount != d.keyRefs.size() || d.keyCount > kMaxDescriptorKeys || (d.keyCount == 0 && !d.includesSeed)) {
    return invalid();
  }
  for (const auto& ref : d.keyRefs) {
    if (!is_bounded_identifier(ref, 128)) return invalid();
  }
  // Strictly ascending order also rules out duplicates: "a", "b", "b" fails at i = 2. Lists of
  // none or one skip the loop.
  for (std::size_t i = 1; i < d.keyRefs.size(); ++i) {
    if (!(d.keyRefs[i - 1] < d.keyRefs[i])) {
      return fail("encrypted key backup descriptor key references are not canonical");
    }
  }
  return {};
}

// Keeps the decoded bytes beside the envelope they came from, so that opening need not decode and
// check the base64 again.
struct DecodedEnvelope {
  EncryptedBackupEnvelope envelope;
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> iv;
  std::vector<std::uint8_t> ciphertext;
};

// Does all the checking that is possible without the passphrase, from cheap to costly: size before
// parsing, policy before decoding. Passing means the envelope is well formed and agrees with
// itself; whether its contents are genuine is settled only by the decryption in
// open_encrypted_backup.
Outcome<DecodedEnvelope> check_envelope(std::string_view text) {
  if (text.size() > kMaxEnvelope) return fail("encrypted key backup envelope exceeds the size limit");
  auto value = json::parse(text);
  if (!value) return fail("encrypted key backup JSON is invalid");
  // A plaintext bundle is recognised before the typed read, which would refuse it with a general
  // message only. The look also has to come first because the read below moves the value away.
  if (value->kind() == json::Kind::object) {
    auto& members = value->as_object();
    auto format = members.find("format");
    if (format != members.end() && format->second.kind() == json::Kind::string &&
        format->second.as_string() == kPortableBundleFormat) {
      return fail(
          "plaintext portable key bundles are not accepted; use an authenticated encrypted backup or the "
          "recipient-bound device-transfer ceremony");
    }
  }
  auto envelope = json::read_value(encrypted_backup_envelope_desc(), std::move(*value));
  if (!envelope) return fail("encrypted key backup envelope is invalid");
  const auto& p = envelope->protection;
  // The iteration count is optional in the record but required here, and open_encrypted_backup
  // dereferences it on the strength of this check. The memory and parallelism settings must be
  // absent, since PBKDF2 has no such parameters.
  if (!is_prefixed_token(envelope->replicationId, "krt_", 12) || !is_rfc3339_date_time(envelope->createdAt) ||
      p.kind != kProtectionKind || envelope->format != kBackupEnvelopeFormat || p.algorithm != kProtectionAlgorithm ||
      !p.iterations || *p.iterations < kIterationsMin || *p.iterations > kIterationsMax || p.memoryKib ||
      p.parallelism) {
    return fail("encrypted key backup envelope is outside policy");
  }
  if (auto ok = check_envelope_descriptor(envelope->bundleDescriptor); !ok) return unexpected(ok.error());
  // Equal minimum and maximum demand an exact length: 16 bytes of salt and 12 of IV.
  auto salt = decode_backup_field(p.salt, 16, 16, "backup KDF salt");
  if (!salt) return unexpected(salt.error());
  auto iv = decode_backup_field(envelope->iv, 12, 12, "backup encryption IV");
  if (!iv) return unexpected(iv.error());
  auto ciphertext = decode_backup_field(envelope->ciphertext, 16, kMaxCiphertext, "backup ciphertext");
  if (!ciphertext) return unexpected(ciphertext.error());
  // The descriptor shown to the person is tied to the ciphertext in two steps. If it is edited
  // alone, the rebuilt text differs from associatedData here; if both are edited to match, the GCM
  // tag fails at decryption.
  const std::string rebuilt = build_backup_metadata(envelope->format, envelope->replicationId,
                                                    envelope->bundleDescriptor, p.kind);
  if (rebuilt != envelope->associatedData) return fail("encrypted key backup metadata is not authenticated");
  return DecodedEnvelope{std::move(*envelope), std::move(*salt), std::move(*iv), std::move(*ciphertext)};
}

// The same passphrase, salt and count must be given at opening to get the same key, which is why
// export writes the salt and the count into the envelope.
Outcome<SecretBytes> derive_backup_key(std::string_view passphrase, std::span<const std::uint8_t> salt,
                                       std::uint32_t iterations) {
  auto key = crypto::pbkdf2_hmac_sha256(backup_text_bytes(passphrase), salt, iterations, crypto::aes256_gcm_key_size);
  if (!key) return fail("encrypted key backup could not initialize encryption");
  return std::move(*key);
}

}  // namespace

// Returns the envelope after every check short of decryption, and drops the decoded byte fields.
Outcome<EncryptedBackupEnvelope> parse_encrypted_backup_envelope(std::string_view envelope_json) {
  auto decoded = check_envelope(envelope_json);
  if (!decoded) return unexpected(decoded.error());
  return std::move(decoded->envelope);
}

// The passphrase is checked before any key material is gathered. From then on each secret gets a
// guard as soon as it exists, so an early return leaves neither the bundle nor its encoded text
// behind.
Outcome<EncryptedBackupExport> export_encrypted_backup(std::vector<std::string> key_refs, bool include_seed,
                                                       std::string source_host_ref, bool high_risk_confirmed,
                                                       std::string_view passphrase) {
  if (auto ok = check_passphrase(passphrase); !ok) return unexpected(ok.error());
  auto bundle = build_portable_key_bundle(std::move(key_refs), include_seed, std::move(source_host_ref),
                                          high_risk_confirmed, false);
  if (!bundle) return unexpected(bundle.error());
  // Declared after the bundle and so destroyed before it: the wipe runs on each return below while
  // the bundle still exists.
  struct Wipe {
    PortableKeyBundle& b;
    ~Wipe() { zeroize_portable_key_bundle(b); }
  } wipe{*bundle};
  const PortableKeyBundleDescriptor descriptor = describe_portable_key_bundle(*bundle);
  if (auto ok = validate_portable_key_bundle(*bundle); !ok) return unexpected(ok.error());
  // The bundle was requested with false as its last argument, where the device transfer passes
  // true. This check stops the export if a confirmation secret is present all the same.
  if (bundle->destinationConfirmationSecret) {
    return fail("encrypted file backup must not contain a device-transfer confirmation secret");
  }
  // Both are drawn anew for each export. A fresh salt gives a different key even for a repeated
  // passphrase, and GCM must never see the same key and IV twice.
  std::array<std::uint8_t, 16> salt{};
  std::array<std::uint8_t, crypto::aes256_gcm_nonce_size> iv{};
  vault_services().random->fill(salt);
  vault_services().random->fill(iv);
  const std::string replication_id = random_prefixed_token("krt_", 16);
  EncryptedBackupProtection protection{std::string(kProtectionKind), std::string(kProtectionAlgorithm),
                                       kIterationsWritten, std::nullopt, std::nullopt, base64_encode(salt)};
  // One string serves as the associated data for sealing and as the envelope's associatedData
  // field. Opening authenticates the stored field, so the two must be identical byte for byte.
  const std::string metadata = build_backup_metadata(kBackupEnvelopeFormat, replication_id, descriptor,
                                                     kProtectionKind);
  auto plaintext = encode_portable_key_bundle(*bundle);
  if (!plaintext) return fail("encrypted key backup metadata could not be encoded");
  struct WipeText {
    std::string& t;
    ~WipeText() { zeroize_text(t); }
  } wipe_text{*plaintext};
  auto key = derive_backup_key(passphrase, salt, kIterationsWritten);
  if (!key) return unexpected(key.error());
  auto sealed = crypto::aes256_gcm_seal(key->span(), iv, backup_text_bytes(metadata), backup_text_bytes(*plaintext));
  if (!sealed) return fail("encrypted key backup could not be sealed");
  EncryptedBackupEnvelope envelope{std::string(kBackupEnvelopeFormat), replication_id, descriptor, protection,
                                   current_time_millis(), metadata, base64_encode(iv), base64_encode(*sealed)};
  return EncryptedBackupExport{descriptor, json::write_text(encrypted_backup_envelope_desc(), envelope)};
}

// On success the caller receives private keys in the clear and has to wipe them, as
// compare_encrypted_backup and import_encrypted_backup do. Checks that need no key come first, so
// a malformed envelope fails before the slow derivation.
Outcome<PortableKeyBundle> open_encrypted_backup(std::string_view envelope_json, std::string_view passphrase) {
  if (auto ok = check_passphrase(passphrase); !ok) return unexpected(ok.error());
  auto decoded = check_envelope(envelope_json);
  if (!decoded) return unexpected(decoded.error());
  // Uses the count from the envelope rather than the one written today, so a backup made with,
  // say, 1000000 iterations still opens.
  auto key = crypto::pbkdf2_hmac_sha256(backup_text_bytes(passphrase), decoded->salt,
                                        *decoded->envelope.protection.iterations, crypto::aes256_gcm_key_size);
  if (!key) return fail("encrypted key backup could not initialize decryption");
  auto plaintext = crypto::aes256_gcm_open(key->span(), decoded->iv,
                                           backup_text_bytes(decoded->envelope.associatedData), decoded->ciphertext);
  // A failed tag looks the same for a wrong passphrase and for altered data, so the message has to
  // name both.
  if (!plaintext) return fail("backup passphrase is incorrect or encrypted backup was modified");
  auto bundle = json::read_text(
      portable_key_bundle_desc(),
      std::string_view(reinterpret_cast<const char*>(plaintext->data()), plaintext->size()));
  if (!bundle) return fail("decrypted key backup payload is invalid");
  // Each failure after the payload is read goes through here to wipe the bundle. A scope guard
  // would not do, because success must hand the bundle over intact.
  const auto refuse = [&](Failure failure) {
    zeroize_portable_key_bundle(*bundle);
    return unexpected(std::move(failure));
  };
  if (auto ok = validate_portable_key_bundle(*bundle); !ok) return refuse(ok.error());
  if (bundle->destinationConfirmationSecret) {
    return refuse(Failure{"encrypted file backup contains a device-transfer confirmation secret"});
  }
  // The descriptor readable without the passphrase must describe exactly what was sealed, since it
  // is what the person saw beforehand.
  if (auto ok = check_bundle_descriptor(decoded->envelope.bundleDescriptor, *bundle); !ok) return refuse(ok.error());
  return std::move(*bundle);
}

// Needs no passphrase, so the descriptor comes from the readable part of the envelope and has not
// yet been compared with the sealed bundle.
Outcome<PortableKeyBundleDescriptor> describe_encrypted_backup(std::string_view envelope_json) {
  auto envelope = parse_encrypted_backup_envelope(envelope_json);
  if (!envelope) return unexpected(envelope.error());
  return std::move(envelope->bundleDescriptor);
}

// Changes nothing in the vault. The hash and confirmation text in its result are what
// import_encrypted_backup later expects back.
Outcome<KeyImportComparison> compare_encrypted_backup(std::string_view envelope_json, std::string_view passphrase) {
  auto bundle = open_encrypted_backup(envelope_json, passphrase);
  if (!bundle) return unexpected(bundle.error());
  struct Wipe {
    PortableKeyBundle& b;
    ~Wipe() { zeroize_portable_key_bundle(b); }
  } wipe{*bundle};
  auto state = load_portable_vault();
  if (!state) return unexpected(state.error());
  auto comparison = compare_bundle_with_vault(*bundle, *state);
  // Cleared only after the comparison is built, which reads the state throughout. The bundle is
  // left to the guard above, which also covers a failed load.
  clear_portable_vault_state(*state);
  return comparison;
}

// Opens the backup again, since nothing is kept from the comparison step. The final false lets
// conflicting keys be skipped, where an exact replica would refuse the whole import.
Outcome<KeyImportReceipt> import_encrypted_backup(std::string_view envelope_json, std::string_view passphrase,
                                                  const PortableKeyBundleDescriptor& expected_descriptor,
                                                  std::string_view expected_hash,
                                                  const std::vector<std::string>& acknowledgements,
                                                  std::string_view confirmation_text) {
  auto bundle = open_encrypted_backup(envelope_json, passphrase);
  if (!bundle) return unexpected(bundle.error());
  auto receipt = merge_reviewed_bundle(*bundle, expected_descriptor, expected_hash, acknowledgements,
                                       confirmation_text, false);
  // The receipt is held in a variable so that the wipe runs after a refused merge as well as a
  // successful one.
  zeroize_portable_key_bundle(*bundle);
  return receipt;
}

}  // namespace quillmarsh::custody_helper

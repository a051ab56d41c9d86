#include "core/custody/sealed_credential_store.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>

#include "base/crypto/aead.hpp"
#include "base/crypto/hash.hpp"
#include "base/crypto/random.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/reader.hpp"
#include "base/text/utf8.hpp"
#include "core/custody/carrier_folder.hpp"
#include "core/custody/cng_keys.hpp"
#include "quillmarsh/platform/file_lock.hpp"
#include "quillmarsh/platform/files.hpp"

namespace quillmarsh::custody {

namespace pf = platform;

namespace {

constexpr std::string_view kBindingLabel = "quillmarsh/windows-sealed-credential-binding/v1";
constexpr std::string_view kKeyLabel = "quillmarsh/windows-sealed-credential-key/v1";
constexpr std::string_view kAadLabel = "quillmarsh/windows-sealed-credential/v1";
constexpr std::string_view kKeyNamePrefix = "quillmarsh-cng-credential-";
constexpr std::size_t kMaxCarrierRead = kMaxEnvelopeText + 1;
constexpr std::size_t kMaxWrappedKey = 16384;
constexpr std::size_t kMaxCiphertext = kMaxSealedPlaintext + 16;

constexpr std::uint8_t kZero = 0;
const crypto::Bytes kZeroByte{&kZero, 1};

std::vector<std::uint8_t> associated_data(const SealedCredentialIdentity& identity) {
  std::vector<std::uint8_t> aad(kAadLabel.begin(), kAadLabel.end());
  aad.push_back(0);
  aad.insert(aad.end(), identity.binding.begin(), identity.binding.end());
  return aad;
}

std::string random_generation() {
  std::array<std::uint8_t, 16> raw{};
  crypto::system_random(raw);
  return lower_hex_encode(raw);
}

// Which form the entry's text has, by its "contract".
enum class EntryForm { direct, file_manifest, chunk_manifest };

EntryForm entry_form(const json::Read<json::Value>& value) {
  if (!value || !value->is_object()) return EntryForm::direct;
  const json::Value* contract = value->find("contract");
  if (contract == nullptr || !contract->is_string()) return EntryForm::direct;
  if (contract->as_string() == kFileManifestContract) return EntryForm::file_manifest;
  if (contract->as_string() == kChunkManifestContract) return EntryForm::chunk_manifest;
  return EntryForm::direct;
}

// This process's id, for the staging file's name: the link /proc/self names
// it. A random name serves as well when the link cannot be read.
std::string process_tag() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self", ec).string();
  if (!ec && !self.empty() && self.find_first_not_of("0123456789") == std::string::npos) return self;
  return random_generation();
}

// The credential's lock, held while its entry and files are read or changed:
// writers, readers and tidy-ups of one credential, in this process or
// another, take turns, so none acts on a manifest another has replaced.
// No TPM operation is made under it (the seal comes before a store takes
// it, the unseal after a load has left it); a slow disk can still hold it
// for a while, hence the long wait.
constexpr pf::LockRetry kCredentialLockWait{2000, std::chrono::milliseconds(5)};

struct CredentialLock {
  std::optional<pf::FileLock> held;
  // Why there is no lock: its folder cannot be used. Only the entry itself
  // may then be used; anything that touches a file fails with this.
  std::optional<CredentialError> unusable;
};

CredentialOutcome<CredentialLock> lock_credential(const SealedCredentialPlatform& platform,
                                                  const SealedCredentialIdentity& identity) {
  auto path = resolve_credential_lock_path(platform, identity);
  if (!path) return CredentialLock{std::nullopt, path.error()};
  auto lock = pf::lock_file_with_retries(*path, kCredentialLockWait);
  if (!lock) return credential_failure("Windows credential carrier is unavailable");
  return CredentialLock{std::move(*lock), std::nullopt};
}

// Writes the manifest again without its retired generation once that
// generation's file is gone; failures leave the retired name for later. Only
// when the manifest read again now (under the credential's lock) is still
// the one seen: a generation is dropped only while the entry names it as
// retired.
void tidy_retired_generation(const SealedCredentialPlatform& platform, const SealedCredentialIdentity& identity,
                             const WindowsCredentialFileManifest& seen) {
  if (!seen.retiredGeneration) return;
  auto current = read_credential_file_manifest(platform, identity);
  if (!current || !*current || **current != seen) return;
  if (!remove_credential_carrier_file(platform, identity, *seen.retiredGeneration)) return;
  WindowsCredentialFileManifest manifest = seen;
  manifest.retiredGeneration.reset();
  (void)platform.credentials.set(identity.service, identity.account,
                                 serialize_windows_credential_file_manifest_json(manifest));
}

// The envelope's binary field: canonical standard base64 of min..max bytes.
std::optional<std::vector<std::uint8_t>> decode_field(std::string_view text, std::size_t min, std::size_t max) {
  auto bytes = base64_decode(text);
  if (!bytes || bytes->size() < min || bytes->size() > max) return std::nullopt;
  return std::move(*bytes);
}

CredentialOutcome<SecretString> open_envelope(const SealedCredentialPlatform& platform,
                                              const SealedCredentialIdentity& identity,
                                              std::string_view envelope_text) {
  if (envelope_text.size() > kMaxEnvelopeText) return credential_failure("Windows sealed credential exceeds its size limit");
  auto envelope = read_sealed_credential_envelope_from_json_text(envelope_text);
  if (!envelope) return credential_failure("Windows sealed credential is invalid");
  if (envelope->contract != kSealedCredentialContract || envelope->binding != identity.binding ||
      envelope->algorithm != kSealedCredentialAlgorithm)
    return credential_failure("Windows sealed credential binding is invalid");
  auto wrapped = decode_field(envelope->wrappedKey, 1, kMaxWrappedKey);
  if (!wrapped) return credential_failure("Windows wrapped credential key");
  auto nonce = decode_field(envelope->nonce, 12, 12);
  if (!nonce) return credential_failure("Windows sealed credential nonce");
  auto ciphertext = decode_field(envelope->ciphertext, 16, kMaxCiphertext);
  if (!ciphertext) return credential_failure("Windows sealed credential ciphertext");

  // Reading never creates the wrapping key: without it nothing stored can
  // be unwrapped, and the failure is the one unwrapping would give.
  auto key = open_rsa_wrapping_key(platform.keys, identity.key_name, false);
  if (!key) return credential_failure(key.error().message);
  if (!*key) return credential_failure("Windows CNG key wrapping failed");
  (*key)->key->set_use_purpose("read a sealed credential");
  auto content_key = cng_rsa_oaep_sha256_crypt(*(*key)->key, *wrapped, false);
  if (!content_key) return credential_failure(content_key.error().message);
  if (content_key->size() != 32) return credential_failure("Windows sealed credential key is invalid");

  auto plain = crypto::aes256_gcm_open(*content_key, *nonce, associated_data(identity), *ciphertext);
  if (!plain) {
    if (plain.error() == crypto::AeadError::bad_key_length || plain.error() == crypto::AeadError::bad_nonce_length)
      return credential_failure("Windows sealed credential cipher is unavailable");
    return credential_failure("Windows sealed credential authentication failed");
  }
  if (plain->size() > kMaxSealedPlaintext) return credential_failure("Windows sealed credential exceeds its size limit");
  const std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
  if (!is_valid_utf8(text)) return credential_failure("Windows sealed credential plaintext is invalid");
  return SecretString(text);
}

}  // namespace

std::optional<std::string> local_app_data_from_environment() {
  const char* value = std::getenv("LOCALAPPDATA");
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

CredentialOutcome<SealedCredentialIdentity> derive_cng_credential_name(std::string_view service,
                                                                       std::string_view account) {
  auto text_ok = [](std::string_view text, std::size_t max) {
    if (text.empty() || text.size() > max || !is_valid_utf8(text)) return false;
    return text.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
  };
  if (!text_ok(service, 256) || !text_ok(account, 512)) return credential_failure("Windows credential identity is invalid");
  const auto binding = crypto::sha256({crypto::as_bytes(kBindingLabel), kZeroByte, crypto::as_bytes(service),
                                       kZeroByte, crypto::as_bytes(account)});
  const auto key = crypto::sha256({crypto::as_bytes(kKeyLabel), kZeroByte, crypto::as_bytes(service)});
  return SealedCredentialIdentity{std::string(service), std::string(account), lower_hex_encode(binding),
                                  std::string(kKeyNamePrefix) + lower_hex_encode(std::span(key).first(16))};
}

// File layout steps.

CredentialOutcome<void> validate_credential_file_manifest(const WindowsCredentialFileManifest& m) {
  bool ok = m.contract == kFileManifestContract && is_lowercase_hex(m.binding, 64) && is_lowercase_hex(m.sha256, 64) &&
            is_lowercase_hex(m.generation, 32) && m.totalBytes >= 1 && m.totalBytes <= kMaxEnvelopeText;
  if (ok && m.retiredGeneration)
    ok = is_lowercase_hex(*m.retiredGeneration, 32) && *m.retiredGeneration != m.generation;
  if (!ok) return credential_failure("Windows credential file manifest is invalid");
  return {};
}

WindowsCredentialFileManifest build_credential_file_manifest(const SealedCredentialIdentity& identity,
                                                             std::string generation, std::string_view envelope_text) {
  return {std::string(kFileManifestContract), identity.binding, std::move(generation), envelope_text.size(),
          lower_hex_encode(crypto::sha256(envelope_text)), std::nullopt};
}

CredentialOutcome<std::optional<WindowsCredentialFileManifest>> read_credential_file_manifest(
    const SealedCredentialPlatform& platform, const SealedCredentialIdentity& identity) {
  using None = std::optional<WindowsCredentialFileManifest>;
  auto text = platform.credentials.get(identity.service, identity.account);
  if (!text) {
    if (text.error().is_no_entry()) return None();
    return unexpected(text.error());
  }
  auto value = json::parse(text->view());
  if (entry_form(value) != EntryForm::file_manifest) return None();
  // Read from the text, as the load reads it: a member stored twice is
  // refused, not taken at its last value.
  auto manifest = read_windows_credential_file_manifest_from_json_text(text->view());
  if (!manifest) return credential_failure("Windows credential file manifest is invalid");
  if (auto ok = validate_credential_file_manifest(*manifest); !ok) return unexpected(ok.error());
  if (manifest->binding != identity.binding) return credential_failure("Windows credential file binding is invalid");
  return None(std::move(*manifest));
}

CredentialOutcome<void> authenticate_credential_carrier_file(const SealedCredentialIdentity& identity,
                                                             const WindowsCredentialFileManifest& manifest,
                                                             std::span<const std::uint8_t> bytes) {
  if (!validate_credential_file_manifest(manifest) || manifest.binding != identity.binding ||
      bytes.size() != manifest.totalBytes || lower_hex_encode(crypto::sha256(bytes)) != manifest.sha256)
    return credential_failure("Windows credential file failed authentication");
  return {};
}

CredentialOutcome<SecretString> read_credential_carrier_file(const SealedCredentialPlatform& platform,
                                                             const SealedCredentialIdentity& identity,
                                                             const WindowsCredentialFileManifest& manifest) {
  if (auto ok = validate_credential_file_manifest(manifest); !ok) return unexpected(ok.error());
  auto path = resolve_credential_carrier_path(platform, identity, manifest.generation);
  if (!path) return unexpected(path.error());
  auto status = pf::file_status(*path);
  if (!status) return credential_failure("Windows credential carrier is unavailable");
  if (status->kind != pf::FileKind::regular || status->size != manifest.totalBytes)
    return credential_failure("Windows credential carrier is invalid");
  auto bytes = pf::read_file(*path, kMaxCarrierRead);
  if (!bytes) {
    // A file that grew since it was looked at fails as a wrong length would.
    if (bytes.error().code == pf::PlatformErrc::too_large)
      return credential_failure("Windows credential file failed authentication");
    return credential_failure("Windows credential carrier is unavailable");
  }
  if (auto ok = authenticate_credential_carrier_file(identity, manifest, *bytes); !ok) return unexpected(ok.error());
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!is_valid_utf8(text)) return credential_failure("Windows credential carrier is invalid");
  return SecretString(text);
}

CredentialOutcome<void> remove_credential_carrier_file(const SealedCredentialPlatform& platform,
                                                       const SealedCredentialIdentity& identity,
                                                       std::string_view generation) {
  auto path = resolve_credential_carrier_path(platform, identity, generation);
  if (!path) return unexpected(path.error());
  auto removed = pf::remove_file(*path);
  if (!removed && removed.error().code != pf::PlatformErrc::not_found)
    return credential_failure("Windows credential carrier could not be removed");
  return {};
}

CredentialOutcome<void> commit_credential_carrier_generation(
    const SealedCredentialPlatform& platform, const SealedCredentialIdentity& identity,
    std::string_view envelope_text, const std::optional<WindowsCredentialChunkManifest>& replaced_chunks) {
  auto current = read_credential_file_manifest(platform, identity);
  if (!current) return unexpected(current.error());
  // A generation retired by an earlier write must be gone before another
  // one is retired, so that no file is ever left unnamed.
  if (*current && (*current)->retiredGeneration) {
    if (auto removed = remove_credential_carrier_file(platform, identity, *(*current)->retiredGeneration); !removed)
      return removed;
  }
  auto manifest = build_credential_file_manifest(identity, random_generation(), envelope_text);
  if (!validate_credential_file_manifest(manifest)) return credential_failure("Windows credential file manifest is invalid");
  if (*current) manifest.retiredGeneration = (*current)->generation;

  auto path = resolve_credential_carrier_path(platform, identity, manifest.generation);
  if (!path) return unexpected(path.error());
  const std::string staging = path->substr(0, path->size() - std::string_view("sealed").size()) +
                              "sealed-staging-" + process_tag();
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(envelope_text.data()),
                                            envelope_text.size());
  if (!pf::create_file_once(staging, bytes)) return credential_failure("Windows credential carrier could not be staged");
  if (!pf::rename_no_replace(staging, *path)) {
    (void)pf::remove_file(staging);
    return credential_failure("Windows credential carrier could not be committed");
  }

  const std::string manifest_text = serialize_windows_credential_file_manifest_json(manifest);
  if (manifest_text.empty()) {
    (void)pf::remove_file(*path);
    return credential_failure("Windows credential file manifest encoding failed");
  }
  if (auto set = platform.credentials.set(identity.service, identity.account, manifest_text); !set) {
    (void)pf::remove_file(*path);
    return set;
  }
  // Committed: the new generation is the credential. What follows tidies.
  if (replaced_chunks) {
    if (delete_credential_chunks(platform, identity, *replaced_chunks))
      (void)delete_retired_credential_chunks(platform, identity, *replaced_chunks);
  }
  tidy_retired_generation(platform, identity, manifest);
  return {};
}

// The three operations.

CredentialOutcome<void> seal_and_store_credential(const SealedCredentialPlatform& platform,
                                                  const SealedCredentialIdentity& identity,
                                                  std::span<const std::uint8_t> plaintext) {
  if (plaintext.empty() || plaintext.size() > kMaxSealedPlaintext)
    return credential_failure("Windows credential plaintext size is invalid");
  // Loading refuses what is not UTF-8, so such bytes are refused here
  // rather than stored beyond reach.
  if (!is_valid_utf8(std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size())))
    return credential_failure("Windows sealed credential plaintext is invalid");

  SecretBytes content_key(32);
  std::array<std::uint8_t, 12> nonce{};
  crypto::system_random(content_key.span());
  crypto::system_random(nonce);
  auto sealed = crypto::aes256_gcm_seal(content_key, nonce, associated_data(identity), plaintext);
  if (!sealed) {
    if (sealed.error() == crypto::AeadError::bad_key_length) return credential_failure("Windows sealed credential cipher is unavailable");
    return credential_failure("Windows credential could not be sealed");
  }

  std::string wrapped_text;
  {
    auto key = create_rsa_wrapping_key(platform.keys, identity.key_name, false);
    if (!key) return credential_failure(key.error().message);
    auto wrapped = cng_rsa_oaep_sha256_crypt(*key->key, content_key, true);
    if (!wrapped) return credential_failure(wrapped.error().message);
    wrapped_text = base64_encode(wrapped->span());
  }

  const SealedCredentialEnvelope envelope{std::string(kSealedCredentialContract), identity.binding,
                                          std::string(kSealedCredentialAlgorithm), wrapped_text,
                                          base64_encode(nonce), base64_encode(*sealed)};
  const std::string envelope_text = serialize_sealed_credential_envelope_json(envelope);
  if (envelope_text.empty()) return credential_failure("Windows sealed credential encoding failed");

  auto lock = lock_credential(platform, identity);
  if (!lock) return unexpected(lock.error());
  auto chunks = read_credential_chunk_manifest(platform, identity);
  if (!chunks) return unexpected(chunks.error());
  auto file = read_credential_file_manifest(platform, identity);
  if (!file) return unexpected(file.error());
  // Once an entry has named a file it never returns to the direct form.
  if (envelope_text.size() <= kMaxDirectEnvelope && !*chunks && !*file)
    return platform.credentials.set(identity.service, identity.account, envelope_text);
  if (lock->unusable) return unexpected(*lock->unusable);
  return commit_credential_carrier_generation(platform, identity, envelope_text, *chunks);
}

namespace {

// What a load read under the credential's lock: the envelope, and the chunk
// manifest it was assembled from when it is of the older layout.
struct ReadEnvelope {
  SecretString text;
  std::optional<WindowsCredentialChunkManifest> fromChunks;
  bool filesUsable = true;
};

CredentialOutcome<ReadEnvelope> read_envelope_locked(const SealedCredentialPlatform& platform,
                                                     const SealedCredentialIdentity& identity) {
  auto lock = lock_credential(platform, identity);
  if (!lock) return unexpected(lock.error());
  auto entry = platform.credentials.get(identity.service, identity.account);
  if (!entry) return unexpected(entry.error());

  ReadEnvelope read;
  read.filesUsable = !lock->unusable;
  const auto value = json::parse(entry->view());
  switch (entry_form(value)) {
    case EntryForm::chunk_manifest: {
      auto manifest = read_windows_credential_chunk_manifest_from_json_text(entry->view());
      if (!manifest) return credential_failure("Windows credential chunk manifest is invalid");
      if (auto ok = validate_credential_chunk_manifest(*manifest); !ok) return unexpected(ok.error());
      if (manifest->binding != identity.binding) return credential_failure("Windows credential chunk binding is invalid");
      auto chunks = read_credential_chunks(platform, identity, *manifest);
      if (!chunks) return unexpected(chunks.error());
      auto joined = assemble_credential_chunk_set(identity, *manifest, *chunks);
      if (!joined) return unexpected(joined.error());
      read.text = std::move(*joined);
      read.fromChunks = std::move(*manifest);
      break;
    }
    case EntryForm::file_manifest: {
      auto manifest = read_windows_credential_file_manifest_from_json_text(entry->view());
      if (!manifest) return credential_failure("Windows credential file manifest is invalid");
      if (lock->unusable) return unexpected(*lock->unusable);
      auto text = read_credential_carrier_file(platform, identity, *manifest);
      if (!text) return unexpected(text.error());
      read.text = std::move(*text);
      tidy_retired_generation(platform, identity, *manifest);
      break;
    }
    case EntryForm::direct:
      read.text = std::move(*entry);
      break;
  }
  return read;
}

// Moves a credential of the older layout into a generation file, under the
// lock taken again, and only while its entry still names the very chunks the
// envelope was read from: a store made meanwhile stays.
void move_chunks_to_generation(const SealedCredentialPlatform& platform, const SealedCredentialIdentity& identity,
                               std::string_view envelope_text, const WindowsCredentialChunkManifest& seen) {
  auto lock = lock_credential(platform, identity);
  if (!lock || lock->unusable) return;
  auto chunks = read_credential_chunk_manifest(platform, identity);
  if (!chunks || !*chunks || **chunks != seen) return;
  (void)commit_credential_carrier_generation(platform, identity, envelope_text, *chunks);
}

}  // namespace

// The lock is held for the entry's and the files' reads and the tidy-up, and
// not across the unseal: the TPM takes long, and a reader loading back to
// back would leave a writer's polls no gap to take the lock in. The value
// read is the one the entry named at the read.
CredentialOutcome<SecretString> load_sealed_credential(const SealedCredentialPlatform& platform,
                                                       const SealedCredentialIdentity& identity) {
  auto read = read_envelope_locked(platform, identity);
  if (!read) return unexpected(read.error());
  auto plaintext = open_envelope(platform, identity, read->text.view());
  if (!plaintext) return plaintext;
  if (read->fromChunks && read->filesUsable)
    move_chunks_to_generation(platform, identity, read->text.view(), *read->fromChunks);
  return plaintext;
}

CredentialOutcome<void> delete_sealed_credential(const SealedCredentialPlatform& platform,
                                                 const SealedCredentialIdentity& identity) {
  auto lock = lock_credential(platform, identity);
  if (!lock) return unexpected(lock.error());
  auto chunks = read_credential_chunk_manifest(platform, identity);
  if (!chunks) return unexpected(chunks.error());
  auto file = read_credential_file_manifest(platform, identity);
  if (!file) return unexpected(file.error());
  if (*file && lock->unusable) return unexpected(*lock->unusable);
  if (auto removed = platform.credentials.remove(identity.service, identity.account);
      !removed && !removed.error().is_no_entry())
    return removed;
  if (*chunks) {
    if (auto ok = delete_credential_chunks(platform, identity, **chunks); !ok) return ok;
    if (auto ok = delete_retired_credential_chunks(platform, identity, **chunks); !ok) return ok;
  }
  if (*file) {
    if (auto ok = remove_credential_carrier_file(platform, identity, (*file)->generation); !ok) return ok;
    if ((*file)->retiredGeneration) {
      if (auto ok = remove_credential_carrier_file(platform, identity, *(*file)->retiredGeneration); !ok) return ok;
    }
  }
  return {};
}

}  // namespace quillmarsh::custody

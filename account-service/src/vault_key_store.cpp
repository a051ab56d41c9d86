/*
 * Moves a 32-byte vault key between memory and a small JSON file, encrypting and decrypting it
 * with an RSA key held by the TPM. The usual path is load, else draw random bytes, store them and
 * load again. Storing writes a temporary file and renames it without replacing, so the first
 * complete file wins and a later writer can only confirm that it holds the same key. A missing
 * file means no key yet, but an unusable one is an error; that difference keeps an unreadable key
 * from being taken for an absent one and replaced.
 */
#include "account-service/src/vault_key_store.hpp"

#include <cstdio>
#include <cstring>

#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "core/custody/cng_keys.hpp"
#include "quillmarsh/platform/files.hpp"

namespace quillmarsh::account_service {

// The quoted names are the JSON keys in files already on disk, so changing one changes the file
// format.
const json::RecordDesc<WrappedVaultKey> kWrappedVaultKey = json::record<WrappedVaultKey>(
    "WrappedVaultKey", json::field("contract", &WrappedVaultKey::contract),
    json::field("installationBindingSha256", &WrappedVaultKey::installationBindingSha256),
    json::field("algorithm", &WrappedVaultKey::algorithm), json::field("wrappedKey", &WrappedVaultKey::wrappedKey));

namespace {

using K = AccountServiceErrorKind;
constexpr std::size_t kWrappedKeyFileMax = 16384;
constexpr std::size_t kVaultKeyBytes = 32;
// RSA output is as long as the modulus: 2048 bits / 8 = 256 bytes.
constexpr std::size_t kWrappedKeyBytes = 256;

unexpected<AccountServiceError> unavailable() { return unexpected<AccountServiceError>(K::CredentialUnavailable); }

// Reads the property as little-endian, after the size check that makes the four indexes valid. The
// bytes 00 08 00 00 give 8 << 8 = 2048.
Outcome<std::uint32_t> u32_property(const platform::KeyHandle& key, std::string_view name) {
  auto value = key.get_property(name);
  if (!value) return fail("Windows CNG key property is unavailable");
  if (value->size() != 4) return fail("Windows CNG key property size is invalid");
  return static_cast<std::uint32_t>((*value)[0]) | (static_cast<std::uint32_t>((*value)[1]) << 8) |
         (static_cast<std::uint32_t>((*value)[2]) << 16) | (static_cast<std::uint32_t>((*value)[3]) << 24);
}

// Gathers the differences of all bytes before deciding, so the time taken does not tell where the
// first mismatch lies. Only a difference in length returns early.
bool same_key(const SecretBytes& a, const SecretBytes& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The temporary wrapped key file of one store is this and 32 lowercase hex
// digits.
std::string temporary_wrapped_key_prefix(std::string_view wrapped_path) {
  // For a vault named vault.db this gives vault.cng-root.tmp- in the same folder, so the later
  // rename stays within one directory.
  return replace_extension(wrapped_path, "cng-root.tmp-");
}

}  // namespace

// With extension "x", dir/a.b.c becomes dir/a.b.x, while .env becomes .env.x because its only dot
// is at position 0. The name ".." needs its own test, since its last dot is at position 1.
std::string replace_extension(std::string_view path, std::string_view extension) {
  const std::string_view name = platform::path_file_name(path);
  const std::string_view folder = path.substr(0, path.size() - name.size());
  const auto dot = name.rfind('.');
  std::string stem(name);
  if (dot != std::string_view::npos && dot != 0 && name != "..") stem = std::string(name.substr(0, dot));
  return std::string(folder) + stem + "." + std::string(extension);
}

// Can be const because it changes the shared string, not the pointer to it. Each call replaces the
// text of the one before, for copies of the store too.
void CngVaultKeyStore::report(std::string_view prefix, std::string_view text) const {
  std::string line(prefix);
  line += text;
  *reported_ = line;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

Outcome<RsaWrappingKey> open_or_create_rsa_wrapping_key(platform::KeyStorage& storage, std::string_view key_name) {
  RsaWrappingKey holder;
  auto provider = storage.open_provider(platform::kPlatformCryptoProvider);
  if (!provider) return fail(custody::provider_unavailable_sentence(provider.error()));
  // The holder keeps the provider alive as long as the key. Its members are destroyed in reverse
  // order, so the key handle goes first.
  holder.provider = std::move(*provider);
  auto impl = holder.provider->get_property(platform::kImplTypeProperty);
  // The value is little-endian, so its lowest flags are in byte 0.
  if (!impl || impl->size() != 4 || ((*impl)[0] & platform::kImplHardwareFlag) == 0) {
    return fail("Windows sensitive custody requires a hardware TPM provider");
  }
  auto opened = holder.provider->open_key(key_name);
  if (opened) {
    holder.key = std::move(*opened);
  } else {
    auto created = holder.provider->create_persisted_key(platform::kAlgorithmRsa, key_name);
    if (!created) return fail("Windows CNG key creation failed");
    auto& key = **created;
    // CNG takes the length and export policy of a new key only before it is finalized, so both are
    // set here.
    if (!key.set_property(platform::kExportPolicyProperty, platform::encode_u32_property(0)) ||
        !key.set_property(platform::kLengthProperty, platform::encode_u32_property(2048))) {
      return fail("Windows CNG key policy could not be applied");
    }
    if (!key.finalize()) return fail("Windows CNG key finalization failed");
    holder.key = std::move(*created);
  }
  // Read back for opened and created keys alike: a key that already existed under this name may
  // have been made with other settings.
  auto export_policy = u32_property(*holder.key, platform::kExportPolicyProperty);
  if (!export_policy) return unexpected(export_policy.error());
  auto length = u32_property(*holder.key, platform::kLengthProperty);
  if (!length) return unexpected(length.error());
  if (*export_policy != 0 || *length != 2048) return fail("Windows CNG key policy is weaker than required");
  return holder;
}

Result<CngVaultKeyStore, AccountServiceError> CngVaultKeyStore::open(WindowsAccountServiceInstallation record,
                                                                     platform::KeyStorage& storage, Random& random) {
  if (!validate_installation_record(record)) return unavailable();
  std::string wrapped = replace_extension(record.vaultPath, "cng-root.json");
  // With the vault at v.db the key file is v.cng-root.json; a legacy vault of that very name would
  // collide with it, so the record is refused.
  if (platform::same_path(wrapped, record.vaultPath) || platform::same_path(wrapped, record.legacyVaultPath)) {
    return unavailable();
  }
  // The store keeps only pointers to the storage and the random source, so both must outlive it
  // and its copies.
  return CngVaultKeyStore(std::move(record), std::move(wrapped), storage, random);
}

Result<std::optional<SecretBytes>, AccountServiceError> CngVaultKeyStore::load_key() const {
  auto st = platform::file_status(wrapped_path_);
  if (!st) {
    // Only this error means "no key yet". Turning any other into nullopt would let
    // load_or_create_key go on to make a new key.
    if (st.error().code == platform::PlatformErrc::not_found) return std::nullopt;
    return unavailable();
  }
  if (st->kind != platform::FileKind::regular || st->size < 1 || st->size > kWrappedKeyFileMax) return unavailable();
  // Repeats the size limit and refuses links, because the file may have changed since its status
  // was taken.
  auto bytes = platform::read_file(wrapped_path_, kWrappedKeyFileMax, platform::Links::refuse);
  if (!bytes || bytes->empty()) return unavailable();
  auto file = json::read_text(kWrappedVaultKey,
                              std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!file) return unavailable();
  if (file->contract != kWrappedVaultKeyContract || file->algorithm != kWrappedVaultKeyAlgorithm) return unavailable();
  // The key was sealed for the record's identity members as they were: a
  // record written again with others (a fresh nonce, most often) names
  // another key, and the person is told which members and what to do.
  if (file->installationBindingSha256 != installation_binding_sha256(record_)) {
    report("Windows vault key was sealed under another installation record: ",
           "its installationIdentity, installationNonce, vaultPath or legacyVaultPath is not the one the vault was made "
           "with; put back the ones it was made with (the vault is unchanged)");
    return unavailable();
  }
  auto wrapped = base64url_decode(file->wrappedKey);
  // Encoding again admits a single spelling. 256 bytes take 342 base64url digits, the last with 4
  // spare bits, so a lenient decoder could read several texts as the same bytes.
  if (!wrapped || wrapped->size() != kWrappedKeyBytes || base64url_encode(*wrapped) != file->wrappedKey) {
    return unavailable();
  }
  auto key = open_or_create_rsa_wrapping_key(*storage_, vault_wrapping_key_name(record_));
  if (!key) {
    report("Windows vault wrapping key is unavailable: ", key.error().message);
    return unavailable();
  }
  key->key->set_use_purpose("open the account vault");
  auto plain = key->key->decrypt_oaep_sha256(*wrapped);
  if (!plain) {
    report("Windows vault key unwrapping failed: ", "Windows CNG key wrapping failed");
    return unavailable();
  }
  if (plain->size() != kVaultKeyBytes) return unavailable();  // cleared on release
  return std::optional<SecretBytes>(std::move(*plain));
}

Result<void, AccountServiceError> CngVaultKeyStore::store_key(const SecretBytes& candidate) const {
  if (candidate.size() != kVaultKeyBytes) return unavailable();
  // Succeeds only when the stored key (if any, also one a racing writer
  // stored first) is the candidate.
  auto settle = [&]() -> Result<void, AccountServiceError> {
    auto stored = load_key();
    if (!stored) return unexpected(stored.error());
    // Compares unwrapped keys, not files: OAEP is randomized, so wrapping one key twice gives
    // different bytes.
    if (!*stored || !same_key(**stored, candidate)) return unavailable();
    return {};
  };
  // Settles the common case before the TPM or the folder is touched: the same key again is a
  // success, another key an error.
  auto existing = load_key();
  if (!existing) return unexpected(existing.error());
  if (*existing) {
    if (!same_key(**existing, candidate)) return unavailable();
    return {};
  }
  auto key = open_or_create_rsa_wrapping_key(*storage_, vault_wrapping_key_name(record_));
  if (!key) {
    report("Windows vault wrapping key is unavailable: ", key.error().message);
    return unavailable();
  }
  auto wrapped = key->key->encrypt_oaep_sha256(candidate.span());
  if (!wrapped) {
    report("Windows vault key wrapping failed: ", "Windows CNG key wrapping failed");
    return unavailable();
  }
  const std::string text = json::write_text(
      kWrappedVaultKey, WrappedVaultKey{std::string(kWrappedVaultKeyContract), installation_binding_sha256(record_),
                                        std::string(kWrappedVaultKeyAlgorithm), base64url_encode(*wrapped)});

  const std::string folder(platform::path_parent(wrapped_path_));
  if (folder.empty() || !platform::create_directories(folder)) return unavailable();
  auto folder_status = platform::file_status(folder);
  if (!folder_status || folder_status->kind != platform::FileKind::directory) return unavailable();

  // 16 random bytes make 32 hex digits, the exact length remove_interrupted_writes looks for;
  // change both together.
  const std::string temp = temporary_wrapped_key_prefix(wrapped_path_) + lower_hex_encode(random_bytes(*random_, 16));
  auto created = platform::create_file_once(
      temp, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!created) {
    // The file with this name was not made by this call, so it is left alone and the stored key
    // decides the result.
    if (created.error().code == platform::PlatformErrc::already_exists) return settle();
    return unavailable();
  }
  // Publishes the finished file in one step. If the rename fails, this call's temporary file is
  // removed, and the result is still success when a racing writer stored the same key.
  if (platform::rename_no_replace(temp, wrapped_path_)) return {};
  (void)platform::remove_file(temp);
  return settle();
}

void CngVaultKeyStore::remove_interrupted_writes() const {
  const std::string prefix = temporary_wrapped_key_prefix(wrapped_path_);
  const std::string folder(platform::path_parent(prefix));
  const std::string name_prefix(platform::path_file_name(prefix));
  if (!folder.empty()) {
    (void)platform::remove_files_named(folder, [&](std::string_view name) {
      // Matches the full shape, so other files with a similar start stay: for vault.cng-root.tmp-
      // the name must have 19 + 32 = 51 characters, the last 32 lowercase hex.
      if (name.size() != name_prefix.size() + 32 || !name.starts_with(name_prefix)) return false;
      const std::string_view digits = name.substr(name_prefix.size());
      return digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
    });
  }
  storage_->remove_interrupted_writes();
}

Result<SecretBytes, AccountServiceError> CngVaultKeyStore::load_or_create_key() const {
  auto existing = load_key();
  if (!existing) return unexpected(existing.error());
  if (*existing) return std::move(**existing);
  SecretBytes fresh(kVaultKeyBytes);
  random_->fill(std::span<std::uint8_t>(fresh.data(), fresh.size()));
  if (auto stored = store_key(fresh); !stored) return unexpected(stored.error());
  // Returns the key as read back from disk, not the fresh bytes, so a key that cannot be unwrapped
  // again fails here, before a caller encrypts with it.
  auto loaded = load_key();
  if (!loaded) return unexpected(loaded.error());
  if (!*loaded) return unavailable();
  return std::move(**loaded);
}

}  // namespace quillmarsh::account_service

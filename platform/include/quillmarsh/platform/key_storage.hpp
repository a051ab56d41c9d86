#pragma once

// Persisted key storage: named per-user keys whose private half never leaves
// the storage. The shape follows the platform key-storage API the custody code
// is written against: a provider opened by name, keys opened by name or
// created as a pending key whose properties are set before it is finalized,
// and four operations (public export, digest signing, RSA-OAEP-SHA256
// encryption and decryption).
//
// Two providers exist on Linux:
// - "Microsoft Platform Crypto Provider": a TPM 2.0. Installed programs reach
//   it through the key guard (key_guard.hpp), which holds the keys out of the
//   user's reach; without a guard in the settings, the TPM is reached
//   directly through the TCTI named there and keys are TPM-wrapped blobs in
//   a per-user 0700 folder. The provider reports the hardware flag.
// - "Microsoft Software Key Storage Provider": OpenSSL keys in 0600 files; it
//   never reports the hardware flag.
//
// Properties ("Export Policy", "Length", "UI Policy") are stored with the key,
// bound to it, and read back as stored on every open. There is no private-key
// export of any kind, whatever the export policy says.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/core/secret.hpp"
#include "quillmarsh/platform/presence.hpp"

namespace quillmarsh::platform {

inline constexpr std::string_view kPlatformCryptoProvider = "Microsoft Platform Crypto Provider";
inline constexpr std::string_view kSoftwareKeyStorageProvider = "Microsoft Software Key Storage Provider";

// Property names.
inline constexpr std::string_view kImplTypeProperty = "Impl Type";        // provider, u32
inline constexpr std::string_view kExportPolicyProperty = "Export Policy";  // key, u32
inline constexpr std::string_view kLengthProperty = "Length";              // key, u32 (bits)
inline constexpr std::string_view kUiPolicyProperty = "UI Policy";         // key, encoded UiPolicy
inline constexpr std::string_view kAlgorithmProperty = "Algorithm Name";   // key, text

// "Impl Type" bits.
inline constexpr std::uint32_t kImplHardwareFlag = 0x1;
inline constexpr std::uint32_t kImplSoftwareFlag = 0x2;

// UI policy flags.
inline constexpr std::uint32_t kUiProtectKeyFlag = 0x1;
inline constexpr std::uint32_t kUiForceHighProtectionFlag = 0x2;

// Algorithms a key can be created with.
inline constexpr std::string_view kAlgorithmEcdsaP256 = "ECDSA_P256";
inline constexpr std::string_view kAlgorithmRsa = "RSA";

// Public export blob types.
inline constexpr std::string_view kEccPublicBlob = "ECCPUBLICBLOB";  // 72 bytes for P-256: "ECS1", 32, X, Y
inline constexpr std::string_view kRsaPublicBlob = "RSAPUBLICBLOB";

enum class KeyStorageError {
  ProviderUnknown,      // no provider of that name
  ProviderUnavailable,  // the provider exists but cannot be reached (no TPM, unusable key folder)
  InvalidKeyName,
  KeyNotFound,
  KeyExists,            // finalize lost to a key of the same name
  KeyCorrupt,           // the stored key does not read or its properties are not bound to it
  InvalidProperty,      // unknown property, bad value, or set after finalize
  PropertyUnavailable,  // the key or provider has no such property
  InvalidArgument,
  NotFinalized,
  AlreadyFinalized,
  UnsupportedAlgorithm,
  CreationFailed,
  PersistFailed,
  ExportFailed,
  OperationFailed,      // the TPM or OpenSSL refused the operation
  PresenceDeclined,
  PresenceCancelled,
  PresenceTimedOut,
  // The guard keeps no more keys for this user (KeyGuardSettings'
  // max_keys_per_user): no new key is made.
  KeyLimitReached,
  // A key of that name from before the key guard still lies in the user's
  // own key folder: the guard neither takes it in nor makes a new one over it.
  KeyOutsideGuard,
  // What listens on the guard's socket runs as neither the guard's user nor
  // root: nothing is sent to it.
  GuardNotTrusted,
  // The key guard holds the key for one program of the user (a program
  // installed set-group-ID to a group of its own) and serves it to no other.
  KeyHeldForProgram,
  // The key guard keeps the uid's keys for an earlier account that had the
  // same uid: none of them is used or changed for the account that has it
  // now, and no key is made beside them, until an administrator removes them.
  KeysOfAnotherAccount,
};

const char* sentence(KeyStorageError error) noexcept;

template <class T>
using KeyResult = Result<T, KeyStorageError>;

// The stored form of "UI Policy": a 32-byte head (version, flags, then the
// byte lengths of the three texts as 64-bit little-endian values) followed by
// the three UTF-8 texts. The head has the size and the flags at bytes 4..7 of
// the platform's own structure, which is all the policy checks look at.
struct UiPolicy {
  std::uint32_t version = 1;
  std::uint32_t flags = 0;
  std::string creation_title;
  std::string friendly_name;
  std::string description;
  friend bool operator==(const UiPolicy&, const UiPolicy&) = default;
};

inline constexpr std::size_t kUiPolicyHeadSize = 32;
std::vector<std::uint8_t> encode_ui_policy(const UiPolicy& policy);
std::optional<UiPolicy> decode_ui_policy(std::span<const std::uint8_t> bytes);

std::vector<std::uint8_t> encode_u32_property(std::uint32_t value);

// An open persisted key, or a pending one between create and finalize.
class KeyHandle {
 public:
  virtual ~KeyHandle() = default;

  virtual const std::string& name() const = 0;

  // Names what the following uses are for, in the using program's own fixed
  // words ("export an encrypted backup"): the approval a protected use asks
  // for shows it beside the key's texts, so the person approves that
  // operation and no other. Every use still asks on its own.
  void set_use_purpose(std::string purpose) { use_purpose_ = std::move(purpose); }
  const std::string& use_purpose() const noexcept { return use_purpose_; }

  // Properties. A pending key accepts "Export Policy", "Length" and "UI
  // Policy"; a finalized key accepts none.
  virtual KeyResult<std::vector<std::uint8_t>> get_property(std::string_view property) const = 0;
  virtual KeyResult<void> set_property(std::string_view property, std::span<const std::uint8_t> value) = 0;

  // Makes the key and persists it under its name, unless a key of that name
  // exists already: then KeyExists, and the existing key is left alone.
  virtual KeyResult<void> finalize() = 0;

  virtual KeyResult<std::vector<std::uint8_t>> export_public(std::string_view blob_type) const = 0;

  // ECDSA over a digest the caller computed; gives r then s, each as wide as
  // the curve's order. Asks for presence when the UI policy protects the key.
  virtual KeyResult<std::vector<std::uint8_t>> sign_hash(std::span<const std::uint8_t> digest) = 0;

  // RSA-OAEP with SHA-256 for hash and MGF1 and an empty label. Encryption
  // uses the public key and never asks; decryption asks for presence when the
  // UI policy protects the key.
  virtual KeyResult<std::vector<std::uint8_t>> encrypt_oaep_sha256(std::span<const std::uint8_t> input) = 0;
  virtual KeyResult<SecretBytes> decrypt_oaep_sha256(std::span<const std::uint8_t> input) = 0;

 private:
  std::string use_purpose_;
};

class KeyStorageProvider {
 public:
  virtual ~KeyStorageProvider() = default;
  virtual const std::string& name() const = 0;
  virtual KeyResult<std::vector<std::uint8_t>> get_property(std::string_view property) const = 0;
  virtual KeyResult<std::unique_ptr<KeyHandle>> open_key(std::string_view key_name) = 0;
  // A pending key: nothing is stored until finalize().
  virtual KeyResult<std::unique_ptr<KeyHandle>> create_persisted_key(std::string_view algorithm,
                                                                     std::string_view key_name) = 0;
  // Removes the key for good, freeing its room; a key whose UI policy
  // protects it asks for the person's approval of the removal first
  // (`purpose` as with set_use_purpose). KeyNotFound when there is none.
  virtual KeyResult<void> delete_key(std::string_view key_name, std::string_view purpose) {
    (void)key_name;
    (void)purpose;
    return unexpected(KeyStorageError::InvalidArgument);
  }
};

// Opens providers by name.
class KeyStorage {
 public:
  virtual ~KeyStorage() = default;
  virtual KeyResult<std::unique_ptr<KeyStorageProvider>> open_provider(std::string_view provider_name) = 0;
  // Removes what key writes cut short by a crash or a kill left in this
  // storage's own folders (each a whole copy of a key), and nothing else; a
  // folder a key is being written into at the moment is passed over. For a
  // program's start; storage without such leftovers does nothing.
  virtual void remove_interrupted_writes() {}
};

// Where the providers keep their keys and how the TPM is reached. These are
// settings of the installation; nothing here is read from the environment.
struct KeyStorageSettings {
  // tpm2-tss TCTI configuration, e.g. "device:/dev/tpmrm0" or
  // "swtpm:host=127.0.0.1,port=2321".
  std::string tpm_tcti = "device:/dev/tpmrm0";
  // Per-user folder that holds one sub-folder per provider ("tpm",
  // "software"); created 0700 when missing and refused when it is a link,
  // owned by someone else, or open to group or others.
  std::filesystem::path key_folder;
  // Asked before every protected use. Null refuses every protected use.
  std::shared_ptr<PresenceApprover> presence;
  // When set, the socket of the key guard (key_guard.hpp): the TPM provider
  // is then the guard's, which holds the keys and asks the system's
  // authorization for every protected use itself; `tpm_tcti`, the "tpm"
  // sub-folder and `presence` play no part for it.
  std::string key_guard_socket = {};
  // The system user the guard runs as: a socket served by any other user
  // (root aside) is not the guard, and no key operation goes to it.
  std::string key_guard_user = "quillmarsh-key-guard";
  // With the guard: the unique bus name of the authorization authority
  // whose approvals count (the one the starting program's agent registered
  // with), or empty for whichever owns the authority's name. The guard asks
  // that one alone, after checking it still owns the name: a restarted
  // authority has another, and is asked nothing.
  std::string approval_authority = {};
  // Where set, read as each use starts in place of `approval_authority`:
  // for a program whose agent registers again with a restarted authority
  // (AuthenticationAgent::authority_owner_reader), so that the uses after
  // that registration name the authority it reached. A helper's authority
  // is fixed for its life and leaves this unset.
  std::function<std::string()> read_approval_authority = {};
};

std::unique_ptr<KeyStorage> make_key_storage(KeyStorageSettings settings);

// Key names become file names: 1 to 128 ASCII letters, digits, '-', '_' or
// '.', not starting with '.'.
bool is_valid_key_name(std::string_view key_name) noexcept;

// A use's purpose as a prompt may show it: empty (none named), or 1 to
// kMaxUsePurpose printable ASCII characters, so it lays out no lines of its
// own and cannot pass for the key's texts.
inline constexpr std::size_t kMaxUsePurpose = 96;
bool is_valid_use_purpose(std::string_view purpose) noexcept;

}  // namespace quillmarsh::platform

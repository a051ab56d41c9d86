#pragma once

// Pieces shared by the two key storage providers: the key folder, the stored
// key record and its create-only-if-absent commit, and the presence gate.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/secret.hpp"
#include "quillmarsh/platform/key_storage.hpp"

namespace quillmarsh::platform::detail {

// One persisted key as it lies on disk. `public_part` and `private_part` are
// the provider's own forms (TPM: marshalled TPM2B_PUBLIC and TPM2B_PRIVATE;
// software: DER public key and DER private key).
struct StoredKey {
  std::string name;
  std::string algorithm;
  std::uint32_t export_policy = 0;
  std::optional<std::vector<std::uint8_t>> ui_policy;  // encoded UiPolicy
  std::vector<std::uint8_t> public_part;
  SecretBytes private_part;
};

// Properties a pending key collects before finalize.
struct PendingProperties {
  std::optional<std::uint32_t> export_policy;
  std::optional<std::uint32_t> length;
  std::optional<std::vector<std::uint8_t>> ui_policy;
};

// Validates and records one property on a pending key.
KeyResult<void> set_pending_property(PendingProperties& pending, std::string_view algorithm,
                                     std::string_view property, std::span<const std::uint8_t> value);

// The digest that binds a key's stored properties to its key material: name,
// algorithm, export policy and UI policy.
std::vector<std::uint8_t> property_binding_digest(const StoredKey& key);

// The provider's key folder `root/sub`: created 0700 when missing; refused
// when it (or `root`) is a link, not a folder, owned by another user or open
// to group or others.
KeyResult<std::filesystem::path> prepare_key_folder(const std::filesystem::path& root, std::string_view sub);

// The stored key record from a key file's bytes; nullopt when any part of it
// does not read (the file is damaged or was altered).
std::optional<StoredKey> decode_stored_key(std::span<const std::uint8_t> bytes);

// Reads `folder/<name>.key`. KeyNotFound when absent; KeyCorrupt when it does
// not read, is a link, is not ours or not 0600.
KeyResult<StoredKey> read_stored_key(const std::filesystem::path& folder, std::string_view name);

// Writes the record durably and names it only if no key of that name exists
// (KeyExists otherwise; the existing file is untouched). While its temporary
// file "<name>.key.tmp-<32 hex>" exists, the folder is held shared.
KeyResult<void> commit_stored_key(const std::filesystem::path& folder, const StoredKey& key);

// Whether `name` is a temporary file of commit_stored_key.
bool is_interrupted_key_write_name(std::string_view name);
// Removes the temporary files of commit_stored_key from `folder`, and only
// those, when no commit holds the folder; a folder held is left as it is.
void remove_interrupted_key_writes(const std::filesystem::path& folder);

// Removes `folder/<name>.key` for good once the person approved the removal
// (require_removal_approval); the folder is flushed after. `removal_lock`,
// when given, is held for the removal but not while the person is asked;
// KeyNotFound when the key was removed or made anew meanwhile.
KeyResult<void> delete_stored_key(const std::filesystem::path& folder, std::string_view name,
                                  PresenceApprover* approver, std::string_view purpose,
                                  std::mutex* removal_lock = nullptr);

// Answers of the common properties from the stored record.
KeyResult<std::vector<std::uint8_t>> stored_key_property(const StoredKey& key, std::string_view property,
                                                         std::uint32_t length_bits);

// Asks the approver when the key's UI policy carries the protect flag; `purpose` is what the
// program using the key named for this use (is_valid_use_purpose).
KeyResult<void> require_presence(PresenceApprover* approver, const StoredKey& key, std::string_view operation,
                                 std::string_view purpose);

// Every removal asks the person (operation "delete"): a protected key with
// its own texts, any other key under its name and kRemovalTitle's texts.
inline constexpr std::string_view kRemovalTitle = "Quillmarsh key removal";
inline constexpr std::string_view kRemovalDescription =
    "Removing the key destroys for good what it protects, such as a vault it wraps.";
KeyResult<void> require_removal_approval(PresenceApprover* approver, const StoredKey& key, std::string_view purpose);

// "ECS1", 32, X, Y from a 65-byte uncompressed point (or X and Y given apart).
std::vector<std::uint8_t> ecc_public_blob_p256(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y);

std::unique_ptr<KeyStorageProvider> make_software_provider(std::filesystem::path folder,
                                                           std::shared_ptr<PresenceApprover> presence);

// How the TPM provider's keys authorize: with an empty auth value (keys in a
// program's own folder), or with a random 32-byte one made with the key and
// stored after its wrapped private area (keys the key guard holds).
enum class KeyAuth { empty, random };
inline constexpr std::uint16_t kAuthValueSize = 32;

KeyResult<std::unique_ptr<KeyStorageProvider>> open_tpm_provider(const std::string& tcti, std::filesystem::path folder,
                                                                 std::shared_ptr<PresenceApprover> presence,
                                                                 KeyAuth auth = KeyAuth::empty);

// The key storage client for a guard: the provider named
// kPlatformCryptoProvider whose keys the guard at `socket_path` holds.
// `legacy_folder` is where this program kept its TPM keys before the guard
// (empty: none); a key of the same name still there is refused with
// KeyOutsideGuard instead of being taken in or replaced.
// `guard_user` is the user the guard runs as: the socket's listener must be
// that user or root, else every request fails with GuardNotTrusted unsent.
KeyResult<std::unique_ptr<KeyStorageProvider>> open_guarded_tpm_provider(const std::string& socket_path,
                                                                         const std::string& guard_user,
                                                                         std::filesystem::path legacy_folder = {},
                                                                         std::string authority = {});

}  // namespace quillmarsh::platform::detail

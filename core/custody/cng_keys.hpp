#pragma once

// The thin layer through which the system keeps keys that never leave the
// platform's key storage: protected P-256 signing keys (never exportable,
// every use approved by the person) and RSA-2048 wrapping keys (never
// exportable, OAEP with SHA-256). Both live only in the TPM provider; a
// provider that does not report hardware is refused.
//
// Failures are fixed sentences; nothing is retried and no handle outlives a
// failure.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/core/secret.hpp"
#include "quillmarsh/platform/key_storage.hpp"

namespace quillmarsh::custody {

using platform::KeyHandle;
using platform::KeyStorage;
using platform::KeyStorageProvider;

// An open persisted key with the provider it was opened in. The key is
// released before the provider.
struct ProtectedCngKey {
  std::unique_ptr<KeyStorageProvider> provider;
  std::unique_ptr<KeyHandle> key;
};

// The approval policy of protected keys.
inline constexpr std::uint32_t kApprovalPolicyVersion = 1;
inline constexpr std::uint32_t kApprovalPolicyFlags = 3;
inline constexpr std::string_view kApprovalCreationTitle = "Quillmarsh Keystead approval";
inline constexpr std::string_view kApprovalFriendlyName = "Quillmarsh protected Keystead key";
inline constexpr std::string_view kApprovalDescription = "Approve this exact Quillmarsh Keystead operation.";
platform::UiPolicy approval_policy();

// The sentence of a TPM provider that would not open: where the key guard
// keeps the uid's keys for an earlier account, the guard's own, which says
// what the administrator does; else "Windows TPM key storage is unavailable".
std::string provider_unavailable_sentence(platform::KeyStorageError error);

Outcome<std::unique_ptr<KeyStorageProvider>> open_platform_crypto_provider(KeyStorage& storage);

Outcome<std::unique_ptr<KeyHandle>> create_persisted_cng_key(KeyStorageProvider& provider, std::string_view name,
                                                             std::string_view algorithm, bool require_length_2048,
                                                             bool require_approval_policy);

Outcome<ProtectedCngKey> create_protected_p256_key(KeyStorage& storage, std::string_view name);
Outcome<ProtectedCngKey> create_rsa_wrapping_key(KeyStorage& storage, std::string_view name,
                                                 bool require_approval_policy);

// Absent when no key of that name can be opened.
Outcome<std::optional<ProtectedCngKey>> open_protected_p256_key(KeyStorage& storage, std::string_view name);
// The same for an RSA wrapping key (length 2048 required): for readers of
// wrapped secrets, which must never create a key.
Outcome<std::optional<ProtectedCngKey>> open_rsa_wrapping_key(KeyStorage& storage, std::string_view name,
                                                              bool require_approval_policy);

// The 65-byte uncompressed point: 0x04, X, Y.
Outcome<std::array<std::uint8_t, 65>> export_p256_public_key(const ProtectedCngKey& key);
// r then s, 32 bytes each.
Outcome<std::array<std::uint8_t, 64>> sign_p256_digest(const ProtectedCngKey& key,
                                                       std::span<const std::uint8_t, 32> digest);
Outcome<SecretBytes> cng_rsa_oaep_sha256_crypt(KeyHandle& key, std::span<const std::uint8_t> input, bool encrypt);

// Gives the key back when its stored policy is at least the required one.
Outcome<std::unique_ptr<KeyHandle>> verify_cng_key_policy(std::unique_ptr<KeyHandle> key, bool require_length_2048,
                                                          bool require_approval_policy);

Outcome<std::vector<std::uint8_t>> read_cng_key_property(const KeyHandle& key, std::string_view property);
Outcome<std::vector<std::uint8_t>> read_cng_key_property(const KeyStorageProvider& provider,
                                                         std::string_view property);
Outcome<std::uint32_t> read_cng_key_property_u32(const KeyHandle& key, std::string_view property);
Outcome<std::uint32_t> read_cng_key_property_u32(const KeyStorageProvider& provider, std::string_view property);

// Process identity. On Linux the user's identity text is "S-1-22-1-<uid>"
// (the platform's stand-in for a user SID text) and the binary form is the
// usual SID layout of that text.

// Revision 1, the count of parts, the 48-bit authority big-endian, then each
// 32-bit part little-endian. Callers use it for "S-1-5-18", "S-1-5-32-544"
// and "S-1-3-0".
Outcome<std::vector<std::uint8_t>> sid_from_string_sid(std::string_view text);
// The binary identity of this process's user.
Outcome<std::vector<std::uint8_t>> read_token_user_sid();
// The identity text of this process's user.
Outcome<std::string> current_user_sid_string();

}  // namespace quillmarsh::custody

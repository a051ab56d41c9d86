#pragma once

// The vault key kept on disk only in wrapped form: encrypted with RSA-OAEP
// (SHA-256, empty label) under a non-exportable 2048-bit RSA key that the
// TPM holds, in a small JSON file beside the vault, bound to this
// installation by the installation binding digest.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account-service/src/installation_record.hpp"
#include "base/core/result.hpp"
#include "base/core/secret.hpp"
#include "base/json/record.hpp"
#include "base/random/random.hpp"
#include "core/account_service/account_service_error.hpp"
#include "quillmarsh/platform/key_storage.hpp"

namespace quillmarsh::account_service {

inline constexpr std::string_view kWrappedVaultKeyContract =
    "quillmarsh.desktop.account-service.windows-cng-wrapped-vault-key.v1";
inline constexpr std::string_view kWrappedVaultKeyAlgorithm = "TPM-CNG-RSA-OAEP-2048-SHA256";

struct WrappedVaultKey {
  std::string contract;
  std::string installationBindingSha256;
  std::string algorithm;
  std::string wrappedKey;
  friend bool operator==(const WrappedVaultKey&, const WrappedVaultKey&) = default;
};
extern const json::RecordDesc<WrappedVaultKey> kWrappedVaultKey;

// The path with its file name's extension (the part after the last dot, if
// the name has a dot other than a leading one) replaced by `extension`.
std::string replace_extension(std::string_view path, std::string_view extension);

// A key holder for the persisted RSA wrapping key.
struct RsaWrappingKey {
  std::unique_ptr<platform::KeyStorageProvider> provider;
  std::unique_ptr<platform::KeyHandle> key;
};
// Opens the named key of the TPM provider, creating it (RSA 2048, no export)
// when it cannot be opened, and requires export policy 0 and length 2048.
Outcome<RsaWrappingKey> open_or_create_rsa_wrapping_key(platform::KeyStorage& storage, std::string_view key_name);

class CngVaultKeyStore {
 public:
  // Validates the record again and derives the wrapped key file path, which
  // must differ from both vault paths. Case 9 otherwise.
  static Result<CngVaultKeyStore, AccountServiceError> open(WindowsAccountServiceInstallation record,
                                                            platform::KeyStorage& storage, Random& random);

  // none when there is no wrapped key file yet.
  Result<std::optional<SecretBytes>, AccountServiceError> load_key() const;
  // Never replaces an existing file; succeeds for the key already stored.
  Result<void, AccountServiceError> store_key(const SecretBytes& key) const;
  // This store keeps no key of the earlier vault format.
  Result<std::optional<SecretBytes>, AccountServiceError> legacy_key() const { return std::nullopt; }
  Result<SecretBytes, AccountServiceError> load_or_create_key() const;
  // Removes what a store of the key cut short left: its temporary wrapped
  // key files beside the wrapped key file, and the key storage's own. Only
  // under the vault lock, which every store of the key is made under.
  void remove_interrupted_writes() const;

  const std::string& wrapped_key_path() const noexcept { return wrapped_path_; }
  // The last line a failure of this store (or of a copy of it) wrote to
  // standard error, without its line feed; empty while none did. Read by
  // whoever outlives the store, such as a start that ends with its failure.
  std::shared_ptr<const std::string> last_reported() const noexcept { return reported_; }

 private:
  CngVaultKeyStore(WindowsAccountServiceInstallation record, std::string wrapped_path, platform::KeyStorage& storage,
                   Random& random)
      : record_(std::move(record)), wrapped_path_(std::move(wrapped_path)), storage_(&storage), random_(&random) {}
  // One line to standard error: the prefix, then the text.
  void report(std::string_view prefix, std::string_view text) const;

  WindowsAccountServiceInstallation record_;
  std::string wrapped_path_;
  platform::KeyStorage* storage_;
  Random* random_;
  std::shared_ptr<std::string> reported_ = std::make_shared<std::string>();
};

}  // namespace quillmarsh::account_service

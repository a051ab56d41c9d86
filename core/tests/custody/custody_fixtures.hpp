/*
 * Supplies the key storages that the custody tests run against. A test asks a storage for a
 * provider, the provider for a key and the key for an answer, and each fake copies its data to the
 * next one on the way, so scripts must be complete before the provider is opened. TpmTest instead
 * starts a TPM for each test and can build several real storages over the same state, which lets a
 * test reopen a key as a second process would.
 */
#pragma once

// Shared by the custody tests: a private swtpm with the real key storage, a
// key storage whose platform provider is the software one (no hardware
// flag), and a scriptable provider for answers no real provider gives.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillmarsh/platform/credential_store_memory.hpp"
#include "quillmarsh/platform/key_storage.hpp"
#include "tests/support/scripted_presence.hpp"
#include "tests/support/swtpm_fixture.hpp"

namespace quillmarsh::custody::testing {

namespace ks = platform;

// Answers "Microsoft Platform Crypto Provider" with another provider.
class RedirectingKeyStorage final : public ks::KeyStorage {
 public:
  RedirectingKeyStorage(std::unique_ptr<ks::KeyStorage> inner, std::string target)
      : inner_(std::move(inner)), target_(std::move(target)) {}
  // The requested name is ignored. The caller gets the target provider with that provider's own
  // properties, so a check of the hardware flag sees the real answer.
  ks::KeyResult<std::unique_ptr<ks::KeyStorageProvider>> open_provider(std::string_view) override {
    return inner_->open_provider(target_);
  }

 private:
  std::unique_ptr<ks::KeyStorage> inner_;
  std::string target_;
};

// A key whose every answer is scripted.
struct FakeKeyScript {
  // The transparent comparator lets get_property look up a string_view without building a string
  // first.
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> properties;
  // In these three answers nullopt makes the call fail, while an empty vector is a successful
  // answer of no bytes. The tests need both to tell a failed call from a badly sized result.
  std::optional<std::vector<std::uint8_t>> public_blob;
  std::optional<std::vector<std::uint8_t>> signature;
  // Shared by encryption and decryption, so one script cannot give them different results.
  std::optional<std::vector<std::uint8_t>> crypt_output;
};

class FakeKey final : public ks::KeyHandle {
 public:
  FakeKey(std::string name, FakeKeyScript script) : name_(std::move(name)), script_(std::move(script)) {}
  const std::string& name() const override { return name_; }
  ks::KeyResult<std::vector<std::uint8_t>> get_property(std::string_view property) const override {
    auto it = script_.properties.find(property);
    if (it == script_.properties.end()) return unexpected(ks::KeyStorageError::PropertyUnavailable);
    return it->second;
  }
  // Acts like a key that is already persisted: properties come from the script and cannot be
  // changed, and finalizing again is refused in the same way.
  ks::KeyResult<void> set_property(std::string_view, std::span<const std::uint8_t>) override {
    return unexpected(ks::KeyStorageError::AlreadyFinalized);
  }
  ks::KeyResult<void> finalize() override { return unexpected(ks::KeyStorageError::AlreadyFinalized); }
  ks::KeyResult<std::vector<std::uint8_t>> export_public(std::string_view) const override {
    if (!script_.public_blob) return unexpected(ks::KeyStorageError::ExportFailed);
    return *script_.public_blob;
  }
  // The digest is ignored, so the scripted bytes need not be a valid signature; this suits checks
  // of the shape of a signature, not of its value.
  ks::KeyResult<std::vector<std::uint8_t>> sign_hash(std::span<const std::uint8_t>) override {
    if (!script_.signature) return unexpected(ks::KeyStorageError::OperationFailed);
    return *script_.signature;
  }
  ks::KeyResult<std::vector<std::uint8_t>> encrypt_oaep_sha256(std::span<const std::uint8_t>) override {
    if (!script_.crypt_output) return unexpected(ks::KeyStorageError::OperationFailed);
    return *script_.crypt_output;
  }
  ks::KeyResult<SecretBytes> decrypt_oaep_sha256(std::span<const std::uint8_t>) override {
    if (!script_.crypt_output) return unexpected(ks::KeyStorageError::OperationFailed);
    return SecretBytes(std::span<const std::uint8_t>(*script_.crypt_output));
  }

 private:
  std::string name_;
  FakeKeyScript script_;
};

class FakeProvider final : public ks::KeyStorageProvider {
 public:
  explicit FakeProvider(std::vector<std::uint8_t> impl, std::map<std::string, FakeKeyScript> keys)
      : impl_(std::move(impl)), keys_(std::move(keys)) {}
  const std::string& name() const override { return name_; }
  ks::KeyResult<std::vector<std::uint8_t>> get_property(std::string_view property) const override {
    // The implementation type is the one property this provider knows; other names are reported as
    // unavailable.
    if (property != ks::kImplTypeProperty) return unexpected(ks::KeyStorageError::PropertyUnavailable);
    return impl_;
  }
  ks::KeyResult<std::unique_ptr<ks::KeyHandle>> open_key(std::string_view name) override {
    auto it = keys_.find(std::string(name));
    if (it == keys_.end()) return unexpected(ks::KeyStorageError::KeyNotFound);
    // Each open makes a new key with its own copy of the script, so handles share no state.
    return std::make_unique<FakeKey>(it->first, it->second);
  }
  // Creation always fails, so a scripted key has to be placed in the storage's map beforehand and
  // reached by opening it.
  ks::KeyResult<std::unique_ptr<ks::KeyHandle>> create_persisted_key(std::string_view, std::string_view) override {
    return unexpected(ks::KeyStorageError::CreationFailed);
  }

 private:
  std::string name_{ks::kPlatformCryptoProvider};
  std::vector<std::uint8_t> impl_;
  std::map<std::string, FakeKeyScript> keys_;
};

class FakeKeyStorage final : public ks::KeyStorage {
 public:
  // The hardware flag is set by default, so the provider passes the hardware check and a test
  // reaches its key. Replacing this value tests the provider check itself.
  std::vector<std::uint8_t> impl = ks::encode_u32_property(ks::kImplHardwareFlag);
  std::map<std::string, FakeKeyScript> keys;
  ks::KeyResult<std::unique_ptr<ks::KeyStorageProvider>> open_provider(std::string_view) override {
    // Copies the map and the property as they are at this moment; later changes to the storage do
    // not reach a provider that is already open.
    return std::make_unique<FakeProvider>(impl, keys);
  }
};

// A private TPM and the real key storage over it, with a scripted approver.
class TpmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tpm_ = quillmarsh::testing::Swtpm::start(dir_.path() / "tpm-state");
    // A fatal failure in SetUp makes gtest skip the test body, so tests can use tpm_ and keys_
    // without checking them.
    ASSERT_NE(tpm_, nullptr) << "swtpm did not start";
    keys_ = make_storage();
  }
  std::unique_ptr<ks::KeyStorage> make_storage() {
    // Each storage gets the same TPM, key directory and approver. A key made through one can be
    // opened through another, and their approval requests end up in one list.
    return ks::make_key_storage({tpm_->tcti(), dir_.path() / "keys", approver_});
  }
  std::filesystem::path key_file(std::string_view name) const {
    return dir_.path() / "keys" / "tpm" / (std::string(name) + ".key");
  }

  // Members are destroyed in reverse order, so the storage goes first, then the TPM, and the
  // directory that holds the files of both goes last. Moving this below the others would remove
  // the directory while they still exist.
  quillmarsh::testing::TempDir dir_;
  std::unique_ptr<quillmarsh::testing::Swtpm> tpm_;
  std::shared_ptr<quillmarsh::testing::ScriptedPresenceApprover> approver_ =
      std::make_shared<quillmarsh::testing::ScriptedPresenceApprover>();
  std::unique_ptr<ks::KeyStorage> keys_;
};

}  // namespace quillmarsh::custody::testing

/*
 * Gives each test a fresh folder, key storage and scripted approver over one software TPM that the
 * whole suite shares. SetUp hands the vault its storage, random source and clock as raw pointers
 * into the fixture, and TearDown takes them back before those members die. Tests call the vault
 * through the request helpers, so every call starts with no unwrapped root, and the approver's
 * request list shows how often a person would have been asked.
 */
#pragma once

// The vault against a private swtpm, the real key storage and a scripted
// approver, each routine run as one request (context installed, root key
// cache emptied afterwards).

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/encoding/base64.hpp"
#include "base/random/random.hpp"
#include "base/time/clock.hpp"
#include "custody-helper/src/custody_context.hpp"
#include "custody-helper/src/vault.hpp"
#include "quillmarsh/platform/key_storage.hpp"
#include "tests/support/scripted_presence.hpp"
#include "tests/support/swtpm_fixture.hpp"

namespace quillmarsh::custody_helper::testing {

inline custody::WindowsCustodyPolicy test_policy(const std::filesystem::path& state_root, std::string identity) {
  custody::WindowsCustodyPolicy p;
  p.contract = std::string(custody::kCustodyPolicyContract);
  p.version = 1;
  p.custodyMode = std::string(custody::kCustodyMode);
  p.installationIdentity = std::move(identity);
  // Filler values with the shape of real ones: 32 bytes for the nonce, 64 hex digits for each
  // SHA-256.
  p.installationNonce = base64url_encode(std::string(32, 'n'));
  p.appContainerSidSha256 = std::string(64, 'a');
  p.stateRoot = state_root.string();
  p.components = {{"foreground", "/opt/q/quillmarsh-desktop", std::string(64, 'b')},
                  {"custody_helper", "/opt/q/quillmarsh-keystead-custody-helper", std::string(64, 'c')}};
  return p;
}

inline PortableKeyCreateRequest key_request(std::string label = "Signing key", std::string network = "mainnet",
                                            std::string key_type = "signin", std::string category = "signin",
                                            std::string role = "identity") {
  return PortableKeyCreateRequest{std::move(label), std::move(network), std::move(key_type), std::move(category),
                                  std::move(role)};
}

class VaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_dir_ = new quillmarsh::testing::TempDir();
    tpm_ = quillmarsh::testing::Swtpm::start(suite_dir_->path() / "tpm").release();
  }
  // The TPM goes before the folder, because its state lies inside it.
  static void TearDownTestSuite() {
    delete tpm_;
    tpm_ = nullptr;
    delete suite_dir_;
    suite_dir_ = nullptr;
  }

  void SetUp() override {
    // A failed start shows up here as a null pointer, not in SetUpTestSuite.
    ASSERT_NE(tpm_, nullptr) << "swtpm did not start";
    std::filesystem::create_directories(dir_.path() / "state");
    storage_ = platform::make_key_storage({tpm_->tcti(), dir_.path() / "keys", approver_});
    set_vault_services(VaultServices{storage_.get(), &system_random(), &clock_});
    // Counted up per test, so tests sharing the TPM still have identities of their own.
    policy_ = test_policy(dir_.path() / "state", "vault-test-" + std::to_string(++counter_));
  }
  void TearDown() override { set_vault_services({}); }

  // One routine as one request.
  template <class F>
  auto request(F&& f) {
    // The scope outlives the call: the result is made first, then the context is taken down.
    const CustodyContextScope scope(policy_);
    return f();
  }
  // The same for a request whose operation names itself `purpose`.
  template <class F>
  auto request_as(std::string_view purpose, F&& f) {
    const CustodyContextScope scope(policy_, purpose);
    return f();
  }

  std::filesystem::path state_file() const { return dir_.path() / "state" / "portable-vault-state.json"; }
  std::filesystem::path root_file() const { return dir_.path() / "state" / "portable-vault-root.json"; }

  // Reports a failed load without stopping, since ASSERT cannot be used in a function that returns
  // a value; the caller then gets an empty state.
  PortableVaultState load() {
    auto state = request([] { return load_portable_vault(); });
    EXPECT_TRUE(state) << state.error().message;
    return state ? *state : PortableVaultState{};
  }

  static inline quillmarsh::testing::TempDir* suite_dir_ = nullptr;
  static inline quillmarsh::testing::Swtpm* tpm_ = nullptr;
  static inline int counter_ = 0;
  // Declared before storage_, so the folder is removed after the storage that works in it.
  quillmarsh::testing::TempDir dir_;
  std::shared_ptr<quillmarsh::testing::ScriptedPresenceApprover> approver_ =
      std::make_shared<quillmarsh::testing::ScriptedPresenceApprover>();
  std::unique_ptr<platform::KeyStorage> storage_;
  // A fixed clock lets tests compare createdAt as exact text.
  ManualClock clock_{UtcTime::from_unix_seconds(1767225600)};
  custody::WindowsCustodyPolicy policy_;
};

}  // namespace quillmarsh::custody_helper::testing

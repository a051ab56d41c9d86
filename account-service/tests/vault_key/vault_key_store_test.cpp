#include "account-service/src/vault_key_store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "account-service/src/operations/service_state.hpp"
#include "base/time/clock.hpp"
#include "account-service/src/vault/cng_vault_key_provider.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/writer.hpp"
#include "quillmarsh/platform/app_container.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/key_guard_process.hpp"
#include "tests/support/swtpm_fixture.hpp"
#include "tests/support/test_polkit_authority.hpp"
#include "tests/support/vault_key_installation.hpp"

namespace quillmarsh::account_service {
namespace {

namespace fs = std::filesystem;
using K = AccountServiceErrorKind;

TEST(WrappedKeyPath, ExtensionRule) {
  EXPECT_EQ(replace_extension("/v/device-account-vault-v3.enc", "cng-root.json"), "/v/device-account-vault-v3.cng-root.json");
  EXPECT_EQ(replace_extension("/v/vault", "cng-root.json"), "/v/vault.cng-root.json");
  EXPECT_EQ(replace_extension("/v/.vault", "cng-root.json"), "/v/.vault.cng-root.json");
  EXPECT_EQ(replace_extension("/v/a.b.c", "x"), "/v/a.b.x");
  EXPECT_EQ(replace_extension("/v/device-account-vault-v3.cng-root.json", "cng-root.tmp-00"),
            "/v/device-account-vault-v3.cng-root.cng-root.tmp-00");
}

class VaultKeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tpm_ = testing::Swtpm::start(dir_.path() / "tpm");
    if (!tpm_) GTEST_SKIP() << "swtpm is not available";
    storage_ = platform::make_key_storage({tpm_->tcti(), dir_.path() / "keys", nullptr});
    record_ = testing::vault_key_installation(dir_.path() / "vault");
  }
  CngVaultKeyStore store(WindowsAccountServiceInstallation record) {
    auto s = CngVaultKeyStore::open(std::move(record), *storage_, random_);
    EXPECT_TRUE(s);
    return std::move(*s);
  }
  std::string read_wrapped(const CngVaultKeyStore& s) {
    std::ifstream in(s.wrapped_key_path());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void write_wrapped(const CngVaultKeyStore& s, const std::string& text) {
    fs::create_directories(fs::path(s.wrapped_key_path()).parent_path());
    std::ofstream(s.wrapped_key_path(), std::ios::trunc) << text;
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::Swtpm> tpm_;
  std::unique_ptr<platform::KeyStorage> storage_;
  WindowsAccountServiceInstallation record_;
  DeterministicRandom random_{7};
};

TEST_F(VaultKeyStoreTest, CreatesOnceThenUnwrapsTheSameKey) {
  auto s = store(record_);
  EXPECT_EQ(s.wrapped_key_path(), (dir_.path() / "vault" / "device-account-vault-v3.cng-root.json").string());
  auto none = s.load_key();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto created = s.load_or_create_key();
  ASSERT_TRUE(created);
  EXPECT_EQ(created->size(), 32u);
  const std::string file = read_wrapped(s);
  EXPECT_EQ(file.find('\n'), std::string::npos);
  EXPECT_EQ(file.rfind(R"({"contract":"quillmarsh.desktop.account-service.windows-cng-wrapped-vault-key.v1",)", 0), 0u);
  auto loaded = s.load_key();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->span()[0], created->span()[0]);
  EXPECT_TRUE(std::equal(created->span().begin(), created->span().end(), (*loaded)->span().begin()));

  // Storing the same key succeeds, any other fails; the file stays.
  EXPECT_TRUE(s.store_key(*created));
  SecretBytes other(32);
  EXPECT_FALSE(s.store_key(other));
  EXPECT_FALSE(s.store_key(SecretBytes(31)));
  EXPECT_FALSE(s.store_key(SecretBytes(33)));
  EXPECT_EQ(read_wrapped(s), file);
  EXPECT_FALSE(*s.legacy_key());

  // Another installation's record (another nonce) refuses the file.
  auto moved = record_;
  moved.installationNonce = "BAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  auto foreign = store(moved);
  auto refused = foreign.load_key();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), K::CredentialUnavailable);
}

TEST_F(VaultKeyStoreTest, DamagedFilesAreErrorsNotAbsence) {
  auto s = store(record_);
  ASSERT_TRUE(s.load_or_create_key());
  const std::string good = read_wrapped(s);
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const auto digest_at = good.find("installationBindingSha256") + 28;
  std::string upper = good;
  for (std::size_t i = digest_at; i < digest_at + 64; ++i) {
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  }
  const auto key_at = good.find("wrappedKey") + 13;
  const std::string padded = good.substr(0, good.size() - 2) + "=\"}";
  const std::string damaged[] = {
      "",
      std::string(16385, ' '),
      upper,
      padded,
      good.substr(0, key_at) + "+" + good.substr(key_at + 1),
      good.substr(0, good.size() - 1) + R"(,"fifth":"x"})",
      replace("TPM-CNG-RSA-OAEP-2048-SHA256", "RSA"),
  };
  for (const auto& text : damaged) {
    write_wrapped(s, text);
    auto r = s.load_key();
    EXPECT_FALSE(r) << text.substr(0, 80);
  }
  // The same four members in another order read normally.
  const auto v = json::parse(good);
  write_wrapped(s, json::write_compact(*v));
  EXPECT_TRUE(s.load_key());
  // A link in place of the file.
  fs::remove(s.wrapped_key_path());
  std::ofstream(dir_.path() / "elsewhere") << good;
  fs::create_symlink(dir_.path() / "elsewhere", s.wrapped_key_path());
  EXPECT_FALSE(s.load_key());
}

// The installed service's provider unwraps the key at its first use and
// holds it from then on: later uses reach neither the TPM nor the file.
TEST_F(VaultKeyStoreTest, TheServiceProviderUnwrapsOnceAndHoldsTheKey) {
  auto created = store(record_).load_or_create_key();
  ASSERT_TRUE(created);
  CngVaultKeyProvider provider(store(record_));
  EXPECT_FALSE(provider.holds_key());
  auto first = provider.load_vault_key();
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE(provider.holds_key());
  EXPECT_TRUE(std::equal(created->span().begin(), created->span().end(), (*first)->span().begin()));

  tpm_->stop();
  auto without_tpm = store(record_).load_key();
  EXPECT_FALSE(without_tpm) << "the TPM was still reachable";
  for (int i = 0; i < 3; ++i) {
    auto again = provider.load_vault_key();
    ASSERT_TRUE(again && *again);
    EXPECT_TRUE(std::equal(created->span().begin(), created->span().end(), (*again)->span().begin()));
  }
  // A key the installation does not hold yet is not held either: the first
  // use that finds one holds it.
  auto other = record_;
  other.vaultPath = (dir_.path() / "other" / "device-account-vault-v3.enc").string();
  other.legacyVaultPath = (dir_.path() / "other" / "device-account-vault-v2.enc").string();
  CngVaultKeyProvider empty(store(other));
  auto none = empty.load_vault_key();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(empty.holds_key());
}

// The whole of a folder: each regular file's name and bytes.
std::map<std::string, std::string> folder_files(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    out[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

TEST_F(VaultKeyStoreTest, AStartRemovesWhatInterruptedStoresLeftAndNothingElse) {
  const fs::path vault_folder = dir_.path() / "vault";
  const fs::path key_folder = dir_.path() / "keys" / "tpm";
  const auto start = [&] {
    AccountServiceInputs in{VaultLocation{record_.vaultPath, std::nullopt},
                            std::make_unique<CngVaultKeyProvider>(store(record_)),
                            CallerPolicy{"windows", "quillmarsh-local-installation-v1", {"com.tarnwick.desktop.quillmarsh"}},
                            {},
                            nullptr,
                            {},
                            &system_clock(),
                            &random_};
    return open_account_service_state(std::move(in));
  };
  {
    // The first start makes the wrapped key and its TPM key; a stored
    // change makes the vault and its backup.
    auto first = start();
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(store_vault((*first)->location, empty_vault_snapshot(), *(*first)->keys, random_));
    ASSERT_TRUE(store_vault((*first)->location, empty_vault_snapshot(), *(*first)->keys, random_));
  }
  const auto vault_before = folder_files(vault_folder);
  const auto keys_before = folder_files(key_folder);
  ASSERT_TRUE(vault_before.contains("device-account-vault-v3.enc.backup"));
  ASSERT_FALSE(keys_before.empty());

  const std::string hex(32, 'c');
  const std::string leftovers[] = {
      "device-account-vault-v3.enc." + hex + ".tmp",
      "device-account-vault-v3.enc.backup.0123456789abcdef0123456789abcdef.tmp",
      "device-account-vault-v3.cng-root.cng-root.tmp-" + hex,
  };
  const std::string key_leftover = "quillmarsh-vault-key.key.tmp-" + hex;
  // Names like theirs that no interrupted store of these files makes.
  const std::string unrelated[] = {
      "device-account-vault-v3.enc." + std::string(31, 'c') + ".tmp",
      "device-account-vault-v3.enc." + std::string(32, 'C') + ".tmp",
      "device-account-vault-v2.enc." + hex + ".tmp",
      "device-account-vault-v3.cng-root.tmp-" + hex,
      "device-account-vault-v3.cng-root.cng-root.tmp-" + hex + ".kept",
      "notes.txt",
  };
  const std::string key_unrelated[] = {"other.key.tmp-" + std::string(16, 'c'), "other.key.kept-" + hex};
  for (const auto& name : leftovers) std::ofstream(vault_folder / name) << "a sealed copy";
  for (const auto& name : unrelated) std::ofstream(vault_folder / name) << "someone else's";
  std::ofstream(key_folder / key_leftover) << "a key copy";
  for (const auto& name : key_unrelated) std::ofstream(key_folder / name) << "someone else's";

  auto second = start();
  ASSERT_TRUE(second) << second.error().message();
  auto vault_after = folder_files(vault_folder);
  auto keys_after = folder_files(key_folder);
  for (const auto& name : unrelated) EXPECT_EQ(vault_after.extract(name).mapped(), "someone else's") << name;
  for (const auto& name : key_unrelated) EXPECT_EQ(keys_after.extract(name).mapped(), "someone else's") << name;
  // Nothing of the leftovers is there, and the store is as it was.
  EXPECT_EQ(vault_after, vault_before);
  EXPECT_EQ(keys_after, keys_before);
}

TEST_F(VaultKeyStoreTest, OpenRefusesABadRecord) {
  auto bad = record_;
  bad.releaseSequence = 0;
  EXPECT_FALSE(CngVaultKeyStore::open(bad, *storage_, random_));
  auto clash = record_;
  clash.legacyVaultPath = (dir_.path() / "vault" / "device-account-vault-v3.cng-root.json").string();
  EXPECT_FALSE(CngVaultKeyStore::open(clash, *storage_, random_));
}

TEST(WrappingKey, UnreachableTpmIsUnavailable) {
  testing::TempDir dir;
  // A TCTI that reaches nothing: the provider is unavailable.
  auto storage = platform::make_key_storage({"swtpm:host=127.0.0.1,port=1", dir.path() / "keys", nullptr});
  auto key = open_or_create_rsa_wrapping_key(*storage, "quillmarsh-account-vault-x");
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message, "Windows TPM key storage is unavailable");
}

// The key guard keeps the uid's keys for an earlier account that had the
// uid: the service's wrapping key is neither opened nor made beside them,
// and what the store reports, the line its start's failure carries to the
// start-up log and so to the window, is the guard's sentence, which says
// what the administrator does; for a new vault and for one already sealed.
TEST(WrappingKey, KeysTheGuardKeepsForAnEarlierAccountAreRefusedInTheGuardsWords) {
  testing::TempDir dir;
  auto tpm = testing::Swtpm::start(dir.path() / "tpm");
  if (!tpm) GTEST_SKIP() << "swtpm is not available";
  auto authority = testing::TestPolkitAuthority::start(dir.path() / "bus");
  ASSERT_TRUE(authority);
  auto guard = testing::KeyGuardProcess::start(std::string(QM_BIN_DIR) + "/quillmarsh-key-guard", dir.path() / "guard",
                                               tpm->tcti(), authority->bus_address());
  ASSERT_TRUE(guard);
  auto storage = platform::make_key_storage(guard->storage_settings());
  DeterministicRandom random{9};
  const auto record = testing::vault_key_installation(dir.path() / "vault");
  auto sealed = CngVaultKeyStore::open(record, *storage, random);
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(sealed->load_or_create_key()) << "the vault key was not made for this account";
  const std::string file = [&] {
    std::ifstream in(sealed->wrapped_key_path());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();

  // The record of the uid's folder in the guard made another account's, as
  // the guard's own file: the person removed, and another given the uid.
  const auto account_record = guard->state() / "users" / std::to_string(::getuid()) / "account";
  auto self = platform::person_account(::getuid());
  ASSERT_TRUE(self);
  platform::PersonAccount removed = *self;
  removed.name = "removed-person";
  removed.home_inode += 1;
  const std::string earlier = platform::account_record_text(removed);
  ASSERT_TRUE(fs::remove(account_record));
  std::ofstream(account_record, std::ios::binary) << earlier;
  ASSERT_EQ(::chown(account_record.c_str(), testing::KeyGuardProcess::guard_uid(),
                    testing::KeyGuardProcess::guard_uid()),
            0);
  const std::string guards_words = platform::sentence(platform::KeyStorageError::KeysOfAnotherAccount);

  auto key = open_or_create_rsa_wrapping_key(*storage, vault_wrapping_key_name(record));
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message, guards_words);

  // The vault sealed before: not opened, its file left as it was.
  auto opened = sealed->load_key();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), K::CredentialUnavailable);
  EXPECT_EQ(*sealed->last_reported(), "Windows vault wrapping key is unavailable: " + guards_words);
  std::ifstream still(sealed->wrapped_key_path());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(still), {}), file);
  // A vault of this record not made yet: no key is made for it.
  fs::remove(sealed->wrapped_key_path());
  auto fresh = CngVaultKeyStore::open(record, *storage, random);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh->last_reported(), "");
  ASSERT_FALSE(fresh->load_or_create_key());
  EXPECT_EQ(*fresh->last_reported(), "Windows vault wrapping key is unavailable: " + guards_words);
  EXPECT_FALSE(fs::exists(fresh->wrapped_key_path()));
  std::ifstream kept(account_record);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), earlier);
}

}  // namespace
}  // namespace quillmarsh::account_service

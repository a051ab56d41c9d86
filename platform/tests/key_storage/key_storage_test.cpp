/*
 * Drives the key storage interface through key creation, opening, signing, RSA wrapping and
 * approval, with the software provider and with the TPM provider talking to a private swtpm. The
 * fixture opens a provider over a temporary folder, and its create helper makes a pending key,
 * sets the properties and finalizes it. The key files in that folder are the shared state: a
 * second storage built over them plays a later run or another process. A scripted approver plays
 * the person and records what it was asked. A further group stops, restarts, swaps or fills the
 * emulated TPM, and the last tests check the UI-policy encoding and the key-file reader on bytes
 * built in memory.
 */
#include "quillmarsh/platform/key_storage.hpp"

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/stat.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_tctildr.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "platform/linux/key_storage_internal.hpp"
#include "tests/support/openssl_p256.hpp"
#include "tests/support/scripted_presence.hpp"
#include "tests/support/swtpm_fixture.hpp"

namespace quillmarsh::platform {
namespace {

using testing::ScriptedPresenceApprover;
using testing::Swtpm;
using testing::TempDir;

// The two flags together encode as 3, a value that the encoding test and the file-editing test
// both check. The file-editing test also finds the policy inside a key file by searching for this
// title, so the texts cannot be changed here alone.
const UiPolicy kProtectPolicy{1, kUiProtectKeyFlag | kUiForceHighProtectionFlag, "Quillmarsh Keystead approval",
                              "Quillmarsh protected Keystead key", "Approve this exact Quillmarsh Keystead operation."};

// Reads the first four bytes as a little-endian number and ignores the rest, so a whole blob can
// be passed to get its first word: {0, 1, 0, 0} gives 256. Fewer than four bytes make at() throw,
// which gtest reports as a failed test.
std::uint32_t u32(const std::vector<std::uint8_t>& b) {
  return static_cast<std::uint32_t>(b.at(0)) | static_cast<std::uint32_t>(b.at(1)) << 8 |
         static_cast<std::uint32_t>(b.at(2)) << 16 | static_cast<std::uint32_t>(b.at(3)) << 24;
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  RAND_bytes(out.data(), static_cast<int>(n));
  return out;
}

// What create() asks of a new key. An empty length or ui means that the property is not set at
// all, which is different from setting it to zero or to an empty policy; the export policy is set
// every time.
struct KeySpec {
  std::string algorithm;
  std::uint32_t export_policy;
  std::optional<std::uint32_t> length;
  std::optional<UiPolicy> ui;
};
// Leaves the length unset because the curve fixes it: a pending P-256 key refuses a length of
// 2048, and a finished one reports 256 without having been told.
KeySpec p256(std::optional<UiPolicy> ui = std::nullopt, std::uint32_t export_policy = 0) {
  return {std::string(kAlgorithmEcdsaP256), export_policy, std::nullopt, std::move(ui)};
}
KeySpec rsa(std::uint32_t bits, std::optional<UiPolicy> ui = std::nullopt) {
  return {std::string(kAlgorithmRsa), 0, bits, std::move(ui)};
}

// Both providers behave alike except for the hardware flag; each test runs
// against the software provider and against a private swtpm.
class KeyStorageTest : public ::testing::TestWithParam<std::string_view> {
 protected:
  // The swtpm has to be up before make_storage(), which takes the connection string from tpm_. A
  // failed ASSERT here also keeps the test body from running, so tests may use provider_ without
  // checking it.
  void SetUp() override {
    if (is_tpm()) {
      tpm_ = Swtpm::start(dir_.path() / "tpm-state");
      ASSERT_NE(tpm_, nullptr) << "swtpm did not start";
    }
    storage_ = make_storage();
    auto provider = storage_->open_provider(GetParam());
    ASSERT_TRUE(provider.has_value()) << sentence(provider.error());
    provider_ = std::move(*provider);
  }

  bool is_tpm() const { return GetParam() == kPlatformCryptoProvider; }

  // Each call builds a separate storage over the same key folder, approver and TPM, so keys made
  // through one can be opened through the next. Software runs have no tpm_ and get a setting that
  // the TCTI test below expects to reach no TPM.
  std::unique_ptr<KeyStorage> make_storage() {
    return make_key_storage({tpm_ ? tpm_->tcti() : std::string("swtpm:host=127.0.0.1,port=1"),
                             dir_.path() / "keys", approver_});
  }

  // Takes a key from pending to finalized. Properties must go in before finalize(), since a
  // finalized key refuses them. A refused property marks the test as failed but does not stop the
  // sequence, while an error from creating or finalizing is returned, so callers can check for a
  // taken name.
  KeyResult<std::unique_ptr<KeyHandle>> create(std::string_view name, const KeySpec& shape) {
    auto key = provider_->create_persisted_key(shape.algorithm, name);
    if (!key) return key;
    EXPECT_TRUE((*key)->set_property(kExportPolicyProperty, encode_u32_property(shape.export_policy)));
    if (shape.length) {
      EXPECT_TRUE((*key)->set_property(kLengthProperty, encode_u32_property(*shape.length)));
    }
    if (shape.ui) {
      EXPECT_TRUE((*key)->set_property(kUiPolicyProperty, encode_ui_policy(*shape.ui)));
    }
    if (auto done = (*key)->finalize(); !done) return unexpected(done.error());
    return key;
  }

  // Repeats the on-disk layout for tests that read, edit or copy key files: key "k" of the TPM
  // provider is keys/tpm/k.key under the temporary folder. A change of layout in the storage has
  // to be followed here.
  std::filesystem::path key_file(std::string_view name) const {
    return dir_.path() / "keys" / (is_tpm() ? "tpm" : "software") / (std::string(name) + ".key");
  }

  // Members are destroyed in reverse order: the provider and storage go first, then the approver
  // and the swtpm, and the folder that holds the TPM state and the key files goes last. Keep dir_
  // in front.
  TempDir dir_;
  std::unique_ptr<Swtpm> tpm_;
  std::shared_ptr<ScriptedPresenceApprover> approver_ = std::make_shared<ScriptedPresenceApprover>();
  std::unique_ptr<KeyStorage> storage_;
  std::unique_ptr<KeyStorageProvider> provider_;
};

TEST_P(KeyStorageTest, ReportsHardwareOnlyForTheTpm) {
  auto impl = provider_->get_property(kImplTypeProperty);
  ASSERT_TRUE(impl);
  EXPECT_EQ(u32(*impl), is_tpm() ? kImplHardwareFlag : kImplSoftwareFlag);
}

TEST_P(KeyStorageTest, P256KeySignsDigestsThatVerifyWithTheExportedKey) {
  auto key = create("signer", p256(kProtectPolicy));
  ASSERT_TRUE(key) << sentence(key.error());
  auto blob = (*key)->export_public(kEccPublicBlob);
  ASSERT_TRUE(blob);
  // Two four-byte words followed by the 32-byte X and Y coordinates: 4 + 4 + 2 * 32 = 72. The
  // second word, read below, is the coordinate size.
  ASSERT_EQ(blob->size(), 72u);
  EXPECT_EQ(u32(*blob), 0x31534345u);
  EXPECT_EQ(u32({blob->begin() + 4, blob->begin() + 8}), 32u);

  const auto digest = random_bytes(32);
  auto sig = (*key)->sign_hash(digest);
  ASSERT_TRUE(sig) << sentence(sig.error());
  EXPECT_TRUE(testing::openssl_ecs1_verifies(*blob, digest, *sig));
  // A digest that was not signed must fail, which shows that the verifier really compares and does
  // not accept any well-formed signature.
  auto other = random_bytes(32);
  EXPECT_FALSE(testing::openssl_ecs1_verifies(*blob, other, *sig));

  // The person was asked with the policy's own texts.
  const auto asked = approver_->requests();
  // One request in total: creating, finalizing and exporting the public part did not ask, and a
  // single signature asked once.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "Quillmarsh Keystead approval");
  EXPECT_EQ(asked[0].friendly_name, "Quillmarsh protected Keystead key");
  EXPECT_EQ(asked[0].description, "Approve this exact Quillmarsh Keystead operation.");
  EXPECT_EQ(asked[0].key_name, "signer");
  EXPECT_EQ(asked[0].operation, "sign");
}

TEST_P(KeyStorageTest, EveryAnswerButApprovalRefusesTheUse) {
  auto key = create("signer", p256(kProtectPolicy));
  ASSERT_TRUE(key);
  const std::pair<PresenceOutcome, KeyStorageError> cases[] = {
      {PresenceOutcome::Declined, KeyStorageError::PresenceDeclined},
      {PresenceOutcome::Cancelled, KeyStorageError::PresenceCancelled},
      {PresenceOutcome::TimedOut, KeyStorageError::PresenceTimedOut},
  };
  for (const auto& [outcome, error] : cases) {
    // The script is replaced before each signature, so every round meets exactly the outcome it is
    // named for. The same open key serves all three rounds, so one refusal does not spoil the
    // handle.
    approver_->set_script({outcome});
    auto sig = (*key)->sign_hash(random_bytes(32));
    ASSERT_FALSE(sig);
    EXPECT_EQ(sig.error(), error);
  }
}

TEST_P(KeyStorageTest, WithoutAnApproverProtectedUseIsRefused) {
  ASSERT_TRUE(create("signer", p256(kProtectPolicy)));
  // Same folder and TPM, but a null approver. Opening the protected key still works; the refusal
  // comes when the private key is used, and it is reported with the same error as a person
  // cancelling.
  auto storage = make_key_storage({tpm_ ? tpm_->tcti() : "", dir_.path() / "keys", nullptr});
  auto provider = storage->open_provider(GetParam());
  ASSERT_TRUE(provider);
  auto key = (*provider)->open_key("signer");
  ASSERT_TRUE(key);
  auto sig = (*key)->sign_hash(random_bytes(32));
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error(), KeyStorageError::PresenceCancelled);
}

TEST_P(KeyStorageTest, KeyWithoutProtectFlagIsUsedWithoutAsking) {
  UiPolicy consent_only = kProtectPolicy;
  // Replaces both flags with the force-high one, so the encoded value drops from 3 to 2. Without
  // the protect bit the texts and the other flag do not lead to a question.
  consent_only.flags = kUiForceHighProtectionFlag;
  ASSERT_TRUE(create("plain", p256()));
  ASSERT_TRUE(create("force-only", p256(consent_only)));
  // A wrongly asked question would be declined and the signature would fail, so asking shows up
  // twice: in the result and in the recorded requests.
  approver_->set_script({PresenceOutcome::Declined});
  for (const char* name : {"plain", "force-only"}) {
    auto key = provider_->open_key(name);
    ASSERT_TRUE(key);
    EXPECT_TRUE((*key)->sign_hash(random_bytes(32))) << name;
  }
  EXPECT_TRUE(approver_->requests().empty());
}

TEST_P(KeyStorageTest, RsaKeyWrapsAndUnwrapsWithOaepSha256) {
  auto key = create("wrapper", rsa(2048));
  ASSERT_TRUE(key) << sentence(key.error());
  auto length = (*key)->get_property(kLengthProperty);
  ASSERT_TRUE(length);
  EXPECT_EQ(u32(*length), 2048u);
  const auto secret = random_bytes(32);
  auto wrapped = (*key)->encrypt_oaep_sha256(secret);
  ASSERT_TRUE(wrapped);
  // The ciphertext is as long as the modulus: 2048 / 8 = 256 bytes, whatever the length of the
  // secret.
  EXPECT_EQ(wrapped->size(), 256u);
  auto again = (*key)->encrypt_oaep_sha256(secret);
  ASSERT_TRUE(again);
  EXPECT_NE(*wrapped, *again) << "OAEP is randomized";
  auto plain = (*key)->decrypt_oaep_sha256(*wrapped);
  ASSERT_TRUE(plain) << sentence(plain.error());
  EXPECT_EQ(std::vector<std::uint8_t>(plain->begin(), plain->end()), secret);
  (*wrapped)[10] ^= 1;
  EXPECT_FALSE((*key)->decrypt_oaep_sha256(*wrapped));
}

TEST_P(KeyStorageTest, ProtectedRsaKeyAsksBeforeDecryptButNotBeforeEncrypt) {
  auto key = create("vault-root", rsa(2048, kProtectPolicy));
  ASSERT_TRUE(key);
  // The decline is scripted before the encryption on purpose. Encrypting needs just the public
  // part, so it must leave the answer unused for the decryption that follows.
  approver_->set_script({PresenceOutcome::Declined});
  auto wrapped = (*key)->encrypt_oaep_sha256(random_bytes(32));
  ASSERT_TRUE(wrapped);
  EXPECT_TRUE(approver_->requests().empty());
  auto plain = (*key)->decrypt_oaep_sha256(*wrapped);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), KeyStorageError::PresenceDeclined);
  ASSERT_EQ(approver_->requests().size(), 1u);
  EXPECT_EQ(approver_->requests()[0].operation, "decrypt");
}

TEST_P(KeyStorageTest, PropertiesAreStoredAsSetAndReadBackOnOpen) {
  UiPolicy one_bit = kProtectPolicy;
  // Protect without force-high, encoded as 1. The policy is valid to store although it is weaker
  // than the usual pair.
  one_bit.flags = kUiProtectKeyFlag;
  // Weak keys are made through the same calls as strong ones: the storage
  // keeps what the creator asked for and the custody checks judge it.
  ASSERT_TRUE(create("exportable", p256(std::nullopt, 1)));
  ASSERT_TRUE(create("no-ui", p256()));
  ASSERT_TRUE(create("one-bit", p256(one_bit)));
  ASSERT_TRUE(create("rsa-1024", rsa(1024)));

  auto storage = make_storage();  // a fresh start reads everything from disk
  auto provider = storage->open_provider(GetParam());
  ASSERT_TRUE(provider);
  auto exportable = (*provider)->open_key("exportable");
  ASSERT_TRUE(exportable);
  EXPECT_EQ(u32(*(*exportable)->get_property(kExportPolicyProperty)), 1u);
  // No length was set for this key; 256 comes from the curve.
  EXPECT_EQ(u32(*(*exportable)->get_property(kLengthProperty)), 256u);
  auto no_ui = (*provider)->open_key("no-ui");
  ASSERT_TRUE(no_ui);
  // A key made without a policy answers with an error, not with an empty policy, so a caller can
  // tell "none set" from "set with no flags".
  EXPECT_EQ((*no_ui)->get_property(kUiPolicyProperty).error(), KeyStorageError::PropertyUnavailable);
  auto weak = (*provider)->open_key("one-bit");
  ASSERT_TRUE(weak);
  auto ui = (*weak)->get_property(kUiPolicyProperty);
  ASSERT_TRUE(ui);
  // Compares the whole policy, so the version and the three texts must survive the trip to disk
  // along with the flags.
  EXPECT_EQ(decode_ui_policy(*ui), one_bit);
  auto small = (*provider)->open_key("rsa-1024");
  ASSERT_TRUE(small);
  EXPECT_EQ(u32(*(*small)->get_property(kLengthProperty)), 1024u);
}

TEST_P(KeyStorageTest, PendingKeyRefusesBadPropertiesAndFinalizedKeyRefusesAll) {
  auto pending = provider_->create_persisted_key(kAlgorithmEcdsaP256, "k");
  ASSERT_TRUE(pending);
  // Sixteen bytes cannot hold the 32-byte policy head, so the size alone rules this value out.
  const std::vector<std::uint8_t> short_policy(16, 3);
  EXPECT_EQ((*pending)->set_property(kUiPolicyProperty, short_policy).error(), KeyStorageError::InvalidProperty);
  EXPECT_EQ((*pending)->set_property(kLengthProperty, encode_u32_property(2048)).error(),
            KeyStorageError::InvalidProperty);
  // One byte where a four-byte number is expected: the value is refused and not widened.
  EXPECT_EQ((*pending)->set_property(kExportPolicyProperty, std::vector<std::uint8_t>{0}).error(),
            KeyStorageError::InvalidProperty);
  EXPECT_EQ((*pending)->set_property("Key Usage", encode_u32_property(1)).error(), KeyStorageError::InvalidProperty);
  EXPECT_EQ((*pending)->sign_hash(random_bytes(32)).error(), KeyStorageError::NotFinalized);
  // Finalizing succeeds although four settings and a signature were refused just before, so a
  // refusal leaves the pending key usable. It also shows that no property has to be set first.
  ASSERT_TRUE((*pending)->finalize());
  EXPECT_EQ((*pending)->set_property(kExportPolicyProperty, encode_u32_property(1)).error(),
            KeyStorageError::AlreadyFinalized);
  EXPECT_EQ((*pending)->finalize().error(), KeyStorageError::AlreadyFinalized);
}

TEST_P(KeyStorageTest, NamesAreCheckedAndMissingKeysAreNotFound) {
  // The name becomes part of a file name, hence the refusal of separators, leading dots and
  // spaces. The check comes at creation, before anything is finalized.
  for (const char* bad : {"", ".hidden", "a/b", "../x", "sp ace"})
    EXPECT_EQ(provider_->create_persisted_key(kAlgorithmRsa, bad).error(), KeyStorageError::InvalidKeyName) << bad;
  // The letter itself is allowed, so the length of 129 is what fails. The answer is InvalidKeyName
  // and not KeyNotFound: the name is judged before the lookup result is reported.
  EXPECT_EQ(provider_->open_key(std::string(129, 'a')).error(), KeyStorageError::InvalidKeyName);
  EXPECT_EQ(provider_->open_key("absent").error(), KeyStorageError::KeyNotFound);
  EXPECT_EQ(provider_->create_persisted_key("DSA", "k").error(), KeyStorageError::UnsupportedAlgorithm);
}

TEST_P(KeyStorageTest, SecondCreatorOfANameLosesAndTheFirstKeyStays) {
  auto first = create("shared", p256());
  ASSERT_TRUE(first);
  // Asks for export policy 1 where the first key has 0, so a record overwritten by the loser would
  // show when the property is read back. Comparing the public blobs then shows that the key pair
  // is the first one too.
  auto second = create("shared", p256(std::nullopt, 1));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), KeyStorageError::KeyExists);
  auto opened = provider_->open_key("shared");
  ASSERT_TRUE(opened);
  EXPECT_EQ(u32(*(*opened)->get_property(kExportPolicyProperty)), 0u);
  EXPECT_EQ((*opened)->export_public(kEccPublicBlob), (*first)->export_public(kEccPublicBlob));
}

TEST_P(KeyStorageTest, RacingCreatorsGetOneWinner) {
  constexpr int kRacers = 4;
  std::vector<std::thread> racers;
  // An empty slot after the join means that the racer won. The vector has its full size before the
  // threads start and each thread writes its own slot, so no lock is needed.
  std::vector<std::optional<KeyStorageError>> outcome(kRacers);
  for (int i = 0; i < kRacers; ++i) {
    racers.emplace_back([&, i] {
      // Every racer has its own storage and provider, so the single winner must be settled by what
      // they share beyond those objects, such as the key folder.
      auto storage = make_storage();
      auto provider = storage->open_provider(GetParam());
      // The comma expression turns the returned value into void, to match the path that falls off
      // the end of the lambda.
      if (!provider) return outcome[static_cast<std::size_t>(i)].emplace(provider.error()), void();
      auto key = (*provider)->create_persisted_key(kAlgorithmEcdsaP256, "raced");
      auto done = (*key)->finalize();
      if (!done) outcome[static_cast<std::size_t>(i)] = done.error();
    });
  }
  // The slots may be read only after every thread has ended; the join is what makes their writes
  // visible here.
  for (auto& t : racers) t.join();
  int winners = 0;
  for (const auto& o : outcome) {
    if (!o) ++winners;
    else EXPECT_EQ(*o, KeyStorageError::KeyExists);
  }
  EXPECT_EQ(winners, 1);
  EXPECT_TRUE(provider_->open_key("raced"));
}

TEST_P(KeyStorageTest, KeyFilesArePrivateAndEditsOrLinksAreRefused) {
  ASSERT_TRUE(create("k", p256(kProtectPolicy)));
  struct stat st {};
  ASSERT_EQ(::stat(key_file("k").c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(key_file("k").parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link in place of a key is not followed.
  std::filesystem::create_symlink(key_file("k"), key_file("link"));
  EXPECT_EQ(provider_->open_key("link").error(), KeyStorageError::KeyCorrupt);
  // A key readable by others is refused.
  std::filesystem::copy_file(key_file("k"), key_file("copy"));
  ::chmod(key_file("copy").c_str(), 0644);
  EXPECT_EQ(provider_->open_key("copy").error(), KeyStorageError::KeyCorrupt);
}

TEST_P(KeyStorageTest, KeyFolderOpenToOthersMakesTheProviderUnavailable) {
  ::chmod(key_file("x").parent_path().c_str(), 0750);
  // The folder exists already because SetUp opened the provider; no key "x" is needed, the name
  // just leads to the folder. Mode 0750 lets the group list and enter it, and that is enough for a
  // refusal.
  auto provider = make_storage()->open_provider(GetParam());
  ASSERT_FALSE(provider);
  EXPECT_EQ(provider.error(), KeyStorageError::ProviderUnavailable);
}

TEST_P(KeyStorageTest, MissingDataFoldersAreCreatedPrivate) {
  // Several levels are missing at once. The two innermost, quillmarsh and keys, are then checked
  // for mode 0700.
  const auto root = dir_.path() / "home" / ".local" / "share" / "quillmarsh" / "keys";
  auto storage = make_key_storage({tpm_ ? tpm_->tcti() : "", root, approver_});
  ASSERT_TRUE(storage->open_provider(GetParam()));
  struct stat st {};
  for (const auto& p : {root.parent_path(), root}) {
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
}

// A name outside the known providers gets its own error, kept apart from ProviderUnavailable,
// which means that a known provider could not be opened.
TEST_P(KeyStorageTest, UnknownProviderIsRefused) {
  EXPECT_EQ(storage_->open_provider("Microsoft Smart Card Key Storage Provider").error(),
            KeyStorageError::ProviderUnknown);
}

INSTANTIATE_TEST_SUITE_P(Providers, KeyStorageTest,
                         ::testing::Values(kSoftwareKeyStorageProvider, kPlatformCryptoProvider),
                         [](const ::testing::TestParamInfo<std::string_view>& param_info) {
                           // Test-name suffixes may hold only letters, digits and underscores, so
                           // fixed short words are used in place of the provider names.
                           return param_info.param == kPlatformCryptoProvider ? "Tpm" : "Software";
                         });

// TPM-only behaviour.
class TpmKeyStorageTest : public KeyStorageTest {};

TEST_P(TpmKeyStorageTest, UnreachableTpmMakesTheProviderUnavailable) {
  // The TPM goes away after SetUp has connected to it, so a new provider must notice this while
  // opening and not at the first use of a key.
  tpm_->stop();
  auto provider = make_storage()->open_provider(kPlatformCryptoProvider);
  ASSERT_FALSE(provider);
  EXPECT_EQ(provider.error(), KeyStorageError::ProviderUnavailable);
}

TEST_P(TpmKeyStorageTest, KeyMadeInOneProcessSignsInAnother) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so no destructor runs in it: the swtpm and the temporary
  // folder stay for the parent, which still needs them.
  if (child == 0) {
    auto provider = make_storage()->open_provider(kPlatformCryptoProvider);
    const bool ok = provider && create("cross", p256(kProtectPolicy)).has_value();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Checks made in the child are not counted by the parent's gtest, so the exit status has to
  // carry the result.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto key = provider_->open_key("cross");
  ASSERT_TRUE(key) << sentence(key.error());
  const auto digest = random_bytes(32);
  auto sig = (*key)->sign_hash(digest);
  ASSERT_TRUE(sig) << sentence(sig.error());
  EXPECT_TRUE(testing::openssl_ecs1_verifies(*(*key)->export_public(kEccPublicBlob), digest, *sig));
}

TEST_P(TpmKeyStorageTest, DecryptsAfterTheTpmRestartsWithItsState) {
  auto key = create("wrapper", rsa(2048));
  ASSERT_TRUE(key);
  const auto secret = random_bytes(32);
  auto wrapped = (*key)->encrypt_oaep_sha256(secret);
  ASSERT_TRUE(wrapped);
  ASSERT_TRUE(tpm_->restart());
  // The storage is a temporary that is gone after this statement, while the provider is used
  // further on. A provider must therefore keep what it needs alive without its storage. Several
  // tests below rely on the same rule.
  auto provider = make_storage()->open_provider(kPlatformCryptoProvider);
  ASSERT_TRUE(provider);
  auto reopened = (*provider)->open_key("wrapper");
  ASSERT_TRUE(reopened);
  auto plain = (*reopened)->decrypt_oaep_sha256(*wrapped);
  ASSERT_TRUE(plain) << sentence(plain.error());
  EXPECT_EQ(std::vector<std::uint8_t>(plain->begin(), plain->end()), secret);
}

TEST_P(TpmKeyStorageTest, EditedPropertiesNoLongerMatchTheKey) {
  ASSERT_TRUE(create("k", p256(kProtectPolicy)));
  // Clear the protect flag in the stored UI policy: flags sit right after
  // the version inside the policy, which follows its length field.
  std::ifstream in(key_file("k"), std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  in.close();
  const std::string title = "Quillmarsh Keystead approval";
  auto at = std::search(bytes.begin(), bytes.end(), title.begin(), title.end());
  ASSERT_NE(at, bytes.end());
  // The title is the first text after the 32-byte head, so 32 back is the start of the policy and
  // 4 on skips the version. With the title at offset 132, the policy starts at 100 and the flags
  // at 104.
  const auto flags = (at - bytes.begin()) - 32 + 4;
  // The low byte comes first, so one byte holds both flags. The check stops the test if the layout
  // has moved, before a wrong byte is edited.
  ASSERT_EQ(bytes[static_cast<std::size_t>(flags)], 3);
  // Leaves force-high alone, which on an intact key would mean signing without asking. The edit
  // must make the key fail to open.
  bytes[static_cast<std::size_t>(flags)] = 2;
  // The stream is a temporary, so the file is written out and closed by the end of this statement.
  // Truncating in place keeps the file's mode, so the refusal below is not caused by its
  // permissions.
  std::ofstream(key_file("k"), std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<long>(bytes.size()));
  EXPECT_EQ(provider_->open_key("k").error(), KeyStorageError::KeyCorrupt);
}

TEST_P(TpmKeyStorageTest, KeyOfAnotherTpmDoesNotLoad) {
  ASSERT_TRUE(create("k", p256()));
  auto other = Swtpm::start(dir_.path() / "other-tpm-state");
  ASSERT_NE(other, nullptr);
  // Same key folder, different TPM: the key file is found and reads well, but its private part
  // belongs to the first TPM.
  auto storage = make_key_storage({other->tcti(), dir_.path() / "keys", approver_});
  auto provider = storage->open_provider(kPlatformCryptoProvider);
  ASSERT_TRUE(provider);
  auto key = (*provider)->open_key("k");
  // Opening succeeds, since the mismatch shows when the key is used. A successful open_key is thus
  // no proof that this TPM can use the key.
  ASSERT_TRUE(key);
  auto sig = (*key)->sign_hash(random_bytes(32));
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error(), KeyStorageError::KeyCorrupt);
}

// A plain module name is handed to the TCTI loader by its library's name;
// every way of naming the module reaches the same TPM as before, and a name
// no module answers to leaves the provider unavailable.
TEST_P(TpmKeyStorageTest, EveryFormOfTheTctiSettingReachesTheTpmItNames) {
  ASSERT_TRUE(create("k", p256()));
  const std::string conf = tpm_->tcti().substr(tpm_->tcti().find(':') + 1);
  struct Form {
    std::string tcti;
    bool reaches;
  };
  // The two failing forms fail at different stages: one names a module that loads but finds no TPM
  // at its port, the other names a module that cannot be loaded.
  const Form forms[] = {
      {"swtpm:" + conf, true},
      {"libtss2-tcti-swtpm.so.0:" + conf, true},
      {"swtpm:host=127.0.0.1,port=1", false},
      {"swtpm-absent:" + conf, false},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.tcti);
    // Twice: the first use of a name loads its module, the second finds it loaded.
    for (int use = 0; use < 2; ++use) {
      auto provider = make_key_storage({form.tcti, dir_.path() / "keys", approver_})->open_provider(
          kPlatformCryptoProvider);
      if (!form.reaches) {
        ASSERT_FALSE(provider);
        EXPECT_EQ(provider.error(), KeyStorageError::ProviderUnavailable);
        // Goes on to the second use, so a name that failed once must fail the same way again.
        continue;
      }
      ASSERT_TRUE(provider) << sentence(provider.error());
      auto key = (*provider)->open_key("k");
      ASSERT_TRUE(key) << sentence(key.error());
      const auto digest = random_bytes(32);
      // Signing is what proves that the right TPM was reached, because a key also opens against a
      // foreign one.
      auto sig = (*key)->sign_hash(digest);
      ASSERT_TRUE(sig) << sentence(sig.error());
      EXPECT_TRUE(testing::openssl_ecs1_verifies(*(*key)->export_public(kEccPublicBlob), digest, *sig));
    }
  }
}

TEST_P(TpmKeyStorageTest, PowerCutsDoNotLockTheKeysOut) {
  // Each end without an orderly shutdown counts as a failed try against
  // objects with dictionary-attack protection; keys whose auth value is
  // empty carry none, so they keep working.
  auto signer = create("signer", p256());
  auto wrapper = create("wrapper", rsa(2048));
  ASSERT_TRUE(signer && wrapper);
  const auto secret = random_bytes(32);
  auto wrapped = (*wrapper)->encrypt_oaep_sha256(secret);
  ASSERT_TRUE(wrapped);
  // Four cuts follow each other with no orderly end between them, so failed tries could add up.
  // Both keys are used after every cut, and the data unwrapped each time was wrapped before the
  // first one.
  for (int cut = 1; cut <= 4; ++cut) {
    SCOPED_TRACE(cut);
    ASSERT_TRUE(tpm_->restart(Swtpm::End::power_cut));
    auto provider = make_storage()->open_provider(kPlatformCryptoProvider);
    ASSERT_TRUE(provider);
    auto key = (*provider)->open_key("signer");
    ASSERT_TRUE(key);
    auto sig = (*key)->sign_hash(random_bytes(32));
    EXPECT_TRUE(sig) << sentence(sig.error());
    auto unwrapper = (*provider)->open_key("wrapper");
    ASSERT_TRUE(unwrapper);
    auto plain = (*unwrapper)->decrypt_oaep_sha256(*wrapped);
    ASSERT_TRUE(plain) << sentence(plain.error());
    EXPECT_EQ(std::vector<std::uint8_t>(plain->begin(), plain->end()), secret);
  }
  ASSERT_TRUE(tpm_->restart(Swtpm::End::orderly));
  auto provider = make_storage()->open_provider(kPlatformCryptoProvider);
  ASSERT_TRUE(provider);
  EXPECT_TRUE((*(*provider)->open_key("signer"))->sign_hash(random_bytes(32)));
}

// Loads primary keys until the TPM's object memory is full and ends without
// flushing them, as a run killed mid-operation leaves the TPM.
void fill_object_memory_and_vanish(const std::string& tcti) {
  // The child reports through its exit code: 0 when the memory is full, 1 when no connection could
  // be made, 2 for another TPM error, 3 when sixteen loads did not fill it.
  const pid_t child = ::fork();
  if (child == 0) {
    TSS2_TCTI_CONTEXT* tcti_ctx = nullptr;
    ESYS_CONTEXT* esys = nullptr;
    if (Tss2_TctiLdr_Initialize(tcti.c_str(), &tcti_ctx) != TSS2_RC_SUCCESS ||
        Esys_Initialize(&esys, tcti_ctx, nullptr) != TSS2_RC_SUCCESS)
      ::_exit(1);
    TPM2B_PUBLIC in_public{};
    auto& pub = in_public.publicArea;
    pub.type = TPM2_ALG_ECC;
    pub.nameAlg = TPM2_ALG_SHA256;
    // The sensitive area below is empty, so SENSITIVEDATAORIGIN is needed to have the TPM generate
    // the key. NODA keeps these objects out of the dictionary-attack count, so leaving them behind
    // does not disturb the lockout state.
    pub.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN |
                           TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_NODA | TPMA_OBJECT_SIGN_ENCRYPT;
    // The template is for a plain signing key, not a storage parent, so it has no symmetric
    // cipher. The null scheme leaves the choice of scheme to each signature.
    pub.parameters.eccDetail.symmetric.algorithm = TPM2_ALG_NULL;
    pub.parameters.eccDetail.scheme.scheme = TPM2_ALG_NULL;
    pub.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
    pub.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
    TPM2B_SENSITIVE_CREATE sensitive{};
    TPM2B_DATA outside{};
    TPML_PCR_SELECTION pcrs{};
    // The bound keeps the child from looping forever on a TPM that makes room by itself. The
    // handle is dropped in each round without a flush, so the loaded objects pile up.
    for (int i = 0; i < 16; ++i) {
      ESYS_TR handle = ESYS_TR_NONE;
      const TSS2_RC rc = Esys_CreatePrimary(esys, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                                            &sensitive, &in_public, &outside, &pcrs, &handle, nullptr, nullptr,
                                            nullptr, nullptr);
      // The mask removes the bits that name the software layer reporting the error, so the code
      // matches whichever layer passed it on.
      if ((rc & 0xFFFF) == TPM2_RC_OBJECT_MEMORY) ::_exit(0);
      if (rc != TSS2_RC_SUCCESS) ::_exit(2);
    }
    ::_exit(3);
  }
  int status = 0;
  // A failed ASSERT returns from this function alone; the calling test is marked as failed but
  // goes on.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the TPM's object memory did not fill";
}

TEST_P(TpmKeyStorageTest, ObjectsLeftByAKilledRunAreFlushed) {
  ASSERT_TRUE(create("k", p256()));
  // Left before the provider opens: the provider flushes them at once.
  fill_object_memory_and_vanish(tpm_->tcti());
  auto provider = make_storage()->open_provider(kPlatformCryptoProvider);
  ASSERT_TRUE(provider);
  auto key = (*provider)->open_key("k");
  ASSERT_TRUE(key);
  auto first = (*key)->sign_hash(random_bytes(32));
  EXPECT_TRUE(first) << sentence(first.error());
  // Left while the provider is open: the full object memory is met by
  // flushing them.
  fill_object_memory_and_vanish(tpm_->tcti());
  // Uses the key handle from before the memory was filled, with no reopening, so the recovery has
  // to happen inside the running provider.
  auto second = (*key)->sign_hash(random_bytes(32));
  EXPECT_TRUE(second) << sentence(second.error());
  // Runs killed in the middle of their operations.
  for (int round = 0; round < 8; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto own = make_storage()->open_provider(kPlatformCryptoProvider);
      if (!own) ::_exit(1);
      auto k = (*own)->open_key("k");
      if (!k) ::_exit(1);
      // Signs without pause until the parent kills it, so the kill is likely to land in the middle
      // of a TPM operation.
      for (;;) (void)(*k)->sign_hash(std::vector<std::uint8_t>(32, 7));
    }
    // The wait grows from 30 ms in the first round to 30 + 25 * 7 = 205 ms in the last, so the
    // kills fall at different points, from start-up to steady signing.
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + 25 * round));
    ::kill(child, SIGKILL);
    // The child is reaped before the next round starts, so two of them never use the TPM at once.
    // Its status is not examined, as it is meant to die from the signal.
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  auto after = make_storage()->open_provider(kPlatformCryptoProvider);
  ASSERT_TRUE(after);
  auto last = (*(*after)->open_key("k"))->sign_hash(random_bytes(32));
  EXPECT_TRUE(last) << sentence(last.error());
}

INSTANTIATE_TEST_SUITE_P(Tpm, TpmKeyStorageTest, ::testing::Values(kPlatformCryptoProvider),
                         [](const ::testing::TestParamInfo<std::string_view>&) { return "Tpm"; });

TEST(UiPolicyEncoding, HeadIsThirtyTwoBytesWithFlagsAtFour) {
  const auto bytes = encode_ui_policy(kProtectPolicy);
  ASSERT_GE(bytes.size(), kUiPolicyHeadSize);
  EXPECT_EQ(u32({bytes.begin(), bytes.begin() + 4}), 1u);
  // Both flags set: 1 | 2 = 3, in the four bytes after the version.
  EXPECT_EQ(u32({bytes.begin() + 4, bytes.begin() + 8}), 3u);
  EXPECT_EQ(decode_ui_policy(bytes), kProtectPolicy);
  auto truncated = bytes;
  // Cuts the last text short by one byte. The head is still whole, so the decoder must check the
  // lengths of the texts against the bytes present. The next check cuts into the head itself, with
  // 31 of its 32 bytes.
  truncated.pop_back();
  EXPECT_FALSE(decode_ui_policy(truncated));
  EXPECT_FALSE(decode_ui_policy(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 31)));
}

// A key file: the magic, then length-prefixed fields (name, algorithm, export
// policy, UI-policy flag, UI policy, public part, private part).
std::vector<std::uint8_t> key_file_bytes(const std::vector<std::vector<std::uint8_t>>& raw_fields) {
  // The fields are appended exactly as given, with no length added here. Callers wrap good ones
  // with field() and can pass damaged bytes as they are.
  std::vector<std::uint8_t> out = {'Q', 'M', 'K', 'E', 'Y', 0, 0, 1};
  for (const auto& f : raw_fields) out.insert(out.end(), f.begin(), f.end());
  return out;
}
std::vector<std::uint8_t> field(std::string_view text) {
  const auto n = static_cast<std::uint32_t>(text.size());
  // Sized once and filled by index: inlined with an empty text, an insert
  // after the length was taken by the optimiser for a copy out of bounds,
  // which stopped the release build.
  std::vector<std::uint8_t> out(4 + text.size());
  // The length goes out low byte first: "k" becomes 1, 0, 0, 0, 0x6B.
  for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
  for (std::size_t i = 0; i < text.size(); ++i) out[4 + i] = static_cast<std::uint8_t>(text[i]);
  return out;
}

TEST(KeyFileRecord, ReaderStopsAtTheFirstFieldThatDoesNotRead) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the zero bytes: "\0\0\0\0"sv has length 4, while the same literal without
  // it would stop at the first zero and give an empty field. The empty UI policy is still written
  // as a field, because the record has a fixed number of them.
  const auto name = field("k"), algorithm = field("ECDSA_P256"), policy = field("\0\0\0\0"sv),
             no_ui = field("\0"sv), ui = field(""), pub = field("public"), priv = field("private");
  // A length running past the end; a reader that went on would take the
  // bytes after it as the following fields.
  const std::vector<std::uint8_t> overrun = {0xF0, 0xFF, 0xFF, 0xFF};
  struct Case {
    const char* what;
    std::vector<std::vector<std::uint8_t>> fields;
  };
  // Each case departs from the good record in one place. Most break the framing, while the last
  // has correct lengths and a field of the wrong size, so reading the fields is not enough without
  // checking what they hold.
  const Case damaged[] = {
      {"name overruns, six fields follow", {overrun, algorithm, policy, no_ui, ui, pub, priv}},
      {"UI policy overruns, two fields follow", {name, algorithm, policy, no_ui, overrun, pub, priv}},
      {"public part overruns, one field follows", {name, algorithm, policy, no_ui, ui, overrun, priv}},
      {"private part missing", {name, algorithm, policy, no_ui, ui, pub}},
      {"length cut short", {name, algorithm, policy, no_ui, ui, pub, {7, 0}}},
      {"trailing bytes", {name, algorithm, policy, no_ui, ui, pub, priv, {0}}},
      {"export policy of three bytes", {name, algorithm, field("\0\0\0"sv), no_ui, ui, pub, priv}},
  };
  for (const Case& c : damaged) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(detail::decode_stored_key(key_file_bytes(c.fields)).has_value());
  }
  // The same fields undamaged must decode; otherwise a reader that refused everything would pass
  // the loop above.
  auto whole = detail::decode_stored_key(key_file_bytes({name, algorithm, policy, no_ui, ui, pub, priv}));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->name, "k");
  EXPECT_EQ(whole->algorithm, "ECDSA_P256");
  // The flag field holds zero, so the policy comes back as absent even though its empty field is
  // in the file.
  EXPECT_FALSE(whole->ui_policy.has_value());
  EXPECT_EQ(std::string(whole->public_part.begin(), whole->public_part.end()), "public");
}

}  // namespace
}  // namespace quillmarsh::platform

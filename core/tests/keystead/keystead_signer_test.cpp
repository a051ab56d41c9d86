// The Keystead signer in a private TPM: made once and opened again under the
// same name, a key of its name that is weaker than required or damaged left
// as it lies, every signature approved by the person, and signing only the
// intent that asks for its key, over the intent's canonical text.

#include "core/keystead/keystead_signer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "base/crypto/hash.hpp"
#include "base/crypto/p256.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "core/signing/signing_intent.hpp"
#include "tests/support/tpm_keys.hpp"

namespace quillmarsh::keystead {
namespace {

using platform::PresenceOutcome;

class KeysteadSigner : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = quillmarsh::testing::start_tpm_keys(dir_.path());
    ASSERT_NE(keys_, nullptr) << "swtpm did not start";
  }
  platform::KeyStorage& storage() { return *keys_->storage; }
  std::string read_key_file(std::string_view name) const {
    std::ifstream in(dir_.path() / "keys" / "tpm" / (std::string(name) + ".key"), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  signing::KeysteadSigningIntent intent_for(std::string key_ref, std::string id = "ksi_0001") {
    signing::KeysteadSigningIntent intent{};
    intent.intentId = std::move(id);
    intent.requestedKeyRef = std::move(key_ref);
    intent.operationKind = "public_key_binding";
    intent.payloadHash = {"sha256", std::string(64, 'a')};
    return intent;
  }

  quillmarsh::testing::TempDir dir_;
  std::unique_ptr<quillmarsh::testing::TpmKeys> keys_;
  ManualClock clock_{UtcTime{}};
};

TEST_F(KeysteadSigner, IsMadeOnceInTheTpmAndNamedByItsPublicPoint) {
  auto first = ensure_keystead_signer_key(storage(), "keystead-signer-a");
  ASSERT_TRUE(first) << first.error().message;
  auto again = ensure_keystead_signer_key(storage(), "keystead-signer-a");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->publicKey, first->publicKey);
  EXPECT_EQ(again->keyRef, first->keyRef);
  auto other = ensure_keystead_signer_key(storage(), "keystead-signer-b");
  ASSERT_TRUE(other);
  EXPECT_NE(other->publicKey, first->publicKey);

  // The reference is taken over the 65-byte point, not over its text.
  ASSERT_EQ(first->keyRef.size(), 35u);
  ASSERT_EQ(first->publicKey.size(), 98u);
  EXPECT_TRUE(first->publicKey.starts_with("p256:x963:"));
  EXPECT_TRUE(first->publicKey.ends_with("=") && !first->publicKey.ends_with("=="));
  auto point = base64_decode(std::string_view(first->publicKey).substr(10));
  ASSERT_TRUE(point);
  ASSERT_EQ(point->size(), 65u);
  EXPECT_EQ((*point)[0], 4);
  const auto digest = crypto::sha256(std::span<const std::uint8_t>(*point));
  EXPECT_EQ(first->keyRef, "pk_desktop_" + lower_hex_encode(std::span<const std::uint8_t>(digest).first(12)));

  // The key never leaves the TPM and its every use needs the person.
  auto made = first->handle.provider->open_key("keystead-signer-a");
  ASSERT_TRUE(made);
  auto export_policy = custody::read_cng_key_property_u32(**made, platform::kExportPolicyProperty);
  ASSERT_TRUE(export_policy);
  EXPECT_EQ(*export_policy, 0u);
  auto policy = (*made)->get_property(platform::kUiPolicyProperty);
  ASSERT_TRUE(policy);
  EXPECT_EQ(platform::decode_ui_policy(*policy), custody::approval_policy());
  EXPECT_TRUE(keys_->approver->requests().empty());
}

TEST_F(KeysteadSigner, SignsOnlyItsOwnIntentsEachTimeThePersonApproves) {
  auto key = ensure_keystead_signer_key(storage(), "keystead-signer-a");
  ASSERT_TRUE(key) << key.error().message;
  auto intent = intent_for(key->keyRef);
  auto result = sign_keystead_signing_result(*key, intent, clock_);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->contract, "quillmarsh.keystead.signing-result.v1");
  EXPECT_EQ(result->outcome, "approved");
  EXPECT_EQ(result->intentId, "ksi_0001");
  EXPECT_EQ(result->intentHash, signing::signing_intent_hash(intent));
  EXPECT_EQ(result->keyRef, key->keyRef);
  EXPECT_EQ(result->publicKey, key->publicKey);
  EXPECT_EQ(result->decidedAt, "1970-01-01T00:00:00.000Z");
  auto public_key = crypto::parse_p256_public_key_text(key->publicKey);
  auto der = base64_decode(result->signature);
  ASSERT_TRUE(public_key && der);
  EXPECT_TRUE(public_key->verify_digest_der(crypto::sha256(signing::signing_intent_canonical_text(intent)), *der));
  ASSERT_EQ(keys_->approver->requests().size(), 1u);
  EXPECT_EQ(keys_->approver->requests()[0].operation, "sign");
  EXPECT_EQ(keys_->approver->requests()[0].description, "Approve this exact Quillmarsh Keystead operation.");

  // A second intent is a second question; any change gives another hash.
  auto second = intent_for(key->keyRef, "ksi_0002");
  auto again = sign_keystead_signing_result(*key, second, clock_);
  ASSERT_TRUE(again);
  EXPECT_NE(again->intentHash, result->intentHash);
  EXPECT_EQ(keys_->approver->requests().size(), 2u);

  // Declined, cancelled or unanswered: no result, in the store's words.
  const struct {
    PresenceOutcome outcome;
    const char* sentence;
  } refusals[] = {
      {PresenceOutcome::Declined, "the person declined the key use"},
      {PresenceOutcome::Cancelled, "the approval of the key use was cancelled"},
      {PresenceOutcome::TimedOut, "the approval of the key use timed out"},
  };
  for (const auto& refusal : refusals) {
    keys_->approver->set_script({refusal.outcome});
    auto refused = sign_keystead_signing_result(*key, intent, clock_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, refusal.sentence);
  }

  // An intent for another key is refused before the person is asked.
  keys_->approver->set_script({PresenceOutcome::Approved});
  const auto asked = keys_->approver->requests().size();
  EXPECT_EQ(sign_keystead_signing_result(*key, intent_for("pk_desktop_" + std::string(24, '0')), clock_)
                .error()
                .message,
            services::CoreError(services::CoreErrorKind::SigningIntentInvalid).sentence());
  EXPECT_EQ(keys_->approver->requests().size(), asked);
}

// A key of the signer's name that the store cannot open, or that anyone
// could use or export, is reported and left where it lies: no second key
// replaces it.
TEST_F(KeysteadSigner, AWeakOrDamagedKeyIsReportedAndNeverReplaced) {
  const struct {
    const char* name;
    std::uint32_t export_policy;
    std::optional<std::uint32_t> ui_flags;  // none: no UI policy at all
    const char* sentence;
  } weak[] = {
      {"signer-exportable", 1, 3, "Windows CNG key policy is weaker than required"},
      {"signer-without-policy", 0, std::nullopt, "Windows CNG key property is unavailable"},
      {"signer-protect-only", 0, 1, "Windows CNG key user-presence policy is weaker than required"},
  };
  for (const auto& c : weak) {
    auto provider = storage().open_provider(platform::kPlatformCryptoProvider);
    ASSERT_TRUE(provider);
    auto pending = (*provider)->create_persisted_key(platform::kAlgorithmEcdsaP256, c.name);
    ASSERT_TRUE(pending);
    ASSERT_TRUE((*pending)->set_property(platform::kExportPolicyProperty, platform::encode_u32_property(c.export_policy)));
    if (c.ui_flags) {
      auto policy = custody::approval_policy();
      policy.flags = *c.ui_flags;
      ASSERT_TRUE((*pending)->set_property(platform::kUiPolicyProperty, platform::encode_ui_policy(policy)));
    }
    ASSERT_TRUE((*pending)->finalize());
    const std::string before = read_key_file(c.name);
    auto refused = ensure_keystead_signer_key(storage(), c.name);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().message, c.sentence) << c.name;
    EXPECT_EQ(read_key_file(c.name), before) << c.name;
  }

  ASSERT_TRUE(ensure_keystead_signer_key(storage(), "keystead-signer-a"));
  {
    std::ofstream damage(dir_.path() / "keys" / "tpm" / "keystead-signer-a.key", std::ios::binary | std::ios::trunc);
    damage << "not a key";
  }
  auto damaged = ensure_keystead_signer_key(storage(), "keystead-signer-a");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message, "the stored key is damaged or was altered");
  EXPECT_EQ(read_key_file("keystead-signer-a"), "not a key");
}

TEST(KeysteadSignerStorage, NeedsAHardwareProvider) {
  quillmarsh::testing::TempDir dir;
  platform::KeyStorageSettings settings;
  settings.tpm_tcti = "swtpm:host=127.0.0.1,port=1";
  settings.key_folder = dir.path() / "keys";
  auto storage = platform::make_key_storage(settings);
  auto refused = ensure_keystead_signer_key(*storage, "keystead-signer-a");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "keys" / "software" / "keystead-signer-a.key"));
}

// A signature that does not verify with the public key the result carries is
// never handed out as a signed result.
TEST_F(KeysteadSigner, ASignatureThatDoesNotVerifyIsRefusedInItsOwnWords) {
  auto named = ensure_keystead_signer_key(storage(), "keystead-signer-a");
  auto signing_key = ensure_keystead_signer_key(storage(), "keystead-signer-b");
  ASSERT_TRUE(named && signing_key);

  // The description of one key with the handle of another: what a store
  // answering with the wrong key would give.
  KeysteadSignerKey mixed{named->keyRef, named->publicKey, std::move(signing_key->handle)};
  auto result = sign_keystead_signing_result(mixed, intent_for(named->keyRef), clock_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "the Keystead signer returned an invalid signature");
}

}  // namespace
}  // namespace quillmarsh::keystead

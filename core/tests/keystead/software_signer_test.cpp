// The software Keystead signer: made once and opened again under the same
// name, refused for a name the key store cannot hold, and signing only the
// intent that asks for its key, with a signature over the canonical text.

#include "core/keystead/software_signer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/crypto/hash.hpp"
#include "base/crypto/p256.hpp"
#include "base/encoding/base64.hpp"
#include "core/keystead/host_signing.hpp"
#include "core/signing/signing_intent.hpp"
#include "tests/support/swtpm_fixture.hpp"

namespace quillmarsh::keystead {
namespace {

TEST(SoftwareSigner, IsMadeOnceAndSignsOnlyItsOwnIntents) {
  quillmarsh::testing::TempDir dir;
  platform::KeyStorageSettings settings;
  settings.key_folder = dir.path() / "keys";
  auto storage = platform::make_key_storage(settings);

  auto first = ensure_keystead_signer_key(*storage, "keystead-signer-a");
  ASSERT_TRUE(first) << first.error().message;
  auto again = ensure_keystead_signer_key(*storage, "keystead-signer-a");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->publicKey, first->publicKey);
  EXPECT_EQ(first->keyRef, desktop_key_ref(first->publicKey));
  EXPECT_TRUE(crypto::is_valid_p256_key_text(first->publicKey));
  auto other = ensure_keystead_signer_key(*storage, "keystead-signer-b");
  ASSERT_TRUE(other);
  EXPECT_NE(other->publicKey, first->publicKey);
  EXPECT_EQ(ensure_keystead_signer_key(*storage, "../escape").error().message, "the key name is invalid");

  signing::KeysteadSigningIntent intent{};
  intent.intentId = "ksi_0001";
  intent.requestedKeyRef = first->keyRef;
  intent.operationKind = "public_key_binding";
  intent.payloadHash = {"sha256", std::string(64, 'a')};
  ManualClock clock(UtcTime{});
  auto result = sign_keystead_signing_result(*first, intent, clock);
  ASSERT_TRUE(result) << result.error().sentence();
  EXPECT_EQ(result->contract, "quillmarsh.keystead.signing-result.v1");
  EXPECT_EQ(result->outcome, "approved");
  EXPECT_EQ(result->intentHash, signing::signing_intent_hash(intent));
  auto key = crypto::parse_p256_public_key_text(first->publicKey);
  auto der = base64_decode(result->signature);
  ASSERT_TRUE(key && der);
  EXPECT_TRUE(key->verify_digest_der(crypto::sha256(signing::signing_intent_canonical_text(intent)), *der));

  intent.requestedKeyRef = other->keyRef;
  EXPECT_EQ(sign_keystead_signing_result(*first, intent, clock).error().message,
            services::CoreError(services::CoreErrorKind::SigningIntentInvalid).sentence());
}

// A key of the signer's name that the store cannot open is reported in the
// store's words and left where it lies: no second key replaces it.
TEST(SoftwareSigner, ADamagedKeyIsReportedAndNeverReplaced) {
  quillmarsh::testing::TempDir dir;
  platform::KeyStorageSettings settings;
  settings.key_folder = dir.path() / "keys";
  auto storage = platform::make_key_storage(settings);
  ASSERT_TRUE(ensure_keystead_signer_key(*storage, "keystead-signer-a"));

  const auto file = settings.key_folder / "software" / "keystead-signer-a.key";
  ASSERT_TRUE(std::filesystem::exists(file));
  {
    std::ofstream damage(file, std::ios::binary | std::ios::trunc);
    damage << "not a key";
  }
  auto damaged = ensure_keystead_signer_key(*storage, "keystead-signer-a");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message, "the stored key is damaged or was altered");
  std::ifstream kept(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, "not a key");
}

// A signature that does not verify with the public key the result carries is
// never handed out as a signed result.
TEST(SoftwareSigner, ASignatureThatDoesNotVerifyIsRefusedInItsOwnWords) {
  quillmarsh::testing::TempDir dir;
  platform::KeyStorageSettings settings;
  settings.key_folder = dir.path() / "keys";
  auto storage = platform::make_key_storage(settings);
  auto named = ensure_keystead_signer_key(*storage, "keystead-signer-a");
  auto signing_key = ensure_keystead_signer_key(*storage, "keystead-signer-b");
  ASSERT_TRUE(named && signing_key);

  // The description of one key with the handle of another: what a store
  // answering with the wrong key would give.
  KeysteadSignerKey mixed{named->keyRef, named->publicKey, std::move(signing_key->provider),
                          std::move(signing_key->key)};
  signing::KeysteadSigningIntent intent{};
  intent.intentId = "ksi_0002";
  intent.requestedKeyRef = named->keyRef;
  intent.operationKind = "runtime_signin";
  intent.payloadHash = {"sha256", std::string(64, 'b')};
  ManualClock clock(UtcTime{});
  auto result = sign_keystead_signing_result(mixed, intent, clock);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "the Keystead signer returned an invalid signature");
}

}  // namespace
}  // namespace quillmarsh::keystead

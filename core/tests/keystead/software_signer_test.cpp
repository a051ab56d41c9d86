// The software Keystead signer: made once and opened again under the same
// name, refused for a name the key store cannot hold, and signing only the
// intent that asks for its key, with a signature over the canonical text.

#include "core/keystead/software_signer.hpp"

#include <gtest/gtest.h>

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
  EXPECT_EQ(ensure_keystead_signer_key(*storage, "../escape").error().message,
            "The Keystead signer key is unavailable.");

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
  EXPECT_EQ(sign_keystead_signing_result(*first, intent, clock).error().kind(),
            services::CoreErrorKind::SigningIntentInvalid);
}

}  // namespace
}  // namespace quillmarsh::keystead

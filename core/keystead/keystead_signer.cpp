#include "core/keystead/keystead_signer.hpp"

#include "base/crypto/hash.hpp"
#include "base/crypto/p256.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/time/rfc3339.hpp"
#include "core/keystead/host_signing.hpp"
#include "core/signing/signing_intent.hpp"

namespace quillmarsh::keystead {
namespace {

using services::CoreErrorKind;

constexpr std::size_t kKeyRefDigestBytes = 12;

// The storage's own sentence, so the person learns whether the key is
// damaged or the use was declined rather than one sentence for every cause.
unexpected<Failure> storage_failure(platform::KeyStorageError error) { return fail(platform::sentence(error)); }

}  // namespace

Outcome<KeysteadSignerKey> ensure_keystead_signer_key(platform::KeyStorage& storage, std::string_view key_name) {
  auto provider = custody::open_platform_crypto_provider(storage);
  if (!provider) return unexpected(provider.error());
  auto opened = (*provider)->open_key(key_name);
  // Only a key that does not exist is made; one that exists but cannot be
  // opened is left as it lies, never replaced by a new key of its name.
  if (!opened && opened.error() != platform::KeyStorageError::KeyNotFound) return storage_failure(opened.error());
  if (opened) {
    auto verified = custody::verify_cng_key_policy(std::move(*opened), false, true);
    if (!verified) return unexpected(verified.error());
    return describe_keystead_signer_key({std::move(*provider), std::move(*verified)});
  }
  // Creation opens and judges a key another caller made in the meantime.
  auto made = custody::create_persisted_cng_key(**provider, key_name, platform::kAlgorithmEcdsaP256, false, true);
  if (!made) return unexpected(made.error());
  return describe_keystead_signer_key({std::move(*provider), std::move(*made)});
}

Outcome<KeysteadSignerKey> describe_keystead_signer_key(custody::ProtectedCngKey key) {
  auto point = custody::export_p256_public_key(key);
  if (!point) return unexpected(point.error());
  const auto digest = crypto::sha256(std::span<const std::uint8_t>(*point));
  KeysteadSignerKey signer{
      .keyRef = "pk_desktop_" + lower_hex_encode(std::span<const std::uint8_t>(digest).first(kKeyRefDigestBytes)),
      .publicKey = "p256:x963:" + base64_encode(std::span<const std::uint8_t>(*point)),
      .handle = std::move(key),
  };
  return signer;
}

Outcome<KeysteadSigningResult> sign_keystead_signing_result(KeysteadSignerKey& key,
                                                            const signing::KeysteadSigningIntent& intent,
                                                            const Clock& clock) {
  if (!key.handle.key || intent.requestedKeyRef != key.keyRef) {
    return fail(services::CoreError(CoreErrorKind::SigningIntentInvalid).sentence());
  }
  const auto digest = crypto::sha256(signing::signing_intent_canonical_text(intent));
  key.handle.key->set_use_purpose("sign a Keystead request");
  auto raw = key.handle.key->sign_hash(digest);
  if (!raw) return storage_failure(raw.error());
  // r and s must each be a nonzero number below the group order, and the
  // pair must verify with the key's own public key before anything is sent.
  auto der = crypto::p256_signature_raw_to_der(*raw);
  auto public_key = crypto::parse_p256_public_key_text(key.publicKey);
  if (!der || !public_key || !public_key->verify_digest(digest, *raw)) return fail(std::string(kSignerInvalidSignature));
  return KeysteadSigningResult{
      .contract = std::string(kSigningResultContract),
      .outcome = "approved",
      .intentId = intent.intentId,
      .intentHash = signing::signing_intent_hash(intent),
      .keyRef = key.keyRef,
      .publicKey = key.publicKey,
      .signature = base64_encode(std::span<const std::uint8_t>(*der)),
      .decidedAt = format_rfc3339_millis(clock.now()),
  };
}

}  // namespace quillmarsh::keystead

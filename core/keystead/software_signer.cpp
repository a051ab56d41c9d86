#include "core/keystead/software_signer.hpp"

#include "base/crypto/hash.hpp"
#include "base/crypto/p256.hpp"
#include "base/encoding/base64.hpp"
#include "base/time/rfc3339.hpp"
#include "core/keystead/host_signing.hpp"
#include "core/signing/signing_intent.hpp"

namespace quillmarsh::keystead {
namespace {

using services::CoreErrorKind;

constexpr std::size_t kEccPublicBlobSize = 72;  // "ECS1", the length 32, X, Y

// The storage's own sentence, so the person learns whether the key is
// missing, damaged or refused rather than one sentence for every cause.
unexpected<Failure> storage_failure(platform::KeyStorageError error) { return fail(platform::sentence(error)); }

// "p256:x963:" text of the key's exported public blob.
Outcome<std::string> public_key_text(const platform::KeyHandle& key) {
  auto blob = key.export_public(platform::kEccPublicBlob);
  if (!blob) return storage_failure(blob.error());
  if (blob->size() != kEccPublicBlobSize) return storage_failure(platform::KeyStorageError::ExportFailed);
  std::vector<std::uint8_t> point{4};
  point.insert(point.end(), blob->begin() + 8, blob->end());
  auto parsed = crypto::P256PublicKey::from_uncompressed(point);
  if (!parsed) return storage_failure(platform::KeyStorageError::ExportFailed);
  return crypto::p256_public_key_text(*parsed);
}

}  // namespace

Outcome<KeysteadSignerKey> ensure_keystead_signer_key(platform::KeyStorage& storage, std::string_view key_name) {
  auto provider = storage.open_provider(platform::kSoftwareKeyStorageProvider);
  if (!provider) return storage_failure(provider.error());
  auto key = (*provider)->open_key(key_name);
  // Only a key that does not exist is made; one that exists but cannot be
  // opened is left as it lies, never replaced by a new key of its name.
  if (!key && key.error() != platform::KeyStorageError::KeyNotFound) return storage_failure(key.error());
  if (!key) {
    auto made = (*provider)->create_persisted_key(platform::kAlgorithmEcdsaP256, key_name);
    if (!made) return storage_failure(made.error());
    if (auto finished = (*made)->finalize(); !finished) return storage_failure(finished.error());
    key = std::move(made);
  }
  auto text = public_key_text(**key);
  if (!text) return unexpected(text.error());
  KeysteadSignerKey signer{desktop_key_ref(*text), std::move(*text), std::move(*provider), std::move(*key)};
  return signer;
}

Outcome<KeysteadSigningResult> sign_keystead_signing_result(KeysteadSignerKey& key,
                                                            const signing::KeysteadSigningIntent& intent,
                                                            const Clock& clock) {
  if (!key.key || intent.requestedKeyRef != key.keyRef) {
    return fail(services::CoreError(CoreErrorKind::SigningIntentInvalid).sentence());
  }
  const auto digest = crypto::sha256(signing::signing_intent_canonical_text(intent));
  auto raw = key.key->sign_hash(digest);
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

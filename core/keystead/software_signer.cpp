#include "core/keystead/software_signer.hpp"

#include "base/crypto/hash.hpp"
#include "base/crypto/p256.hpp"
#include "base/encoding/base64.hpp"
#include "base/time/rfc3339.hpp"
#include "core/keystead/host_signing.hpp"
#include "core/signing/signing_intent.hpp"

namespace quillmarsh::keystead {
namespace {

using services::CoreError;
using services::CoreErrorKind;

constexpr std::size_t kEccPublicBlobSize = 72;  // "ECS1", the length 32, X, Y

// "p256:x963:" text of the key's exported public blob, none when the blob is
// not a P-256 point.
std::optional<std::string> public_key_text(const platform::KeyHandle& key) {
  auto blob = key.export_public(platform::kEccPublicBlob);
  if (!blob || blob->size() != kEccPublicBlobSize) return std::nullopt;
  std::vector<std::uint8_t> point{4};
  point.insert(point.end(), blob->begin() + 8, blob->end());
  auto parsed = crypto::P256PublicKey::from_uncompressed(point);
  if (!parsed) return std::nullopt;
  return crypto::p256_public_key_text(*parsed);
}

}  // namespace

Outcome<KeysteadSignerKey> ensure_keystead_signer_key(platform::KeyStorage& storage, std::string_view key_name) {
  const auto unavailable = [] { return fail(std::string(kKeysteadSignerUnavailable)); };
  auto provider = storage.open_provider(platform::kSoftwareKeyStorageProvider);
  if (!provider) return unavailable();
  auto key = (*provider)->open_key(key_name);
  if (!key) {
    auto made = (*provider)->create_persisted_key(platform::kAlgorithmEcdsaP256, key_name);
    if (!made || !(*made)->finalize()) return unavailable();
    key = std::move(made);
  }
  auto text = public_key_text(**key);
  if (!text) return unavailable();
  KeysteadSignerKey signer{desktop_key_ref(*text), std::move(*text), std::move(*provider), std::move(*key)};
  return signer;
}

Result<KeysteadSigningResult, CoreError> sign_keystead_signing_result(KeysteadSignerKey& key,
                                                                      const signing::KeysteadSigningIntent& intent,
                                                                      const Clock& clock) {
  const auto invalid = [] { return unexpected(CoreError(CoreErrorKind::SigningIntentInvalid)); };
  if (!key.key || intent.requestedKeyRef != key.keyRef) return invalid();
  const auto digest = crypto::sha256(signing::signing_intent_canonical_text(intent));
  auto raw = key.key->sign_hash(digest);
  if (!raw || raw->size() != crypto::p256_raw_signature_size) return invalid();
  auto public_key = crypto::parse_p256_public_key_text(key.publicKey);
  if (!public_key || !public_key->verify_digest(digest, *raw)) return invalid();
  auto der = crypto::p256_signature_raw_to_der(*raw);
  if (!der) return invalid();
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

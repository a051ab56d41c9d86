#pragma once

// The Keystead signer of a session that is not device-native: a P-256 key
// the operating system's software key store keeps for this installation,
// opened (or made once) under the key name the custody policy derives for
// the label "keystead-signer". Its handles are held only while a command
// uses them and closed when the key is dropped.

#include <memory>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/time/clock.hpp"
#include "core/keystead/host_records.hpp"
#include "core/services/core_error.hpp"
#include "core/signing/signing_records.hpp"
#include "quillmarsh/platform/key_storage.hpp"

namespace quillmarsh::keystead {

inline constexpr std::string_view kKeysteadSignerLabel = "keystead-signer";
inline constexpr std::string_view kKeysteadSignerUnavailable = "The Keystead signer key is unavailable.";
inline constexpr std::string_view kSignerInvalidSignature = "the Keystead signer returned an invalid signature";

struct KeysteadSignerKey {
  std::string keyRef;
  std::string publicKey;
  std::unique_ptr<platform::KeyStorageProvider> provider;
  std::unique_ptr<platform::KeyHandle> key;
};

// The persisted software P-256 key of `key_name`, made only when no key of
// that name exists; otherwise the key store's own sentence.
Outcome<KeysteadSignerKey> ensure_keystead_signer_key(platform::KeyStorage& storage, std::string_view key_name);

// The approved result for an intent already verified: the DER signature of
// the SHA-256 of its canonical text, checked here with the key's own public
// key before it is returned. An intent for another key gets the
// SigningIntentInvalid sentence, a failed or declined use the key store's
// sentence, and a signature that does not verify kSignerInvalidSignature.
Outcome<KeysteadSigningResult> sign_keystead_signing_result(
    KeysteadSignerKey& key, const signing::KeysteadSigningIntent& intent, const Clock& clock);

}  // namespace quillmarsh::keystead

#pragma once

// The Keystead signer of a session that is not device-native: a P-256 key in
// the platform's TPM key storage, never exportable, whose every use the
// person approves at the platform's prompt. It is opened (or made once)
// under the key name the custody policy derives for the label
// "keystead-signer". Its handles are held only while a command uses them and
// closed when the key is dropped.

#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/time/clock.hpp"
#include "core/custody/cng_keys.hpp"
#include "core/keystead/host_records.hpp"
#include "core/services/core_error.hpp"
#include "core/signing/signing_records.hpp"
#include "quillmarsh/platform/key_storage.hpp"

namespace quillmarsh::keystead {

inline constexpr std::string_view kKeysteadSignerLabel = "keystead-signer";
inline constexpr std::string_view kKeysteadSignerUnavailable = "The Keystead signer key is unavailable.";
inline constexpr std::string_view kSignerInvalidSignature = "the Keystead signer returned an invalid signature";

struct KeysteadSignerKey {
  // "pk_desktop_" and the first 12 bytes of the SHA-256 of the 65-byte
  // public point, in lower-case hex.
  std::string keyRef;
  // "p256:x963:" and the padded base64 of the 65-byte public point.
  std::string publicKey;
  custody::ProtectedCngKey handle;
};

// The protected P-256 key of `key_name` in the TPM provider, made only when
// no key of that name exists. A key of that name that cannot be opened, or
// whose stored policy is weaker than an approval on every use without
// export, fails in the key store's words and is left as it lies.
Outcome<KeysteadSignerKey> ensure_keystead_signer_key(platform::KeyStorage& storage, std::string_view key_name);

// The signer key that owns an open key: its reference and public key text,
// from the exported public point.
Outcome<KeysteadSignerKey> describe_keystead_signer_key(custody::ProtectedCngKey key);

// The approved result for an intent already verified: the DER signature of
// the SHA-256 of its canonical text, checked here with the key's own public
// key before it is returned. The platform asks the person to approve this
// one use while the call waits. An intent for another key gets the
// SigningIntentInvalid sentence, a failed or declined use the key store's
// sentence, and a signature that does not verify kSignerInvalidSignature.
Outcome<KeysteadSigningResult> sign_keystead_signing_result(
    KeysteadSignerKey& key, const signing::KeysteadSigningIntent& intent, const Clock& clock);

}  // namespace quillmarsh::keystead

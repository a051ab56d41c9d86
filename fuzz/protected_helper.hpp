#pragma once

// The protected P-256 helper as the protected-helper target and its seed
// maker know it: a Keystead host helper on this platform with a fixed key
// scope, and a key whose public text an answer can name.

#include <array>
#include <string>

#include "base/crypto/p256.hpp"
#include "core/keystead/protected_helper.hpp"

namespace quillmarsh::fuzz {

inline const keystead::ProtectedPresenceHelper& protected_fuzz_helper() {
  static const keystead::ProtectedPresenceHelper helper{"/opt/q/quillmarsh-linux-protected-p256-helper",
                                                        std::string(64, 'e'), std::string(keystead::kKeysteadHostPurpose),
                                                        "linux", std::string(64, 'f')};
  return helper;
}

// The key a helper answer names; the protected-host targets sign with it
// where the helper would.
inline crypto::P256PrivateKey protected_fuzz_private_key() {
  std::array<std::uint8_t, 32> scalar{};
  scalar[31] = 7;
  return *crypto::P256PrivateKey::from_scalar(scalar);
}

inline std::string protected_fuzz_public_key() {
  return crypto::p256_public_key_text(protected_fuzz_private_key().public_key());
}

}  // namespace quillmarsh::fuzz

#pragma once

// The account service's presence as the pipe target and its seed maker know
// it: the registration that holds a presence binding in the vault every
// input starts from, the installation key the desktop names, the receipt
// key the authentication service signs with, and the words a request uses
// where the run's own presence key goes ("@presence-key@" and its digest
// "@presence-key-digest@"), which only the running service knows; and the
// Actor's trusted key that signs account synchronizations and lifecycle
// receipts.

#include <array>
#include <cstdint>
#include <string>

#include "base/crypto/ed25519.hpp"
#include "base/crypto/p256.hpp"

namespace quillmarsh::fuzz {

inline constexpr std::string_view kPresenceNow = "2031-05-04T10:20:30Z";
inline constexpr std::string_view kPresenceRealm = "realm-a";
inline constexpr std::string_view kPresencePrincipal = "principal-1";
inline constexpr std::string_view kBoundRegistration = "registration-1";
inline constexpr std::string_view kBoundEnrollmentRef = "khpe_0123456789abcdef0123456789abcdef0123456789abcdef";
inline constexpr std::string_view kReceiptKeyId = "authority-1";
inline constexpr std::string_view kPresenceKeyWord = "@presence-key@";
inline constexpr std::string_view kPresenceKeyDigestWord = "@presence-key-digest@";

inline std::string presence_installation_key() {
  std::array<std::uint8_t, 32> scalar{};
  scalar[31] = 11;
  return crypto::p256_public_key_text(crypto::P256PrivateKey::from_scalar(scalar)->public_key());
}

inline std::string presence_host_key() {
  std::array<std::uint8_t, 32> scalar{};
  scalar[31] = 13;
  return crypto::p256_public_key_text(crypto::P256PrivateKey::from_scalar(scalar)->public_key());
}

inline const crypto::Ed25519PrivateKey& presence_receipt_key() {
  static const auto key = [] {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(0x40 + i);
    return *crypto::Ed25519PrivateKey::from_seed(seed);
  }();
  return key;
}

inline constexpr std::string_view kActorTrustKeyId = "actor-key-1";

inline const crypto::Ed25519PrivateKey& actor_trust_key() {
  static const auto key = [] {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(0x60 + i);
    return *crypto::Ed25519PrivateKey::from_seed(seed);
  }();
  return key;
}

}  // namespace quillmarsh::fuzz

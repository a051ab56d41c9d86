// Reads arbitrary bytes as the public keys that arrive from outside: an
// Ed25519 key (32 bytes), a secp256k1 key in SEC1 form and an RSA key as DER
// SubjectPublicKeyInfo. A key that reads must write back to the bytes it came
// from (the compressed secp256k1 form reads as the same key), and no key may
// accept a signature made over other bytes. The input is tried whole and
// split at its first byte into a key and a signature.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/crypto/ed25519.hpp"
#include "base/crypto/rsa.hpp"
#include "base/crypto/secp256k1.hpp"

namespace {

using namespace quillmarsh::crypto;

void check(bool ok) {
  if (!ok) std::abort();
}

bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

void ed25519(std::span<const std::uint8_t> key, std::span<const std::uint8_t> signature) {
  auto public_key = Ed25519PublicKey::from_bytes(key);
  if (!public_key) {
    check(public_key.error() == Ed25519Error::invalid_public_key);
    return;
  }
  check(key.size() == ed25519_public_key_size && same(public_key->bytes(), key));
  auto verified = public_key->verify(key, signature);
  check(verified || verified.error() == Ed25519Error::invalid_signature);
  // A signature accepted for the key's own bytes is refused for any other
  // message.
  if (verified) check(!public_key->verify(signature, signature) || same(key, signature));
  // The lenient check accepts whatever the strict one does.
  auto lenient = public_key->verify_permitting_small_order(key, signature);
  check(lenient || lenient.error() == Ed25519Error::invalid_signature);
  if (verified) check(lenient.has_value());
}

void secp256k1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> signature) {
  auto public_key = Secp256k1PublicKey::parse(key);
  if (!public_key) {
    check(public_key.error() == Secp256k1Error::invalid_public_key);
    return;
  }
  check(key.size() == 33 || key.size() == 65);
  if (key.size() == 33) check(same(public_key->compressed(), key));
  auto again = Secp256k1PublicKey::parse(public_key->compressed());
  check(again && *again == *public_key);
  if (signature.size() >= 32) {
    const auto digest = signature.first(32);
    const auto compact = signature.subspan(32);
    if (public_key->verify_digest(digest, compact)) {
      std::array<std::uint8_t, 32> other{};
      std::copy(digest.begin(), digest.end(), other.begin());
      other[0] ^= 1;
      check(!public_key->verify_digest(other, compact));
    }
  }
}

void rsa(std::span<const std::uint8_t> der) {
  auto public_key = RsaPublicKey::from_spki_der(der);
  if (!public_key) {
    check(public_key.error() == RsaError::invalid_public_key);
    return;
  }
  check(same(public_key->spki_der(), der));
  check(public_key->modulus_bits() > 0);
  auto again = RsaPublicKey::from_spki_der(public_key->spki_der());
  check(again && same(again->spki_der(), der) && again->modulus_bits() == public_key->modulus_bits());
  check(same(again->public_exponent(), public_key->public_exponent()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  ed25519(input, {});
  secp256k1(input, {});
  rsa(input);
  if (size > 1) {
    const std::size_t cut = std::min<std::size_t>(data[0], size - 1);
    const auto rest = input.subspan(1);
    ed25519(rest.first(cut), rest.subspan(cut));
    secp256k1(rest.first(cut), rest.subspan(cut));
  }
  return 0;
}

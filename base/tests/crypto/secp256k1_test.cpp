/*
 * Checks secp256k1 key derivation, signing, verification and public key parsing against published
 * values and at the edges of the valid ranges. Secrets are 32-byte big-endian numbers, signatures
 * are r followed by s in 64 bytes, and messages are hashed with SHA-256 before they reach the
 * signer. Signing is deterministic, so whole signatures can be compared with stored ones.
 */
#include "base/crypto/secp256k1.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/tests/crypto/test_util.hpp"

namespace quillmarsh::crypto {
namespace {

using test::hex;
using test::normalize_hex;
using test::unhex;

// The order n of the group and the number below it: n is the first secret too large to be valid,
// n-1 the largest valid one.
constexpr const char* kOrder = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141";
constexpr const char* kOrderMinus1 = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364140";

// Puts a small number in the last byte of a 32-byte big-endian secret, so 7 becomes 31 zero bytes
// and 0x07. Only the low eight bits are kept, so value must stay below 256.
std::vector<std::uint8_t> secret_of(unsigned value) {
  std::vector<std::uint8_t> out(32, 0);
  out[31] = static_cast<std::uint8_t>(value);
  return out;
}

// The first byte of a compressed key gives the parity of y, 02 for even and 03 for odd. The
// secrets 1 and n-1 therefore share their x and differ in that byte alone.
TEST(Secp256k1, KnownPublicKeys) {
  // k·G for small k, published with the curve (SEC 2) and in many test suites;
  // n-1 gives -G, the generator with odd y.
  const std::pair<std::vector<std::uint8_t>, const char*> cases[] = {
      {secret_of(1), "02766e0751810872f27ec0cf7b8479c248a6f2d739bc23bedd7d9632af98a50620"},
      {secret_of(2), "02c4a391bcc4f86e7c3daf8238099de3f14cacefc10cb5caa24d0c4ed2e765cec5"},
      {secret_of(3), "02f3404c8eb4345f584fdb38d2f51d9eb749f9325249af57c4deefe7595ebf3c3f"},
      {unhex(kOrderMinus1), "0379be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"},
  };
  for (const auto& [secret, expected] : cases) {
    auto key = Secp256k1PrivateKey::from_secret(secret);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(hex(key->public_key().compressed()), expected);
  }
}

TEST(Secp256k1, SecretRange) {
  EXPECT_TRUE(is_valid_secp256k1_secret(unhex(kOrderMinus1)));
  // Zero, n itself and a number above n fail on range; the 31-byte and 33-byte inputs fail on
  // length alone.
  for (const auto& bad : {secret_of(0), unhex(kOrder), std::vector<std::uint8_t>(32, 0xff),
                          std::vector<std::uint8_t>(31, 1), std::vector<std::uint8_t>(33, 1)}) {
    // The predicate and the constructor are asked about the same input, so they cannot drift
    // apart.
    EXPECT_FALSE(is_valid_secp256k1_secret(bad));
    auto key = Secp256k1PrivateKey::from_secret(bad);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(), Secp256k1Error::invalid_secret);
  }
  EXPECT_EQ(sentence(Secp256k1Error::invalid_secret), "the secp256k1 private key is invalid");
}

// r and s are 64 hex digits each, leading zeros included, so that joined they match the hex of a
// whole signature.
struct SignCase {
  std::vector<std::uint8_t> secret;
  std::string message;
  const char* r;
  const char* s;
};

// Deterministic (RFC 6979) secp256k1 signatures over SHA-256 of the message,
// the vectors that Bitcoin libraries publish for their nonce functions.
TEST(Secp256k1, Rfc6979Signatures) {
  const SignCase cases[] = {
      {secret_of(1), "Satoshi Nakamoto", "934cc32c062bc42565632596cb8a9f387c1ef126f422d3e7975168b9269b32d8",
       "2442ce9d2b916064108014783e923ec36b49743e2ffa1c4496f01a512aafd9e5"},
      {secret_of(1), "All those moments will be lost in time, like tears in rain. Time to die...",
       "8600dbd41e348fe5c9465ab92d23e3db8b98b873beecd930736488696438cb6b",
       "547fe64427496db33bf66019dacbf0039c04199abb0122918601db38a72cfc21"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto key = *Secp256k1PrivateKey::from_secret(c.secret);
    const auto digest = sha256(c.message);
    auto sig = key.sign_digest(digest);
    ASSERT_TRUE(sig.has_value());
    EXPECT_EQ(hex(*sig), std::string(c.r) + c.s);
    EXPECT_TRUE(key.public_key().verify_digest(digest, *sig));
  }
}

TEST(Secp256k1, LowSOnlyAndRefusals) {
  auto key = *Secp256k1PrivateKey::from_secret(secret_of(7));
  const auto digest = sha256(std::string_view("portable"));
  auto sig = *key.sign_digest(digest);
  // s is in the lower half: its top bit is clear.
  EXPECT_LT(sig[32], 0x80);
  EXPECT_TRUE(key.public_key().verify_digest(digest, sig));

  // n - s also satisfies the equation but is the upper-half form.
  const auto n = unhex(kOrder);
  // The first 32 bytes, r, stay as they are; the loop below overwrites the other 32.
  std::vector<std::uint8_t> high(sig.begin(), sig.end());
  int borrow = 0;
  // Subtracts byte by byte from the least significant end. With 0x41 in n and 0x50 in s, d is -15,
  // so 241 is stored and 1 is borrowed from the next byte. No borrow is left at the end, as s is
  // below n.
  for (int i = 31; i >= 0; --i) {
    int d = int{n[static_cast<std::size_t>(i)]} - int{sig[32 + static_cast<std::size_t>(i)]} - borrow;
    borrow = d < 0;
    high[32 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(d + (borrow << 8));
  }
  EXPECT_FALSE(key.public_key().verify_digest(digest, high));

  // Byte 5 lies in r, so this signature is damaged while its s stays in the lower half.
  auto bad = sig;
  bad[5] ^= 1;
  EXPECT_FALSE(key.public_key().verify_digest(digest, bad));
  auto other_digest = digest;
  other_digest[0] ^= 1;
  EXPECT_FALSE(key.public_key().verify_digest(other_digest, sig));
  EXPECT_FALSE(key.public_key().verify_digest(digest, std::span(sig).first(63)));
  EXPECT_FALSE(key.public_key().verify_digest(std::span(digest).first(31), sig));
  // r must lie between 1 and n-1; here it is n, with a valid s behind it.
  std::vector<std::uint8_t> r_is_n(n);
  r_is_n.insert(r_is_n.end(), sig.begin() + 32, sig.end());
  EXPECT_FALSE(key.public_key().verify_digest(digest, r_is_n));
  // Verification answers a digest of the wrong length with false, while signing reports it as an
  // error.
  EXPECT_EQ(key.sign_digest(std::span(digest).first(31)).error(), Secp256k1Error::invalid_digest);
}

TEST(Secp256k1, PublicKeyParsing) {
  auto g = unhex("02766e0751810872f27ec0cf7b8479c248a6f2d739bc23bedd7d9632af98a50620");
  auto g_full = unhex(
      "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
      "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8");
  auto parsed = Secp256k1PublicKey::parse(g_full);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(hex(parsed->compressed()), hex(g));
  // The 33-byte and the 65-byte form of one point must give equal keys, so equality cannot depend
  // on the form that was parsed.
  EXPECT_EQ(*Secp256k1PublicKey::parse(g), *parsed);

  auto off_curve = g_full;
  // Index 64 is the last byte of y, after the prefix and 32 bytes of x.
  off_curve[64] ^= 1;
  auto not_x = g;
  // A compressed key starts with 02 or 03, so 05 is refused although the length and x are fine.
  not_x[0] = 0x05;
  // x = p is not a field element.
  auto x_is_p = unhex("02fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f");
  for (const auto& bad : {off_curve, not_x, x_is_p, std::vector<std::uint8_t>(33, 0), std::vector<std::uint8_t>{}}) {
    auto key = Secp256k1PublicKey::parse(bad);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(), Secp256k1Error::invalid_public_key);
  }
}

}  // namespace
}  // namespace quillmarsh::crypto

/*
 * Decodes Ed25519 public keys, verifies signatures and signs. OpenSSL does the signature equation
 * and the signing, while the BIGNUM code here adds the checks on encodings and point order. A key
 * enters through from_bytes, which runs decode_point and keeps only the 32 bytes; verify decodes
 * them again to test the order of the point and then calls openssl_verify. The curve constants are
 * built once by field and shared read-only. Bad input comes back as an Ed25519Error, whereas a
 * failed allocation ends the process.
 */
#include "base/crypto/ed25519.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <optional>

#include "base/crypto/openssl_util.hpp"

namespace quillmarsh::crypto {
namespace {

using detail::Bn;
using detail::BnCtx;
using detail::require;

// Ends the process when allocation fails, so callers use the result without a null test.
Bn new_ed_bn() {
  Bn bn(BN_new());
  if (!bn) detail::openssl_fatal("BN_new");
  return bn;
}

Bn bn_word(BN_ULONG w) {
  Bn bn = new_ed_bn();
  require(BN_set_word(bn.get(), w), "BN_set_word");
  return bn;
}

Bn bn_dup(const BIGNUM* a) {
  Bn bn(BN_dup(a));
  if (!bn) detail::openssl_fatal("BN_dup");
  return bn;
}

// A little-endian 32-byte number as a BIGNUM.
Bn from_le(std::span<const std::uint8_t> bytes) {
  Bn bn(BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  if (!bn) detail::openssl_fatal("BN_lebin2bn");
  return bn;
}

// The field, the curve constant and the group order, made once. These are
// public values, so plain (variable-time) arithmetic is fine: every input to
// it below is public too.
struct Field {
  // The prime p, the curve constant d, a square root of -1 mod p, and the group order l. All but l
  // are used as residues or modulus in point arithmetic; l only bounds S.
  Bn p, d, sqrt_m1, l;
};

// The function-local static is built on the first call, and the language makes that initialisation
// happen once even when threads race for it.
const Field& field() {
  static const Field f = [] {
    BnCtx ctx(BN_CTX_new());
    if (!ctx) detail::openssl_fatal("BN_CTX_new");
    Field made{new_ed_bn(), new_ed_bn(), new_ed_bn(), new_ed_bn()};
    // p = 2^255 - 19
    require(BN_set_bit(made.p.get(), 255), "BN_set_bit");
    require(BN_sub_word(made.p.get(), 19), "BN_sub_word");
    // d = -121665 / 121666 mod p
    Bn num = bn_word(121665), den = bn_word(121666);
    // There is no division mod p, so the quotient is 121665 times the inverse of 121666. The
    // subtraction from p below then supplies the minus sign and keeps d within 1 to p - 1.
    Bn inv(BN_mod_inverse(nullptr, den.get(), made.p.get(), ctx.get()));
    if (!inv) detail::openssl_fatal("BN_mod_inverse");
    require(BN_mod_mul(made.d.get(), num.get(), inv.get(), made.p.get(), ctx.get()), "BN_mod_mul");
    require(BN_sub(made.d.get(), made.p.get(), made.d.get()), "BN_sub");
    // sqrt(-1) = 2^((p-1)/4) mod p
    Bn e = bn_dup(made.p.get());
    require(BN_sub_word(e.get(), 1), "BN_sub_word");
    // p - 1 is 2^255 - 20, a multiple of 4, so the shift loses nothing and e is 2^253 - 5. Since 2
    // is not a square mod p, 2^((p-1)/2) is -1, and the power taken here squares to it.
    require(BN_rshift(e.get(), e.get(), 2), "BN_rshift");
    Bn two = bn_word(2);
    require(BN_mod_exp(made.sqrt_m1.get(), two.get(), e.get(), made.p.get(), ctx.get()), "BN_mod_exp");
    // L = 2^252 + 27742317777372353535851937790883648493
    BIGNUM* l = made.l.get();
    // BN_hex2bn fills the number it is pointed at when that pointer is not null, so the value
    // lands in made.l without a new allocation. It returns the count of digits read, zero on
    // failure.
    if (BN_hex2bn(&l, "1000000000000000000000000000000014def9dea2f79cd65812631a5cf5d3ed") == 0)
      detail::openssl_fatal("BN_hex2bn");
    return made;
  }();
  return f;
}

// A curve point with both coordinates reduced to 0 .. p - 1; the comparisons with 0, 1 and other
// residues rely on that.
struct Affine {
  Bn x, y;
};

// RFC 8032 section 5.1.3 decoding, refusing every non-canonical form.
std::optional<Affine> decode_point(std::span<const std::uint8_t, 32> bytes, BN_CTX* ctx) {
  const Field& f = field();
  std::array<std::uint8_t, 32> y_bytes;
  std::copy(bytes.begin(), bytes.end(), y_bytes.begin());
  // The top bit of the last byte is the parity of x and the other 255 bits are y, so a last byte
  // of 0x81 means an odd x and 0x01 as the top byte of y. The bit must be cleared before y is
  // read.
  const int sign = y_bytes[31] >> 7;
  y_bytes[31] &= 0x7f;
  Bn y = from_le(y_bytes);
  // Without this test y = p + 1 would decode to the same point as y = 1, giving one point two
  // encodings.
  if (BN_cmp(y.get(), f.p.get()) >= 0) return std::nullopt;

  // x^2 = (y^2 - 1) / (d y^2 + 1)
  Bn y2 = new_ed_bn(), u = new_ed_bn(), v = new_ed_bn();
  require(BN_mod_sqr(y2.get(), y.get(), f.p.get(), ctx), "BN_mod_sqr");
  Bn one = bn_word(1);
  require(BN_mod_sub(u.get(), y2.get(), one.get(), f.p.get(), ctx), "BN_mod_sub");
  require(BN_mod_mul(v.get(), f.d.get(), y2.get(), f.p.get(), ctx), "BN_mod_mul");
  require(BN_mod_add(v.get(), v.get(), one.get(), f.p.get(), ctx), "BN_mod_add");

  // Candidate root x = u v^3 (u v^7)^((p-5)/8).
  Bn v3 = new_ed_bn(), v7 = new_ed_bn(), t = new_ed_bn(), x = new_ed_bn(), e = bn_dup(f.p.get());
  require(BN_mod_sqr(t.get(), v.get(), f.p.get(), ctx), "BN_mod_sqr");
  require(BN_mod_mul(v3.get(), t.get(), v.get(), f.p.get(), ctx), "BN_mod_mul");
  require(BN_mod_sqr(t.get(), v3.get(), f.p.get(), ctx), "BN_mod_sqr");
  require(BN_mod_mul(v7.get(), t.get(), v.get(), f.p.get(), ctx), "BN_mod_mul");
  require(BN_mod_mul(t.get(), u.get(), v7.get(), f.p.get(), ctx), "BN_mod_mul");
  require(BN_sub_word(e.get(), 5), "BN_sub_word");
  // p - 5 is 2^255 - 24, a multiple of 8, so the exponent is exactly 2^252 - 3. This power yields
  // the root and the division by v together, which spares a modular inverse.
  require(BN_rshift(e.get(), e.get(), 3), "BN_rshift");
  require(BN_mod_exp(t.get(), t.get(), e.get(), f.p.get(), ctx), "BN_mod_exp");
  require(BN_mod_mul(x.get(), u.get(), v3.get(), f.p.get(), ctx), "BN_mod_mul");
  require(BN_mod_mul(x.get(), x.get(), t.get(), f.p.get(), ctx), "BN_mod_mul");

  // v x^2 is u (x is a root), -u (x times sqrt(-1) is), or neither.
  Bn vx2 = new_ed_bn(), neg_u = new_ed_bn();
  require(BN_mod_sqr(vx2.get(), x.get(), f.p.get(), ctx), "BN_mod_sqr");
  require(BN_mod_mul(vx2.get(), vx2.get(), v.get(), f.p.get(), ctx), "BN_mod_mul");
  require(BN_mod_sub(neg_u.get(), f.p.get(), u.get(), f.p.get(), ctx), "BN_mod_sub");
  if (BN_cmp(vx2.get(), u.get()) == 0) {
    // x is right
  } else if (BN_cmp(vx2.get(), neg_u.get()) == 0) {
    // Multiplying x by sqrt(-1) negates x^2, which turns v x^2 = -u into v x^2 = u.
    require(BN_mod_mul(x.get(), x.get(), f.sqrt_m1.get(), f.p.get(), ctx), "BN_mod_mul");
  } else {
    // Here u / v is not a square, so no point on the curve has this y.
    return std::nullopt;
  }
  // Zero is its own negative, so a set sign bit would be a second encoding of the same point. The
  // test must precede the sign fix, which would otherwise turn x = 0 into p.
  if (BN_is_zero(x.get()) && sign == 1) return std::nullopt;
  // p is odd, so x and p - x have opposite parity and one of them matches the sign bit.
  if (BN_is_odd(x.get()) != sign) require(BN_sub(x.get(), f.p.get(), x.get()), "BN_sub");
  return Affine{std::move(x), std::move(y)};
}

// Twisted Edwards addition (a = -1); complete for this curve, so it holds for
// doubling and the identity alike.
Affine edwards_add(const Affine& a, const Affine& b, BN_CTX* ctx) {
  // Gives x = (x1 y2 + y1 x2) / (1 + d x1 x2 y1 y2) and y = (y1 y2 + x1 x2) / (1 - d x1 x2 y1 y2).
  // Adding the identity (0, 1) makes the product term zero and both denominators 1, which returns
  // the other point.
  const Field& f = field();
  Bn x1y2 = new_ed_bn(), y1x2 = new_ed_bn(), y1y2 = new_ed_bn(), x1x2 = new_ed_bn(), dxy = new_ed_bn();
  require(BN_mod_mul(x1y2.get(), a.x.get(), b.y.get(), f.p.get(), ctx), "BN_mod_mul");
  require(BN_mod_mul(y1x2.get(), a.y.get(), b.x.get(), f.p.get(), ctx), "BN_mod_mul");
  require(BN_mod_mul(y1y2.get(), a.y.get(), b.y.get(), f.p.get(), ctx), "BN_mod_mul");
  require(BN_mod_mul(x1x2.get(), a.x.get(), b.x.get(), f.p.get(), ctx), "BN_mod_mul");
  require(BN_mod_mul(dxy.get(), x1x2.get(), y1y2.get(), f.p.get(), ctx), "BN_mod_mul");
  require(BN_mod_mul(dxy.get(), dxy.get(), f.d.get(), f.p.get(), ctx), "BN_mod_mul");
  Bn one = bn_word(1), den_x = new_ed_bn(), den_y = new_ed_bn(), num_x = new_ed_bn(), num_y = new_ed_bn();
  require(BN_mod_add(den_x.get(), one.get(), dxy.get(), f.p.get(), ctx), "BN_mod_add");
  require(BN_mod_sub(den_y.get(), one.get(), dxy.get(), f.p.get(), ctx), "BN_mod_sub");
  require(BN_mod_add(num_x.get(), x1y2.get(), y1x2.get(), f.p.get(), ctx), "BN_mod_add");
  require(BN_mod_add(num_y.get(), y1y2.get(), x1x2.get(), f.p.get(), ctx), "BN_mod_add");
  Bn inv_x(BN_mod_inverse(nullptr, den_x.get(), f.p.get(), ctx));
  Bn inv_y(BN_mod_inverse(nullptr, den_y.get(), f.p.get(), ctx));
  // For points on the curve neither denominator can be zero, because d is not a square mod p. A
  // missing inverse is therefore treated as a library failure and not as bad input, so callers
  // must pass decoded points.
  if (!inv_x || !inv_y) detail::openssl_fatal("BN_mod_inverse");
  Affine out{new_ed_bn(), new_ed_bn()};
  require(BN_mod_mul(out.x.get(), num_x.get(), inv_x.get(), f.p.get(), ctx), "BN_mod_mul");
  require(BN_mod_mul(out.y.get(), num_y.get(), inv_y.get(), f.p.get(), ctx), "BN_mod_mul");
  return out;
}

// A point has small order when [8]P is the identity (0, 1).
bool has_small_order(const Affine& point, BN_CTX* ctx) {
  Affine p{bn_dup(point.x.get()), bn_dup(point.y.get())};
  // Three doublings give 2P, 4P and 8P. edwards_add writes to a fresh point, so passing p twice
  // and assigning over it is fine.
  for (int i = 0; i < 3; ++i) p = edwards_add(p, p, ctx);
  return BN_is_zero(p.x.get()) && BN_is_one(p.y.get());
}

BnCtx new_ed_ctx() {
  BnCtx ctx(BN_CTX_new());
  if (!ctx) detail::openssl_fatal("BN_CTX_new");
  return ctx;
}

bool openssl_verify(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
  detail::Pkey pkey(EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, key.data(), key.size()));
  if (!pkey) return false;
  detail::MdCtx md(EVP_MD_CTX_new());
  if (!md) detail::openssl_fatal("EVP_MD_CTX_new");
  // The digest name stays null because Ed25519 fixes its own hash.
  if (EVP_DigestVerifyInit_ex(md.get(), nullptr, nullptr, nullptr, nullptr, pkey.get(), nullptr) != 1) return false;
  static const std::uint8_t none = 0;
  // Only a return of 1 means the signature holds; 0 and negative values both count as failure. An
  // empty span may carry a null pointer, so the address of a dummy byte stands in with length 0.
  const bool ok = EVP_DigestVerify(md.get(), signature.data(), signature.size(),
                                   message.empty() ? &none : message.data(), message.size()) == 1;
  // A refused signature leaves entries in the thread's OpenSSL error queue, where a later caller
  // could mistake them for its own.
  if (!ok) detail::clear_errors();
  return ok;
}

}  // namespace

std::string sentence(Ed25519Error error) {
  switch (error) {
    case Ed25519Error::invalid_public_key:
      return "the Ed25519 public key is invalid";
    case Ed25519Error::invalid_signature:
      return "the Ed25519 signature is invalid";
    case Ed25519Error::invalid_seed:
      return "the Ed25519 private key is invalid";
  }
  return "Ed25519 operation failed";
}

Result<Ed25519PublicKey, Ed25519Error> Ed25519PublicKey::from_bytes(std::span<const std::uint8_t> bytes) {
  // The length must be settled first, since first<32>() requires at least 32 bytes.
  if (bytes.size() != ed25519_public_key_size) return unexpected(Ed25519Error::invalid_public_key);
  auto ctx = new_ed_ctx();
  if (!decode_point(bytes.first<32>(), ctx.get())) return unexpected(Ed25519Error::invalid_public_key);
  std::array<std::uint8_t, 32> copy;
  std::copy(bytes.begin(), bytes.end(), copy.begin());
  return Ed25519PublicKey(copy);
}

Result<void, Ed25519Error> Ed25519PublicKey::verify(std::span<const std::uint8_t> message,
                                                    std::span<const std::uint8_t> signature) const {
  const auto bad = unexpected(Ed25519Error::invalid_signature);
  // The length test comes first because the split below takes bytes 0 to 31 as R and 32 to 63 as
  // S.
  if (signature.size() != ed25519_signature_size) return bad;
  const Field& f = field();
  auto ctx = new_ed_ctx();
  // S < L: refuses the malleable S + L form.
  Bn s = from_le(signature.subspan(32, 32));
  if (BN_cmp(s.get(), f.l.get()) >= 0) return bad;
  auto r = decode_point(signature.first<32>(), ctx.get());
  if (!r || has_small_order(*r, ctx.get())) return bad;
  // from_bytes has already decoded these bytes once; they are decoded again because the key stores
  // no point and the order test needs one.
  auto a = decode_point(bytes_, ctx.get());
  if (!a || has_small_order(*a, ctx.get())) return bad;
  if (!openssl_verify(bytes_, message, signature)) return bad;
  return {};
}

Result<void, Ed25519Error> Ed25519PublicKey::verify_permitting_small_order(
    std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const {
  const auto bad = unexpected(Ed25519Error::invalid_signature);
  if (signature.size() != ed25519_signature_size) return bad;
  Bn s = from_le(signature.subspan(32, 32));
  // This bound on S is kept from verify; R and the key are not decoded here, so their order goes
  // untested.
  if (BN_cmp(s.get(), field().l.get()) >= 0) return bad;
  if (!openssl_verify(bytes_, message, signature)) return bad;
  return {};
}

Result<Ed25519PrivateKey, Ed25519Error> Ed25519PrivateKey::from_seed(std::span<const std::uint8_t> seed) {
  if (seed.size() != ed25519_seed_size) return unexpected(Ed25519Error::invalid_seed);
  detail::Pkey pkey(EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr, seed.data(), seed.size()));
  // The seed has the right length by now, so a failure here is the library's and ends the process.
  if (!pkey) detail::openssl_fatal("EVP_PKEY_new_raw_private_key_ex");
  std::array<std::uint8_t, 32> pub{};
  std::size_t len = pub.size();
  // len goes in as the room in pub and comes back as the number of bytes written.
  require(EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len), "EVP_PKEY_get_raw_public_key");
  auto public_key = Ed25519PublicKey::from_bytes(pub);
  if (!public_key) detail::openssl_fatal("Ed25519 public key");
  return Ed25519PrivateKey(SecretBytes(seed), *public_key);
}

// Rebuilds the OpenSSL key from the stored seed on each call, so no key object is shared between
// calls. Ed25519 signing is deterministic: the same seed and message give the same 64 bytes.
std::array<std::uint8_t, ed25519_signature_size> Ed25519PrivateKey::sign(std::span<const std::uint8_t> message) const {
  detail::Pkey pkey(EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr, seed_.data(), seed_.size()));
  if (!pkey) detail::openssl_fatal("EVP_PKEY_new_raw_private_key_ex");
  detail::MdCtx md(EVP_MD_CTX_new());
  if (!md) detail::openssl_fatal("EVP_MD_CTX_new");
  require(EVP_DigestSignInit_ex(md.get(), nullptr, nullptr, nullptr, nullptr, pkey.get(), nullptr),
          "EVP_DigestSignInit_ex");
  std::array<std::uint8_t, ed25519_signature_size> out{};
  std::size_t len = out.size();
  static const std::uint8_t none = 0;
  // Ed25519 takes the message in one call, as signing hashes it twice, so there is no update step.
  require(EVP_DigestSign(md.get(), out.data(), &len, message.empty() ? &none : message.data(), message.size()),
          "EVP_DigestSign");
  return out;
}

}  // namespace quillmarsh::crypto

/*
 * Signs and verifies ECDSA on P-256 through OpenSSL's bignum and point calls, and converts keys
 * and signatures between bytes, DER and text. Curve constants sit in one lazily built object that
 * the other steps read, while bignums, points and contexts are created per call. Untrusted input
 * passes a length and range check, or a curve check, before any arithmetic uses it, so later
 * OpenSSL failures are treated as fatal instead of being returned. Signing takes its nonces from
 * the RFC 6979 generator and inverts them with the separate constant-time scalar routine.
 */
#include "base/crypto/p256.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <algorithm>

#include "base/crypto/openssl_util.hpp"
#include "base/encoding/base64.hpp"
#include "base/crypto/p256_scalar.hpp"
#include "base/crypto/rfc6979.hpp"

namespace quillmarsh::crypto {
namespace {

using detail::Bn;
using detail::BnCtx;
using detail::require;

constexpr std::string_view key_text_prefix = "p256:x963:";

struct PointFree {
  // The clearing form wipes coordinates before freeing, because some points come from a secret
  // scalar, such as k·G in signing.
  void operator()(EC_POINT* p) const noexcept { EC_POINT_clear_free(p); }
};
using Point = std::unique_ptr<EC_POINT, PointFree>;

// The curve, its order and Montgomery context for n, made once.
struct Curve {
  // Stays allocated for the life of the process: the static Curve holds raw pointers and has no
  // destructor.
  EC_GROUP* group = nullptr;
  // Borrowed from group (a get0 call), so it must not be freed separately.
  const BIGNUM* order = nullptr;
  // n as big-endian bytes, for range checks without bignums and for seeding the nonce generator.
  std::array<std::uint8_t, 32> order_bytes{};
  BN_MONT_CTX* mont_n = nullptr;
};

const Curve& curve() {
  // Initialisation of a function-local static runs once even when threads race for it; later calls
  // only read.
  static const Curve c = [] {
    Curve made;
    made.group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    if (made.group == nullptr) detail::openssl_fatal("EC_GROUP_new_by_curve_name");
    made.order = EC_GROUP_get0_order(made.group);
    if (BN_bn2binpad(made.order, made.order_bytes.data(), 32) != 32) detail::openssl_fatal("BN_bn2binpad");
    BnCtx ctx(BN_CTX_new());
    made.mont_n = BN_MONT_CTX_new();
    if (!ctx || made.mont_n == nullptr) detail::openssl_fatal("BN_MONT_CTX_new");
    require(BN_MONT_CTX_set(made.mont_n, made.order, ctx.get()), "BN_MONT_CTX_set");
    return made;
  }();
  return c;
}

BnCtx new_bn_ctx() {
  // Temporaries come from OpenSSL's secure heap if the process has set one up, since signing puts
  // secret values in them.
  BnCtx ctx(BN_CTX_secure_new());
  if (!ctx) detail::openssl_fatal("BN_CTX_new");
  return ctx;
}

Bn bn_from(std::span<const std::uint8_t> bytes) {
  Bn bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  if (!bn) detail::openssl_fatal("BN_bin2bn");
  return bn;
}

Bn new_bn() {
  Bn bn(BN_new());
  if (!bn) detail::openssl_fatal("BN_new");
  return bn;
}

// 1 <= v < n for a 32-byte big-endian number.
bool in_scalar_range(std::span<const std::uint8_t> v) {
  // The length check comes first because the bytewise comparison below equals a numeric one only
  // for big-endian numbers of equal length. n itself is refused, n-1 is accepted.
  if (v.size() != 32) return false;
  if (std::all_of(v.begin(), v.end(), [](std::uint8_t b) { return b == 0; })) return false;
  const auto& n = curve().order_bytes;
  return std::lexicographical_compare(v.begin(), v.end(), n.begin(), n.end());
}

Point new_point() {
  Point p(EC_POINT_new(curve().group));
  if (!p) detail::openssl_fatal("EC_POINT_new");
  return p;
}

std::array<std::uint8_t, p256_public_key_size> encode_point(const EC_POINT* point, BN_CTX* ctx) {
  std::array<std::uint8_t, p256_public_key_size> out{};
  // The uncompressed form fills all 65 bytes. The point at infinity would encode as a single byte
  // and end in the fatal call, so callers must pass a finite point; d·G with 1 <= d < n is one.
  if (EC_POINT_point2oct(curve().group, point, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), ctx) !=
      out.size())
    detail::openssl_fatal("EC_POINT_point2oct");
  return out;
}

// Montgomery multiplication keeps the secret products off the variable-time
// division path.
void mod_mul(BIGNUM* r, const BIGNUM* a, const BIGNUM* b, BN_CTX* ctx) {
  // With R the Montgomery radix, the inputs become aR and bR, their Montgomery product is abR, and
  // the last conversion leaves ab mod n. Callers pass values already below n. r is written only
  // after both inputs were read, so it may be the same number as a or b.
  const Curve& c = curve();
  Bn am = new_bn(), bm = new_bn();
  require(BN_to_montgomery(am.get(), a, c.mont_n, ctx), "BN_to_montgomery");
  require(BN_to_montgomery(bm.get(), b, c.mont_n, ctx), "BN_to_montgomery");
  require(BN_mod_mul_montgomery(r, am.get(), bm.get(), c.mont_n, ctx), "BN_mod_mul_montgomery");
  require(BN_from_montgomery(r, r, c.mont_n, ctx), "BN_from_montgomery");
}

// k^-1 mod n of a secret nonce, in constant time.
Bn nonce_inverse(const SecretBytes& k) {
  // The fixed-extent span requires k to hold at least 32 bytes.
  detail::P256Scalar inverse = detail::p256_scalar_inverse(std::span<const std::uint8_t, 32>(k.data(), 32));
  Bn out = bn_from(inverse);
  BN_set_flags(out.get(), BN_FLG_CONSTTIME);
  // The bignum has its own copy by now, so the stack copy of the inverse can be wiped.
  secure_clear(inverse.data(), inverse.size());
  return out;
}

// The digest as an integer reduced mod n (bits2int with equal lengths).
Bn digest_scalar(const Sha256Digest& digest, BN_CTX* ctx) {
  // Digest and n are both 256 bits long, so no bits are cut off; a digest at or above n, such as
  // 32 bytes of 0xFF, just wraps to digest - n.
  Bn e = bn_from(digest);
  require(BN_nnmod(e.get(), e.get(), curve().order, ctx), "BN_nnmod");
  return e;
}

}  // namespace

std::string sentence(P256Error error) {
  switch (error) {
    case P256Error::invalid_private_key:
      return "the P-256 private key is invalid";
    case P256Error::invalid_public_key:
      return "the P-256 public key is invalid";
    case P256Error::invalid_key_text:
      return "the P-256 public key text is invalid";
    case P256Error::invalid_signature:
      return "the P-256 signature is malformed";
  }
  // Reached only for a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new one is not handled.
  return "P-256 operation failed";
}

Result<P256PublicKey, P256Error> P256PublicKey::from_uncompressed(std::span<const std::uint8_t> point) {
  // The size test must precede point[0], which would be out of bounds for an empty span. The 0x04
  // test excludes the compressed and hybrid encodings that oct2point would also read.
  if (point.size() != p256_public_key_size || point[0] != 0x04) return unexpected(P256Error::invalid_public_key);
  auto ctx = new_bn_ctx();
  Point p = new_point();
  // oct2point refuses coordinates at or above p and points off the curve.
  if (EC_POINT_oct2point(curve().group, p.get(), point.data(), point.size(), ctx.get()) != 1 ||
      EC_POINT_is_on_curve(curve().group, p.get(), ctx.get()) != 1) {
    detail::clear_errors();
    return unexpected(P256Error::invalid_public_key);
  }
  // The key keeps the encoded bytes, not the EC_POINT, so keys copy and compare as plain arrays
  // and verification decodes the point again.
  std::array<std::uint8_t, p256_public_key_size> bytes{};
  std::copy(point.begin(), point.end(), bytes.begin());
  return P256PublicKey(bytes);
}

bool P256PublicKey::verify_digest(const Sha256Digest& digest, std::span<const std::uint8_t> raw_signature) const {
  if (raw_signature.size() != p256_raw_signature_size) return false;
  const auto r_bytes = raw_signature.first(32), s_bytes = raw_signature.subspan(32);
  if (!in_scalar_range(r_bytes) || !in_scalar_range(s_bytes)) return false;
  const Curve& c = curve();
  auto ctx = new_bn_ctx();
  Point q = new_point();
  if (EC_POINT_oct2point(c.group, q.get(), bytes_.data(), bytes_.size(), ctx.get()) != 1) {
    detail::clear_errors();
    return false;
  }

  // u1 = e / s, u2 = r / s; the signature holds when x(u1 G + u2 Q) = r (mod n).
  Bn r = bn_from(r_bytes), s = bn_from(s_bytes);
  Bn e = digest_scalar(digest, ctx.get());
  // s is in 1 .. n-1 and n is prime, so the inverse exists and a null result is not the
  // signature's doing. Everything here is public, so variable-time calls are acceptable.
  Bn w(BN_mod_inverse(nullptr, s.get(), c.order, ctx.get()));
  if (!w) detail::openssl_fatal("BN_mod_inverse");
  Bn u1 = new_bn(), u2 = new_bn();
  require(BN_mod_mul(u1.get(), e.get(), w.get(), c.order, ctx.get()), "BN_mod_mul");
  require(BN_mod_mul(u2.get(), r.get(), w.get(), c.order, ctx.get()), "BN_mod_mul");
  Point point = new_point();
  require(EC_POINT_mul(c.group, point.get(), u1.get(), q.get(), u2.get(), ctx.get()), "EC_POINT_mul");
  // u1 G and u2 Q can cancel out. Infinity has no affine coordinates, so without this test a
  // signature could drive the next call into the fatal path.
  if (EC_POINT_is_at_infinity(c.group, point.get()) == 1) return false;
  Bn x = new_bn();
  require(EC_POINT_get_affine_coordinates(c.group, point.get(), x.get(), nullptr, ctx.get()),
          "EC_POINT_get_affine_coordinates");
  // x is reduced mod the field prime p, which is larger than n, so it can exceed n while r cannot.
  require(BN_nnmod(x.get(), x.get(), c.order, ctx.get()), "BN_nnmod");
  return BN_cmp(x.get(), r.get()) == 0;
}

bool P256PublicKey::verify_digest_der(const Sha256Digest& digest, std::span<const std::uint8_t> der_signature) const {
  auto raw = p256_signature_der_to_raw(der_signature);
  return raw.has_value() && verify_digest(digest, *raw);
}

Result<P256PrivateKey, P256Error> P256PrivateKey::from_scalar(std::span<const std::uint8_t> scalar) {
  if (!in_scalar_range(scalar)) return unexpected(P256Error::invalid_private_key);
  auto ctx = new_bn_ctx();
  Bn d = bn_from(scalar);
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  Point p = new_point();
  // The scalar in the third argument multiplies the generator, and the null pair leaves out a
  // second term: the result is d·G.
  require(EC_POINT_mul(curve().group, p.get(), d.get(), nullptr, nullptr, ctx.get()), "EC_POINT_mul");
  return P256PrivateKey(SecretBytes(scalar), P256PublicKey(encode_point(p.get(), ctx.get())));
}

P256PrivateKey P256PrivateKey::generate(const FillRandom& random) {
  SecretBytes candidate(p256_scalar_size);
  // n lies just below 2^256, so about one draw in 2^32 is refused and the loop nearly always ends
  // on the first pass.
  for (;;) {
    random(candidate.span());
    if (auto key = from_scalar(candidate); key) return std::move(*key);
  }
}

P256RawSignature P256PrivateKey::sign_digest(const Sha256Digest& digest) const {
  const Curve& c = curve();
  auto ctx = new_bn_ctx();
  Bn d = bn_from(scalar_);
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  Bn e = digest_scalar(digest, ctx.get());
  // Created outside the loop so that a retry continues the sequence; a new generator would repeat
  // the same k and fail in the same way.
  detail::Rfc6979Nonces nonces(c.order_bytes, scalar_.span(), digest);
  for (;;) {
    const SecretBytes k_bytes = nonces.next();
    Bn k = bn_from(k_bytes);
    BN_set_flags(k.get(), BN_FLG_CONSTTIME);
    Point point = new_point();
    require(EC_POINT_mul(c.group, point.get(), k.get(), nullptr, nullptr, ctx.get()), "EC_POINT_mul");
    Bn r = new_bn();
    require(EC_POINT_get_affine_coordinates(c.group, point.get(), r.get(), nullptr, ctx.get()),
            "EC_POINT_get_affine_coordinates");
    // The same reduction as in verify_digest, without which the two could disagree when x is at or
    // above n.
    require(BN_nnmod(r.get(), r.get(), c.order, ctx.get()), "BN_nnmod");
    // s = k^-1 (e + r d) mod n
    Bn rd = new_bn(), sum = new_bn(), s = new_bn();
    BN_set_flags(rd.get(), BN_FLG_CONSTTIME);
    BN_set_flags(sum.get(), BN_FLG_CONSTTIME);
    mod_mul(rd.get(), r.get(), d.get(), ctx.get());
    require(BN_mod_add(sum.get(), e.get(), rd.get(), c.order, ctx.get()), "BN_mod_add");
    Bn k_inverse = nonce_inverse(k_bytes);
    mod_mul(s.get(), k_inverse.get(), sum.get(), ctx.get());
    // r = 0 would drop the private key from s, and s = 0 has no inverse for the verifier;
    // in_scalar_range refuses both.
    if (!BN_is_zero(r.get()) && !BN_is_zero(s.get())) {
      P256RawSignature out{};
      // Padding keeps each half at 32 bytes when the number is shorter, so s starts at offset 32
      // whatever the size of r.
      if (BN_bn2binpad(r.get(), out.data(), 32) != 32 || BN_bn2binpad(s.get(), out.data() + 32, 32) != 32)
        detail::openssl_fatal("BN_bn2binpad");
      return out;
    }
    // r or s of zero happens with negligible probability; the generator
    // then gives the next candidate.
  }
}

std::vector<std::uint8_t> P256PrivateKey::sign_der(std::span<const std::uint8_t> message) const {
  // A signature made here always has r and s in range, so the conversion
  // cannot refuse it.
  return *p256_signature_raw_to_der(sign(message));
}

Result<std::vector<std::uint8_t>, P256Error> p256_signature_raw_to_der(std::span<const std::uint8_t> raw) {
  if (raw.size() != p256_raw_signature_size || !in_scalar_range(raw.first(32)) || !in_scalar_range(raw.subspan(32)))
    return unexpected(P256Error::invalid_signature);
  std::vector<std::uint8_t> out;
  out.reserve(p256_max_der_signature_size);
  // Builds tag, length and minimal content. 31 zero bytes then 0x80 strip to 80, whose high bit
  // calls for a zero byte, giving 02 02 00 80. The strip stops before the last byte, so v[0]
  // exists.
  auto integer = [](std::span<const std::uint8_t> v) {
    std::size_t skip = 0;
    while (skip < v.size() - 1 && v[skip] == 0) ++skip;
    v = v.subspan(skip);
    std::vector<std::uint8_t> body;
    body.push_back(0x02);
    const bool pad = (v[0] & 0x80) != 0;  // keep the INTEGER positive
    body.push_back(static_cast<std::uint8_t>(v.size() + (pad ? 1 : 0)));
    if (pad) body.push_back(0x00);
    body.insert(body.end(), v.begin(), v.end());
    return body;
  };
  auto r = integer(raw.first(32)), s = integer(raw.subspan(32));
  out.push_back(0x30);
  // Each INTEGER takes at most 2 + 33 bytes, so the sum is at most 70 and fits the one-byte length
  // form, which ends at 127.
  out.push_back(static_cast<std::uint8_t>(r.size() + s.size()));
  out.insert(out.end(), r.begin(), r.end());
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

Result<P256RawSignature, P256Error> p256_signature_der_to_raw(std::span<const std::uint8_t> der) {
  // SEQUENCE { INTEGER r, INTEGER s } with short-form lengths (the largest
  // signature is 72 bytes), minimal positive integers, nothing after.
  const auto bad = unexpected(P256Error::invalid_signature);
  // Eight bytes is the least possible: a 2-byte header and two INTEGERs of 3 bytes each. It also
  // makes the header reads below valid.
  if (der.size() < 8 || der.size() > p256_max_der_signature_size) return bad;
  if (der[0] != 0x30 || der[1] != der.size() - 2) return bad;
  P256RawSignature out{};
  std::size_t at = 2;
  for (std::size_t part = 0; part < 2; ++part) {
    if (at + 2 > der.size() || der[at] != 0x02) return bad;
    const std::size_t len = der[at + 1];
    at += 2;
    // 33 allows for 32 bytes of number and one leading zero.
    if (len == 0 || len > 33 || at + len > der.size()) return bad;
    auto v = der.subspan(at, len);
    at += len;
    if ((v[0] & 0x80) != 0) return bad;                                  // negative
    if (v.size() > 1 && v[0] == 0x00 && (v[1] & 0x80) == 0) return bad;  // not minimal
    if (v[0] == 0x00) v = v.subspan(1);
    // 33 bytes without a leading zero would not fit a half, and the offset below would start
    // before it.
    if (v.size() > 32) return bad;
    // Right-aligns the number in its half, the gap staying zero from the initialisation: a 31-byte
    // s starts at 32 + 32 - 31 = 33, leaving byte 32 zero.
    std::copy(v.begin(), v.end(), out.begin() + static_cast<std::ptrdiff_t>(part * 32 + 32 - v.size()));
  }
  if (at != der.size()) return bad;
  if (!in_scalar_range(std::span(out).first(32)) || !in_scalar_range(std::span(out).subspan(32))) return bad;
  return out;
}

std::string p256_public_key_text(const P256PublicKey& key) {
  return std::string(key_text_prefix) + base64_encode(key.uncompressed());
}

Result<P256PublicKey, P256Error> parse_p256_public_key_text(std::string_view text) {
  if (!text.starts_with(key_text_prefix)) return unexpected(P256Error::invalid_key_text);
  // Canonical: padding required, zero unused bits, so the text re-encodes
  // to itself.
  auto bytes = base64_decode(text.substr(key_text_prefix.size()), Base64Decoding::canonical);
  // The size is tested before the first byte is read, since a bare prefix may decode to nothing.
  if (!bytes || bytes->size() != p256_public_key_size || (*bytes)[0] != 0x04)
    return unexpected(P256Error::invalid_key_text);
  auto key = P256PublicKey::from_uncompressed(*bytes);
  // A point off the curve is reported as bad key text, so callers see one error for any unusable
  // text.
  if (!key) return unexpected(P256Error::invalid_key_text);
  return key;
}

// Does the full parse, curve check included, so it costs as much as reading the key.
bool is_valid_p256_key_text(std::string_view text) { return parse_p256_public_key_text(text).has_value(); }

}  // namespace quillmarsh::crypto

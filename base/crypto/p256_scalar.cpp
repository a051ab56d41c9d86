#include "base/crypto/p256_scalar.hpp"

#include "base/core/secret.hpp"

namespace quillmarsh::crypto::detail {
namespace {

// The numbers of the extended GCD are kept in five signed limbs of 62 bits
// (value = sum of v[i] * 2^(62 i)), so that a product of a limb with a step
// matrix entry (at most 2^62 in size) and the sums of two such fit 128 bits.
struct Signed62 {
  std::int64_t v[5];
};

// The 2x2 matrix of 59 division steps, scaled by 2^62.
struct Steps {
  std::int64_t u, v, q, r;
};

__extension__ typedef __int128 I128;
__extension__ typedef unsigned __int128 U128;

constexpr std::uint64_t kM62 = UINT64_MAX >> 2;

// n as four little-endian 64-bit limbs.
constexpr std::uint64_t kOrder[4] = {0xF3B9CAC2FC632551ull, 0xBCE6FAADA7179E84ull, 0xFFFFFFFFFFFFFFFFull,
                                     0xFFFFFFFF00000000ull};

constexpr Signed62 to_signed62(const std::uint64_t a[4]) noexcept {
  return Signed62{{static_cast<std::int64_t>(a[0] & kM62), static_cast<std::int64_t>((a[0] >> 62 | a[1] << 2) & kM62),
                   static_cast<std::int64_t>((a[1] >> 60 | a[2] << 4) & kM62),
                   static_cast<std::int64_t>((a[2] >> 58 | a[3] << 6) & kM62), static_cast<std::int64_t>(a[3] >> 56)}};
}

constexpr Signed62 kModulus = to_signed62(kOrder);

// n^-1 mod 2^62, by Newton's iteration (each step doubles the bits known).
constexpr std::uint64_t inverse_mod_2_62(std::uint64_t odd) noexcept {
  std::uint64_t x = odd;  // right to 3 bits for any odd number
  for (int i = 0; i < 5; ++i) x *= 2 - odd * x;
  return x & kM62;
}
constexpr std::uint64_t kModulusInverse62 = inverse_mod_2_62(kOrder[0]);
static_assert(((kModulusInverse62 * kOrder[0]) & kM62) == 1);

// 59 division steps on the low 64 bits of f and g; zeta = -(delta + 1/2).
// The matrix starts at 8 times the identity, so it comes out scaled by 2^62.
std::int64_t divsteps_59(std::int64_t zeta, std::uint64_t f, std::uint64_t g, Steps& t) noexcept {
  std::uint64_t u = 8, v = 0, q = 0, r = 8;
  for (int i = 3; i < 62; ++i) {
    // Masks: all ones when zeta < 0, and when g is odd.
    const std::uint64_t negative = static_cast<std::uint64_t>(zeta >> 63);
    const std::uint64_t odd = -(g & 1);
    // g += f (or g -= f when zeta < 0) when g is odd; the same on q, r.
    const std::uint64_t x = (f ^ negative) - negative;
    const std::uint64_t y = (u ^ negative) - negative;
    const std::uint64_t z = (v ^ negative) - negative;
    g += x & odd;
    q += y & odd;
    r += z & odd;
    // When both held, f takes the old g and zeta becomes -zeta - 2;
    // otherwise zeta becomes zeta - 1.
    const std::uint64_t swap = negative & odd;
    zeta = (zeta ^ static_cast<std::int64_t>(swap)) - 1;
    f += g & swap;
    u += q & swap;
    v += r & swap;
    g >>= 1;
    u <<= 1;
    v <<= 1;
  }
  t = Steps{static_cast<std::int64_t>(u), static_cast<std::int64_t>(v), static_cast<std::int64_t>(q),
            static_cast<std::int64_t>(r)};
  return zeta;
}

// [d, e] = t [d, e] / 2^62 mod n, with multiples of n added so that the
// division is exact; d and e stay in (-2n, n).
void update_de(Signed62& d, Signed62& e, const Steps& t) noexcept {
  const std::int64_t u = t.u, v = t.v, q = t.q, r = t.r;
  const std::int64_t sd = d.v[4] >> 63, se = e.v[4] >> 63;
  std::int64_t md = (u & sd) + (v & se);
  std::int64_t me = (q & sd) + (r & se);
  I128 cd = static_cast<I128>(u) * d.v[0] + static_cast<I128>(v) * e.v[0];
  I128 ce = static_cast<I128>(q) * d.v[0] + static_cast<I128>(r) * e.v[0];
  md -= static_cast<std::int64_t>((kModulusInverse62 * static_cast<std::uint64_t>(cd) + static_cast<std::uint64_t>(md)) & kM62);
  me -= static_cast<std::int64_t>((kModulusInverse62 * static_cast<std::uint64_t>(ce) + static_cast<std::uint64_t>(me)) & kM62);
  cd += static_cast<I128>(kModulus.v[0]) * md;
  ce += static_cast<I128>(kModulus.v[0]) * me;
  cd >>= 62;  // the low 62 bits are zero now
  ce >>= 62;
  for (int i = 1; i < 5; ++i) {
    cd += static_cast<I128>(u) * d.v[i] + static_cast<I128>(v) * e.v[i] + static_cast<I128>(kModulus.v[i]) * md;
    ce += static_cast<I128>(q) * d.v[i] + static_cast<I128>(r) * e.v[i] + static_cast<I128>(kModulus.v[i]) * me;
    d.v[i - 1] = static_cast<std::int64_t>(static_cast<std::uint64_t>(cd) & kM62);
    e.v[i - 1] = static_cast<std::int64_t>(static_cast<std::uint64_t>(ce) & kM62);
    cd >>= 62;
    ce >>= 62;
  }
  d.v[4] = static_cast<std::int64_t>(cd);
  e.v[4] = static_cast<std::int64_t>(ce);
}

// [f, g] = t [f, g] / 2^62 (exact: the steps cleared the low bits).
void update_fg(Signed62& f, Signed62& g, const Steps& t) noexcept {
  const std::int64_t u = t.u, v = t.v, q = t.q, r = t.r;
  I128 cf = static_cast<I128>(u) * f.v[0] + static_cast<I128>(v) * g.v[0];
  I128 cg = static_cast<I128>(q) * f.v[0] + static_cast<I128>(r) * g.v[0];
  cf >>= 62;
  cg >>= 62;
  for (int i = 1; i < 5; ++i) {
    cf += static_cast<I128>(u) * f.v[i] + static_cast<I128>(v) * g.v[i];
    cg += static_cast<I128>(q) * f.v[i] + static_cast<I128>(r) * g.v[i];
    f.v[i - 1] = static_cast<std::int64_t>(static_cast<std::uint64_t>(cf) & kM62);
    g.v[i - 1] = static_cast<std::int64_t>(static_cast<std::uint64_t>(cg) & kM62);
    cf >>= 62;
    cg >>= 62;
  }
  f.v[4] = static_cast<std::int64_t>(cf);
  g.v[4] = static_cast<std::int64_t>(cg);
}

void carry_limbs(std::int64_t r[5]) noexcept {
  for (int i = 0; i < 4; ++i) {
    r[i + 1] += r[i] >> 62;
    r[i] &= static_cast<std::int64_t>(kM62);
  }
}

// d in (-2n, n) to [0, n), negated first when `sign` is negative.
void normalize(Signed62& d, std::int64_t sign) noexcept {
  std::int64_t* r = d.v;
  std::int64_t add = r[4] >> 63;
  for (int i = 0; i < 5; ++i) r[i] += kModulus.v[i] & add;
  const std::int64_t negate = sign >> 63;
  for (int i = 0; i < 5; ++i) r[i] = (r[i] ^ negate) - negate;
  carry_limbs(r);
  add = r[4] >> 63;
  for (int i = 0; i < 5; ++i) r[i] += kModulus.v[i] & add;
  carry_limbs(r);
}

void load(std::span<const std::uint8_t, 32> bytes, std::uint64_t out[4]) noexcept {
  for (int limb = 0; limb < 4; ++limb) {
    std::uint64_t w = 0;
    for (int i = 0; i < 8; ++i) w = (w << 8) | bytes[static_cast<std::size_t>(24 - 8 * limb + i)];
    out[limb] = w;
  }
}

void store(const std::uint64_t a[4], P256Scalar& out) noexcept {
  for (int limb = 0; limb < 4; ++limb) {
    for (int i = 0; i < 8; ++i) {
      out[static_cast<std::size_t>(31 - 8 * limb - i)] = static_cast<std::uint8_t>(a[limb] >> (8 * i));
    }
  }
}

// a - n when a >= n, else a (a < 2^256 < 2n), without a branch.
void reduce_once(std::uint64_t a[4]) noexcept {
  std::uint64_t diff[4];
  std::uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const U128 d = static_cast<U128>(a[i]) - kOrder[i] - borrow;
    diff[i] = static_cast<std::uint64_t>(d);
    borrow = static_cast<std::uint64_t>(d >> 64) & 1;
  }
  const std::uint64_t keep = -borrow;  // all ones: a < n, keep a
  for (int i = 0; i < 4; ++i) a[i] = (a[i] & keep) | (diff[i] & ~keep);
  secure_clear(diff, sizeof diff);
}

}  // namespace

P256Scalar p256_scalar_inverse(std::span<const std::uint8_t, 32> a) noexcept {
  std::uint64_t x[4];
  load(a, x);
  reduce_once(x);
  Signed62 d{{0, 0, 0, 0, 0}}, e{{1, 0, 0, 0, 0}}, f = kModulus, g = to_signed62(x);
  std::int64_t zeta = -1;  // delta = 1/2
  // 590 steps bring g to 0 for any g below 2^256; f is then +-gcd = +-1,
  // and d +-a^-1.
  for (int i = 0; i < 10; ++i) {
    Steps t;
    zeta = divsteps_59(zeta, static_cast<std::uint64_t>(f.v[0]), static_cast<std::uint64_t>(g.v[0]), t);
    update_de(d, e, t);
    update_fg(f, g, t);
    secure_clear(&t, sizeof t);
  }
  normalize(d, f.v[4]);
  std::uint64_t out_limbs[4] = {
      static_cast<std::uint64_t>(d.v[0]) | static_cast<std::uint64_t>(d.v[1]) << 62,
      static_cast<std::uint64_t>(d.v[1]) >> 2 | static_cast<std::uint64_t>(d.v[2]) << 60,
      static_cast<std::uint64_t>(d.v[2]) >> 4 | static_cast<std::uint64_t>(d.v[3]) << 58,
      static_cast<std::uint64_t>(d.v[3]) >> 6 | static_cast<std::uint64_t>(d.v[4]) << 56};
  P256Scalar out;
  store(out_limbs, out);
  secure_clear(x, sizeof x);
  secure_clear(&d, sizeof d);
  secure_clear(&e, sizeof e);
  secure_clear(&f, sizeof f);
  secure_clear(&g, sizeof g);
  secure_clear(out_limbs, sizeof out_limbs);
  return out;
}

}  // namespace quillmarsh::crypto::detail

#include "base/crypto/rfc6979.hpp"

#include <algorithm>

namespace quillmarsh::crypto::detail {
namespace {

using Block = std::array<std::uint8_t, 32>;

// a < b for equal-length big-endian numbers.
bool less(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

bool is_zero(std::span<const std::uint8_t> a) noexcept {
  return std::all_of(a.begin(), a.end(), [](std::uint8_t v) { return v == 0; });
}

// a -= b (mod 2^256), big-endian.
void subtract(Block& a, std::span<const std::uint8_t, 32> b) noexcept {
  int borrow = 0;
  for (std::size_t i = 32; i-- > 0;) {
    const int d = int{a[i]} - int{b[i]} - borrow;
    borrow = d < 0 ? 1 : 0;
    a[i] = static_cast<std::uint8_t>(d + (borrow << 8));
  }
}

// Replaces `out` with HMAC(key, parts) and clears the temporary.
void hmac_into(Block& out, const Block& key, std::initializer_list<Bytes> parts) {
  Sha256Digest mac = hmac_sha256(key, parts);
  std::copy(mac.begin(), mac.end(), out.begin());
  secure_clear(mac.data(), mac.size());
}

constexpr std::uint8_t zero_byte = 0x00, one_byte = 0x01;

}  // namespace

Rfc6979Nonces::Rfc6979Nonces(std::span<const std::uint8_t, 32> order, std::span<const std::uint8_t> scalar,
                             const Sha256Digest& digest) {
  std::copy(order.begin(), order.end(), order_.begin());
  // bits2octets(H(m)): with a 256-bit hash and a 256-bit order, bits2int is
  // the identity and one subtraction reduces it below n.
  Block h1;
  std::copy(digest.begin(), digest.end(), h1.begin());
  if (!less(h1, order_)) subtract(h1, order_);
  v_.fill(0x01);
  k_.fill(0x00);
  hmac_into(k_, k_, {v_, {&zero_byte, 1}, scalar, h1});
  hmac_into(v_, k_, {v_});
  hmac_into(k_, k_, {v_, {&one_byte, 1}, scalar, h1});
  hmac_into(v_, k_, {v_});
}

Rfc6979Nonces::~Rfc6979Nonces() {
  secure_clear(k_.data(), k_.size());
  secure_clear(v_.data(), v_.size());
}

SecretBytes Rfc6979Nonces::next() {
  for (;;) {
    if (!first_) {
      hmac_into(k_, k_, {v_, {&zero_byte, 1}});
      hmac_into(v_, k_, {v_});
    }
    first_ = false;
    hmac_into(v_, k_, {v_});
    // One HMAC block gives exactly qlen bits, so T = V and k = bits2int(T).
    if (!is_zero(v_) && less(v_, order_)) return SecretBytes(std::span<const std::uint8_t>(v_));
  }
}

}  // namespace quillmarsh::crypto::detail

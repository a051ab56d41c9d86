#pragma once

// Whether a text is a P-256 public key as the system writes one, judged by
// the target with OpenSSL directly rather than by the system's own key
// reader: "p256:x963:" and the canonical padded base64 of an uncompressed
// point (65 bytes, the first 0x04) that lies on the curve.

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>

namespace quillmarsh::fuzz {

inline bool is_p256_key_text(std::string_view text) {
  constexpr std::string_view kPrefix = "p256:x963:";
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (!text.starts_with(kPrefix)) return false;
  const std::string_view body = text.substr(kPrefix.size());
  // 65 bytes: 21 whole groups and two bytes, one "=" after 87 characters,
  // the last of which carries two zero bits.
  if (body.size() != 88 || body[87] != '=') return false;
  std::array<unsigned char, 66> bytes{};
  std::size_t at = 0;
  unsigned bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < 87; ++i) {
    const auto value = kAlphabet.find(body[i]);
    if (value == std::string_view::npos) return false;
    bits = (bits << 6) | static_cast<unsigned>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes[at++] = static_cast<unsigned char>(bits >> count);
      bits &= (1u << count) - 1;
    }
  }
  if (at != 65 || bits != 0 || bytes[0] != 0x04) return false;
  const std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1),
                                                                  EC_GROUP_free);
  const std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> point(EC_POINT_new(group.get()), EC_POINT_free);
  return group && point && EC_POINT_oct2point(group.get(), point.get(), bytes.data(), 65, nullptr) == 1 &&
         EC_POINT_is_on_curve(group.get(), point.get(), nullptr) == 1;
}

}  // namespace quillmarsh::fuzz

#include "base/text/digest_text.hpp"

#include "base/crypto/hash.hpp"
#include "base/encoding/hex.hpp"

namespace quillmarsh {

bool is_sha256_digest_text(std::string_view text) noexcept {
  return text.starts_with("sha256:") && is_lowercase_hex(text.substr(7), 64);
}

bool is_hex_sha256_text(std::string_view text) noexcept { return is_lowercase_hex(text, 64); }

std::string sha256_prefixed_hex(std::span<const std::uint8_t> bytes) {
  return "sha256:" + lower_hex_encode(crypto::sha256(bytes));
}

std::string sha256_prefixed_hex(std::string_view bytes) { return sha256_prefixed_hex(crypto::as_bytes(bytes)); }

std::string derive_device_id(std::string_view app_instance_id) {
  std::string input = "quillmarsh.desktop.device.v1\n";
  input += app_instance_id;
  input += '\n';
  return "device_" + lower_hex_encode(crypto::sha256(input));
}

}  // namespace quillmarsh

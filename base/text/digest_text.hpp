#pragma once

// Text forms of SHA-256 digests that records and identifiers carry.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillmarsh {

// "sha256:" followed by 64 lowercase hex digits (71 bytes in all).
bool is_sha256_digest_text(std::string_view text) noexcept;

// Exactly 64 lowercase hex digits, no prefix.
bool is_hex_sha256_text(std::string_view text) noexcept;

// "sha256:" and the lowercase hex SHA-256 of the bytes.
std::string sha256_prefixed_hex(std::span<const std::uint8_t> bytes);
std::string sha256_prefixed_hex(std::string_view bytes);

// "device_" and the lowercase hex SHA-256 of
// "quillmarsh.desktop.device.v1\n" + app_instance_id + "\n".
std::string derive_device_id(std::string_view app_instance_id);

}  // namespace quillmarsh

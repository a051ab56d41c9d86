#pragma once

// Standard padded base64 for the key texts of this kit. Internal: the shared
// encodings module replaces it once it is available to the crypto sources.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::crypto::detail {

std::string base64_encode(std::span<const std::uint8_t> bytes);
// Padded standard base64 only; the unused low bits must be zero, so a text
// that decodes re-encodes to itself.
std::optional<std::vector<std::uint8_t>> base64_decode_canonical(std::string_view text);

}  // namespace quillmarsh::crypto::detail

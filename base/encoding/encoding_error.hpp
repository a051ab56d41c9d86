#pragma once

// Why a text did not decode. The decoders never echo the offending text, so a
// sentence is safe to show even when the input was a secret.

#include <string_view>

namespace quillmarsh {

enum class EncodingError {
  odd_length,         // hex text with an odd number of digits
  invalid_character,  // a byte outside the alphabet (or the wrong case in strict mode)
  invalid_length,     // a base64 length that no byte string encodes to
  invalid_padding,    // '=' missing where required, present where forbidden, or misplaced
  trailing_bits,      // unused low bits of the last base64 character are not zero
};

std::string_view sentence(EncodingError error) noexcept;

}  // namespace quillmarsh

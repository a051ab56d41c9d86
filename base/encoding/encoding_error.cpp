/*
 * Maps each decoding error to one fixed English sentence; the returned views point at string
 * literals, so they stay valid for the whole run.
 */
#include "base/encoding/encoding_error.hpp"

namespace quillmarsh {

std::string_view sentence(EncodingError error) noexcept {
  switch (error) {
    case EncodingError::odd_length: return "hex text has an odd number of digits";
    case EncodingError::invalid_character: return "text holds a character outside its alphabet";
    case EncodingError::invalid_length: return "base64 text has an impossible length";
    case EncodingError::invalid_padding: return "base64 padding is missing, superfluous or misplaced";
    case EncodingError::trailing_bits: return "base64 text has non-zero trailing bits";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "text does not decode";
}

}  // namespace quillmarsh

// Reads arbitrary text as standard padded base64, as URL-safe unpadded
// base64 (each canonically and leniently) and as hex. A canonical decode
// must re-encode to the very same text; a lenient decode must agree with the
// canonical one wherever that accepts, and its bytes must survive a round
// trip; hex must re-encode to the text up to letter case.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"

namespace {

using namespace quillmarsh;

void check(bool ok) {
  if (!ok) std::abort();
}

using Decoder = Result<std::vector<std::uint8_t>, EncodingError> (*)(std::string_view, Base64Decoding);
using Encoder = std::string (*)(std::span<const std::uint8_t>);
using LengthCheck = bool (*)(std::string_view, std::size_t);

void base64_form(std::string_view text, Decoder decode, Encoder encode, LengthCheck canonical_of_length) {
  auto canonical = decode(text, Base64Decoding::canonical);
  auto lenient = decode(text, Base64Decoding::lenient);
  if (canonical) {
    check(encode(*canonical) == text);
    check(lenient && *lenient == *canonical);
    check(canonical_of_length(text, canonical->size()));
    check(!canonical_of_length(text, canonical->size() + 1));
  } else {
    check(!canonical_of_length(text, text.size() / 4 * 3));
  }
  if (lenient) {
    // Every four characters carry three bytes; a short last group one or two.
    check(lenient->size() <= text.size() * 3 / 4);
    const std::string again = encode(*lenient);
    auto back = decode(again, Base64Decoding::canonical);
    check(back && *back == *lenient);
  }
}

void hex(std::string_view text) {
  auto any = hex_decode(text, HexDigits::any_case);
  auto lower = hex_decode(text, HexDigits::lower_only);
  std::string lowered(text), raised(text);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : raised) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const bool lower_digits_only = text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  check(is_lowercase_hex(text, text.size()) == lower_digits_only);
  check(!is_lowercase_hex(text, text.size() + 1));
  check(lower.has_value() == (lower_digits_only && text.size() % 2 == 0));
  if (lower) {
    check(lower_hex_encode(*lower) == text);
    check(any && *any == *lower);
  }
  if (!any) {
    check(!lower);
    check(any.error() == (text.size() % 2 != 0 ? EncodingError::odd_length : EncodingError::invalid_character));
    return;
  }
  check(any->size() * 2 == text.size());
  check(lower_hex_encode(*any) == lowered);
  check(upper_hex_encode(*any) == raised);
  check(lower.has_value() == (lowered == text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  base64_form(text, base64_decode, base64_encode, is_canonical_base64_of_length);
  base64_form(text, base64url_decode, base64url_encode, is_canonical_base64url_of_length);
  hex(text);
  // The encoders take any bytes; what they write decodes back canonically.
  const std::span<const std::uint8_t> bytes(data, size);
  for (auto [decode, encode] : {std::pair<Decoder, Encoder>{base64_decode, base64_encode},
                                std::pair<Decoder, Encoder>{base64url_decode, base64url_encode}}) {
    auto back = decode(encode(bytes), Base64Decoding::canonical);
    check(back && std::equal(back->begin(), back->end(), bytes.begin(), bytes.end()));
  }
  auto back = hex_decode(lower_hex_encode(bytes), HexDigits::lower_only);
  check(back && std::equal(back->begin(), back->end(), bytes.begin(), bytes.end()));
  return 0;
}

/*
 * Converts between bytes and Base58 text, with or without a four-byte checksum. Both directions
 * treat the input as one big number and change its base by long multiplication in a buffer filled
 * from the right; leading zero bytes carry no numeric value, so they travel separately as leading
 * '1' characters. The Base58Check functions wrap the plain ones, adding the checksum before
 * encoding and testing it after decoding. Working buffers are secret containers because payloads
 * may be keys.
 */
#include "base/crypto/base58.hpp"

#include <algorithm>

#include "base/crypto/hash.hpp"

namespace quillmarsh::crypto {
namespace {

constexpr char alphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

int digit_of(char c) noexcept {
  // The search stops at 58 to leave out the array's terminating NUL, which would otherwise count
  // as a digit.
  const char* found = std::find(alphabet, alphabet + 58, c);
  return found == alphabet + 58 ? -1 : static_cast<int>(found - alphabet);
}

// Writes the base-58 digits into `out` (a SecretStdString-like container with
// push_back), most significant first.
template <class Text>
void encode_into(std::span<const std::uint8_t> bytes, Text& out) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // log(256)/log(58) < 1.37: enough base-58 digits for the rest.
  SecretVector digits((bytes.size() - zeros) * 137 / 100 + 1, 0);
  std::size_t used = 0;
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    unsigned carry = bytes[i];
    std::size_t j = 0;
    // Multiplies the number so far by 256 and adds the next byte. The walk goes on past a zero
    // carry while j < used, because those digits still need multiplying. Bytes 00 01 00 give one
    // zero and the number 256, which is digits 4 and 24, so the text is "15R".
    for (auto it = digits.rbegin(); (carry != 0 || j < used) && it != digits.rend(); ++it, ++j) {
      carry += 256u * *it;
      *it = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    used = j;
  }
  // Skips the unused front of the generously sized buffer. If all the bytes were zero nothing
  // remains, and the text is only '1's.
  auto first = std::find_if(digits.begin(), digits.end(), [](std::uint8_t d) { return d != 0; });
  out.append(zeros, '1');
  for (auto it = first; it != digits.end(); ++it) out.push_back(alphabet[*it]);
}

SecretVector with_checksum(std::span<const std::uint8_t> payload) {
  SecretVector data(payload.begin(), payload.end());
  auto check = double_sha256(payload);
  data.insert(data.end(), check.begin(), check.begin() + 4);
  // The digest derives from a payload that may be secret.
  secure_clear(check.data(), check.size());
  return data;
}

}  // namespace

std::string sentence(Base58Error error) {
  switch (error) {
    case Base58Error::invalid_character:
      return "the text is not valid Base58";
    case Base58Error::too_long:
      return "the Base58 text is too long";
    case Base58Error::too_short:
      return "the Base58Check text is too short";
    case Base58Error::checksum_mismatch:
      return "the Base58Check checksum does not match";
  }
  return "Base58 decoding failed";
}

std::string base58_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  encode_into(bytes, out);
  return out;
}

Result<SecretBytes, Base58Error> base58_decode(std::string_view text) {
  // The conversion's work grows with the square of the length, so the limit comes before any of
  // it.
  if (text.size() > base58_max_text) return unexpected(Base58Error::too_long);
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  // log(58)/log(256) < 0.733: enough bytes for the rest.
  SecretVector bytes((text.size() - ones) * 733 / 1000 + 1, 0);
  std::size_t used = 0;
  for (std::size_t i = ones; i < text.size(); ++i) {
    const int d = digit_of(text[i]);
    if (d < 0) return unexpected(Base58Error::invalid_character);
    unsigned carry = static_cast<unsigned>(d);
    std::size_t j = 0;
    // The encoder's loop with the bases swapped: "15R" becomes 4 * 58 + 24 = 256, hence 00 01 00.
    for (auto it = bytes.rbegin(); (carry != 0 || j < used) && it != bytes.rend(); ++it, ++j) {
      carry += 58u * *it;
      *it = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    used = j;
  }
  auto first = std::find_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; });
  SecretBytes out(ones);
  out.append(std::span<const std::uint8_t>(bytes.data() + (first - bytes.begin()), bytes.end() - first));
  return out;
}

std::string base58check_encode(std::span<const std::uint8_t> payload) {
  return base58_encode(with_checksum(payload));
}

SecretString base58check_encode_secret(std::span<const std::uint8_t> payload) {
  // Collected here and not in a std::string, whose freed buffers would keep the text.
  SecretStdString text;
  encode_into(with_checksum(payload), text);
  return SecretString(std::string_view(text.data(), text.size()));
}

Result<SecretBytes, Base58Error> base58check_decode(std::string_view text) {
  auto decoded = base58_decode(text);
  if (!decoded) return unexpected(decoded.error());
  // Guards the subtraction below; exactly four bytes pass as an empty payload with its checksum.
  if (decoded->size() < 4) return unexpected(Base58Error::too_short);
  const auto payload = decoded->span().first(decoded->size() - 4);
  const auto check = double_sha256(payload);
  if (!constant_time_equal(std::span(check).first(4), decoded->span().last(4)))
    return unexpected(Base58Error::checksum_mismatch);
  // Copies the payload out, since the span points into `decoded`, which ends with this function.
  return SecretBytes(payload);
}

}  // namespace quillmarsh::crypto

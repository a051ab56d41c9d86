// Reads arbitrary text as Base58 and as Base58Check. Base58 with leading '1'
// for leading zero bytes is one-to-one, so whatever decodes must encode back
// to the very same text, and the checked form must agree with the plain one.
// The input bytes are also encoded and must decode back to themselves.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto/base58.hpp"

namespace {

using namespace quillmarsh::crypto;

void check(bool ok) {
  if (!ok) std::abort();
}

bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

void decode_text(std::string_view text) {
  auto plain = base58_decode(text);
  auto checked = base58check_decode(text);
  if (!plain) {
    // The checked form refuses for the same reason.
    check(!checked && checked.error() == plain.error());
    check(plain.error() == Base58Error::too_long ? text.size() > base58_max_text
                                                 : text.find_first_not_of("123456789ABCDEFGHJKLMNPQRSTUVWXYZ"
                                                                          "abcdefghijkmnopqrstuvwxyz") !=
                                                       std::string_view::npos);
    return;
  }
  check(base58_encode(plain->span()) == text);
  if (!checked) {
    check(checked.error() == (plain->size() < 4 ? Base58Error::too_short : Base58Error::checksum_mismatch));
    return;
  }
  check(checked->size() + 4 == plain->size() && same(checked->span(), plain->span().first(checked->size())));
  check(base58check_encode(checked->span()) == text);
  check(base58check_encode_secret(checked->span()).view() == text);
}

void encode_bytes(std::span<const std::uint8_t> bytes) {
  const std::string text = base58_encode(bytes);
  auto back = base58_decode(text);
  if (text.size() > base58_max_text) {
    check(!back && back.error() == Base58Error::too_long);
  } else {
    check(back && same(back->span(), bytes));
  }
  const std::string checked_text = base58check_encode(bytes);
  check(base58check_encode_secret(bytes).view() == checked_text);
  auto checked = base58check_decode(checked_text);
  if (checked_text.size() > base58_max_text) {
    check(!checked && checked.error() == Base58Error::too_long);
  } else {
    check(checked && same(checked->span(), bytes));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  decode_text(std::string_view(reinterpret_cast<const char*>(data), size));
  // Encoding is quadratic: a prefix long enough to pass the decoders' bound
  // keeps the runs fast.
  encode_bytes(std::span(data, std::min<std::size_t>(size, 800)));
  return 0;
}

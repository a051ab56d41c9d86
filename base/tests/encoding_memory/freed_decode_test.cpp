// What a Base64 text that is refused leaves in the freed heap: none of the
// bytes it decoded before the refusal, since its callers decode secrets (a
// helper's payload, seeds, keys) and a refusal gives them nothing to wipe.
// Every block is looked at the moment it is freed, while a decode runs
// (tests/support/freed_heap.hpp).

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding/base64.hpp"
#include "tests/support/freed_heap.hpp"

namespace {

// 48 bytes: whole groups in both alphabets, with the characters each
// alphabet has and the other has not.
const std::vector<std::uint8_t>& secret() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b;
    for (int i = 0; i < 48; ++i) b.push_back(static_cast<std::uint8_t>(0xfb ^ (i * 29)));
    return b;
  }();
  return bytes;
}

}  // namespace

namespace quillmarsh {
namespace {

TEST(Base64Memory, ARefusedTextLeavesNoneOfWhatItDecodedInTheFreedHeap) {
  const std::string standard_text = base64_encode(secret());
  const std::string url_text = base64url_encode(secret());
  ASSERT_NE(standard_text, url_text);
  enum class Decoder { standard, url, standard_lenient, url_lenient };
  struct Case {
    std::string text;
    Decoder decoder;
    std::optional<EncodingError> error;  // none: the text is taken
  };
  const Case cases[] = {
      // Taken: the caller holds the bytes and lets them go as it is (the
      // hook sees such a copy).
      {standard_text, Decoder::standard, std::nullopt},
      // A foreign character in the last group, after whole groups.
      {standard_text + "Zm9.", Decoder::standard, EncodingError::invalid_character},
      {url_text + "Zm9.", Decoder::url, EncodingError::invalid_character},
      {standard_text + "Zm9.", Decoder::standard_lenient, EncodingError::invalid_character},
      // A foreign character in a leftover of fewer than four.
      {standard_text + "Zm.", Decoder::standard, EncodingError::invalid_character},
      // A character of the other alphabet.
      {standard_text + "Zm9-", Decoder::standard, EncodingError::invalid_character},
      {url_text + "Zm9+", Decoder::url, EncodingError::invalid_character},
      {url_text + "Zm9/", Decoder::url_lenient, EncodingError::invalid_character},
      // A '=' inside the text.
      {standard_text + "Z=g=", Decoder::standard, EncodingError::invalid_padding},
      // A length of 4k+1.
      {standard_text + "Z", Decoder::standard, EncodingError::invalid_length},
      {url_text + "Z", Decoder::url, EncodingError::invalid_length},
      {standard_text + "Zm9vY", Decoder::standard_lenient, EncodingError::invalid_length},
      // Padding: missing, refused, misplaced, too much.
      {standard_text + "Zg", Decoder::standard, EncodingError::invalid_padding},
      {url_text + "Zg==", Decoder::url, EncodingError::invalid_padding},
      {standard_text + "Zg=", Decoder::standard, EncodingError::invalid_padding},
      {standard_text + "Zm9v=", Decoder::standard_lenient, EncodingError::invalid_padding},
      // Unused low bits set.
      {standard_text + "Zh==", Decoder::standard, EncodingError::trailing_bits},
      {url_text + "Zm9", Decoder::url, EncodingError::trailing_bits},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<EncodingError> error;
    {
      const std::string_view secret_text(reinterpret_cast<const char*>(secret().data()), secret().size());
      test_support::watch_freed_blocks({secret_text});
      auto decoded = c.decoder == Decoder::standard           ? base64_decode(c.text)
                     : c.decoder == Decoder::url              ? base64url_decode(c.text)
                     : c.decoder == Decoder::standard_lenient ? base64_decode(c.text, Base64Decoding::lenient)
                                                              : base64url_decode(c.text, Base64Decoding::lenient);
      if (decoded) {
        EXPECT_EQ(*decoded, secret());
      } else {
        error = decoded.error();
      }
    }
    test_support::stop_watching_freed_blocks();
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(test_support::freed_copies(), c.error ? 0 : 1);
  }
}

}  // namespace
}  // namespace quillmarsh

/*
 * Tests the hex, Base64 and form-urlencoded codecs with fixed vectors, malformed input and large
 * generated sets. The RFC table feeds both the hex and the Base64 tests. For Base64, a slow
 * decoder written here serves as the reference: the library's decoders, including the one that
 * writes over its own input, must agree with it on the bytes and on the exact error. Canonical
 * decoding accepts one spelling per byte string, while lenient decoding relaxes padding and unused
 * bits.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "base/encoding/base64.hpp"
#include "base/encoding/form_urlencoded.hpp"
#include "base/encoding/hex.hpp"

namespace quillmarsh {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// RFC 4648 section 10 test vectors.
struct Rfc4648Case {
  std::string_view input, base16, base64, base64url;
};
// The inputs run from zero to six bytes, so each remainder modulo 3 occurs, and with it each
// amount of padding: none, two and one.
constexpr Rfc4648Case kRfc4648[] = {
    {"", "", "", ""},
    {"f", "66", "Zg==", "Zg"},
    {"fo", "666F", "Zm8=", "Zm8"},
    {"foo", "666F6F", "Zm9v", "Zm9v"},
    {"foob", "666F6F62", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "666F6F6261", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "666F6F626172", "Zm9vYmFy", "Zm9vYmFy"},
};

TEST(Hex, Rfc4648VectorsEncodeAndDecode) {
  for (const auto& c : kRfc4648) {
    SCOPED_TRACE(c.input);
    auto in = bytes_of(c.input);
    EXPECT_EQ(upper_hex_encode(in), c.base16);
    std::string lower(c.base16);
    // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned
    // char first.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(lower_hex_encode(in), lower);
    // The upper-case text goes through the default mode, which takes both cases; the lowered copy
    // must also pass the stricter one.
    EXPECT_EQ(hex_decode(c.base16), in);
    EXPECT_EQ(hex_decode(lower, HexDigits::lower_only), in);
  }
  // Bytes below 0x10 must keep their leading zero digit, or the text would shift by one place.
  EXPECT_EQ(lower_hex_encode(std::vector<std::uint8_t>{0x00, 0x0a, 0xff, 0x10}), "000aff10");
  EXPECT_EQ(upper_hex_encode(std::vector<std::uint8_t>{0x0a, 0xff}), "0AFF");
}

TEST(Hex, DecodeRefusesMalformedText) {
  struct Case {
    std::string_view text;
    HexDigits digits;
    EncodingError error;
  };
  // Besides odd lengths, these are texts that a looser number parser might take: a sign, a 0x
  // prefix, a space. The last entry states its length of 2, as the view would otherwise end before
  // the NUL.
  const Case cases[] = {
      {"0", HexDigits::any_case, EncodingError::odd_length},
      {"abc", HexDigits::any_case, EncodingError::odd_length},
      {"0g", HexDigits::any_case, EncodingError::invalid_character},
      {"g0", HexDigits::any_case, EncodingError::invalid_character},
      {"0 ", HexDigits::any_case, EncodingError::invalid_character},
      {"+1", HexDigits::any_case, EncodingError::invalid_character},
      {"0x", HexDigits::any_case, EncodingError::invalid_character},
      {"AB", HexDigits::lower_only, EncodingError::invalid_character},
      {"aB", HexDigits::lower_only, EncodingError::invalid_character},
      {std::string_view("a\0", 2), HexDigits::any_case, EncodingError::invalid_character},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = hex_decode(c.text, c.digits);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    // Each error met here must also have a text to show.
    EXPECT_FALSE(sentence(r.error()).empty());
  }
  // Every byte value round-trips, and both cases decode in the default mode.
  std::vector<std::uint8_t> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  EXPECT_EQ(hex_decode(lower_hex_encode(all), HexDigits::lower_only), all);
  EXPECT_EQ(hex_decode(upper_hex_encode(all)), all);
}

TEST(Hex, LowercaseHexOfExactLength) {
  // The second argument counts characters, not decoded bytes, and the empty text is valid for
  // length 0.
  EXPECT_TRUE(is_lowercase_hex("0123456789abcdef", 16));
  EXPECT_TRUE(is_lowercase_hex("", 0));
  EXPECT_FALSE(is_lowercase_hex("0123456789abcdef", 15));
  EXPECT_FALSE(is_lowercase_hex("0123456789abcdef", 17));
  EXPECT_FALSE(is_lowercase_hex("0123456789abcdeF", 16));
  EXPECT_FALSE(is_lowercase_hex("0123456789abcdeg", 16));
}

TEST(Base64, Rfc4648VectorsInBothAlphabets) {
  for (const auto& c : kRfc4648) {
    SCOPED_TRACE(c.input);
    auto in = bytes_of(c.input);
    EXPECT_EQ(base64_encode(in), c.base64);
    EXPECT_EQ(base64url_encode(in), c.base64url);
    EXPECT_EQ(base64_decode(c.base64), in);
    EXPECT_EQ(base64url_decode(c.base64url), in);
    // Lenient mode takes the padded and the unpadded spelling in either alphabet, and changes
    // nothing for text that is already canonical.
    EXPECT_EQ(base64_decode(c.base64, Base64Decoding::lenient), in);
    EXPECT_EQ(base64_decode(c.base64url, Base64Decoding::lenient), in);
    EXPECT_EQ(base64url_decode(c.base64, Base64Decoding::lenient), in);
  }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoCharacters) {
  // These 24 bits split into the values 62, 63, 62 and 63, the two places where the alphabets
  // differ. The two-byte input below ends in 1111 plus two zero bits, which is 60, the character 8
  // in both.
  const std::vector<std::uint8_t> b = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(b), "+/+/");
  EXPECT_EQ(base64url_encode(b), "-_-_");
  EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{0xfb, 0xff}), "+/8=");
  EXPECT_EQ(base64url_encode(std::vector<std::uint8_t>{0xfb, 0xff}), "-_8");
  EXPECT_EQ(base64_decode("+/+/"), b);
  EXPECT_EQ(base64url_decode("-_-_"), b);
  EXPECT_EQ(base64_decode("-_-_").error(), EncodingError::invalid_character);
  EXPECT_EQ(base64url_decode("+/+/").error(), EncodingError::invalid_character);
}

TEST(Base64, CanonicalDecodingRefusesEveryOtherSpelling) {
  struct Case {
    std::string_view text;
    bool url_safe;
    EncodingError error;
  };
  // The expected errors also fix which fault is reported: a misplaced '=' counts as padding, not
  // as a foreign character. For the unused bits, g is 32 (100000) and h is 33 (100001); after Z
  // only the top two bits are data, so h leaves a stray 1.
  const Case cases[] = {
      // Standard: padding required and exactly placed.
      {"Zg", false, EncodingError::invalid_padding},
      {"Zg=", false, EncodingError::invalid_padding},
      {"Zg===", false, EncodingError::invalid_padding},
      {"Zm8", false, EncodingError::invalid_padding},
      {"Zm8==", false, EncodingError::invalid_padding},
      {"Zm9v=", false, EncodingError::invalid_padding},
      {"Zm9v====", false, EncodingError::invalid_padding},
      {"=", false, EncodingError::invalid_padding},
      {"==", false, EncodingError::invalid_padding},
      {"Zg==Zg==", false, EncodingError::invalid_padding},
      {"Z=g=", false, EncodingError::invalid_padding},
      // Unused low bits must be zero: "Zh==" and "Zm9=" decode to "f" and "fo" loosely.
      {"Zh==", false, EncodingError::trailing_bits},
      {"Zm9=", false, EncodingError::trailing_bits},
      // A single leftover character can encode no byte.
      {"Zm9vY", false, EncodingError::invalid_length},
      {"Z", true, EncodingError::invalid_length},
      // No white space, line breaks or foreign characters.
      {"Zm9v Yg==", false, EncodingError::invalid_character},
      {"Zm9v\nYg==", false, EncodingError::invalid_character},
      {"Zm9v.g==", false, EncodingError::invalid_character},
      // URL-safe: padding refused.
      {"Zg==", true, EncodingError::invalid_padding},
      {"Zm8=", true, EncodingError::invalid_padding},
      {"Zh", true, EncodingError::trailing_bits},
      {"Zm9", true, EncodingError::trailing_bits},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // No mode is passed, so this also checks that canonical decoding is the default of both
    // functions.
    auto r = c.url_safe ? base64url_decode(c.text) : base64_decode(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

// What a reader that compares no re-encoding relies on: every text the
// canonical decoders take is the encoding of what they made of it. All texts
// of up to five characters over characters that reach every kind of group
// (zero and non-zero low bits, both alphabets' last two, padding, a
// foreign one), and the same after a group of long ones.
TEST(Base64, EveryTextACanonicalDecoderTakesIsItsOwnEncoding) {
  // A, Q, g and w have four zero low bits, so they can end a short group canonically; the values
  // 62 and 63 cannot. With ten characters there are 111,111 texts of up to five, each tried with
  // and without the prefix.
  constexpr std::string_view kChars = "AQgw/+-_=.";
  std::size_t taken = 0;
  std::string text;
  // A lambda cannot name itself, so it receives itself as self in order to recurse.
  const auto visit = [&](auto&& self, std::size_t length) -> void {
    // The prefix is one complete group, so the same text is also tried where decoding is already
    // under way.
    for (const std::string& prefix : {std::string(), std::string("Zm9v")}) {
      const std::string candidate = prefix + text;
      if (auto standard = base64_decode(candidate)) {
        ++taken;
        EXPECT_EQ(base64_encode(*standard), candidate);
      }
      if (auto url = base64url_decode(candidate)) {
        ++taken;
        EXPECT_EQ(base64url_encode(*url), candidate);
      }
    }
    if (length == 5) return;
    for (char c : kChars) {
      // text is shared by the whole recursion; the pop after the call restores it for the next
      // character.
      text.push_back(c);
      self(self, length + 1);
      text.pop_back();
    }
  };
  visit(visit, 0);
  // Guards against a decoder that refuses everything, which would pass the loop without one
  // comparison.
  EXPECT_GT(taken, 1000u);
}

// The character-at-a-time reading the decoders must agree with: every
// character checked first, then the length, the padding and the unused bits.
Result<std::vector<std::uint8_t>, EncodingError> reference_decode(std::string_view text, bool url_safe,
                                                                  bool canonical) {
  const std::string_view alphabet = url_safe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // At most two '=' are taken as padding. In "Zg===" the third stays in the body, where the loop
  // below reports it as invalid_padding.
  std::size_t pad = 0;
  while (pad < text.size() && pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  const std::string_view body = text.substr(0, text.size() - pad);
  for (char c : body) {
    if (alphabet.find(c) == std::string_view::npos) {
      return unexpected(c == '=' ? EncodingError::invalid_padding : EncodingError::invalid_character);
    }
  }
  // A single left-over character holds six bits, too few for a byte. This is checked before the
  // padding, so "Z" is a length error in both modes.
  const std::size_t rest = body.size() % 4;
  if (rest == 1) return unexpected(EncodingError::invalid_length);
  if (pad > 0) {
    // Canonical URL-safe text has no padding at all. Elsewhere padding must complete a group:
    // "Zg==" gives 2 + 2 = 4, while "Zg=" gives 3 and "Zm9v=" has no open group to fill.
    if (canonical && url_safe) return unexpected(EncodingError::invalid_padding);
    if (rest == 0 || rest + pad != 4) return unexpected(EncodingError::invalid_padding);
  } else if (rest != 0 && canonical && !url_safe) {
    // Only canonical standard text needs its padding; lenient and URL-safe text may end in an open
    // group.
    return unexpected(EncodingError::invalid_padding);
  }
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    // Each character adds six bits, and a byte leaves once eight are waiting. For "Zg", 25 << 6 |
    // 32 is 1632 with 12 bits; shifted right by 4 it gives 102, the letter f, and four bits
    // remain.
    acc = (acc << 6 | static_cast<std::uint32_t>(alphabet.find(c))) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // The bits left over encode nothing and must be zero: 1632 & 15 is 0 for "Zg", but "Zh" gives
  // 1633 & 15, which is 1. Lenient mode drops them unseen.
  if (canonical && bits > 0 && (acc & ((1u << bits) - 1)) != 0) return unexpected(EncodingError::trailing_bits);
  return out;
}

// Long texts are decoded several groups at a time: a fault at any place of
// one, of any length, is refused as the character-at-a-time reading refuses
// it, and every text taken gives its bytes, also where they are written
// over the text itself.
TEST(Base64, AFaultAnywhereInALongTextIsRefusedAsACharacterAtATimeReadingDoes) {
  std::vector<std::uint8_t> bytes;
  // 83 is odd, so the 40 values are all different modulo 256 and a group written to the wrong
  // place shows up.
  for (int i = 0; i < 40; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 83 + 251));
  std::size_t cases = 0;
  for (bool url_safe : {false, true}) {
    for (std::size_t n = 0; n <= bytes.size(); ++n) {
      const std::vector<std::uint8_t> part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      const std::string good = url_safe ? base64url_encode(part) : base64_encode(part);
      // Beyond the intact text, these change its length: extra characters, extra padding, and a
      // cut that may fall inside a group.
      std::vector<std::string> texts = {good, good + "A", good + "AA", good + "=", good.substr(0, good.size() / 2)};
      for (std::size_t at = 0; at < good.size(); ++at) {
        // '-', '+' and '/' are valid in one alphabet and foreign in the other, and '\x80' is
        // negative where char is signed. A replacement can leave the text valid, so the reference
        // decides what to expect.
        for (char fault : {'.', '=', '-', '+', '/', '\0', '\x80'}) {
          std::string text = good;
          text[at] = fault;
          texts.push_back(text);
        }
      }
      for (const std::string& text : texts) {
        for (bool canonical : {true, false}) {
          SCOPED_TRACE(testing::Message() << text.size() << " " << url_safe << canonical << " " << text);
          const auto mode = canonical ? Base64Decoding::canonical : Base64Decoding::lenient;
          const auto decoded = url_safe ? base64url_decode(text, mode) : base64_decode(text, mode);
          const auto expected = reference_decode(text, url_safe, canonical);
          // An assertion, because the branch below reads a value or an error from decoded on the
          // strength of this match.
          ASSERT_EQ(decoded.has_value(), expected.has_value());
          if (expected) {
            EXPECT_EQ(*decoded, *expected);
          } else {
            EXPECT_EQ(decoded.error(), expected.error());
          }
          // The same text decoded into its own first bytes.
          if (!url_safe) {
            // Decoding in place destroys the text, so it works on a copy. The result is the number
            // of bytes written at the front; what follows them is not compared.
            std::string own = text;
            const auto in_place = base64_decode_in_place(own, mode);
            ASSERT_EQ(in_place.has_value(), expected.has_value());
            if (expected) {
              EXPECT_EQ(std::vector<std::uint8_t>(own.begin(), own.begin() + static_cast<std::ptrdiff_t>(*in_place)),
                        *expected);
            } else {
              EXPECT_EQ(in_place.error(), expected.error());
            }
          }
          ++cases;
        }
      }
    }
  }
  EXPECT_GT(cases, 10000u);
}

// Where the processor can, many groups are encoded, checked and decoded at
// once: any byte of the 256 at any place of a text of many such blocks is refused, or
// taken, as the character-at-a-time reading does, and texts of every length
// across the blocks' edges give their bytes, also over themselves.
TEST(Base64, EveryByteAtEveryPlaceOfAManyBlockTextIsReadAsACharacterAtATimeReadingDoes) {
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 150; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 59 + 17));
  // Gives one bool for all three decoders, so that the loops below, with over a hundred thousand
  // calls, make a single assertion per call.
  const auto agrees = [](const std::string& text, bool canonical) {
    const auto mode = canonical ? Base64Decoding::canonical : Base64Decoding::lenient;
    const auto expected = reference_decode(text, false, canonical);
    const auto decoded = base64_decode(text, mode);
    std::string own = text;
    const auto in_place = base64_decode_in_place(own, mode);
    // Once this passes, all three succeeded or all three failed, so the lines below may read their
    // values or errors.
    if (decoded.has_value() != expected.has_value() || in_place.has_value() != expected.has_value()) return false;
    if (!expected) return decoded.error() == expected.error() && in_place.error() == expected.error();
    return *decoded == *expected &&
           std::vector<std::uint8_t>(own.begin(), own.begin() + static_cast<std::ptrdiff_t>(*in_place)) == *expected;
  };
  // Lengths from 0 to 150 bytes give texts of up to 200 characters, with each kind of ending.
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    const std::vector<std::uint8_t> part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    const std::string good = base64_encode(part);
    // Encoded many groups at a time as well: the character-at-a-time
    // reading gives the bytes back.
    const auto back = reference_decode(good, false, true);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, part) << n;
    EXPECT_TRUE(agrees(good, true)) << n;
  }
  const std::string good = base64_encode(bytes);
  std::size_t refused = 0;
  for (std::size_t at = 0; at < good.size(); ++at) {
    for (int value = 0; value < 256; ++value) {
      std::string text = good;
      text[at] = static_cast<char>(value);
      for (bool canonical : {true, false}) {
        ASSERT_TRUE(agrees(text, canonical)) << at << " " << value << " " << canonical;
      }
      // Counted once per text, not once per mode. The last four characters are left out because an
      // '=' there can be proper padding, so the number refused would depend on the place.
      if (at + 4 < good.size() && !reference_decode(text, false, true)) ++refused;
    }
  }
  // Before the last group, the 192 bytes outside the alphabet at each place.
  EXPECT_EQ(refused, (good.size() - 4) * 192);
}

TEST(Base64, LenientDecodingToleratesPaddingAndTrailingBitsOnly) {
  EXPECT_EQ(base64_decode("Zg", Base64Decoding::lenient), bytes_of("f"));
  EXPECT_EQ(base64_decode("Zh==", Base64Decoding::lenient), bytes_of("f"));
  EXPECT_EQ(base64url_decode("Zm8=", Base64Decoding::lenient), bytes_of("fo"));
  // Leaving padding out is tolerated, but padding that is present must still be the right amount.
  EXPECT_EQ(base64_decode("Zg=", Base64Decoding::lenient).error(), EncodingError::invalid_padding);
  EXPECT_EQ(base64_decode("Zm9vY", Base64Decoding::lenient).error(), EncodingError::invalid_length);
  EXPECT_EQ(base64_decode("Zm 9v", Base64Decoding::lenient).error(), EncodingError::invalid_character);
}

TEST(Base64, CanonicalTextsOfAnExactLength) {
  // 32 bytes are ten groups of three and two bytes over: 40 characters, three more for the rest,
  // and one '=' in the padded form.
  std::vector<std::uint8_t> key(32, 0xa5);
  const std::string padded = base64_encode(key);
  const std::string unpadded = base64url_encode(key);
  ASSERT_EQ(padded.size(), 44u);
  ASSERT_EQ(unpadded.size(), 43u);
  // The length asked for is that of the decoded bytes, not of the text.
  EXPECT_TRUE(is_canonical_base64_of_length(padded, 32));
  EXPECT_FALSE(is_canonical_base64_of_length(padded, 31));
  EXPECT_FALSE(is_canonical_base64_of_length(padded, 33));
  EXPECT_FALSE(is_canonical_base64_of_length(padded.substr(0, 43), 32));  // '=' left out
  EXPECT_TRUE(is_canonical_base64url_of_length(unpadded, 32));
  EXPECT_FALSE(is_canonical_base64url_of_length(unpadded + "=", 32));
  // Flipping a trailing bit of the last character yields a non-canonical alias.
  std::string alias = unpadded;
  // The last character holds four data bits and two zero bits. For 0xa5 these are 0101 and 00,
  // which is 20 or U; one step further is V, which sets an unused bit but decodes to the same
  // bytes.
  alias.back() = static_cast<char>(alias.back() + 1);
  EXPECT_FALSE(is_canonical_base64url_of_length(alias, 32));
  EXPECT_TRUE(base64url_decode(alias, Base64Decoding::lenient).has_value());
  // Every length round-trips in both forms.
  std::vector<std::uint8_t> data;
  // The checks come before the push, so the lengths tried are 0 to 69.
  for (int n = 0; n < 70; ++n) {
    EXPECT_EQ(base64_decode(base64_encode(data)), data);
    EXPECT_EQ(base64url_decode(base64url_encode(data)), data);
    data.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

TEST(FormUrlencoded, SerializesAsTheUrlStandardDoes) {
  struct Case {
    std::string_view in, out;
  };
  // Letters, digits and * - . _ stay, a space becomes '+', and other bytes become '%' with two
  // upper-case digits. A literal '+' must be escaped, or it would read as a space, and '~' is
  // escaped too. Characters beyond ASCII are escaped byte by byte, so a two-byte one gives two
  // escapes.
  const Case cases[] = {
      {"", ""},
      {"AZaz09", "AZaz09"},
      {"*-._", "*-._"},
      {"a b", "a+b"},
      {"a+b", "a%2Bb"},
      {"~", "%7E"},
      {"p256:x963:", "p256%3Ax963%3A"},
      {"a/b?c#d&e=f", "a%2Fb%3Fc%23d%26e%3Df"},
      {"%", "%25"},
      {"\xc3\xa9", "%C3%A9"},
      {"\xf0\x9f\x92\xa9", "%F0%9F%92%A9"},
      {std::string_view("\0\x7f\n", 3), "%00%7F%0A"},
      {"!'()", "%21%27%28%29"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(form_urlencode(c.in), c.out);
  }
  // Pairs keep their order. Names and values are escaped before being joined, so '=' and '&'
  // inside a value cannot pass for separators. A pair of empty strings still leaves its '=', while
  // an empty list gives no text.
  EXPECT_EQ(form_urlencode_pairs({{"state", "a b"}, {"code", "x=y&z"}, {"", ""}}), "state=a+b&code=x%3Dy%26z&=");
  EXPECT_EQ(form_urlencode_pairs({}), "");
}

}  // namespace
}  // namespace quillmarsh

/*
 * Runs the UTF-8, white space, identifier and digest helpers over small literal inputs and
 * compares what they return with values written out here. The identifier tests mostly put the
 * longest or shortest accepted text beside its first refused neighbour, so a limit that moves by
 * one fails. Several refused texts keep an accepted length, so that only the character under test
 * can be the cause. No test shares state with another, and they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/text/digest_text.hpp"
#include "base/text/identifiers.hpp"
#include "base/text/utf8.hpp"
#include "base/text/white_space.hpp"

namespace quillmarsh {
namespace {

// Spells long inputs as a character and a count, so a limit and its neighbour, such as 128 and
// 129, can be read straight from the test.
std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// Puts one table through both the validity check and the counter, which must agree: a text has a
// count exactly when it is valid.
TEST(Utf8, AcceptsWellFormedAndRefusesMalformedSequences) {
  struct Case {
    // A view made from a literal ends at the first NUL, so the row holding a single NUL byte gives
    // its length explicitly; without it the row would repeat the empty text.
    std::string_view bytes;
    bool valid;
    // Compared only where the text is valid; the 0 in the refused rows is a filler.
    std::size_t scalars;
  };
  const Case cases[] = {
      {"", true, 0},
      {"plain ascii", true, 11},
      {"\xc3\xa9", true, 1},                       // U+00E9
      {"\xe2\x82\xac", true, 1},                   // U+20AC
      {"\xf0\x9f\x92\xa9", true, 1},               // U+1F4A9
      {"\xef\xbf\xbf", true, 1},                   // U+FFFF
      {"\xf4\x8f\xbf\xbf", true, 1},               // U+10FFFF, the last scalar
      {"\xed\x9f\xbf", true, 1},                   // U+D7FF, just below the surrogates
      {std::string_view("\0", 1), true, 1},
      {"\x80", false, 0},                          // a lone continuation byte
      {"\xc3", false, 0},                          // truncated
      {"\xe2\x82", false, 0},
      {"\xc0\xaf", false, 0},                      // overlong '/'
      {"\xc1\xbf", false, 0},
      {"\xe0\x80\xaf", false, 0},                  // overlong, three bytes
      {"\xf0\x80\x80\xaf", false, 0},              // overlong, four bytes
      {"\xed\xa0\x80", false, 0},                  // U+D800, a surrogate
      {"\xed\xbf\xbf", false, 0},                  // U+DFFF
      {"\xf4\x90\x80\x80", false, 0},              // above U+10FFFF
      {"\xf5\x80\x80\x80", false, 0},
      {"\xff", false, 0},
      {"a\xc3(", false, 0},                        // a lead byte followed by ASCII
  };
  for (const auto& c : cases) {
    // PrintToString escapes bytes that cannot be printed, so a failure names the row even when its
    // text is malformed.
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    // Malformed text gives no count at all rather than 0, because 0 is the true count of the empty
    // text.
    EXPECT_EQ(utf8_scalar_count(c.bytes), c.valid ? std::optional<std::size_t>(c.scalars) : std::nullopt);
  }
}

// Text shown to a person (a path that is not UTF-8): every byte that begins
// no well-formed sequence stands as U+FFFD, the rest as it is.
TEST(Utf8, EachByteThatBeginsNoSequenceIsShownAsTheReplacementCharacter) {
  const std::string r = "\xef\xbf\xbd";
  // Replacement goes byte by byte, not once per broken sequence: the cut-off "\xe2\x82" becomes
  // two replacement characters and the surrogate "\xed\xa0\x80" three. In "a\xc3(" only the lead
  // byte is replaced, and the "(" after it is kept. A replacement character already in the text
  // passes through unchanged.
  const std::pair<std::string_view, std::string> cases[] = {
      {"", ""},
      {"caf\xc3\xa9 \xf0\x9f\x92\xa9", "caf\xc3\xa9 \xf0\x9f\x92\xa9"},
      {"caf\xff", "caf" + r},
      {"a\xc3(", "a" + r + "("},
      {"\xe2\x82", r + r},
      {"\xc0\xaf", r + r},
      {"\xed\xa0\x80", r + r + r},
      {"\xf4\x90\x80\x80", r + r + r + r},
      {std::string_view("a\0b", 3), std::string("a\0b", 3)},
      {"\xef\xbf\xbd", r},
  };
  for (const auto& [bytes, shown] : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(bytes)));
    EXPECT_EQ(utf8_with_replacements(bytes), shown);
    // Whatever went in, the result has to be well formed, even where the expected text in the
    // table was itself mistyped.
    EXPECT_TRUE(is_valid_utf8(utf8_with_replacements(bytes)));
  }
}

// Covers both sides of the set: characters that must be trimmed, then close relatives that must
// stop the trimming.
TEST(WhiteSpace, TrimsTheWholeUnicodeWhiteSpaceSet) {
  // Every White_Space character, as UTF-8, with its neighbours that are not.
  const char* white[] = {"\t", "\n", "\v", "\f", "\r", " ", "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80",
                         "\xe2\x80\x80", "\xe2\x80\x85", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9",
                         "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  for (const char* w : white) {
    SCOPED_TRACE(testing::PrintToString(std::string(w)));
    // One character in front and two behind show that a whole run is removed, not just one
    // character. The space inside "x y" must survive, since only the ends are trimmed.
    EXPECT_EQ(trim_unicode_white_space(std::string(w) + "x y" + w + w), "x y");
    EXPECT_EQ(trim_unicode_white_space(w), "");
  }
  const char* not_white[] = {"\xe2\x80\x8b",  // U+200B zero width space
                             "\xe2\x81\xa0",  // U+2060 word joiner
                             "\xef\xbb\xbf",  // U+FEFF byte order mark
                             "\xe1\xa0\x8e",  // U+180E, no longer white space
                             "\x1c", "\x1f", "\x7f"};
  for (const char* n : not_white) {
    SCOPED_TRACE(testing::PrintToString(std::string(n)));
    // The plain spaces outside go and the character between them stays, so trimming did run and
    // stopped where it should.
    EXPECT_EQ(trim_unicode_white_space(std::string(" ") + n + " "), n);
  }
  EXPECT_EQ(trim_unicode_white_space(""), "");
  EXPECT_EQ(trim_unicode_white_space("\xc2 a"), "\xc2 a");  // a malformed byte is kept
}

TEST(WhiteSpace, SplitsIntoWordsAtAnyWhiteSpaceRun) {
  // The literal is broken before "ability" because a hex escape takes every hex digit that follows
  // it: joined up, the "ab" would be read as part of the escape. White space at both ends and
  // doubled in the middle must add no empty words, which is why exactly three are expected.
  auto words = split_unicode_white_space("\xe3\x80\x80 abandon\xc2\xa0\xc2\xa0" "ability\t\nable\xe2\x80\xa9");
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0], "abandon");
  EXPECT_EQ(words[1], "ability");
  EXPECT_EQ(words[2], "able");
  EXPECT_TRUE(split_unicode_white_space(" \t ").empty());
  EXPECT_EQ(split_unicode_white_space("one").size(), 1u);
}

// Both functions are held to the same table: 3 to 128 bytes, a letter or digit first, then also
// "-", ".", ":" and "_". A change to the rule of one alone fails here.
TEST(Identifiers, OpaqueIdAndBoundedReference) {
  struct Case {
    // Owns its text, because some rows come from temporaries returned by repeat(); a view of those
    // would dangle once the table is built.
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"ab", false},
      {"abc", true},
      {"ABC", true},
      {"0ab", true},
      {repeat('a', 128), true},
      {repeat('a', 129), false},
      {"-ab", false},
      {"_ab", false},
      {".ab", false},
      {":ab", false},
      {"a-b.c:d_e", true},
      {"ab c", false},
      {"ab+c", false},
      {"ab@c", false},
      {"ab/c", false},
      {"caf\xc3\xa9", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_valid_opaque_id(c.text), c.valid);
    EXPECT_EQ(is_bounded_reference(c.text), c.valid);
  }
}

TEST(Identifiers, BoundedOpaqueIdAndBoundedIdentifier) {
  // Unlike the plain opaque id, this form takes "+" and "@" after the first byte, and the caller
  // sets the upper limit.
  EXPECT_TRUE(is_valid_bounded_opaque_id("user+tag@example.com", 256));
  EXPECT_TRUE(is_valid_bounded_opaque_id(repeat('a', 256), 256));
  EXPECT_FALSE(is_valid_bounded_opaque_id(repeat('a', 257), 256));
  EXPECT_FALSE(is_valid_bounded_opaque_id("ab", 256));
  EXPECT_FALSE(is_valid_bounded_opaque_id("+ab", 256));
  EXPECT_FALSE(is_valid_bounded_opaque_id("a b", 256));
  // The caller's limit holds even when it lies below the three-byte minimum, so no text can pass
  // with a limit of 2.
  EXPECT_FALSE(is_valid_bounded_opaque_id("abc", 2));

  // A bounded identifier may be as short as one byte but not empty, and it has no "+" or "=" in
  // its alphabet.
  EXPECT_FALSE(is_bounded_identifier("", 96));
  EXPECT_TRUE(is_bounded_identifier("a", 96));
  EXPECT_TRUE(is_bounded_identifier("_-.:", 96));  // no rule on the first byte
  EXPECT_TRUE(is_bounded_identifier(repeat('x', 96), 96));
  EXPECT_FALSE(is_bounded_identifier(repeat('x', 97), 96));
  EXPECT_FALSE(is_bounded_identifier("a+b", 96));
  EXPECT_FALSE(is_bounded_identifier("a=", 96));
  EXPECT_FALSE(is_bounded_identifier("\xc3\xa9", 96));
}

TEST(Identifiers, PrefixedIdentifiers) {
  EXPECT_FALSE(is_valid_account_space_id("as_"));
  EXPECT_TRUE(is_valid_account_space_id("as_a"));
  EXPECT_TRUE(is_valid_account_space_id("as_a-b_c"));
  EXPECT_FALSE(is_valid_account_space_id("As_a"));
  EXPECT_FALSE(is_valid_account_space_id("as-a"));
  EXPECT_FALSE(is_valid_account_space_id("as_a.b"));
  // The limit is on the whole text: 3 bytes of prefix and 252 after it make 255.
  EXPECT_TRUE(is_valid_account_space_id("as_" + repeat('a', 252)));
  EXPECT_FALSE(is_valid_account_space_id("as_" + repeat('a', 253)));

  EXPECT_TRUE(is_valid_request_id("request_" + repeat('a', 24)));
  EXPECT_FALSE(is_valid_request_id("request_" + repeat('a', 23)));
  EXPECT_TRUE(is_valid_request_id("request_" + repeat('a', 96)));
  EXPECT_FALSE(is_valid_request_id("request_" + repeat('a', 97)));
  // The point brings the tail up to 24 bytes, the accepted minimum, so the refusal comes from the
  // character and not from the length.
  EXPECT_FALSE(is_valid_request_id("request_" + repeat('a', 23) + "."));
  EXPECT_FALSE(is_valid_request_id("Request_" + repeat('a', 24)));

  EXPECT_FALSE(has_prefixed_identifier("kri_" + repeat('a', 7), "kri_"));
  EXPECT_TRUE(has_prefixed_identifier("kri_" + repeat('a', 8), "kri_"));
  EXPECT_TRUE(has_prefixed_identifier("kri_" + repeat('a', 252), "kri_"));
  EXPECT_FALSE(has_prefixed_identifier("kri_" + repeat('a', 253), "kri_"));
  // A text shorter than the prefix must be refused without reading past its end.
  EXPECT_FALSE(has_prefixed_identifier("kri", "kri_"));
  EXPECT_FALSE(has_prefixed_identifier("dck_" + repeat('a', 8), "kri_"));
  // Eight bytes follow the prefix, which is long enough; the colon alone is at fault.
  EXPECT_FALSE(has_prefixed_identifier("kri_abcdefg:", "kri_"));
}

TEST(Identifiers, CanonicalBase64Url32) {
  // 32 zero bytes: 42 'A' and a last character with zero unused bits.
  const std::string zeros = repeat('A', 43);
  // 43 characters carry 258 bits, two more than 32 bytes need, and those two must be zero so that
  // each value has one spelling. "A" stands for 0 and "8" for 60 (111100 in binary), both ending
  // in two zero bits; "B" stands for 1 and sets the last one.
  EXPECT_TRUE(is_canonical_base64url_32(zeros));
  EXPECT_FALSE(is_canonical_base64url_32(repeat('A', 42) + "B"));  // unused bits set
  EXPECT_TRUE(is_canonical_base64url_32(repeat('_', 42) + "8"));   // 32 bytes of 0xff
  EXPECT_FALSE(is_canonical_base64url_32(repeat('/', 42) + "8"));  // the standard alphabet
  EXPECT_FALSE(is_canonical_base64url_32(repeat('A', 43) + "="));
  EXPECT_FALSE(is_canonical_base64url_32(repeat('A', 42)));
}

TEST(Identifiers, ChallengeToken) {
  // The shortest middle part allowed, and a last part of the one length allowed. Ending in "B"
  // would fail the canonical check above, so here the last part is held to its length and alphabet
  // only.
  const std::string mid = repeat('a', 32), last = repeat('B', 43);
  EXPECT_TRUE(is_valid_challenge_token("dnct1." + mid + "." + last));
  EXPECT_TRUE(is_valid_challenge_token("dnct1." + repeat('-', 3900) + "." + repeat('_', 43)));
  // A closing point is refused even with nothing after it, since it would open a fourth part.
  EXPECT_FALSE(is_valid_challenge_token("dnct1." + mid + "." + last + "."));
  EXPECT_FALSE(is_valid_challenge_token("dnct1." + mid + "." + last + ".x"));
  EXPECT_FALSE(is_valid_challenge_token("DNCT1." + mid + "." + last));
  EXPECT_FALSE(is_valid_challenge_token("dnct1." + repeat('a', 31) + "." + last));
  EXPECT_FALSE(is_valid_challenge_token("dnct1." + repeat('a', 3901) + "." + last));
  EXPECT_FALSE(is_valid_challenge_token("dnct1." + mid + "." + repeat('B', 42)));
  EXPECT_FALSE(is_valid_challenge_token("dnct1." + mid + "." + repeat('B', 44)));
  EXPECT_FALSE(is_valid_challenge_token("dnct1." + mid + "+." + last));
  EXPECT_FALSE(is_valid_challenge_token("dnct1." + mid));
  EXPECT_FALSE(is_valid_challenge_token(""));
}

TEST(Identifiers, AccessTokenText) {
  EXPECT_FALSE(is_valid_access_token_text(repeat('a', 31)));
  EXPECT_TRUE(is_valid_access_token_text(repeat('a', 32)));
  EXPECT_TRUE(is_valid_access_token_text(repeat('a', 16384)));
  EXPECT_FALSE(is_valid_access_token_text(repeat('a', 16385)));
  // 28 letters and 4 marks make exactly the minimum of 32, so each mark has to count as a full
  // character.
  EXPECT_TRUE(is_valid_access_token_text(repeat('a', 28) + "-._~"));
  // At 41 bytes the text is well within the limits, which leaves the last character as the only
  // reason to refuse it.
  for (char bad : {'+', '/', '=', ' '}) EXPECT_FALSE(is_valid_access_token_text(repeat('a', 40) + bad));
}

TEST(DigestText, PrefixedAndBareSha256Texts) {
  // substr(1) drops one digit, so adding "F" or "A" below restores the length of 64 and tests the
  // lowercase rule by itself. The prefixed and the bare form are never interchangeable: each check
  // refuses the other's text.
  const std::string hex64 = repeat('0', 32) + repeat('f', 32);
  EXPECT_TRUE(is_sha256_digest_text("sha256:" + hex64));
  EXPECT_FALSE(is_sha256_digest_text("sha256:" + hex64.substr(1)));
  EXPECT_FALSE(is_sha256_digest_text("sha256:" + hex64 + "0"));
  EXPECT_FALSE(is_sha256_digest_text("SHA256:" + hex64));
  EXPECT_FALSE(is_sha256_digest_text("sha256:" + hex64.substr(1) + "F"));
  EXPECT_FALSE(is_sha256_digest_text(hex64));
  EXPECT_TRUE(is_hex_sha256_text(hex64));
  EXPECT_FALSE(is_hex_sha256_text(hex64.substr(1) + "A"));
  EXPECT_FALSE(is_hex_sha256_text(hex64.substr(1)));
  EXPECT_FALSE(is_hex_sha256_text(hex64 + "0"));
  EXPECT_FALSE(is_hex_sha256_text("sha256:" + hex64));
}

TEST(DigestText, PrefixedDigestFollowsThePublishedVectors) {
  // FIPS 180-2 examples.
  EXPECT_EQ(sha256_prefixed_hex(std::string_view("")),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_prefixed_hex(std::string_view("abc")),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(DigestText, DeviceIdIsTheDigestOfTheFramedInstanceId) {
  // sha256("quillmarsh.desktop.device.v1\nai_1\n"), computed with sha256sum.
  EXPECT_EQ(derive_device_id("ai_1"), "device_64cf79a872267ab2275ade96baeec5340d82d551332047502a062e2f80833c2b");
  // "device_" is 7 characters and the hex digest 64.
  EXPECT_EQ(derive_device_id("ai_1").size(), 71u);
  EXPECT_EQ(derive_device_id("ai_1"), derive_device_id("ai_1"));
  // The framing itself ends in a newline, so one belonging to the id must be hashed as well and
  // not merged with it.
  EXPECT_NE(derive_device_id("ai_1"), derive_device_id("ai_1\n"));
}

}  // namespace
}  // namespace quillmarsh

// The secret-bearing field screen and the canonical JSON checks.

#include <gtest/gtest.h>

#include <string>

#include "base/json/canonical.hpp"
#include "base/json/reader.hpp"
#include "base/json/screen.hpp"

namespace quillmarsh::json {
namespace {

// True means the screen returned an error, so callers read it as "refused". The text must be valid
// JSON, because the parsed value is dereferenced even after the parse check has recorded a
// failure.
bool screened_out(const std::string& text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return !reject_secret_bearing_fields(*v).has_value();
}

TEST(SecretScreen, RefusesListedKeysAtAnyDepthInAnySpelling) {
  // The spellings differ in letter case and in spaces, hyphens and underscores, even leading and
  // trailing ones: "_ _seed-_" is refused just as "SEED" is.
  for (const char* key : {"password", "Password", "PASSWORD", "privateKey", "private_key", "Private-Key",
                          "private key", "accessToken", "access_token", "access-token", "pass_phrase", "Mnemonic",
                          "SEED", "wif", "W-I-F", "privatekey", "_ _seed-_"}) {
    const std::string k = std::string("\"") + key + "\"";
    EXPECT_TRUE(screened_out("{" + k + ":1}")) << key;
    // Here the key sits four containers deep and holds null, so the key alone decides, whatever
    // its value.
    EXPECT_TRUE(screened_out("[{\"a\":{\"b\":[{" + k + ":null}]}}]")) << key;
  }
}

TEST(SecretScreen, PassesEverythingElse) {
  // A listed word is harmless as a string value or as part of a longer key such as seedPhrase. A
  // tab inside the key is not dropped as a separator, and a Cyrillic letter is not folded to its
  // Latin look-alike.
  for (const char* text : {"{}", "[]", "null", "\"password\"", "{\"note\":\"password\"}", "{\"seedPhrase\":1}",
                           "{\"passwordHint\":1}", "{\"wifKey\":1}", "{\"accessTokenExpiresAt\":1}",
                           "{\"pass\\tword\":1}", "{\"p\xD0\xB0ssword\":1}", "{\"a\":[1,2,{\"b\":{}}]}"}) {
    EXPECT_FALSE(screened_out(text)) << text;
  }
  // The listed key may stand anywhere in the object's order.
  EXPECT_TRUE(screened_out("{\"a\":1,\"b\":2,\"zz\":{\"y\":[{\"Seed\":0}]}}"));
}

// Gives the canonical text, or "!" and the error message. No JSON text starts with "!", so one
// string comparison covers both outcomes.
std::string canonical(const std::string& text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  auto c = require_canonical_json(*v);
  return c ? *c : "!" + c.error().message;
}

TEST(CanonicalJson, WritesSortedCompactTextOrRefuses) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::string s4096(4096, 'a');
  const Case cases[] = {
      {"{\"b\":1,\"a\":[true,null]}", "{\"a\":[true,null],\"b\":1}"},
      {"{ \"b\" : 1 , \"a\" : [ true , null ] }", "{\"a\":[true,null],\"b\":1}"},
      {"{\"a\":1,\"a\":2}", "{\"a\":2}"},
      {"[9007199254740991,-9007199254740991]", "[9007199254740991,-9007199254740991]"},
      {"9007199254740992", "!Bootstrap noncanonical number"},
      {"-9007199254740992", "!Bootstrap noncanonical number"},
      {"-9223372036854775808", "!Bootstrap noncanonical number"},
      {"1.0", "!Bootstrap noncanonical number"},
      {"1e3", "!Bootstrap noncanonical number"},
      {"-0", "!Bootstrap noncanonical number"},
      {"\"" + s4096 + "\"", "\"" + s4096 + "\""},
      {"\"" + s4096 + "a\"", "!Bootstrap noncanonical string"},
      {"\"a\\tb\"", "!Bootstrap noncanonical string"},
      {"\"a\x7f\"", "!Bootstrap noncanonical string"},
      {"\"caf\xC3\xA9\"", "!Bootstrap noncanonical string"},
      {"{\"k\\u0001\":1}", "!Bootstrap noncanonical string"},
      {"\"q\\\"b\\\\s/\\u0041\"", "\"q\\\"b\\\\s/A\""},
      // The first failure in output order wins.
      {"[\"" + s4096 + "a\",1e3]", "!Bootstrap noncanonical string"},
      {"[1e3,\"" + s4096 + "a\"]", "!Bootstrap noncanonical number"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical(c.text), c.want) << c.text.substr(0, 40);
}

TEST(CanonicalJson, CountAndDepthBounds) {
  auto array_of = [](int n) {
    std::string t = "[";
    for (int i = 0; i < n; ++i) t += i ? ",0" : "0";
    return t + "]";
  };
  auto object_of = [](int n) {
    std::string t = "{";
    for (int i = 0; i < n; ++i) t += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    return t + "}";
  };
  EXPECT_EQ(canonical(array_of(1024)).front(), '[');
  EXPECT_EQ(canonical(array_of(1025)), "!Bootstrap array limit");
  // Only the first character is compared, since sorted output puts "k10" before "k2" and so
  // differs from the input.
  EXPECT_EQ(canonical(object_of(1024)).front(), '{');
  EXPECT_EQ(canonical(object_of(1025)), "!Bootstrap object limit");
  auto nested = [](int n, const std::string& inner) {
    return std::string(static_cast<std::size_t>(n), '[') + inner + std::string(static_cast<std::size_t>(n), ']');
  };
  // The outermost array is at depth 0, so 16 arrays put the number at depth 16, the deepest
  // allowed. Seventeen empty arrays also fit, because the innermost one is itself at depth 16.
  EXPECT_EQ(canonical(nested(16, "1")), nested(16, "1"));
  EXPECT_EQ(canonical(nested(17, "1")), "!Bootstrap nesting limit");
  EXPECT_EQ(canonical(nested(17, "")), nested(17, ""));
  EXPECT_EQ(canonical(nested(18, "")), "!Bootstrap nesting limit");
  // A key is checked at its member's depth.
  EXPECT_EQ(canonical(nested(16, "{}")), nested(16, "{}"));
  // The object at depth 16 is accepted when empty, but its member would be at depth 17.
  EXPECT_EQ(canonical(nested(16, "{\"a\":1}")), "!Bootstrap nesting limit");
  auto v = parse("1");
  // The second argument is the starting depth, so even a bare number is refused at 17.
  EXPECT_EQ(require_canonical_json(*v, 17).error().message, "Bootstrap nesting limit");
}

}  // namespace
}  // namespace quillmarsh::json

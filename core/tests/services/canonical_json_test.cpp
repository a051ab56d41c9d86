// The member lists of the canonical JSON writers and the custody payload error.

#include "core/services/canonical_json.hpp"

#include <gtest/gtest.h>

namespace quillmarsh::services {
namespace {

// Builds an object value from key and value pairs, so the tests can list members out of order.
json::Value object(std::initializer_list<json::Value::Object::value_type> members) {
  return json::Value(json::Value::Object(members));
}

// Members come back in the order of the key list passed in. The whole-object text sorts by key
// instead: `b` is given first here, yet `a` is written first, at every depth.
TEST(CanonicalJsonMembers, KeysAndValuesAsTheWriterWritesThem) {
  const auto value = object({{"b", json::Value(true)}, {"a", json::Value(1)}});
  const auto members = canonical_json_members(value.as_object(), {"a", "b"});
  EXPECT_EQ(members, (std::vector<std::string>{"\"a\":1", "\"b\":true"}));
  EXPECT_EQ(canonical_json_text(value).size(), 16U);
  EXPECT_EQ(canonical_json_text(value), R"({"a":1,"b":true})");

  const auto odd = object({{"q\"b\\n\n", json::Value(0)}, {std::string("u\x1f"), json::Value(0)}, {"\xc3\xa9", json::Value(0)}});
  EXPECT_EQ(canonical_json_members(odd.as_object(), {"q\"b\\n\n"})[0], R"("q\"b\\n\n":0)");
  EXPECT_EQ(canonical_json_members(odd.as_object(), {"u\x1f"})[0], R"("u\u001f":0)");
  EXPECT_EQ(canonical_json_members(odd.as_object(), {"\xc3\xa9"})[0], "\"\xc3\xa9\":0");
  EXPECT_TRUE(canonical_json_members(json::Value::Object{}, {}).empty());
  EXPECT_EQ(canonical_json_text(object({{"z", object({{"y", json::Value(json::Value::Array{json::Value(2)})}, {"x", json::Value()}})}})),
            R"({"z":{"x":null,"y":[2]}})");
}

// The last argument is the depth already reached. At 16 an object with a member is refused, but an
// empty one still passes.
TEST(RequireCanonicalJsonMembers, BoundsKeysBeforeValues) {
  const std::string long_key(4096, 'k');
  const auto fine = object({{long_key, json::Value(1)}, {"q\"", json::Value("v")}});
  auto members = require_canonical_json_members(fine.as_object(), {long_key, "q\""}, 0);
  ASSERT_TRUE(members);
  EXPECT_EQ((*members)[1], R"("q\"":"v")");
  // The value 1.5 would be refused as well, so the string error shows that a key is judged before
  // its value.
  for (const std::string& key : {std::string(4097, 'k'), std::string("a\nb"), std::string("a\tb"), std::string("\xc3\xa9")}) {
    const auto bad = object({{key, json::Value(1.5)}});
    auto result = require_canonical_json_members(bad.as_object(), {key}, 0);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Bootstrap noncanonical string");
  }
  const auto deep = object({{"a", json::Value(1)}});
  EXPECT_EQ(require_canonical_json_members(deep.as_object(), {"a"}, 16).error(), "Bootstrap nesting limit");
  EXPECT_TRUE(require_canonical_json_members(json::Value::Object{}, {}, 16));
  // Members are taken one at a time: the bad number in `b` is reported before the bad key after it
  // is looked at.
  const auto order = object({{"a", json::Value(1)}, {"b", json::Value(1.5)}, {"c\n", json::Value(1)}});
  EXPECT_EQ(require_canonical_json_members(order.as_object(), {"a", "b", "c\n"}, 0).error(),
            "Bootstrap noncanonical number");
}

// Both the parser's message and its position are dropped, as the message may quote the payload.
TEST(CustodyPayloadError, NeverEchoesThePayload) {
  EXPECT_EQ(invalid_custody_helper_payload_error(json::Error{"invalid type: secret", 1, 2}),
            "Windows Keystead custody helper payload is invalid");
}

}  // namespace
}  // namespace quillmarsh::services

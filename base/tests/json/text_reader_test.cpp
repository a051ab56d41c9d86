// The text road underneath every reader: value kinds, syntax failures with
// their exact texts and positions, the nesting allowance, and the writers.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json/length.hpp"
#include "base/json/reader.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"

namespace quillmarsh::json {
namespace {

struct SyntaxCase {
  std::string text;
  std::string sentence;
};

TEST(TextReader, SyntaxFailuresGiveTheExactSentenceAndPosition) {
  const SyntaxCase cases[] = {
      SyntaxCase{"", "EOF while parsing a value at line 1 column 0"},
      SyntaxCase{"   \n  ", "EOF while parsing a value at line 2 column 2"},
      SyntaxCase{"[", "EOF while parsing a list at line 1 column 1"},
      SyntaxCase{"[1,", "EOF while parsing a value at line 1 column 3"},
      SyntaxCase{"{", "EOF while parsing an object at line 1 column 1"},
      SyntaxCase{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      SyntaxCase{"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      SyntaxCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
      SyntaxCase{"[1,]", "trailing comma at line 1 column 4"},
      SyntaxCase{"{\"a\":1,}", "trailing comma at line 1 column 8"},
      SyntaxCase{"[\n1,\n]", "trailing comma at line 3 column 1"},
      SyntaxCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
      SyntaxCase{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      SyntaxCase{"{\"a\" 1}", "expected `:` at line 1 column 6"},
      SyntaxCase{"{1:2}", "key must be a string at line 1 column 2"},
      SyntaxCase{"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
      SyntaxCase{"nul", "EOF while parsing a value at line 1 column 3"},
      SyntaxCase{"nulx", "expected ident at line 1 column 4"},
      SyntaxCase{"tru", "EOF while parsing a value at line 1 column 3"},
      SyntaxCase{"fals3", "expected ident at line 1 column 5"},
      SyntaxCase{"x", "expected value at line 1 column 1"},
      SyntaxCase{"[1,x]", "expected value at line 1 column 4"},
      SyntaxCase{"1 2", "trailing characters at line 1 column 3"},
      SyntaxCase{"{}\f", "trailing characters at line 1 column 3"},
      SyntaxCase{"{} {}", "trailing characters at line 1 column 4"},
      SyntaxCase{"\"a\xC2\xA0\" \xC2\xA0", "trailing characters at line 1 column 7"},
      SyntaxCase{"01", "invalid number at line 1 column 2"},
      SyntaxCase{"-", "EOF while parsing a value at line 1 column 1"},
      SyntaxCase{"-a", "invalid number at line 1 column 2"},
      SyntaxCase{"1.", "EOF while parsing a value at line 1 column 2"},
      SyntaxCase{"1.a", "invalid number at line 1 column 3"},
      SyntaxCase{"1e", "EOF while parsing a value at line 1 column 2"},
      SyntaxCase{"1e+x", "invalid number at line 1 column 4"},
      SyntaxCase{"+1", "expected value at line 1 column 1"},
      SyntaxCase{"1e400", "number out of range at line 1 column 5"},
      SyntaxCase{"\"\\x\"", "invalid escape at line 1 column 3"},
      SyntaxCase{"\"\\u00g0\"", "invalid escape at line 1 column 6"},
      SyntaxCase{"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      SyntaxCase{"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      SyntaxCase{"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      SyntaxCase{"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      SyntaxCase{"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      SyntaxCase{"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      SyntaxCase{"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 4"},
      SyntaxCase{"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
      SyntaxCase{"[\"ok\", \"\xF4\x90\x80\x80\"]", "invalid unicode code point at line 1 column 13"}};
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().sentence(), c.sentence) << c.text;
  }
}

// UTF-8 is checked while a string is scanned: the same strings are taken
// and the same refused, at the same place, wherever the bytes above ASCII
// lie (before or after an escape, on either side of a block the scan takes
// at once) and whichever road reads the string: a value tree, a string read
// in place, a key.
TEST(TextReader, StringsAreCheckedAsUtf8WhereverTheirBytesLie) {
  struct Case {
    std::string body;     // between the quotes, as written
    std::string decoded;  // when it reads
    std::string refusal;  // else the sentence's start; its column follows
    std::size_t column;   // from the string's opening quote
  };
  const std::string bad = "invalid unicode code point";
  const std::vector<Case> cases = {
      {"caf\xC3\xA9", "caf\xC3\xA9", "", 0},
      {"\xE2\x80\x94 \xF0\x9F\x98\x80", "\xE2\x80\x94 \xF0\x9F\x98\x80", "", 0},
      {"\\\"x\xE2\x82\xAC\\n", "\"x\xE2\x82\xAC\n", "", 0},
      {"\\u00e9\xC3\xA9", "\xC3\xA9\xC3\xA9", "", 0},
      {"\xC3", "", bad, 3},
      {"\xC3\\n", "", bad, 5},
      {"\\u00e9\xA9", "", bad, 9},
      {"a\xC0\xAF", "", bad, 5},
      {"\xED\xA0\x80", "", bad, 5},
      {"\xF4\x90\x80\x80", "", bad, 6},
      {"\xE2\x80", "", bad, 4},
      {"\xff\x01", "", "control character (\\u0000-\\u001F) found while parsing a string", 3},
  };
  for (const auto& c : cases) {
    // The string moved along by every offset across the first block.
    for (std::size_t pad = 0; pad < 20; ++pad) {
      const std::string body = std::string(pad, 'p') + c.body;
      const std::string text = "\"" + body + "\"";
      const std::string expected_text = std::string(pad, 'p') + c.decoded;
      const std::string at = " at line 1 column " + std::to_string(pad + c.column);
      const std::string key_at = " at line 1 column " + std::to_string(pad + c.column + 1);
      const std::string label = "body " + body;

      auto tree = parse(text);
      TextReader in_place(text);
      ASSERT_TRUE(in_place.peek_value()) << label;
      in_place.eat();
      std::string read;
      auto direct = in_place.parse_string(read);
      TextReader secret_place(text);
      ASSERT_TRUE(secret_place.peek_value()) << label;
      secret_place.eat();
      SecretStdString secret;
      auto secret_read = secret_place.parse_string(secret);
      const std::string object = "{" + text + ":1}";
      TextReader keys(object);
      ASSERT_TRUE(keys.peek_value()) << label;
      keys.eat();
      bool first = true;
      ASSERT_TRUE(keys.has_next_key(first)) << label;
      std::string buffer;
      auto key = keys.parse_key_view(buffer);
      // Passed over, as a value nobody keeps: checked all the same.
      TextReader passed(text);
      auto skipped = passed.skip_value();

      if (c.refusal.empty()) {
        ASSERT_TRUE(tree) << label;
        EXPECT_EQ(tree->as_string(), std::string_view(expected_text)) << label;
        ASSERT_TRUE(direct) << label;
        EXPECT_EQ(read, expected_text) << label;
        ASSERT_TRUE(secret_read) << label;
        EXPECT_EQ(std::string(secret.data(), secret.size()), expected_text) << label;
        ASSERT_TRUE(key) << label;
        EXPECT_EQ(std::string(*key), expected_text) << label;
        ASSERT_TRUE(skipped) << label;
        EXPECT_EQ(passed.offset(), text.size()) << label;
      } else {
        ASSERT_FALSE(tree) << label;
        EXPECT_EQ(tree.error().sentence(), c.refusal + at) << label;
        ASSERT_FALSE(direct) << label;
        EXPECT_EQ(direct.error().sentence(), c.refusal + at) << label;
        ASSERT_FALSE(secret_read) << label;
        EXPECT_EQ(secret_read.error().sentence(), c.refusal + at) << label;
        ASSERT_FALSE(key) << label;
        EXPECT_EQ(key.error().sentence(), c.refusal + key_at) << label;
        ASSERT_FALSE(skipped) << label;
        EXPECT_EQ(skipped.error().sentence(), c.refusal + at) << label;
      }
    }
  }
  // A string the text ends in is cut short, whatever its bytes.
  for (const std::string text : {"\"caf\xC3\xA9", "\"\xC3", "\"0123456789abcdef\xE2\x80"}) {
    auto tree = parse(text);
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().sentence(), "EOF while parsing a string at line 1 column " + std::to_string(text.size()));
    TextReader passed(text);
    auto skipped = passed.skip_value();
    ASSERT_FALSE(skipped);
    EXPECT_EQ(skipped.error().sentence(), "EOF while parsing a string at line 1 column " + std::to_string(text.size()));
  }
}

TEST(TextReader, NestingAllowsOneHundredTwentySevenOpenLevels) {
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok).has_value());
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  auto v = parse(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().sentence(), "recursion limit exceeded at line 1 column 128");
  // Objects and arrays count alike, and a skipped value counts too.
  std::string mixed;
  for (int i = 0; i < 64; ++i) mixed += "{\"a\":[";
  auto m = parse(mixed);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message, "recursion limit exceeded");
  TextReader r(deep);
  ASSERT_FALSE(r.skip_value().has_value());
}

struct KindCase {
  std::string text;
  Kind kind;
  std::string described;
};

TEST(TextReader, NumbersKeepTheKindTheyWereWrittenAs) {
  const KindCase cases[] = {
      {"0", Kind::unsigned_integer, "integer `0`"},
      // The longest numbers that always fit, and the first lengths that may not.
      {"9999999999999999999", Kind::unsigned_integer, "integer `9999999999999999999`"},
      {"10000000000000000000", Kind::unsigned_integer, "integer `10000000000000000000`"},
      {"18446744073709551615", Kind::unsigned_integer, "integer `18446744073709551615`"},
      {"18446744073709551616", Kind::floating, "floating point `1.8446744073709552e19`"},
      {"99999999999999999999", Kind::floating, "floating point `1e20`"},
      {"-9999999999999999999", Kind::floating, "floating point `-1e19`"},
      {"-1", Kind::negative_integer, "integer `-1`"},
      {"-9223372036854775808", Kind::negative_integer, "integer `-9223372036854775808`"},
      {"-9223372036854775809", Kind::floating, "floating point `-9.223372036854776e18`"},
      {"-0", Kind::floating, "floating point `-0.0`"},
      {"1.0", Kind::floating, "floating point `1.0`"},
      {"2.5", Kind::floating, "floating point `2.5`"},
      {"3e0", Kind::floating, "floating point `3.0`"},
      {"1E2", Kind::floating, "floating point `100.0`"},
      {"1e-400", Kind::floating, "floating point `0.0`"},
      {"null", Kind::null, "null"},
      {"true", Kind::boolean, "boolean `true`"},
      {"\"a\\\"b\\n\"", Kind::string, "string \"a\\\"b\\n\""},
      {"[]", Kind::array, "sequence"},
      {"{}", Kind::object, "map"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().sentence();
    EXPECT_EQ(v->kind(), c.kind) << c.text;
    EXPECT_EQ(describe(*v), c.described) << c.text;
  }
  EXPECT_EQ(describe(Value(), Wording::unit_value), "unit value");
}

TEST(TextReader, DecodesEscapesAndSurrogatePairs) {
  auto v = parse("\"\\u0061\\/\\b\\f\\n\\r\\t\\\"\\\\\\ud83d\\ude00\\u00e9\"");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->as_string(), "a/\b\f\n\r\t\"\\\xF0\x9F\x98\x80\xC3\xA9");
}

TEST(Value, ObjectsSortKeysByBytesAndTheLaterDuplicateWins) {
  auto v = parse("{\"b\":1,\"a\":2,\"B\":3,\"ab\":4,\"a\":5}");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(write_compact(*v), "{\"B\":3,\"a\":5,\"ab\":4,\"b\":1}");
  Value::Object o;
  o["b"] = Value(1);
  o["a"] = Value(2);
  EXPECT_EQ(write_compact(Value(o)), "{\"a\":2,\"b\":1}");
}

TEST(Value, NestedObjectsAndArraysAreSortedEachOnItsOwn) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"{}", "{}"},
      {"[]", "[]"},
      {"[{},[],{\"a\":[]}]", "[{},[],{\"a\":[]}]"},
      // Bytes, not letters: upper case first, then "z", then any non-ASCII lead byte.
      {"{\"\u00e9\":1,\"z\":2,\"Z\":3,\"\":4}", "{\"\":4,\"Z\":3,\"z\":2,\"\xC3\xA9\":1}"},
      // Each level keeps its own members: a duplicate inside does not reach out.
      {"{\"b\":{\"y\":1,\"x\":2,\"y\":3},\"a\":[{\"k\":1,\"k\":2},{\"k\":3}],\"b\":{\"q\":0,\"p\":[{\"n\":1}]}}",
       "{\"a\":[{\"k\":2},{\"k\":3}],\"b\":{\"p\":[{\"n\":1}],\"q\":0}}"},
      // Three of one key: the last stays, wherever the others stood.
      {"{\"k\":1,\"a\":0,\"k\":2,\"z\":0,\"k\":3}", "{\"a\":0,\"k\":3,\"z\":0}"},
      {"[[[{\"b\":[1,2],\"a\":[3]}]],4]", "[[[{\"a\":[3],\"b\":[1,2]}]],4]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << v.error().message;
    std::string written = write_compact(*v);
    EXPECT_EQ(written, c.written);
    // What was written reads back to the same tree.
    EXPECT_EQ(*parse(written), *v);
  }
  // A failure deep inside leaves nothing behind for the next document.
  EXPECT_FALSE(parse("{\"a\":[{\"b\":1,\"c\":[2,}]}").has_value());
  EXPECT_EQ(write_compact(*parse("{\"b\":1,\"a\":2}")), "{\"a\":2,\"b\":1}");
}

TEST(Value, ObjectBehavesAsAnOrderedMap) {
  Value::Object o{{"b", Value(1)}, {"a", Value(2)}, {"b", Value(3)}};  // as a map: the first "b" stays
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o.begin()->first, "a");
  EXPECT_EQ(o.at("b"), Value(1));
  EXPECT_FALSE(o.emplace("a", Value(9)).second);
  EXPECT_FALSE(o.try_emplace("a", Value(9)).second);
  EXPECT_EQ(o.at("a"), Value(2));
  EXPECT_FALSE(o.insert_or_assign("a", Value(9)).second);
  EXPECT_EQ(o.at("a"), Value(9));
  EXPECT_TRUE(o.insert_or_assign(std::string("c"), Value(4)).second);
  EXPECT_TRUE(o.insert({"0", Value(5)}).second);
  o["d"] = Value("x");
  EXPECT_TRUE(o["e"].is_null());
  EXPECT_EQ(write_compact(Value(o)), "{\"0\":5,\"a\":9,\"b\":1,\"c\":4,\"d\":\"x\",\"e\":null}");
  EXPECT_TRUE(o.contains("c"));
  EXPECT_EQ(o.count("zz"), 0u);
  EXPECT_EQ(o.find("zz"), o.end());
  EXPECT_EQ(o.erase("c"), 1u);
  EXPECT_EQ(o.erase("c"), 0u);
  o.erase(o.find("0"));
  EXPECT_EQ(write_compact(Value(o)), "{\"a\":9,\"b\":1,\"d\":\"x\",\"e\":null}");
  EXPECT_THROW((void)o.at("zz"), std::out_of_range);
  const Value::Object& read = o;
  EXPECT_EQ(read.find("d")->second, Value("x"));
  EXPECT_EQ(Value(o), *parse("{\"e\":null,\"d\":\"x\",\"b\":1,\"a\":9}"));
}

// An object finds each of its keys and none other at every size, the small
// ones looked through in order and the larger searched: keys of one length,
// a key that is another's beginning, the empty key, and keys sought that
// are absent at each place of the order.
TEST(Value, ObjectsFindEveryKeyAndNoOtherAtEverySize) {
  const std::vector<std::string> pool = {"", "a", "ab", "abc", "b", "ba", "bb", "c", "cab", "k1", "k2", "k3",
                                         "k10", "zz", "zzz", "aa", "abd", "\xff", "\x01"};
  for (std::size_t n = 0; n <= pool.size(); ++n) {
    Value::Object o;
    for (std::size_t i = 0; i < n; ++i) o[pool[i]] = Value(static_cast<std::uint64_t>(i));
    const Value::Object& read = o;
    for (std::size_t i = 0; i < pool.size(); ++i) {
      const auto found = read.find(pool[i]);
      if (i < n) {
        ASSERT_NE(found, read.end()) << n << " members, key " << i;
        EXPECT_EQ(found->second, Value(static_cast<std::uint64_t>(i))) << n << " members, key " << i;
        EXPECT_EQ(o.find(pool[i]), o.begin() + (found - read.begin()));
      } else {
        EXPECT_EQ(found, read.end()) << n << " members, key " << i;
        EXPECT_EQ(o.find(pool[i]), o.end());
      }
    }
    for (const std::string& absent : {std::string("a\0", 2), std::string("abcd"), std::string("k"), std::string("k4"),
                                      std::string("zzzz"), std::string("\x02"), std::string("bc")}) {
      EXPECT_EQ(read.find(absent), read.end()) << n << " members, " << absent;
    }
  }
}

TEST(Value, KeysOfEveryLengthReadCopyMoveAndOrderAsStrings) {
  // Around the 15 bytes held inline, with a zero byte and a non-ASCII byte.
  const std::string texts[] = {"",
                               "a",
                               std::string("a\0b", 3),
                               "fourteen bytes",
                               "fifteen bytes!!",
                               "sixteen bytes!!!",
                               "\xC3\xA9 a key well past the inline room, long enough to live elsewhere"};
  for (const std::string& a : texts) {
    SCOPED_TRACE(a);
    Key k(a);
    EXPECT_EQ(k.size(), a.size());
    EXPECT_EQ(std::string_view(k), a);
    EXPECT_EQ(k.c_str()[a.size()], '\0');
    Key copy(k);
    Key moved(std::move(copy));
    EXPECT_EQ(moved, a);
    EXPECT_TRUE(copy.empty());
    for (const std::string& b : texts) {
      // Assigning over a key of another length, by copy and by move.
      Key target(b);
      target = k;
      EXPECT_EQ(target, a);
      Key other(b);
      target = std::move(other);
      EXPECT_EQ(target, b);
      EXPECT_EQ(Key(a) < Key(b), a < b);
      EXPECT_EQ(Key(a) == b, a == b);
      // The leading bytes order as the keys do wherever they differ, and
      // a key reached by assignment leads as a fresh one.
      if (Key(a).leading_bytes() != Key(b).leading_bytes()) {
        EXPECT_EQ(Key(a).leading_bytes() < Key(b).leading_bytes(), a < b);
      }
      EXPECT_EQ(target.leading_bytes(), Key(b).leading_bytes());
    }
  }
  // Keys that share their first eight bytes lead alike; a moved-from key
  // leads as the empty key.
  EXPECT_EQ(Key("eightbyt").leading_bytes(), Key("eightbytes and more, past the inline room").leading_bytes());
  EXPECT_LT(Key("eightby").leading_bytes(), Key("eightbyt").leading_bytes());
  Key from("sixteen bytes!!!");
  Key to(std::move(from));
  EXPECT_EQ(from.leading_bytes(), Key().leading_bytes());
  // Long keys in a tree sort and keep the later duplicate like short ones.
  const std::string long_a(40, 'a'), long_b(40, 'b');
  auto v = parse("{\"" + long_b + "\":1,\"" + long_a + "\":2,\"" + long_b + "\":3,\"b\":4}");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(write_compact(*v), "{\"" + long_a + "\":2,\"b\":4,\"" + long_b + "\":3}");
  Value::Object o = v->as_object();
  o[long_a + "c"] = Value(5);
  EXPECT_EQ(o.at(long_a + "c"), Value(5));
  EXPECT_EQ(std::next(o.begin())->first, long_a + "c");
}

// A tree read from text lies in an arena its root owns. What is taken out
// of it (moved or copied, values, strings and keys) must outlive it; the
// root itself moves with its arena; and a read tree changed in place (grown,
// shrunk, assigned into from itself) writes as the same tree built in code.
const std::string kLong(40, 'L');  // past every inline room
const std::string kTreeText = "{\"" + kLong + "\":[\"" + kLong + "\",\"s\",{\"k\":\"" + kLong +
                              "\"}],\"b\":{\"" + kLong + "\":1},\"c\":\"" + kLong + "\"}";

TEST(Value, WhatIsTakenOutOfAReadTreeOutlivesIt) {
  struct Case {
    const char* name;
    std::function<Value(Value&)> take;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"a moved array", [](Value& t) { return std::move(t.as_object()[kLong]); },
       "[\"" + kLong + "\",\"s\",{\"k\":\"" + kLong + "\"}]"},
      {"a copied object", [](Value& t) { return t.as_object()["b"]; }, "{\"" + kLong + "\":1}"},
      {"a moved long string", [](Value& t) { return Value(std::move(t.as_object()["c"].as_string())); },
       "\"" + kLong + "\""},
      {"a moved element", [](Value& t) { return std::move(t.as_object()[kLong].as_array()[2]); },
       "{\"k\":\"" + kLong + "\"}"},
      {"a moved member with its key",
       [](Value& t) {
         auto& b = t.as_object()["b"].as_object();
         Value::Object out;
         out.insert(std::move(*b.begin()));
         return Value(std::move(out));
       },
       "{\"" + kLong + "\":1}"},
      {"the root, moved", [](Value& t) { return std::move(t); }, write_compact(*parse(kTreeText))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value taken;
    {
      auto tree = parse(kTreeText);
      ASSERT_TRUE(tree.has_value());
      taken = c.take(*tree);
    }
    EXPECT_EQ(write_compact(taken), c.written);
    // And it is a value of its own: it can still be changed and copied.
    Value copy = taken;
    EXPECT_EQ(copy, taken);
  }
  // A key moved out of a read tree keeps its text too.
  Key key;
  {
    auto tree = parse(kTreeText);
    key = std::move(tree->as_object().begin()->first);
  }
  EXPECT_EQ(key, kLong);
}

TEST(Value, AReadTreeChangedInPlaceWritesAsTheTreeBuiltInCode) {
  auto tree = parse(kTreeText);
  ASSERT_TRUE(tree.has_value());
  auto& top = tree->as_object();
  auto& items = top[kLong].as_array();
  for (int i = 0; i < 20; ++i) items.push_back(Value(kLong + std::to_string(i)));  // grows out of the arena
  items.erase(items.begin(), items.begin() + 20);
  items.insert(items.begin(), Value(1));
  top["b"].as_object()[std::string(30, 'M')] = top["c"];  // a copy from within the tree
  // A move from within the tree (taken before the insertion, which moves
  // the members).
  Value moved = std::move(top["c"]);
  top["a"] = std::move(moved);
  top.erase("c");
  top["b"].as_object().erase(kLong);
  top.try_emplace("z");
  top["z"] = std::move(top["b"]);
  EXPECT_EQ(write_compact(*tree), "{\"" + kLong + "\":[1,\"" + kLong + "17\",\"" + kLong + "18\",\"" + kLong +
                                      "19\"],\"a\":\"" + kLong + "\",\"b\":{\"" + std::string(30, 'M') + "\":\"" +
                                      kLong + "\"},\"z\":{\"" + std::string(30, 'M') + "\":\"" + kLong + "\"}}");
  // A part of the tree moved over the whole of it.
  *tree = std::move(tree->as_object()["z"]);
  EXPECT_EQ(write_compact(*tree), "{\"" + std::string(30, 'M') + "\":\"" + kLong + "\"}");
}

TEST(Value, AWipedStringOfAReadTreeLeavesZeroBytesWhereItLay) {
  for (const std::string& text : {std::string("short secret"), kLong}) {
    SCOPED_TRACE(text.size());
    auto tree = parse("[\"" + text + "\"]");
    ASSERT_TRUE(tree.has_value());
    String& s = tree->as_array()[0].as_string();
    const char* where = s.data();
    s.wipe();
    EXPECT_TRUE(s.empty());
    // The bytes lie in the tree (inline, or in its arena), which still lives.
    if (text.size() > 22) {
      EXPECT_EQ(std::string(where, text.size()), std::string(text.size(), '\0'));
    }
  }
}

TEST(Value, AFailedReadLeavesNothingOfItsPartTree) {
  // Long strings and keys were taken from the arena before the failure; the
  // sanitized run reports a leak or a stray read if any part stays.
  const std::string failing = "[\"" + kLong + "\",{\"" + kLong + "\":[\"" + kLong + "\",tru]}]";
  TextReader reader(failing);
  EXPECT_FALSE(reader.read_value().has_value());
  // The reader reads on into a tree of its own.
  const std::string two = "[\"" + kLong + "\"] [\"" + kLong + "\"]";
  TextReader again(two);
  auto first = again.read_value();
  auto second = again.read_value();
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(*first, *second);
}

TEST(Value, ArraysBehaveAsVectors) {
  Value::Array a(3, Value("x"));
  EXPECT_EQ(a.size(), 3u);
  a.resize(5);
  EXPECT_TRUE(a.back().is_null());
  a.resize(2);
  a.insert(a.begin() + 1, Value(7));
  a.emplace_back(kLong);
  a.push_back(a.front());  // an element of its own, as it grows
  EXPECT_EQ(write_compact(Value(a)), "[\"x\",7,\"x\",\"" + kLong + "\",\"x\"]");
  a.erase(a.begin());
  a.pop_back();
  EXPECT_EQ(a, (Value::Array{Value(7), Value("x"), Value(kLong)}));
  EXPECT_THROW((void)a.at(3), std::out_of_range);
  const std::vector<Value> built{Value(1), Value(2)};
  EXPECT_EQ(Value::Array(built), (Value::Array{Value(1), Value(2)}));
  EXPECT_EQ(Value::Array(built.begin(), built.end()), (Value::Array{Value(1), Value(2)}));
}

TEST(Value, KeysReadAsTheirDecodedTextOnEveryRoad) {
  // Plain keys are taken from the text where they stand; escaped and
  // non-ASCII keys are decoded first, so a key written two ways is one key
  // and the later of the two wins; a faulty key fails where it stops.
  struct Case {
    std::string text;
    std::string written;  // empty: the read fails with `sentence`
    std::string sentence = {};
  };
  const std::string long_plain(40, 'k');
  const Case cases[] = {
      {"{\"ab\":1,\"a\\u0062\":2}", "{\"ab\":2}"},
      {"{\"a\\u0062\":1,\"ab\":2}", "{\"ab\":2}"},
      {"{\"\\u00e9\":1,\"\xC3\xA9\":2,\"e\":3}", "{\"e\":3,\"\xC3\xA9\":2}"},
      {"{\"q\\\"\":1,\"\\\\\":2,\"\\n\":3}", "{\"\\n\":3,\"\\\\\":2,\"q\\\"\":1}"},
      {"{\"" + long_plain + "\":1,\"" + long_plain + "\\u006b\":2,\"" + long_plain + "\":3}",
       "{\"" + long_plain + "\":3,\"" + long_plain + "k\":2}"},
      {"{\"\":1,\"\":2}", "{\"\":2}"},
      {"{\"a\x01\":1}", "", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"{\"a\":1,\"\xff\":2}", "", "invalid unicode code point at line 1 column 10"},
      {"{\"a\\x\":1}", "", "invalid escape at line 1 column 5"},
      {"{\"ab", "", "EOF while parsing a string at line 1 column 4"},
      {"{\"ab\"}", "", "expected `:` at line 1 column 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    if (c.written.empty()) {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().sentence(), c.sentence);
      continue;
    }
    ASSERT_TRUE(v.has_value()) << v.error().sentence();
    EXPECT_EQ(write_compact(*v), c.written);
  }
  // One reader over documents in turn: a key that failed leaves nothing for
  // the next document.
  TextReader failing("{\"a\":{\"b\\x\":1}}");
  EXPECT_FALSE(failing.read_value().has_value());
  TextReader reader("{\"b\":{\"d\":1,\"c\":2},\"a\":[{\"z\":0}]}");
  auto v = reader.read_value();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(write_compact(*v), "{\"a\":[{\"z\":0}],\"b\":{\"c\":2,\"d\":1}}");
}

TEST(Value, StringsEndAtTheirFirstSpecialByteWhereverItFalls) {
  // Text is looked at sixteen or eight bytes at a time: the quote, escape or
  // control byte at every place of the first two runs of sixteen and the
  // eight after them, with text above ASCII before it (to be checked) and
  // after it (not part of the string).
  for (std::size_t at = 0; at < 40; ++at) {
    const std::string plain(at, 'x');
    SCOPED_TRACE(at);
    auto ended = parse("[\"" + plain + "\",\"\xC3\xA9\"]");
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->as_array()[0].as_string(), plain);
    EXPECT_EQ(ended->as_array()[1].as_string(), "\xC3\xA9");
    auto escaped = parse("\"" + plain + "\\n" + plain + "\"");
    ASSERT_TRUE(escaped.has_value());
    EXPECT_EQ(escaped->as_string(), plain + "\n" + plain);
    EXPECT_FALSE(parse("\"" + plain + "\x01\"").has_value());
    if (at >= 2) {
      std::string accented = plain;
      accented.replace(at - 2, 2, "\xC3\xA9");
      auto read = parse("\"" + accented + "\"");
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(read->as_string(), accented);
      // A lead byte cut off by the quote is not UTF-8.
      accented.pop_back();
      EXPECT_FALSE(parse("\"" + accented + "\"").has_value());
      EXPECT_FALSE(parse("\"" + accented + "\\n\"").has_value());
    }
  }
}

TEST(Value, HeldPayloadKeepsArrivalOrderAndDuplicates) {
  TextReader r("{\"b\":1,\"a\":[true,null],\"b\":-2}");
  auto h = r.read_held();
  ASSERT_TRUE(h.has_value());
  const auto& m = h->as_object();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].first, "b");
  EXPECT_EQ(m[1].first, "a");
  EXPECT_EQ(m[2].second, Held(std::int64_t{-2}));
  EXPECT_EQ(write_compact(to_value(*h)), "{\"a\":[true,null],\"b\":-2}");
}

TEST(Writer, EscapesExactlyTheListedCharacters) {
  const std::string raw = std::string("q\" b\\ \b\t\n\f\r \x01\x1f\x7f / \xC3\xA9") + std::string(1, '\0');
  std::string out;
  write_string(out, raw);
  EXPECT_EQ(out, "\"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f\x7f / \xC3\xA9\\u0000\"");
}

TEST(Writer, NumbersAndDoubles) {
  Value::Array a{Value(std::uint64_t{18446744073709551615ULL}), Value(std::int64_t{-5}), Value(2.5),
                 Value(2.0), Value(1e300), Value(-0.0), Value(0.00001), Value(1e-6), Value(1e15),
                 Value(1e16), Value(123456789.125)};
  EXPECT_EQ(write_compact(Value(a)),
            "[18446744073709551615,-5,2.5,2.0,1e300,-0.0,0.00001,1e-6,1000000000000000.0,1e16,"
            "123456789.125]");
}

TEST(Writer, PrettyIndentsByTwoSpacesAndEndsWithALineFeed) {
  auto v = parse("{\"b\":{},\"a\":[1,{\"c\":null}],\"d\":[]}");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(write_pretty(*v),
            "{\n  \"a\": [\n    1,\n    {\n      \"c\": null\n    }\n  ],\n  \"b\": {},\n  \"d\": []\n}\n");
  EXPECT_EQ(write_pretty(Value(true)), "true\n");
}

TEST(Writer, CompactRoundTripsThroughTheReader) {
  const std::string text = "{\"a\":[1,-2,3.5,\"x\\u0001y\",null,true,{}],\"b\":\"\xC3\xA9/\"}";
  auto v = parse(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(write_compact(*v), text);
}

TEST(Writer, StringsAndKeysOfEveryLengthReadBackAsWritten) {
  // Plain and escaped texts from empty to past every short-text path, as
  // keys and as values in objects and arrays, compact and pretty, written
  // into strings that grow as they go.
  Value::Object o;
  Value::Array a;
  for (std::size_t n = 0; n <= 140; n += 7) {
    std::string plain(n, 'k');
    for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<char>('a' + i % 26);
    std::string escaped = plain;
    escaped.insert(n / 2, n % 2 ? "\"" : "\n\x01");
    const std::string escaped_last = plain + "\t";
    o.insert_or_assign(plain, Value(escaped));
    o.insert_or_assign(escaped, Value(plain));
    o.insert_or_assign(escaped_last, Value(escaped_last));
    a.push_back(Value(plain));
    a.push_back(Value(escaped));
    a.push_back(Value(escaped_last));
  }
  const Value v(Value::Object{{"o", Value(o)}, {"a", Value(a)}});
  for (const std::string& text : {write_compact(v), write_pretty(v)}) {
    auto back = parse(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, v);
  }
  EXPECT_EQ(write_compact(Value(Value::Array{Value("a"), Value("b\"")})), "[\"a\",\"b\\\"\"]");
  EXPECT_EQ(write_pretty(Value(Value::Array{Value("a"), Value("b")})), "[\n  \"a\",\n  \"b\"\n]\n");
}

TEST(Writer, CompactLengthIsTheWrittenLengthAndStopsPastItsLimit) {
  const std::string long_text = "\"" + std::string(70, 'x') + "\\u0001\\\"\\\\\\t\xC3\xA9" + std::string(9, 'y') + "\"";
  const std::vector<std::string> texts = {
      "null", "true", "false", "0", "9", "10", "18446744073709551615", "-1", "-9223372036854775808", "2.5", "1e300",
      "-0.0", "\"\"", "\"a\\u0001\\\"\\\\\\n/\xC3\xA9\"", long_text, "[]", "{}", "[1]", "[[],{},[null]]",
      "{\"a\":{\"b\":[null,\"x\",true]},\"k\\\"\":-12}",
      "[" + long_text + "," + long_text + "," + long_text + "]"};
  for (const auto& text : texts) {
    auto v = parse(text);
    ASSERT_TRUE(v.has_value()) << text;
    const std::size_t written = write_compact(*v).size();
    EXPECT_EQ(compact_length(*v), written) << text;
    EXPECT_EQ(compact_length(*v, written), written) << text;
    EXPECT_GT(compact_length(*v, written - 1), written - 1) << text;
  }
  // The count that tests keys on the way gives the same lengths, and within
  // its limit it has tested every key at every depth, in the tree's order,
  // until one passed.
  static std::vector<std::string> tested;
  static std::string wanted;
  const auto test = [](std::string_view key) {
    tested.emplace_back(key);
    return key == wanted;
  };
  const std::string keyed = R"({"a":{"b":[null,{"c":1,"d":[{"e":2}]}],"f":"x"},"g":[],"h":{"i":"y"}})";
  const std::vector<std::string> order = {"a", "b", "c", "d", "e", "f", "g", "h", "i"};
  auto v = parse(keyed);
  ASSERT_TRUE(v.has_value());
  const std::size_t written = write_compact(*v).size();
  for (const std::string& key : {std::string("a"), std::string("e"), std::string("i"), std::string("none")}) {
    wanted = key;
    tested.clear();
    bool found = false;
    EXPECT_EQ(compact_length(*v, written, test, found), written) << key;
    EXPECT_EQ(found, key != "none") << key;
    const auto last = std::find(order.begin(), order.end(), key);
    EXPECT_EQ(tested, std::vector<std::string>(order.begin(), last == order.end() ? last : last + 1)) << key;
    tested.clear();
    EXPECT_GT(compact_length(*v, written - 1, test, found), written - 1) << key;
  }
  for (const auto& text : texts) {
    auto w = parse(text);
    bool found = true;
    wanted = "k\"";
    EXPECT_EQ(compact_length(*w, std::numeric_limits<std::size_t>::max(), test, found), write_compact(*w).size());
    EXPECT_EQ(found, text.find("\"k\\\"\"") != std::string::npos) << text;
  }
  // Counting stops soon after the limit: a long array is not counted whole.
  const Value many(Value::Array(10000, Value(std::string(100, 'z'))));
  EXPECT_GT(compact_length(many, 1000), 1000u);
  EXPECT_LT(compact_length(many, 1000), write_compact(many).size());
}

// Whether a value's compact text is longer than a limit, at every limit from
// none to past the bound that takes each text at its longest escaped form:
// the count's answer each time, and when the answer is no, every key tested.
TEST(Writer, WhetherTheCompactTextExceedsALimitIsTheCountsAnswerAtEveryLimit) {
  const std::string escapes = "\"\\u0001\\\"\\\\\\t\xC3\xA9" + std::string(9, 'y') + "\"";
  const std::vector<std::string> texts = {
      "null", "18446744073709551615", "-12", "2.5", "1e300", "\"\"", escapes, "[]", "{}",
      "{\"a\":{\"b\":[null,\"x\",true]},\"k\\\"\":-12}", "[" + escapes + ",{\"k\\\"\":" + escapes + "}]",
      "{\"\\u0002\":[{\"password\":\"\\u0003\"}]}",
      // Every byte at its longest escaped form: the bound is the length.
      "\"\\u0001\\u0002\\u001f\"", "{\"\\u0004\":\"\\u0005\"}"};
  static std::string wanted;
  const auto test = [](std::string_view key) { return key == wanted; };
  wanted = "k\"";
  for (const auto& text : texts) {
    auto v = parse(text);
    ASSERT_TRUE(v.has_value()) << text;
    const std::size_t length = write_compact(*v).size();
    const bool has_key = text.find("\"k\\\"\"") != std::string::npos;
    for (std::size_t limit = 0; limit <= 7 * length + 2; ++limit) {
      bool found = !has_key;
      const bool exceeds = compact_length_exceeds(*v, limit, test, found);
      EXPECT_EQ(exceeds, length > limit) << text << " within " << limit;
      if (!exceeds) {
        EXPECT_EQ(found, has_key) << text << " within " << limit;
      }
    }
  }
}

}  // namespace
}  // namespace quillmarsh::json

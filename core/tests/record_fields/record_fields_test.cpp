// The single-line stored text field and the digest of a JSON value.

#include "core/services/record_fields.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "base/json/reader.hpp"

namespace quillmarsh::services {
namespace {

// Feeds small JSON texts through the reader and checks which labels come back as text and which
// digests come out. parse dereferences the read result directly, so it needs text that is valid
// JSON. Numbers that JSON text cannot express, such as NaN and infinity, are built in memory
// instead.
json::Value parse(std::string_view text) { return *json::TextReader(text).read_value(); }

TEST(ReadSingleLineTextField, TakesANonEmptyOneLineString) {
  const json::Value obj = parse(R"({"label":"a\tb \u0001 é","other":1})");
  auto got = read_single_line_text_field(obj, "label");
  ASSERT_TRUE(got.has_value());
  // A tab and the control character U+0001 are kept, so being a control character is not enough to
  // be refused. The last two bytes are é in UTF-8.
  EXPECT_EQ(*got, "a\tb \x01 \xC3\xA9");

  // 100,000 characters come back whole, so the field has no length limit at or below that size.
  const std::string long_text(100000, 'x');
  json::Value::Object big;
  big.emplace("label", json::Value(long_text));
  EXPECT_EQ(read_single_line_text_field(json::Value(std::move(big)), "label").value(), long_text);
}

TEST(ReadSingleLineTextField, RefusesEverythingElseAsStoredSessionInvalid) {
  struct Case {
    const char* what;
    const char* json;
  };
  // The array row contains the word "label" as an element and the last row is that word itself,
  // which shows that the name must be a key of an object.
  const Case cases[] = {
      {"missing key", R"({"other":"x"})"},
      {"number", R"({"label":5})"},
      {"null", R"({"label":null})"},
      {"empty string", R"({"label":""})"},
      {"carriage return", R"({"label":"a\rb"})"},
      {"line feed", R"({"label":"a\nb"})"},
      {"line feed only", R"({"label":"\n"})"},
      {"key differs in case", R"({"Label":"x"})"},
      {"not an object", R"(["label","x"])"},
      {"a string value", R"("label")"},
  };
  for (const auto& c : cases) {
    auto got = read_single_line_text_field(parse(c.json), "label");
    // Asserted because error() below needs a refused result.
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().kind(), CoreErrorKind::StoredSessionInvalid) << c.what;
    // The sentence never carries the refused text.
    EXPECT_EQ(got.error().sentence().find("a\rb"), std::string::npos) << c.what;
  }
}

TEST(JsonValueDigest, KnownAnswers) {
  // SHA-256 of the two bytes "{}".
  EXPECT_EQ(json_value_digest(json::Value(json::Value::Object{})),
            "sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  // Members sorted whatever order the text gave, no white space, the line
  // feed escaped: the compact text is {"a":[true,null,"x\ny"],"b":1}.
  EXPECT_EQ(json_value_digest(parse("{ \"b\" : 1 ,\n \"a\" : [ true , null , \"x\\ny\" ] }")),
            "sha256:ca3a29d5ba534fbbec3db1b1173dc0b756a727327722019a1c8d185e1d0460d4");
}

TEST(JsonValueDigest, NoDigestForAValueWithoutJsonText) {
  EXPECT_FALSE(json_value_digest(json::Value(std::numeric_limits<double>::quiet_NaN())).has_value());
  // The unwritable number sits inside an array after a good one, so the failure has to travel up
  // from a nested element. 1.5 by itself gets a digest, as the last check shows, which leaves
  // infinity as the cause.
  json::Value::Array nested{json::Value(1.5), json::Value(std::numeric_limits<double>::infinity())};
  EXPECT_FALSE(json_value_digest(json::Value(std::move(nested))).has_value());
  EXPECT_TRUE(json_value_digest(json::Value(1.5)).has_value());
}

}  // namespace
}  // namespace quillmarsh::services

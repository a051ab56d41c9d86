// Adjacently tagged choices: tag and payload in either order, the tag's two
// forms, the array form, and what each refuses.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/json/tagged.hpp"

namespace quillmarsh::json {
namespace {

// Both members are 16-bit, which sets the accepted range to 0 through 65535. The zero defaults do
// not make a member optional: a payload lacking either one is refused as a missing field.
struct Negotiate {
  std::uint16_t minimumVersion = 0;
  std::uint16_t maximumVersion = 0;
};
// With object_only the positional form [3,3] is refused as a sequence. The text writer emits the
// fields in the order declared here, which kNeg relies on.
const auto kNegotiate = record<Negotiate>("Negotiate", object_only, field("minimumVersion", &Negotiate::minimumVersion),
                                          field("maximumVersion", &Negotiate::maximumVersion));
// Empty, because this choice has no payload; the separate type is what marks it out inside the
// variant.
struct ListAccounts {};
struct BeginBootstrap {
  std::vector<std::string> runtimeFamilies;
  std::string now;
};
const auto kBegin = record<BeginBootstrap>("BeginBootstrap", object_only,
                                           field("runtimeFamilies", &BeginBootstrap::runtimeFamilies),
                                           field("now", &BeginBootstrap::now));

using Request = std::variant<Negotiate, ListAccounts, BeginBootstrap>;
// The order of the cases is the order in which an unknown tag's refusal lists them. A unit case
// has no record to deduce its alternative from, so ListAccounts is named explicitly. Without the
// lenient option, members other than the tag and payload are refused.
const auto kRequest = tagged<Request>("IpcRequest", "operation", "payload",
                                      payload_variant<Request>("negotiate", kNegotiate),
                                      unit_variant<Request, ListAccounts>("list_accounts"),
                                      payload_variant<Request>("begin_bootstrap", kBegin));

// Reads straight from the text and writes the result back, so an accepted input is compared in its
// normal form: tag first, fields in declared order, and a unit case's null payload dropped.
std::string from_text(const std::string& text) {
  auto r = read_tagged_text(kRequest, text);
  return r ? write_tagged_text(kRequest, *r) : "!" + r.error().message;
}

// Goes through a parsed value tree first. The tree keeps one entry per key, so repeated members
// are gone before the choice is read. A parse failure is reported in the same "!" form as a
// refused choice.
std::string from_value(const std::string& text) {
  auto v = parse(text);
  if (!v) return "!" + v.error().message;
  auto r = read_tagged_value(kRequest, std::move(*v));
  return r ? write_tagged_text(kRequest, *r) : "!" + r.error().message;
}

// Holds the whole choice before reading it. Unlike the value tree, the held form preserves
// repeated members, so duplicates are still refused on this road.
std::string from_held(const std::string& text) {
  TextReader reader(text);
  auto h = reader.read_held();
  if (!h) return "!" + h.error().message;
  auto r = read_tagged_held(kRequest, std::move(*h));
  return r ? write_tagged_text(kRequest, *r) : "!" + r.error().message;
}

const std::string kList = "{\"operation\":\"list_accounts\"}";
const std::string kNeg = "{\"operation\":\"negotiate\",\"payload\":{\"minimumVersion\":3,\"maximumVersion\":3}}";
// An unexpected member is reported by its key, as a string value that is neither of the two
// allowed names; its own value, null in these rows, plays no part.
const std::string kNotMember = "!invalid value: string \"x\", expected \"operation\" or \"payload\"";
// Tags match exactly: a capital letter or a trailing space makes an unknown variant.
const std::string kUnknownOp = "!unknown variant `Negotiate`, expected one of `negotiate`, `list_accounts`, `begin_bootstrap`";

// Most rows give two strings and expect all three roads to agree. A third string changes only the
// value road: for a repeated minimumVersion, text and held refuse the duplicate while the value
// road yields kNeg. A fourth string is needed where the held road differs from text as well.
struct ChoiceRow {
  std::string text;
  std::string want;
  std::string want_value = "=";  // "=": as from text
  std::string want_held = "=";   // "=": as from text (a held payload keeps repeated keys)
};

TEST(Tagged, EveryRoadGivesTheSameChoiceOrRefuses) {
  // A payload that arrives before its tag has to wait until the tag names its type, yet must end
  // in the same result as the usual order. The unit case accepts an absent or null payload in the
  // object form, but the array form needs exactly two elements. The tag itself may be a string or
  // a map with one entry holding null, though not the map form inside an array. Number checks go
  // by notation as well as value: 3e0 is refused as floating point 3.0. A bad field is reported
  // ahead of a later missing one, as with minimumVersion 65536 and no maximumVersion.
  const ChoiceRow rows[] = {
      {kList, kList},
      {"{\"operation\":\"list_accounts\",\"payload\":null}", kList},
      {"{\"payload\":null,\"operation\":\"list_accounts\"}", kList},
      {"{\"operation\":\"list_accounts\",\"payload\":{}}", "!invalid type: map, expected unit"},
      {"{\"operation\":\"list_accounts\",\"payload\":0}", "!invalid type: integer `0`, expected unit"},
      {kNeg, kNeg},
      {"{\"payload\":{\"maximumVersion\":3,\"minimumVersion\":3},\"operation\":\"negotiate\"}", kNeg},
      {"{\"operation\":\"negotiate\"}", "!missing field `payload`"},
      {"{\"operation\":\"negotiate\",\"payload\":[3,3]}", "!invalid type: sequence, expected struct Negotiate"},
      {"{\"payload\":[3,3],\"operation\":\"negotiate\"}", "!invalid type: sequence, expected struct Negotiate"},
      {"{\"operation\":\"negotiate\",\"payload\":null}", "!invalid type: null, expected struct Negotiate"},
      {"{\"operation\":\"negotiate\",\"payload\":{\"minimumVersion\":65536}}",
       "!invalid value: integer `65536`, expected u16"},
      {"{\"operation\":\"negotiate\",\"payload\":{\"minimumVersion\":-1}}", "!invalid value: integer `-1`, expected u16"},
      {"{\"operation\":\"negotiate\",\"payload\":{\"minimumVersion\":3.5}}",
       "!invalid type: floating point `3.5`, expected u16"},
      {"{\"operation\":\"negotiate\",\"payload\":{\"minimumVersion\":3e0}}",
       "!invalid type: floating point `3.0`, expected u16"},
      {"{\"operation\":\"negotiate\",\"payload\":{\"minimumVersion\":\"3\"}}",
       "!invalid type: string \"3\", expected u16"},
      {"{\"operation\":\"negotiate\",\"payload\":{\"minimumVersion\":0,\"maximumVersion\":65535}}",
       "{\"operation\":\"negotiate\",\"payload\":{\"minimumVersion\":0,\"maximumVersion\":65535}}"},
      {"{\"operation\":\"negotiate\",\"payload\":{\"minimumVersion\":3,\"maximumVersion\":3,\"x\":1}}",
       "!unknown field `x`, expected `minimumVersion` or `maximumVersion`"},
      {"{\"operation\":\"negotiate\",\"payload\":{\"minimumVersion\":3,\"minimumVersion\":3,\"maximumVersion\":3}}",
       "!duplicate field `minimumVersion`", kNeg},
      // A held payload keeps its repeated field, so it is refused as in place.
      {"{\"payload\":{\"minimumVersion\":3,\"minimumVersion\":3,\"maximumVersion\":3},\"operation\":\"negotiate\"}",
       "!duplicate field `minimumVersion`", kNeg},
      {"{\"operation\":\"negotiate\",\"payload\":{\"minimumVersion\":3}}", "!missing field `maximumVersion`"},
      {"{\"operation\":\"Negotiate\"}", kUnknownOp},
      {"{\"operation\":\"negotiate \"}",
       "!unknown variant `negotiate `, expected one of `negotiate`, `list_accounts`, `begin_bootstrap`"},
      {"{\"x\":null,\"operation\":\"list_accounts\"}", kNotMember},
      {"{\"operation\":\"list_accounts\",\"x\":null}", kNotMember},
      {"{\"operation\":\"list_accounts\",\"payload\":null,\"x\":null}", kNotMember},
      {"{\"op\\u0065ration\":\"list_accounts\"}", kList},
      {"{\"operation\":{\"list_accounts\":null}}", kList},
      {"{\"operation\":{\"list_accounts\":{}}}", "!invalid type: map, expected unit"},
      {"{\"operation\":{\"list_accounts\":null,\"negotiate\":null}}", "!expected value",
       "!invalid value: map, expected map with a single key", "!invalid value: map, expected map with a single key"},
      {"{\"operation\":5}", "!expected value", "!invalid type: integer `5`, expected string or map",
       "!invalid type: integer `5`, expected string or map"},
      {"[\"negotiate\",{\"minimumVersion\":3,\"maximumVersion\":3}]", kNeg},
      {"[\"list_accounts\",null]", kList},
      {"[\"list_accounts\"]", "!invalid length 1, expected adjacently tagged enum IpcRequest"},
      {"[]", "!invalid length 0, expected adjacently tagged enum IpcRequest"},
      {"[\"list_accounts\",null,null]", "!trailing characters", "!invalid length 3, expected fewer elements in array",
       "!invalid length 3, expected 2 elements in sequence"},
      {"[{\"list_accounts\":null},null]", "!invalid type: map, expected variant identifier"},
      {"{}", "!missing field `operation`"},
      {"{\"payload\":null}", "!missing field `operation`"},
      {"{\"operation\":\"list_accounts\",\"operation\":\"list_accounts\"}", "!duplicate field `operation`", kList},
      {"{\"payload\":null,\"payload\":null,\"operation\":\"list_accounts\"}", "!duplicate field `payload`", kList},
      {"{\"operation\":\"list_accounts\",\"payload\":null,\"operation\":\"list_accounts\"}",
       "!duplicate field `operation`", kList},
      {"null", "!invalid type: null, expected adjacently tagged enum IpcRequest"},
      {"\"list_accounts\"", "!invalid type: string \"list_accounts\", expected adjacently tagged enum IpcRequest"},
      {"{\"operation\":\"begin_bootstrap\",\"payload\":{\"runtimeFamilies\":[\"a\",\"a\"],\"now\":\"n\"}}",
       "{\"operation\":\"begin_bootstrap\",\"payload\":{\"runtimeFamilies\":[\"a\",\"a\"],\"now\":\"n\"}}"},
      {"{\"operation\":\"begin_bootstrap\",\"payload\":{\"runtimeFamilies\":\"a\",\"now\":\"n\"}}",
       "!invalid type: string \"a\", expected a sequence"},
      {"{\"operation\":\"begin_bootstrap\",\"payload\":{\"runtimeFamilies\":[1],\"now\":\"n\"}}",
       "!invalid type: integer `1`, expected a string"},
  };
  // The trace puts the row's input into any failure message, since the three comparisons would
  // otherwise show only the outputs.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(from_text(row.text), row.want);
    // A "=" here falls back to the text road's expectation; no real result can be that string, as
    // results start with "{" or "!".
    EXPECT_EQ(from_value(row.text), row.want_value == "=" ? row.want : row.want_value);
    EXPECT_EQ(from_held(row.text), row.want_held == "=" ? row.want : row.want_held);
  }
}

// A lenient choice whose payload may be a list of records, and whose case
// without payload names itself in a refusal.
struct Updated {};
using Answer = std::variant<std::vector<Negotiate>, Updated>;
// Being lenient, this choice skips unknown members of any shape, before or after the tag. The
// extra "Updated" argument changes the refusal wording from "expected unit", as kRequest gives, to
// "expected unit variant Answer::Updated".
const auto kAnswer = tagged<Answer>("Answer", "result", "payload", lenient,
                                    list_variant<Answer>("versions", kNegotiate),
                                    unit_variant<Answer, Updated>("updated", "Updated"));

TEST(Tagged, ListCasesNamedUnitCasesAndPassedOverMembers) {
  // Runs one input through the text and value roads and requires them to agree on success, on the
  // message when refused and on the written text when accepted. The result returned then stands
  // for both. The local names hide the file's helpers, which are tied to kRequest.
  const auto roads = [](const std::string& text) {
    auto from_text = read_tagged_text(kAnswer, text);
    auto v = parse(text);
    auto from_value = read_tagged_value(kAnswer, std::move(*v));
    EXPECT_EQ(from_text.has_value(), from_value.has_value()) << text;
    if (!from_value) {
      EXPECT_EQ(from_text.error().message, from_value.error().message) << text;
      return "!" + from_value.error().message;
    }
    EXPECT_EQ(write_tagged_text(kAnswer, *from_text), write_tagged_text(kAnswer, *from_value)) << text;
    return write_tagged_text(kAnswer, *from_value);
  };
  const std::string updated = "{\"result\":\"updated\"}";
  // An empty list is a valid payload and is written out as [], whereas a missing one is refused.
  // For the unit case an empty array or object is not the same as null, and leniency does not
  // relax the two-element rule of the array form.
  const std::pair<std::string, std::string> rows[] = {
      {"{\"result\":\"updated\",\"note\":{\"x\":[1]},\"zz\":null}", updated},
      {"{\"a\":1,\"payload\":null,\"result\":\"updated\"}", updated},
      {"[\"updated\",null]", updated},
      {"[\"updated\",{}]", "!invalid type: map, expected unit variant Answer::Updated"},
      {"{\"payload\":[],\"result\":\"updated\"}", "!invalid type: sequence, expected unit variant Answer::Updated"},
      {"[\"updated\"]", "!invalid length 1, expected adjacently tagged enum Answer"},
      {"{\"payload\":[{\"minimumVersion\":1,\"maximumVersion\":2}],\"result\":\"versions\"}",
       "{\"result\":\"versions\",\"payload\":[{\"minimumVersion\":1,\"maximumVersion\":2}]}"},
      {"[\"versions\",[]]", "{\"result\":\"versions\",\"payload\":[]}"},
      {"[\"versions\",{}]", "!invalid type: map, expected a sequence"},
      {"{\"result\":\"versions\",\"payload\":[{\"minimumVersion\":1}]}", "!missing field `maximumVersion`"},
      {"{\"result\":\"versions\"}", "!missing field `payload`"},
  };
  for (const auto& [text, want] : rows) EXPECT_EQ(roads(text), want) << text;
}

TEST(Tagged, TextFailuresCarryTheirPosition) {
  // The sentence adds the position to the bare message. Column 32 is the closing quote of "x", so
  // the key is refused before its value is read.
  EXPECT_EQ(read_tagged_text(kRequest, "{\"operation\":\"list_accounts\",\"x\":null}").error().sentence(),
            "invalid value: string \"x\", expected \"operation\" or \"payload\" at line 1 column 32");
  // The choice ends at column 29 and a space follows, so column 31 is the opening brace of the
  // second value.
  EXPECT_EQ(read_tagged_text(kRequest, "{\"operation\":\"list_accounts\"} {}").error().sentence(),
            "trailing characters at line 1 column 31");
}

TEST(Tagged, HeldPayloadCountsAgainstTheNestingAllowance) {
  // The choice is level 1, so a held payload may open 126 more levels.
  const std::string ok = "{\"payload\":" + std::string(126, '[') + std::string(126, ']') + "}";
  // The missing tag is the only complaint, which shows that the payload was taken in whole: 1 +
  // 126 = 127 levels fit.
  EXPECT_EQ(from_text(ok), "!missing field `operation`");
  const std::string deep = "{\"payload\":" + std::string(127, '[') + std::string(127, ']') + "}";
  // One more array makes 128 levels. The limit is hit while the payload is being read, so it is
  // reported instead of the missing tag.
  EXPECT_EQ(from_text(deep), "!recursion limit exceeded");
}

TEST(Tagged, WritesTagFirstAndAValueTree) {
  const Request r = Negotiate{3, 4};
  // In the tree form the payload's keys come out sorted, with maximumVersion first, unlike the
  // declared order that write_tagged_text keeps. Comparing the two writers' output byte for byte
  // would therefore fail for this record.
  EXPECT_EQ(write_compact(tagged_to_value(kRequest, r)),
            "{\"operation\":\"negotiate\",\"payload\":{\"maximumVersion\":4,\"minimumVersion\":3}}");
  // A unit case leaves the payload member out altogether instead of writing null, although null is
  // accepted on reading.
  EXPECT_EQ(write_compact(tagged_to_value(kRequest, Request{ListAccounts{}})), "{\"operation\":\"list_accounts\"}");
}

}  // namespace
}  // namespace quillmarsh::json

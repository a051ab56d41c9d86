// Persona and sign-in method answers: reading and checks.

#include "core/admission/persona_records.hpp"

#include <gtest/gtest.h>

#include "base/json/reader.hpp"

namespace quillmarsh::admission {
namespace {

using services::CoreErrorKind;

// A text that is not JSON is reported by the non-fatal EXPECT_TRUE, together with the text, and a
// default Value is returned. A mistyped fixture therefore shows up by its own words instead of
// ending in a dereference of a missing result.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Ids run from persona-0 to persona-(n-1), so they are distinct, and n of 0 gives the plain empty
// array. The entries are otherwise alike, so personas(8) and personas(9) differ in length alone.
std::string personas(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ",";
    out += R"({"personaId":"persona-)" + std::to_string(i) + R"(","displayName":"P","isDefault":false})";
  }
  return out + "]";
}

// The ids must stay distinct, because a repeated id is a refusal of its own and methods(17) is
// meant to fail for its length.
std::string methods(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ",";
    out += R"({"id":"method-)" + std::to_string(i) + R"(","label":"Key","state":"available"})";
  }
  return out + "]";
}

// persona_list and suggestions are spliced in as raw JSON, so callers pass whole arrays, while
// state is set between quotes without escaping.
std::string presentation(std::string_view state, const std::string& persona_list, std::string_view suggestions) {
  return R"({"contract":"quillmarsh.userauth.persona-presentation-suggestions.v1","state":")" + std::string(state) +
         R"(","personas":)" + persona_list + R"(,"suggestions":)" + std::string(suggestions) +
         R"(,"manualEntryAvailable":true})";
}

// The defaults are device values that pass, so a test can vary the method list alone or spoil a
// single device value. The method list goes in as raw JSON.
std::string sign_in(const std::string& method_list, std::string_view device_label = "This device",
                    std::string_view device_state = "connected") {
  return R"({"contract":"quillmarsh.userauth.installed-sign-in-methods.v1","methods":)" + method_list +
         R"(,"deviceAccess":{"label":")" + std::string(device_label) + R"(","state":")" + std::string(device_state) +
         R"("},"canManageInBrowser":false})";
}

// Two kinds of refusal are told apart. An unknown, missing or mistyped field gives
// ActorHubInvalidContract and a sentence naming the detail; a well-shaped answer with an
// unacceptable value gives RuntimeInvalidContract and one fixed sentence.
TEST(PersonaResult, ReadsAndChecks) {
  const auto ok = parse_persona_result(
      parse(R"({"contract":"quillmarsh.userauth.persona-activation.v1","personaId":"persona-1","displayName":"Ann"})"),
      kPersonaActivationContract);
  ASSERT_TRUE(ok);
  // Both members may be left out of the answer, and absence stays distinct from a value such as
  // created being false.
  EXPECT_FALSE(ok->created.has_value());
  EXPECT_FALSE(ok->acceptedSuggestionSource.has_value());

  const struct {
    const char* text;
    CoreErrorKind kind;
    const char* sentence;
  } refusals[] = {
      {R"({"contract":"quillmarsh.userauth.persona-selection.v1","personaId":"persona-1","displayName":"Ann"})",
       CoreErrorKind::RuntimeInvalidContract, "runtime returned an invalid or mismatched public contract"},
      {R"({"contract":"quillmarsh.userauth.persona-activation.v1","personaId":"p1","displayName":"Ann"})",
       CoreErrorKind::RuntimeInvalidContract, "runtime returned an invalid or mismatched public contract"},
      {R"({"contract":"quillmarsh.userauth.persona-activation.v1","personaId":"persona-1","displayName":""})",
       CoreErrorKind::RuntimeInvalidContract, "runtime returned an invalid or mismatched public contract"},
      {R"({"contract":"quillmarsh.userauth.persona-activation.v1","personaId":"persona-1","displayName":"A","x":1})",
       CoreErrorKind::ActorHubInvalidContract,
       "actor-hub returned an invalid public contract: unknown field `x`, expected one of `contract`, `personaId`, "
       "`displayName`, `acceptedSuggestionSource`, `created`"},
      {R"({"contract":"quillmarsh.userauth.persona-activation.v1","personaId":"persona-1"})",
       CoreErrorKind::ActorHubInvalidContract,
       "actor-hub returned an invalid public contract: missing field `displayName`"},
      {R"({"contract":"quillmarsh.userauth.persona-activation.v1","personaId":"persona-1","displayName":"A","created":"yes"})",
       CoreErrorKind::ActorHubInvalidContract,
       "actor-hub returned an invalid public contract: invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& r : refusals) {
    // The expected contract is the same for all rows, so the first one, a persona-selection
    // answer, is refused although its other fields are fine.
    const auto result = parse_persona_result(parse(r.text), kPersonaActivationContract);
    ASSERT_FALSE(result) << r.text;
    EXPECT_EQ(result.error().kind(), r.kind) << r.text;
    EXPECT_EQ(result.error().sentence(), r.sentence) << r.text;
  }
}

// Lists of 0, 1 and 8 personas pass and 9 is refused. The state is matched by case, so READY fails
// where ready passes, and a suggestion needs an accepted field, an accepted source and a value
// that is not empty.
TEST(PersonaPresentation, Checks) {
  const std::string one_suggestion = R"([{"field":"display_name","source":"device","value":"Ann"}])";
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {presentation("ready", personas(8), one_suggestion), true},
      {presentation("choose", personas(0), "[]"), true},
      {presentation("setup_required", personas(1), R"([{"field":"display_name","source":"provider","value":"A"}])"),
       true},
      {presentation("ready", personas(9), one_suggestion), false},
      {presentation("READY", personas(1), one_suggestion), false},
      {presentation("ready", personas(1), R"([{"field":"display_name","source":"guess","value":"A"}])"), false},
      {presentation("ready", personas(1), R"([{"field":"name","source":"device","value":"A"}])"), false},
      {presentation("ready", personas(1), R"([{"field":"display_name","source":"device","value":""}])"), false},
      {presentation("ready", R"([{"personaId":"x","displayName":"P","isDefault":true}])", "[]"), false},
      {presentation("ready", R"([{"personaId":"persona-1","displayName":"","isDefault":true}])", "[]"), false},
  };
  for (const auto& c : cases) {
    const auto result = parse_persona_presentation(parse(c.text));
    EXPECT_EQ(result.has_value(), c.ok) << c.text;
    if (!result) {
      // The texts in the table have the right fields and types, so a refusal here comes from the
      // value checks, not from the shape.
      EXPECT_EQ(result.error().kind(), CoreErrorKind::RuntimeInvalidContract) << c.text;
    }
  }
  // The stray key z sits inside a persona entry, which shows that nested objects are held to their
  // known fields too, with the shape error kind.
  const auto extra = parse_persona_presentation(
      parse(presentation("ready", R"([{"personaId":"persona-1","displayName":"P","isDefault":true,"z":0}])", "[]")));
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().kind(), CoreErrorKind::ActorHubInvalidContract);
}

// Lists of 0 and 16 methods pass and 17 is refused, as are two methods that share an id though
// their labels and states differ. The device state has its own rule: available is fine for a
// method but not for the device.
TEST(SignInMethods, Checks) {
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {sign_in(methods(16)), true},
      {sign_in(methods(0)), true},
      {sign_in(R"([{"id":"method-1","label":"  Security key  ","state":"connected"}])"), true},
      {sign_in(methods(17)), false},
      {sign_in(R"([{"id":"method-1","label":"A","state":"connected"},{"id":"method-1","label":"B","state":"available"}])"),
       false},
      {sign_in(R"([{"id":"method-1","label":" \t\u3000 ","state":"connected"}])"), false},
      {sign_in(R"([{"id":"method-1","label":"A","state":"removed"}])"), false},
      {sign_in(R"([{"id":"m1","label":"A","state":"connected"}])"), false},
      {sign_in(methods(1), "This device", "available"), false},
      {sign_in(methods(1), "this device"), false},
  };
  for (const auto& c : cases) {
    const auto result = parse_sign_in_methods(parse(c.text));
    EXPECT_EQ(result.has_value(), c.ok) << c.text;
    if (!result) {
      EXPECT_EQ(result.error().kind(), CoreErrorKind::RuntimeInvalidContract) << c.text;
    }
  }
  // Index 2 is the row with the padded label; a row inserted above it would point this check at
  // another text.
  const auto spaced = parse_sign_in_methods(parse(cases[2].text));
  ASSERT_TRUE(spaced);
  // The label comes back untrimmed, with its two leading and two trailing spaces.
  EXPECT_EQ(spaced->methods[0].label, "  Security key  ");

  // One text has the extra key inside deviceAccess, the other at the top level, where its null
  // value does not make it count as absent.
  for (const std::string text :
       {R"({"contract":"quillmarsh.userauth.installed-sign-in-methods.v1","methods":[],"deviceAccess":{"label":"This device","state":"connected","x":1},"canManageInBrowser":false})",
        R"({"contract":"quillmarsh.userauth.installed-sign-in-methods.v1","methods":[],"deviceAccess":{"label":"This device","state":"connected"},"canManageInBrowser":false,"extra":null})"}) {
    const auto result = parse_sign_in_methods(parse(text));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), CoreErrorKind::ActorHubInvalidContract);
  }
}

}  // namespace
}  // namespace quillmarsh::admission

// The Persona commands under the session the device-native start stored:
// the presentation, activating a checked display name, and selecting a
// Persona the account has; the fake service answers only the session's
// bearer token with its identity headers.

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "desktop/tests/account_gate/gate_fixture.hpp"

namespace quillmarsh::desktop::testing {
namespace {

// Both commands give this one sentence for every argument they refuse, so a test that expects it
// can't tell which check refused. The rows name the case through SCOPED_TRACE instead.
constexpr std::string_view kMismatched = "runtime returned an invalid or mismatched public contract";

class Personas : public GateFixture {
 protected:
  // The account start has to come after the base set-up and succeed. An ASSERT that fails in SetUp
  // makes gtest skip the test body, so no test runs without the session.
  void SetUp() override {
    GateFixture::SetUp();
    auto started = run("start_device_native_account");
    ASSERT_TRUE(started.ok) << started.text;
  }

  // Text that does not parse gives an empty string, so the caller's comparison fails instead of
  // the test dereferencing nothing.
  std::string state_of_presentation() {
    auto answer = run("desktop_persona_presentation");
    EXPECT_TRUE(answer.ok) << answer.text;
    auto value = json::parse(answer.text);
    return value ? value->find("state")->as_string().str() : "";
  }
};

TEST_F(Personas, ActivatingANameMakesThePresentationReady) {
  EXPECT_EQ(state_of_presentation(), "setup_required");
  // The name has two ASCII spaces in front and an ideographic space (U+3000) behind, so trimming
  // must cover more than ASCII white space.
  auto activated = run("activate_desktop_persona", {{"displayName", "  Ada Lovelace\u3000"}, {"acceptedSuggestionSource", "device"}});
  ASSERT_TRUE(activated.ok) << activated.text;
  auto result = json::parse(activated.text);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->find("contract")->as_string(), "quillmarsh.userauth.persona-activation.v1");
  EXPECT_EQ(result->find("displayName")->as_string(), "Ada Lovelace");
  EXPECT_EQ(state_of_presentation(), "ready");

  const std::string id = result->find("personaId")->as_string();
  auto selected = run("select_desktop_persona", {{"personaId", id}});
  ASSERT_TRUE(selected.ok) << selected.text;
  // Read after the last command, so the zero covers the presentation, the activation and the
  // selection alike.
  EXPECT_EQ(userauth_.refused_persona_requests(), 0u);
  const auto posts = userauth_.http().requests();
  const auto activation = std::find_if(posts.begin(), posts.end(), [](const auto& r) { return r.method == "POST" && r.path == "/api/account/persona"; });
  ASSERT_NE(activation, posts.end());
  // The body is compared as exact text: compact, acceptedSuggestionSource first, and the name
  // already trimmed before it was sent.
  EXPECT_EQ(activation->body, R"({"acceptedSuggestionSource":"device","displayName":"Ada Lovelace"})");
}

TEST_F(Personas, ArgumentsAreCheckedBeforeAnythingIsSent) {
  struct Row {
    const char* name;
    std::string display_name;
    std::string source;
  };
  const std::vector<Row> rows = {
      {"only white space", " \t ", "manual"},
      {"81 bytes", std::string(27 * 3, 'x'), "manual"},
      {"27 three-byte characters", [] {
         // The euro sign takes three bytes in UTF-8, so 27 of them make 81 bytes. A limit counted
         // in characters would let this name through.
         std::string s;
         for (int i = 0; i < 27; ++i) s += "\u20ac";
         return s;
       }(), "manual"},
      {"a control character", "Ada\x01", "manual"},
      {"a C1 control", "Ada\xC2\x85x", "manual"},
      {"source in another case", "Ada", "Device"},
  };
  // The count is taken first and compared afterwards, so requests from the set-up do not matter.
  const auto before = userauth_.http().request_count("/api/account/persona");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto answer = run("activate_desktop_persona", {{"displayName", row.display_name}, {"acceptedSuggestionSource", row.source}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, kMismatched);
  }
  for (const char* id : {"ab", "-persona"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(run("select_desktop_persona", {{"personaId", id}}).text, kMismatched);
  }
  EXPECT_EQ(userauth_.http().request_count("/api/account/persona"), before);
  // Exactly 80 bytes pass where 81 failed, which fixes the edge of the limit. This runs after the
  // count is compared, because an accepted activation posts to that path.
  EXPECT_TRUE(run("activate_desktop_persona", {{"displayName", std::string(80, 'x')}, {"acceptedSuggestionSource", "manual"}}).ok);
}

TEST_F(Personas, RefusalsReachThePageOnlyAsBoundedSentences) {
  // Only GET is scripted, so the selection further down still gets its own 404 and not this 503.
  userauth_.http().answer("GET", "/api/account/persona",
                          test_support::ScriptedAnswer::json(503, "  service\r\nunavailable\x07  " + std::string(600, 'z')));
  auto answer = run("desktop_persona_presentation");
  EXPECT_FALSE(answer.ok);
  // Leading spaces are gone, and CR LF as well as the bell character with its spaces have each
  // become one space. Calling rfind with position 0 tests for a prefix.
  EXPECT_EQ(answer.text.rfind("runtime rejected the request (503 Service Unavailable): service unavailable ", 0), 0u) << answer.text;
  EXPECT_EQ(answer.text.find('\r'), std::string::npos);
  // The 600 letters alone would reach this size, so the service's text must have been cut.
  EXPECT_LT(answer.text.size(), 600u);

  auto unknown = run("select_desktop_persona", {{"personaId", "persona_unknown"}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.text.rfind("runtime rejected the request (404 Not Found)", 0), 0u) << unknown.text;
}

TEST_F(Personas, WithoutASessionThePersonaCannotBeRead) {
  // Asserted, so that the refusal below comes from the missing session that SetUp had stored.
  ASSERT_TRUE(custody::delete_stored_credential(store_, kApp, session::installed_session_entry_name(kInstance)));
  auto answer = run("desktop_persona_presentation");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "this desktop application must be linked to a Quillmarsh actor account");
}

}  // namespace
}  // namespace quillmarsh::desktop::testing

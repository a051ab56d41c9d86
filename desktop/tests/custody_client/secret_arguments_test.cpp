// Typed secrets leave the call's arguments as soon as a command reads them,
// and a command that stops early still clears them.

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "desktop/src/command_dispatch.hpp"
#include "desktop/src/desktop_services.hpp"

namespace quillmarsh::desktop {
namespace {

// The parse result is dereferenced unchecked, so args has to be valid JSON. The resolver ignores
// its answer, because these tests read results from the call or from the command's return value.
Invocation invocation_of(std::string command, std::string_view args) {
  return Invocation{std::move(command), *json::parse(args), "main",
                    std::make_shared<Resolver>([](bool, std::string) {})};
}

// Reads from the invocation rather than the call, so it shows what a command left behind. The key
// must still exist and hold a string: a cleared secret reads back as "".
std::string argument_text(const Invocation& invocation, std::string_view key) {
  return std::get<json::Value>(invocation.arguments).find(key)->as_string();
}

TEST(SecretArguments, ReadingASecretClearsTheArgumentsCopy) {
  Invocation invocation = invocation_of("portable_key_import_wif", R"({"privateKeyWif":"Kw-secret","words":["a","b"]})");
  CommandEnvironment environment;
  CommandCall call(invocation, environment);
  auto secret = call.secret_text("privateKeyWif");
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->view(), "Kw-secret");
  EXPECT_EQ(argument_text(invocation, "privateKeyWif"), "");
  // Clearing a list empties its strings but keeps the key, so find still succeeds afterwards and
  // no element reads back as "a" or "b".
  call.wipe_argument("words");
  for (const auto& word : std::get<json::Value>(invocation.arguments).find("words")->as_array()) {
    EXPECT_EQ(word.as_string(), "");
  }
  // A list is not text, so the typed read fails, and its message has to name the argument
  // concerned.
  auto wrong = call.secret_text("words");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message.find("words"), std::string::npos);
}

// Whichever way the command ends (a later argument missing, the gate
// refusing), the secret it was given is gone from its arguments.
TEST(SecretArguments, CommandsClearTheirSecretsOnEveryWayOut) {
  const auto table = backend_command_table();
  const struct {
    std::string_view command;
    std::string_view args;
    // The name of the argument that carries the secret, not its value; argument_text looks it up
    // after the command ends.
    std::string_view secret;
  } cases[] = {
      {"portable_key_import_wif", R"({"request":["l","mainnet","signin","signin","identity"],"privateKeyWif":"Kw"})",
       "privateKeyWif"},
      {"portable_key_import_wif", R"({"request":{"label":"l"},"privateKeyWif":"Kw"})", "privateKeyWif"},
      {"portable_key_import_recovery_phrase",
       R"({"request":["l","mainnet","signin","signin","identity"],"phrase":"one two","expectedWords":"x"})", "phrase"},
      {"portable_key_export_backup_file",
       R"({"keyRefs":["k"],"includeSeed":false,"highRiskConfirmed":false,"passphrase":"long passphrase"})",
       "passphrase"},
      {"portable_key_backup_file_import_preview", R"({"bundleId":"b","passphrase":"long passphrase"})", "passphrase"},
      {"portable_key_import_backup_file", R"({"bundleId":"b","passphrase":"long passphrase"})", "passphrase"},
  };
  for (const auto& c : cases) {
    Invocation invocation = invocation_of(std::string(c.command), c.args);
    CommandEnvironment environment;  // no services: the gate refuses
    CommandCall call(invocation, environment);
    // The body runs directly on this thread of the test, so its refusal comes back as a value. The
    // lookup is dereferenced, so every command in the rows must exist in the table.
    auto answered = table.find(c.command)->body(call);
    EXPECT_FALSE(answered) << c.command;
    EXPECT_EQ(argument_text(invocation, c.secret), "") << c.command << " " << c.args;
  }
}

}  // namespace
}  // namespace quillmarsh::desktop

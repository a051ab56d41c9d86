/*
 * Tests how the installation record is parsed, how key names are derived from it, and how a
 * service finds and checks the record beside its own executable. The parsing tests work on text
 * alone, starting from one valid record and altering a single member. The loading tests need real
 * files: the fixture writes the artefacts, pins their digests and writes the record last, after
 * which a test changes a file or its place. Messages are compared exactly, since they tell the
 * kinds of refusal apart.
 */
#include "account-service/src/installation_record.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/crypto/hash.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/writer.hpp"
#include "tests/support/swtpm_fixture.hpp"

namespace quillmarsh::account_service {
namespace {

namespace fs = std::filesystem;
using json::Value;

// 43 characters of unpadded base64 hold 32 bytes, the length the parser asks for.
const std::string kNonce = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
// Has the shape of a digest but belongs to no file, which is enough while only the text is parsed.
const std::string kDigest(64, 'a');

// Returns a new object with 19 members on each call, so callers may alter it freely. The paths
// need not exist for parsing to succeed.
Value::Object valid_record() {
  return {{"contract", "quillmarsh.desktop.account-service.windows-installation.v2"},
          {"installationIdentity", "inst-1"},
          {"installationNonce", kNonce},
          {"servicePath", "/opt/q/service"},
          {"serviceSha256", kDigest},
          {"executableIdentitiesPath", "/opt/q/ids.json"},
          {"executableIdentitiesSha256", kDigest},
          {"actorTrustKeysPath", "/opt/q/actor.json"},
          {"actorTrustKeysSha256", kDigest},
          {"keysteadPresenceTrustKeysPath", "/opt/q/presence.json"},
          {"keysteadPresenceTrustKeysSha256", kDigest},
          {"authorityBindingPath", "/opt/q/binding.json"},
          {"authorityBindingSha256", kDigest},
          {"vaultPath", "/var/q/vault-v3.enc"},
          {"legacyVaultPath", "/var/q/vault-v2.enc"},
          {"protocolVersion", 3},
          {"vaultSchemaVersion", 3},
          {"minimumReadableVaultSchemaVersion", 3},
          {"releaseSequence", 1}};
}

std::string text_of(Value::Object o) { return json::write_compact(Value(std::move(o))); }

// Runs one change per row against a fresh record. Wrong nonce characters or padding give the nonce
// message, while a well-formed nonce of the wrong length gives the general one.
TEST(InstallationRecord, ParseTable) {
  constexpr const char* kInvalid = "Windows Account Service installation record is invalid";
  constexpr const char* kNonceInvalid = "Windows Account Service installation nonce is invalid";
  // The member change edits the record in place before it is turned into text. A row with a null
  // message expects success, which fixes both sides of a limit: an identity of 128 characters
  // passes, one of 129 does not.
  struct Case {
    const char* what;
    std::function<void(Value::Object&)> change;
    const char* message;  // null: accepted
  } cases[] = {
      {"valid", [](Value::Object&) {}, nullptr},
      {"identity of 128", [](Value::Object& o) { o["installationIdentity"] = std::string(128, 'a'); }, nullptr},
      {"identity of 129", [](Value::Object& o) { o["installationIdentity"] = std::string(129, 'a'); }, kInvalid},
      {"empty identity", [](Value::Object& o) { o["installationIdentity"] = ""; }, kInvalid},
      {"identity with a blank", [](Value::Object& o) { o["installationIdentity"] = "a b"; }, kInvalid},
      {"padded nonce", [](Value::Object& o) { o["installationNonce"] = kNonce + "="; }, kNonceInvalid},
      {"nonce with +", [](Value::Object& o) { o["installationNonce"] = "+" + kNonce.substr(1); }, kNonceInvalid},
      {"nonce of 31 bytes",
       [](Value::Object& o) { o["installationNonce"] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg"; }, kInvalid},
      {"upper-case digest", [](Value::Object& o) { o["serviceSha256"] = std::string(64, 'A'); }, kInvalid},
      {"short digest", [](Value::Object& o) { o["authorityBindingSha256"] = std::string(63, 'a'); }, kInvalid},
      {"relative path", [](Value::Object& o) { o["actorTrustKeysPath"] = "opt/actor.json"; }, kInvalid},
      {"two equal vault paths", [](Value::Object& o) { o["legacyVaultPath"] = Value(o["vaultPath"]); }, kInvalid},
      {"protocol 2", [](Value::Object& o) { o["protocolVersion"] = 2; }, kInvalid},
      {"protocol 70000", [](Value::Object& o) { o["protocolVersion"] = 70000; }, kInvalid},
      {"release 0", [](Value::Object& o) { o["releaseSequence"] = 0; }, kInvalid},
      {"twentieth member", [](Value::Object& o) { o["extra"] = 1; }, kInvalid},
      {"contract", [](Value::Object& o) { o["contract"] = "x"; }, kInvalid},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so changes do not add up.
    auto record = valid_record();
    c.change(record);
    auto parsed = parse_installation_record(text_of(record));
    if (c.message == nullptr) {
      EXPECT_TRUE(parsed) << c.what << ": " << parsed.error().message;
    } else {
      // Ends the test if the record was accepted, since the next line reads the error.
      ASSERT_FALSE(parsed) << c.what;
      EXPECT_EQ(parsed.error().message, c.message) << c.what;
    }
  }
  const std::string text = text_of(valid_record());
  // Repeating a member name must end in the ordinary refusal, not in a different error from the
  // JSON reader.
  EXPECT_EQ(parse_installation_record(R"({"contract":"a","contract":"b"})").error().message,
            "Windows Account Service installation record is invalid");
  // A valid record followed by one more character is refused: the whole text must be the record.
  EXPECT_EQ(parse_installation_record(text + "x").error().message,
            "Windows Account Service installation record is invalid");
}

// Rebuilds the hashed bytes by hand, so a change in their order, separators or domain text shows
// up here. Such a change would give existing installations other key names.
TEST(InstallationRecord, BindingDigestAndKeyNames) {
  // The zero bytes are added as characters. Inside a string literal they would end the text early
  // when it is converted to std::string.
  auto record = *parse_installation_record(text_of(valid_record()));
  // SHA-256 over the domain, identity, nonce text and both vault path keys,
  // each followed by a zero byte, computed independently.
  const std::string expected_input = std::string("quillmarsh/account-service/windows-custody-binding/v1") + '\0' +
                                     "inst-1" + '\0' + kNonce + '\0' + "/var/q/vault-v3.enc" + '\0' +
                                     "/var/q/vault-v2.enc" + '\0';
  const std::string digest = lower_hex_encode(crypto::sha256(expected_input));
  EXPECT_EQ(installation_binding_sha256(record), digest);
  // The names use the first 32 of the digest's 64 hex characters.
  EXPECT_EQ(vault_wrapping_key_name(record), "quillmarsh-account-vault-" + digest.substr(0, 32));
  EXPECT_EQ(presence_key_name(record), "quillmarsh-account-presence-" + digest.substr(0, 32));
  // 25 characters of prefix and 32 of digest make 57; the presence prefix has 28, which makes 60.
  EXPECT_EQ(vault_wrapping_key_name(record).size(), 57u);
  EXPECT_EQ(presence_key_name(record).size(), 60u);
  // Changes the identity alone, to show that two installations with the same nonce and vault paths
  // still get different digests.
  auto other = record;
  other.installationIdentity = "inst-2";
  EXPECT_NE(installation_binding_sha256(other), digest);
}

// A whole installation on disk: record, service, pinned artefacts.
class InstalledFiles : public ::testing::Test {
 protected:
  // Writes or overwrites a file in the temporary folder and returns its full path. SetUp uses it
  // to lay out the installation; tests call it again to change a file after its digest was pinned.
  std::string put(const std::string& name, const std::string& bytes) {
    const auto p = (dir_.path() / name).string();
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  static std::string pin(std::string_view bytes) { return lower_hex_encode(crypto::sha256(bytes)); }

  // The order matters: a file's path and digest go into the record, so the record is written after
  // the files. The vault paths keep their values from valid_record(), and nothing is created
  // there.
  void SetUp() override {
    // The names in these JSON texts depend on one another. The binding's runtimeId and
    // verificationKeyId are both keys of the actor file, and its receiptKeyId is the key of the
    // presence file, so rename them together.
    const std::string actor = R"({"k1":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=","actor-runtime:k1":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="})";
    const std::string presence = R"({"u-keystead-host-enrollment-receipt":"CQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQk="})";
    const std::string binding =
        R"({"contract":"quillmarsh.desktop.authority-binding.v2","actor":{"baseUrl":"https://a.example","realmId":"r",)"
        R"("runtimeId":"k1","verificationKeyId":"actor-runtime:k1"},"userauth":{"baseUrl":"https://u.example",)"
        R"("realmId":"ur","runtimeId":"urt","receiptKeyId":"u-keystead-host-enrollment-receipt"},"recoveryAuthorities":[]})";
    const std::string service = "service program";
    auto r = valid_record();
    r["servicePath"] = put("service", service);
    r["serviceSha256"] = pin(service);
    r["executableIdentitiesPath"] = put("ids.json", "[]");
    r["executableIdentitiesSha256"] = pin("[]");
    r["actorTrustKeysPath"] = put("actor.json", actor);
    r["actorTrustKeysSha256"] = pin(actor);
    r["keysteadPresenceTrustKeysPath"] = put("presence.json", presence);
    r["keysteadPresenceTrustKeysSha256"] = pin(presence);
    r["authorityBindingPath"] = put("binding.json", binding);
    r["authorityBindingSha256"] = pin(binding);
    service_ = r["servicePath"].as_string();
    record_ = r;
    // The loader looks for this very name in the folder of the executable it is given.
    put("installation-record.json", text_of(r));
  }

  testing::TempDir dir_;
  Value::Object record_;
  std::string service_;
};

// The unaltered installation must load; otherwise the refusals in the tests below would prove
// nothing.
TEST_F(InstalledFiles, LoadsTheRecordBesideTheExecutable) {
  auto loaded = load_installation_beside(service_);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->installationIdentity, "inst-1");
}

// Goes through the ways a service and its record can fail to belong together. The service is
// overwritten last, because the earlier steps copy it and need its pinned contents.
TEST_F(InstalledFiles, Substitutions) {
  // A copy of the service elsewhere finds no record beside it.
  fs::create_directory(dir_.path() / "copy");
  fs::copy_file(service_, dir_.path() / "copy" / "service");
  EXPECT_EQ(load_installation_beside((dir_.path() / "copy" / "service").string()).error().message,
            "Windows Account Service installation record is unavailable");
  // With a record there naming the installed service: substituted.
  fs::copy_file(dir_.path() / "installation-record.json", dir_.path() / "copy" / "installation-record.json");
  // The copied program has the pinned bytes, so its digest fits. It is refused because it runs
  // from another path than the record's servicePath.
  EXPECT_EQ(load_installation_beside((dir_.path() / "copy" / "service").string()).error().message,
            "Windows Account Service installed launch policy is substituted");
  // A record that is a link.
  fs::create_directory(dir_.path() / "linked");
  fs::copy_file(service_, dir_.path() / "linked" / "service");
  // The link leads to a valid record, but the link itself is refused. The message speaks of the
  // record, not the launch policy, so this is noticed before the service path is compared.
  fs::create_symlink(dir_.path() / "installation-record.json", dir_.path() / "linked" / "installation-record.json");
  EXPECT_EQ(load_installation_beside((dir_.path() / "linked" / "service").string()).error().message,
            "Windows Account Service installation record is substituted");
  // A changed service binary.
  put("service", "changed program");
  // Here the path is right and the contents are not, the reverse of the copied service above.
  EXPECT_EQ(load_installation_beside(service_).error().message,
            "Windows Account Service installed launch policy is substituted");
}

TEST_F(InstalledFiles, PinnedArtefactsAndBinding) {
  // Still an empty JSON array, but with a space added. Pins cover bytes, not meaning, so the file
  // no longer matches.
  put("ids.json", "[ ]");
  EXPECT_EQ(load_installation_beside(service_).error().message,
            "public release resource does not match its installed pin");
}

// Shows that a component must be a regular file with contents, and that a missing one gets its own
// message.
TEST(InstalledComponent, DigestRules) {
  testing::TempDir dir;
  const auto file = (dir.path() / "f").string();
  std::ofstream(file) << "abc";
  // The published SHA-256 test value for "abc", so the result is checked against something other
  // than the project's own hash code.
  EXPECT_EQ(*installed_component_sha256(file), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Opening and closing the stream leaves a file of zero bytes. It has a digest too, yet it is
  // refused as a component.
  std::ofstream(dir.path() / "empty");
  EXPECT_EQ(installed_component_sha256((dir.path() / "empty").string()).error().message,
            "broker installed component identity is invalid");
  fs::create_symlink(file, dir.path() / "link");
  // The target is the file accepted above, so it is the link that is refused.
  EXPECT_EQ(installed_component_sha256((dir.path() / "link").string()).error().message,
            "broker installed component identity is invalid");
  EXPECT_EQ(installed_component_sha256((dir.path() / "none").string()).error().message,
            "broker installed component is unavailable");
}

}  // namespace
}  // namespace quillmarsh::account_service

// Finding the installed account service: the override set, the installation
// record's rules and its installed artefacts.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/crypto/hash.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/writer.hpp"
#include "core/account_service/client_discovery.hpp"
#include "core/installation/pipe_name.hpp"
#include "quillmarsh/platform/peer_identity.hpp"
#include "tests/support/swtpm_fixture.hpp"

namespace quillmarsh::account_service {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Order matters here, because the override test picks entries by index: 0 is the pipe, 1 the
// installation id, 2 the executable, 3 the digest and 4 the nonce. SetUp and TearDown clear the
// whole list, so a test starts with discovery reading the installation record and opts into the
// overrides itself.
constexpr const char* kVariables[] = {
    "QUILLMARSH_DESKTOP_ACCOUNT_SERVICE_PIPE", "QUILLMARSH_DESKTOP_ACCOUNT_SERVICE_INSTALLATION_ID",
    "QUILLMARSH_DESKTOP_ACCOUNT_SERVICE_EXECUTABLE", "QUILLMARSH_DESKTOP_ACCOUNT_SERVICE_SHA256",
    "QUILLMARSH_DESKTOP_ACCOUNT_SERVICE_SERVER_NONCE"};
// Has 43 characters and no padding. The record rules test derives its bad nonces from it by adding
// "=" or by replacing only the last character. In base64, 43 characters hold 258 bits, two more
// than 32 bytes need; a final "9" has value 61, binary 111101, so those two spare bits are not
// both zero.
const std::string kNonce = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
const std::string kPrefix = "desktop account service request failed: ";
const std::string kMismatch = kPrefix + "Account Service installation record does not match its installed artifacts";
const std::string kInvalid = kPrefix + "Account Service installation record is invalid";

// Lower-case hex of the hash, the same form in which discovery is expected to report the
// executable's digest.
std::string digest_of(const std::string& bytes) { return lower_hex_encode(crypto::sha256(bytes)); }

// Members are public because the row lambdas reach them through a Discovery reference. TEST_F
// bodies belong to derived classes, and C++ does not let those use protected members through a
// reference to the base.
class Discovery : public ::testing::Test {
 public:
  // Runs once per test by the framework and again for each table row, in the same temporary
  // directory, so every step must be repeatable. Existing folders are accepted, files are
  // rewritten and the record is rebuilt. The state folder is only named, not created; the rows
  // that expect "found" pass without any vault file.
  void SetUp() override {
    for (const char* v : kVariables) ::unsetenv(v);
    appdata_ = dir_.path() / "appdata";
    root_ = appdata_ / "Quillmarsh" / "AccountService";
    state_ = appdata_ / "Quillmarsh" / "AccountServiceState";
    fs::create_directories(root_);
    ::setenv("LOCALAPPDATA", appdata_.c_str(), 1);
    // Assigning the whole object drops whatever an earlier row added, erased or changed. It has to
    // come before the artifact calls, which add their paths and digests to it.
    record_ = Value::Object{{"contract", std::string(kInstallationContract)},
                            {"installationIdentity", "install-1"},
                            {"installationNonce", kNonce},
                            {"vaultPath", (state_ / "device-account-vault-v3.enc").string()},
                            {"legacyVaultPath", (state_ / "device-account-vault-v2.enc").string()},
                            {"protocolVersion", 3},
                            {"vaultSchemaVersion", 3},
                            {"minimumReadableVaultSchemaVersion", 3},
                            {"releaseSequence", 1}};
    // Each call writes one file and enters its path and digest, so the untouched record agrees
    // with the disk.
    artifact("servicePath", "serviceSha256", std::string(kServiceExecutableName), "service bytes");
    artifact("executableIdentitiesPath", "executableIdentitiesSha256", "windows-identities.json", "[]");
    artifact("actorTrustKeysPath", "actorTrustKeysSha256", "actor-trust-keys.json", "{}");
    artifact("keysteadPresenceTrustKeysPath", "keysteadPresenceTrustKeysSha256", "keystead-presence-trust-keys.json",
             "{ }");
    artifact("authorityBindingPath", "authorityBindingSha256", "authority-binding.json", "{\"a\":1}");
  }
  // Environment variables belong to the process, so overrides left set here would reach later
  // tests.
  void TearDown() override {
    for (const char* v : kVariables) ::unsetenv(v);
  }

  // The digest is taken from the bytes passed in, not read back from disk. A later write to the
  // file therefore leaves the record with a stale digest, which is how the changed binding row
  // causes its mismatch.
  void artifact(const char* path_key, const char* digest_key, const std::string& name, const std::string& bytes) {
    const auto path = root_ / name;
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // discovery reads them.
    std::ofstream(path, std::ios::binary) << bytes;
    record_[path_key] = path.string();
    record_[digest_key] = digest_of(bytes);
  }

  // Kept out of SetUp so that a test can alter the record first, or leave it unwritten to see
  // discovery without one.
  void write_record() {
    std::ofstream(root_ / "installation-record.json", std::ios::binary) << json::write_compact(Value(record_));
  }

  // Success is reported as the word "found", which lets one table column hold both accepted and
  // refused outcomes.
  std::string failure() {
    write_record();
    auto found = discover_account_service();
    return found ? std::string("found") : found.error().sentence();
  }

  testing::TempDir dir_;
  fs::path appdata_, root_, state_;
  Value::Object record_;
};

TEST_F(Discovery, FindsTheInstalledServiceFromItsRecord) {
  write_record();
  auto found = discover_account_service();
  ASSERT_TRUE(found) << found.error().sentence();
  // The expected name comes from the same derivation function, so this pins which inputs discovery
  // feeds it, namely the current user, the record's identity and nonce, and the fixed label,
  // rather than the format of the name.
  EXPECT_EQ(found->pipe_name, *installation::derive_custody_pipe_name(platform::current_user_identity(), "install-1",
                                                                      kNonce, "device-account-v3"));
  EXPECT_EQ(found->installation_identity, "install-1");
  EXPECT_EQ(found->executable_path, (root_ / std::string(kServiceExecutableName)).string());
  EXPECT_EQ(found->executable_sha256, digest_of("service bytes"));
  EXPECT_EQ(found->server_nonce, kNonce);
  EXPECT_TRUE(account_service_client_for(*found));
}

TEST_F(Discovery, ArtifactsMustBeWhereAndWhatTheRecordSays) {
  struct Row {
    const char* name;
    std::function<void(Discovery&)> change;
    std::string outcome;
  };
  const std::vector<Row> rows = {
      {"upper-case digest", [](Discovery& d) {
         // Only the letter case changes, so the digest must be compared without regard to case.
         // The cast to unsigned char is needed because toupper is undefined for negative values.
         auto& s = d.record_["serviceSha256"].as_string();
         for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }, "found"},
      {"extra separators", [](Discovery& d) {
         // A doubled and a trailing separator still name the same places, so a plain string
         // comparison of the paths would fail this row.
         d.record_["actorTrustKeysPath"] = d.root_.string() + "//actor-trust-keys.json";
         d.record_["vaultPath"] = (d.state_ / "device-account-vault-v3.enc").string() + "/";
       }, "found"},
      {"service elsewhere", [](Discovery& d) { d.record_["servicePath"] = (d.dir_.path() / "service").string(); },
       kMismatch},
      {"vault elsewhere", [](Discovery& d) { d.record_["legacyVaultPath"] = (d.root_ / "v2.enc").string(); },
       kMismatch},
      {"changed binding", [](Discovery& d) {
         // The new content is as long as the old, 7 bytes, so only the digest can reveal the
         // change.
         std::ofstream(d.root_ / "authority-binding.json") << "{\"a\":2}";
       }, kMismatch},
      {"missing identities", [](Discovery& d) { fs::remove(d.root_ / "windows-identities.json"); },
       kPrefix + "Account Service executable is unavailable"},
  };
  for (const auto& row : rows) {
    // Restores files and record, since the previous row may have removed or rewritten either. The
    // change must follow it, and failure() then writes the changed record.
    SetUp();
    row.change(*this);
    EXPECT_EQ(failure(), row.outcome) << row.name;
  }
}

TEST_F(Discovery, RecordRulesRefuseTheRecord) {
  // Each change breaks one rule of an otherwise good record, for example 63 digest characters
  // instead of 64. An absent legacy vault and a null one are separate rows, and both are refused.
  // The expected sentence is the invalid-record one, not the mismatch one used for artefacts.
  const std::vector<std::pair<const char*, std::function<void(Value::Object&)>>> rows = {
      {"contract", [](Value::Object& r) { r["contract"] = "quillmarsh.desktop.account-service.windows-installation.v1"; }},
      {"identity", [](Value::Object& r) { r["installationIdentity"] = "-install"; }},
      {"nonce padding", [](Value::Object& r) { r["installationNonce"] = kNonce + "="; }},
      {"nonce bits", [](Value::Object& r) { r["installationNonce"] = kNonce.substr(0, 42) + "9"; }},
      {"relative path", [](Value::Object& r) { r["vaultPath"] = "state/device-account-vault-v3.enc"; }},
      {"protocol 4", [](Value::Object& r) { r["protocolVersion"] = 4; }},
      {"release 0", [](Value::Object& r) { r["releaseSequence"] = 0; }},
      {"short digest", [](Value::Object& r) { r["authorityBindingSha256"] = std::string(63, 'a'); }},
      {"extra key", [](Value::Object& r) { r["comment"] = "x"; }},
      {"missing legacy vault", [](Value::Object& r) { r.erase("legacyVaultPath"); }},
      {"null legacy vault", [](Value::Object& r) { r["legacyVaultPath"] = nullptr; }},
  };
  for (const auto& [name, change] : rows) {
    SetUp();
    change(record_);
    EXPECT_EQ(failure(), kInvalid) << name;
  }
}

TEST_F(Discovery, WithoutRecordOrFolder) {
  // SetUp has created the folder and the artefacts but no record, so this failure is about the
  // record alone.
  auto missing = discover_account_service();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sentence(), kPrefix + "Install the Quillmarsh Account Service before opening this app");
  ::unsetenv("LOCALAPPDATA");
  auto no_folder = discover_account_service();
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().sentence(), kPrefix + "Windows local application data is unavailable");
}

TEST_F(Discovery, OverridesCountOnlyAsACompleteSet) {
  ::setenv(kVariables[4], "nonce", 1);
  // A single variable is enough to leave the record path, and the sentence names the pipe, the
  // first of the four that are absent.
  auto partial = discover_account_service();
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().sentence(),
            kPrefix + "QUILLMARSH_DESKTOP_ACCOUNT_SERVICE_PIPE is required when Account Service overrides are used");

  const std::string pipe = std::string(kClientPipePrefix) + std::string(32, 'b');
  ::setenv(kVariables[0], "\xff\xfe", 1);  // not text: counts as absent
  ::setenv(kVariables[1], "install-2", 1);
  ::setenv(kVariables[2], "/nowhere/service", 1);
  ::setenv(kVariables[3], std::string(64, 'C').c_str(), 1);
  // The other four are set now, so only the unreadable pipe value can cause the same sentence. The
  // bytes FF and FE never occur in UTF-8.
  auto not_text = discover_account_service();
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().sentence(),
            kPrefix + "QUILLMARSH_DESKTOP_ACCOUNT_SERVICE_PIPE is required when Account Service overrides are used");

  ::setenv(kVariables[0], pipe.c_str(), 1);
  // No record was written in this test, so a location can only come from the variables. They come
  // back as given: the digest stays upper case, and the executable need not exist.
  auto given = discover_account_service();
  ASSERT_TRUE(given) << given.error().sentence();
  EXPECT_EQ(*given, (AccountServiceLocation{pipe, "install-2", "/nowhere/service", std::string(64, 'C'), "nonce"}));

  ::setenv(kVariables[2], "relative/service", 1);
  // Being complete is not enough: the executable path must also be absolute, and the failure is
  // about policy instead of a missing variable.
  auto relative = discover_account_service();
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().sentence(), kPrefix + "Account Service installation policy is invalid");
}

}  // namespace
}  // namespace quillmarsh::account_service

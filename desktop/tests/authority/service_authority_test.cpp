// Service addresses from the installed authority binding, confirmed by the
// signed network bootstrap: a good installation gives the bootstrap's
// service, and every refusal of the installation or of the bootstrap
// reaches the caller as its own sentence.

#include "desktop/src/authority/service_authority.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "base/encoding/hex.hpp"
#include "base/json/reader.hpp"
#include "base/json/value.hpp"
#include "core/account_service/client_discovery.hpp"
#include "core/installation/installed_authorities.hpp"
#include "tests/support/bootstrap_fixture.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/process.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/desktop_installation.hpp"

namespace quillmarsh::desktop {
namespace {

namespace fs = std::filesystem;
namespace qt = quillmarsh::testing;

// Writes a complete desktop installation into a temporary folder for each test, exports its
// environment, and drives endpoint resolution, service discovery and the authorities' reader
// against those files. A test then changes one file, variable, location field or clock reading and
// compares the refusal with an exact sentence. The environment belongs to the whole process, so
// setup and teardown must stay paired: teardown unsets only the names listed here, and a variable
// exported under another name would outlive its test. The last test inspects the installed program
// itself and compares it with the built one.
constexpr const char* kVariables[] = {"LOCALAPPDATA", "QUILLMARSH_BOOTSTRAP_DOCUMENT_FILE",
                                      "QUILLMARSH_BOOTSTRAP_POLICY_FILE", "QUILLMARSH_BOOTSTRAP_POLICY_SHA256",
                                      "QUILLMARSH_BOOTSTRAP_CACHE_DIR"};

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The members are public because the case table below reaches them through a ServiceAuthority
// reference. Each test body lives in a derived class, and a derived class may not use protected
// members through a reference to its base.
class ServiceAuthority : public ::testing::Test {
 public:
  void SetUp() override {
    // The time is read once, so the clock handed to the resolver and the times written into the
    // installation start from the same second.
    const std::uint64_t now = unix_now();
    clock_.set(UtcTime::from_unix_seconds(static_cast<std::int64_t>(now)));
    installation_ = qt::write_desktop_installation(folder_.path(), QM_BIN_DIR, now);
    for (const auto& line : installation_.environment()) {
      // The split is at the first equals sign, so a value may hold others: "A=b=c" sets A to
      // "b=c". The final argument 1 overwrites a value already in the environment.
      const auto equals = line.find('=');
      ::setenv(line.substr(0, equals).c_str(), line.substr(equals + 1).c_str(), 1);
    }
  }
  void TearDown() override {
    // Unsetting a name that is not set is no error, which matters because one refusal case has
    // already removed a variable by the time this runs.
    for (const char* name : kVariables) ::unsetenv(name);
  }

  // A document for this installation's policy, signed as given.
  void install_document(const json::Value& payload, const crypto::Ed25519PrivateKey& key = qt::bootstrap_test_key(),
                        std::string_view key_id = qt::kBootstrapTestKeyId) {
    // Only the document is replaced. The policy and its pin stay as the installation wrote them,
    // so a refusal after this call comes from the document's content, key or key id.
    qt::write_file(installation_.bootstrap_document, qt::sign_bootstrap(payload, key, key_id));
  }
  // Issued an hour ago (3600 s) and expiring in a day (86400 s), so a document built from this is
  // well inside its window and is refused for the change a test makes, not for its times. The
  // margins also cover the clock moving on between the separate readings.
  json::Value payload() const {
    json::Value p = qt::bootstrap_payload(unix_now());
    p.as_object()["issuedAt"] = json::Value(unix_now() - 3600);
    p.as_object()["expiresAt"] = json::Value(unix_now() + 86400);
    return p;
  }

  qt::TempFolder folder_;
  qt::DesktopInstallation installation_;
  // Moves only when a test moves it, so expiry can be tested without waiting.
  ManualClock clock_;
};

TEST_F(ServiceAuthority, GoodInstallationGivesTheBootstrapsServices) {
  auto userauth = resolve_service_endpoint(kUserauthSelectionKey, clock_);
  ASSERT_TRUE(userauth) << userauth.error().message;
  EXPECT_EQ(userauth->href(), "https://auth.quillmarsh.example/");
  auto actor = resolve_service_endpoint(kActorSelectionKey, clock_);
  ASSERT_TRUE(actor) << actor.error().message;
  EXPECT_EQ(actor->href(), "https://actor.quillmarsh.example/");
  // The realm is asked for without a key or a clock. It is the same text that the binding file
  // holds and that a later case overwrites there.
  auto realm = installed_actor_realm_id();
  ASSERT_TRUE(realm) << realm.error().message;
  EXPECT_EQ(*realm, "realm-main");
}

TEST_F(ServiceAuthority, OnlyTheTwoKeysSelectAService) {
  // Keys are matched exactly, with no trimming or change of letter case. The refusal repeats the
  // key as it was passed, so the second sentence ends in the trailing space.
  for (std::string_view key : {"quillmarsh_userauth_url", "QUILLMARSH_USERAUTH_URL ", "", "userauth"}) {
    auto resolved = resolve_service_endpoint(key, clock_);
    ASSERT_FALSE(resolved) << key;
    EXPECT_EQ(resolved.error().message, "Unsupported authority selection: " + std::string(key));
  }
}

// The installed authorities are read for the service discovered and as the
// files stood when they were checked, or not at all.
TEST_F(ServiceAuthority, TheInstalledAuthoritiesAreTheDiscoveredServicesAsChecked) {
  auto location = account_service::discover_account_service();
  ASSERT_TRUE(location) << location.error().sentence();
  auto read = installation::load_installation_authorities_at(*location);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->binding.actor.realmId, "realm-main");

  // Only the path is emptied in this copy. The reader finds the installation's root from the
  // executable path, so without it the reader stops before any comparison of fields.
  auto rootless = *location;
  rootless.executable_path = "";
  EXPECT_EQ(installation::load_installation_authorities_at(rootless).error().message,
            "installed Account Service root is unavailable");

  const std::string differ = "installed Account Service connection and authority record differ";
  // Each entry alters one field and leaves the rest as discovered, which shows that every one of
  // the four is compared on its own. They share one sentence, so the message does not tell which
  // field differed.
  const struct {
    const char* what;
    std::function<void(account_service::AccountServiceLocation&)> change;
  } others[] = {
      {"another program in the same folder",
       [](auto& l) { l.executable_path = (fs::path(l.executable_path).parent_path() / "other-service").string(); }},
      {"another digest", [](auto& l) { l.executable_sha256 = std::string(64, '0'); }},
      {"another installation", [](auto& l) { l.installation_identity += "-other"; }},
      {"another nonce", [](auto& l) { l.server_nonce = "other-nonce"; }},
  };
  for (const auto& o : others) {
    // A fresh copy for each round keeps the changes from piling up; otherwise a later refusal
    // could be owed to an earlier change.
    auto other = *location;
    o.change(other);
    auto refused = installation::load_installation_authorities_at(other);
    ASSERT_FALSE(refused) << o.what;
    EXPECT_EQ(refused.error().message, differ) << o.what;
  }

  // The record, or the authority binding it pins, replaced after it was
  // checked.
  const fs::path record = installation_.account_service_root / "installation-record.json";
  const fs::path binding = installation_.account_service_root / "authority-binding.json";
  for (const auto& file : {record, binding}) {
    const std::string before = qt::read_file_text(file);
    // The callback rewrites the file during the read. One trailing space leaves the JSON meaning
    // the same, so the refusal shows that the file's bytes are held to, not only its parsed
    // values.
    auto moved = installation::load_installation_authorities_at(*location, [&] { qt::write_file(file, before + " "); });
    // The original bytes go back before the next round. Otherwise the binding's round would begin
    // with an altered record and fail for the wrong reason.
    qt::write_file(file, before);
    ASSERT_FALSE(moved) << file;
    EXPECT_EQ(moved.error().message, "installed Account Service authority changed during verification; retry") << file;
  }
}

// Discovery reads the whole installation record; the authorities' reader
// holds it to its own bound. A file far past any record is an invalid one.
TEST_F(ServiceAuthority, ALongInstallationRecordIsDiscoveredButItsAuthoritiesAreNotRead) {
  const fs::path record = installation_.account_service_root / "installation-record.json";
  const std::string text = qt::read_file_text(record);
  // Guards the unsigned subtraction below, which would wrap to a huge count if the record were
  // already longer than 16385 bytes.
  ASSERT_LT(text.size(), 16385u);
  // Spaces after the JSON value keep it parseable, so only the length changes: a 1000-byte record
  // gets 15385 spaces and ends one byte above 16 KiB.
  qt::write_file(record, text + std::string(16385 - text.size(), ' '));
  auto location = account_service::discover_account_service();
  ASSERT_TRUE(location) << location.error().sentence();
  auto authorities = installation::load_installation_authorities_at(*location);
  ASSERT_FALSE(authorities);
  EXPECT_EQ(authorities.error().message, "public trust resource exceeds its size bound");

  // Padded from the original text to 1048577 bytes, one more than 1 MiB. At this length discovery
  // itself refuses, before the authorities' reader has a location to work from.
  qt::write_file(record, text + std::string((std::size_t{1} << 20) + 1 - text.size(), ' '));
  auto refused = account_service::discover_account_service();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sentence(),
            services::CoreError::account_service_request_failed("Account Service installation record is invalid").sentence());
}

TEST_F(ServiceAuthority, RefusedInstallationOrBootstrapGivesItsSentence) {
  // 24 * 31 is 744 hours. Moving the clock leaves the signed document untouched, so the time
  // window alone causes the refusal.
  const auto late = [](ManualClock& clock) { clock.advance(std::chrono::hours(24 * 31)); };
  const struct {
    const char* what;
    std::function<void(ServiceAuthority&, ManualClock&)> bend;
    std::string sentence;
  } cases[] = {
      {"document changed after signing",
       [](ServiceAuthority& t, ManualClock&) {
         // Both texts are 15 characters long, so the document keeps its shape and only the
         // signature stops matching. If the release text were missing, replace would throw and the
         // test would fail instead of running on an unchanged document.
         auto text = qt::read_file_text(t.installation_.bootstrap_document);
         const auto at = text.find("release-2026.12");
         text.replace(at, 15, "release-2026.13");
         qt::write_file(t.installation_.bootstrap_document, text);
       },
       "Bootstrap invalid signature"},
      {"signed by a key the policy does not name",
       [](ServiceAuthority& t, ManualClock&) {
         // Here the key id is itself unknown to the policy. The next case uses the same wrong key
         // under the trusted id, so it gets past the lookup and fails at the signature instead.
         t.install_document(t.payload(), qt::bootstrap_other_key(), "other-key");
       },
       "Bootstrap untrusted key"},
      {"signed by another key under the trusted key id",
       [](ServiceAuthority& t, ManualClock&) { t.install_document(t.payload(), qt::bootstrap_other_key()); },
       "Bootstrap invalid signature"},
      {"expired", [&](ServiceAuthority&, ManualClock& clock) { late(clock); }, "Bootstrap validity window"},
      {"service outside the policy",
       [](ServiceAuthority& t, ManualClock&) {
         auto p = t.payload();
         for (auto& service : p.as_object()["services"].as_array()) {
           if (service.as_object()["kind"].as_string() == "userauth") {
             service.as_object()["origin"] = json::Value("https://elsewhere.example");
           }
         }
         // Signed again with the default trusted key after the edit, so the signature holds and
         // the check of the origin is what refuses.
         t.install_document(p);
       },
       "Bootstrap unapproved service origin"},
      {"policy pin differs",
       [](ServiceAuthority&, ManualClock&) {
         ::setenv("QUILLMARSH_BOOTSTRAP_POLICY_SHA256", std::string(64, 'a').c_str(), 1);
       },
       "Bootstrap installation policy differs from its independent release pin"},
      {"incomplete bootstrap overrides",
       [](ServiceAuthority&, ManualClock&) { ::unsetenv("QUILLMARSH_BOOTSTRAP_CACHE_DIR"); },
       "Bootstrap installation requires document, pinned policy and protected cache paths together"},
      {"authority binding replaced",
       [](ServiceAuthority& t, ManualClock&) {
         // The new realm has the same length and the file stays valid JSON. The record pins the
         // binding, so discovery refuses it, hence the account service prefix in the sentence.
         auto text = qt::read_file_text(t.installation_.account_service_root / "authority-binding.json");
         text.replace(text.find("realm-main"), 10, "realm-evil");
         qt::write_file(t.installation_.account_service_root / "authority-binding.json", text);
       },
       "desktop account service request failed: Account Service installation record does not match its installed "
       "artifacts"},
      {"account service not installed",
       [](ServiceAuthority& t, ManualClock&) {
         fs::remove(t.installation_.account_service_root / "installation-record.json");
       },
       "desktop account service request failed: Install the Quillmarsh Account Service before opening this app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Rebuilds the installation by hand for each case. TearDown clears the variables, then SetUp
    // rewrites the files, exports everything again and sets the clock back, which the expired case
    // had moved 31 days ahead.
    TearDown();
    SetUp();
    c.bend(*this, clock_);
    auto resolved = resolve_service_endpoint(kUserauthSelectionKey, clock_);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().message, c.sentence);
  }
}

// The section names of an ELF file, as readelf lists them.
std::string sections_of(const fs::path& file) {
  auto run = platform::run_and_capture("/usr/bin/readelf", {"-S", "--wide", file.string()}, 1 << 20,
                                       std::chrono::seconds(60));
  // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
  // This check matters: a failed run returns empty text, in which a section that must be absent
  // would also not be found.
  EXPECT_TRUE(run && run->status.code == 0) << file;
  return run ? run->output : std::string();
}

std::string file_hex_digest(const fs::path& file) {
  auto digest = platform::file_sha256(file.string(), std::size_t{1} << 31);
  EXPECT_TRUE(digest) << file;
  return digest ? lower_hex_encode(*digest) : std::string();
}

// The account service is installed stripped, its debug information in a
// file beside it that the stripped program names, and the installation
// record pins the stripped file that runs.
TEST_F(ServiceAuthority, TheServiceIsInstalledStrippedAndPinnedAsInstalled) {
  const fs::path service = installation_.account_service;
  // concat appends to the file name without a separator, giving the program's own name followed by
  // ".debug" in the same folder.
  const fs::path debug = fs::path(service).concat(".debug");
  const fs::path built = fs::path(QM_BIN_DIR) / "quillmarsh-desktop-account-service";
  const std::string installed_sections = sections_of(service);
  EXPECT_EQ(installed_sections.find(".debug_info"), std::string::npos);
  EXPECT_NE(installed_sections.find(".gnu_debuglink"), std::string::npos);
  EXPECT_NE(sections_of(debug).find(".debug_info"), std::string::npos);
  EXPECT_LT(fs::file_size(service), fs::file_size(built));
  // The .gnu_debuglink section holds the file name of the separate debug file, which is how a
  // debugger finds it beside the stripped program.
  auto link = platform::run_and_capture("/usr/bin/readelf", {"--string-dump=.gnu_debuglink", service.string()},
                                        1 << 20, std::chrono::seconds(60));
  ASSERT_TRUE(link);
  EXPECT_NE(link->output.find("quillmarsh-desktop-account-service.debug"), std::string::npos) << link->output;

  auto record = json::parse(qt::read_file_text(installation_.account_service_root / "installation-record.json"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->find("servicePath")->as_string(), service.string());
  EXPECT_EQ(record->find("serviceSha256")->as_string(), file_hex_digest(service));
  // The built program must have another digest. Without this check, a record that pinned the
  // unstripped build could go unnoticed if installation stopped stripping.
  EXPECT_NE(record->find("serviceSha256")->as_string(), file_hex_digest(built));
}

}  // namespace
}  // namespace quillmarsh::desktop

// The installation's settings file: where the TPM is, read with the
// installation's other files and never from the environment.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/installation/installation_settings.hpp"
#include "quillmarsh/platform/authentication_agent.hpp"

#include "base/crypto/hash.hpp"
#include "base/encoding/hex.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillmarsh::installation;
namespace platform = quillmarsh::platform;

// The digest is in lower case because a pin written with upper-case hex digits is refused.
std::string sha256_text(const std::string& bytes) {
  return quillmarsh::lower_hex_encode(quillmarsh::crypto::sha256(bytes));
}

// The value is put between the quotes without JSON escaping, so callers pass text without quotes
// or backslashes.
std::string settings_with(const std::string& tcti) {
  return R"({"contract":"quillmarsh.desktop.account-service.installation-settings.v1","tpmTcti":")" + tcti + R"("})";
}

TEST(InstallationSettings, OnlyATctiTheServiceMayLoadIsAccepted) {
  // Loopback may be written as localhost, ::1 or an address beginning with 127, and the host, the
  // port or both may be left out. A simulator may also be named by an absolute socket path. For a
  // device, the two names here are accepted, while a path such as /dev/../tmp/tpm is refused
  // below.
  for (const char* tcti : {"device:/dev/tpmrm0", "device:/dev/tpm0", "swtpm:host=127.0.0.1,port=2321",
                           "mssim:host=localhost,port=2321", "tabrmd:bus_name=com.intel.tss2.Tabrmd",
                           "swtpm:", "swtpm:port=2321", "swtpm:host=::1,port=2321", "mssim:host=127.1.2.3",
                           "swtpm:path=/run/user/1000/swtpm.sock"}) {
    // The rule is asked directly and then through the parser, so a parser that stopped applying it
    // would be caught.
    EXPECT_TRUE(is_allowed_tpm_tcti(tcti)) << tcti;
    auto read = parse_installation_settings(settings_with(tcti));
    ASSERT_TRUE(read.has_value()) << tcti;
    EXPECT_EQ(read->tpmTcti, tcti);
  }
  // The prefix has 11 characters, so the whole text is 11 longer than kMaxTpmTcti.
  const std::string too_long = "swtpm:host=" + std::string(kMaxTpmTcti, 'a');
  for (const std::string& tcti : {std::string(""), std::string("device"), std::string("/usr/lib/evil.so:x"),
                                  std::string("libtpms:"), std::string("cmd:swtpm socket"),
                                  std::string("device:/tmp/tpm"), std::string("device:/dev/../tmp/tpm"),
                                  std::string("swtpm:host=a;b"), std::string("swtpm:host=a b"), too_long,
                                  // a TPM elsewhere on the network, or a configuration that does not read
                                  std::string("swtpm:host=10.0.0.5,port=2321"), std::string("mssim:host=tpm.example"),
                                  std::string("swtpm:host=128.0.0.1"), std::string("swtpm:host=127.0.0.256"),
                                  std::string("swtpm:host=127.0.0"), std::string("swtpm:host=localhost.example"),
                                  std::string("swtpm:host=0.0.0.0"), std::string("mssim:host=127.0.0.1,host=10.0.0.5"),
                                  std::string("swtpm:port=0"), std::string("swtpm:port=65536"),
                                  std::string("swtpm:host=127.0.0.1,port=2321,extra=1"), std::string("swtpm:127.0.0.1"),
                                  std::string("swtpm:path=relative.sock"), std::string("swtpm:path=/a,host=localhost")}) {
    EXPECT_FALSE(is_allowed_tpm_tcti(tcti)) << tcti;
    EXPECT_FALSE(parse_installation_settings(settings_with(tcti)).has_value()) << tcti;
  }
}

TEST(InstallationSettings, TheFileIsReadStrictly) {
  // These are another contract version, a missing member, an unknown member, the array form that
  // the installation records do accept, and empty text.
  const std::string refused[] = {
      R"({"contract":"quillmarsh.desktop.account-service.installation-settings.v2","tpmTcti":"device:/dev/tpmrm0"})",
      R"({"contract":"quillmarsh.desktop.account-service.installation-settings.v1"})",
      R"({"contract":"quillmarsh.desktop.account-service.installation-settings.v1","tpmTcti":"device:/dev/tpmrm0","x":1})",
      R"(["quillmarsh.desktop.account-service.installation-settings.v1","device:/dev/tpmrm0"])",
      "",
  };
  for (const std::string& text : refused) {
    auto read = parse_installation_settings(text);
    ASSERT_FALSE(read.has_value()) << text;
    // For these texts the parser gives the bare message; load_installation_settings() knows the
    // file and adds its path and the reason.
    EXPECT_EQ(read.error().message, "Windows Account Service installation settings are invalid");
  }
}

TEST(InstallationSettings, ARealTpmIsReachedOnlyThroughTheKeyGuard) {
  const std::string head = R"({"contract":"quillmarsh.desktop.account-service.installation-settings.v1","tpmTcti":")";
  struct Case {
    std::string text;
    std::string socket;  // empty: the TPM directly
  };
  // The head ends inside the open tpmTcti string, which each case closes. A device or tabrmd means
  // a real TPM and leads to the guard's standard socket, while swtpm and mssim are simulators and
  // give an empty socket. A socket named in the file wins for both kinds.
  const Case cases[] = {
      {head + R"(device:/dev/tpmrm0"})", "/run/quillmarsh-key-guard/socket"},
      {head + R"(tabrmd:bus_name=com.intel.tss2.Tabrmd"})", "/run/quillmarsh-key-guard/socket"},
      {head + R"(swtpm:host=127.0.0.1,port=2321"})", ""},
      {head + R"(mssim:host=localhost"})", ""},
      {head + R"(swtpm:host=127.0.0.1,port=2321","keyGuardSocket":"/tmp/dev-stack/key-guard/socket"})",
       "/tmp/dev-stack/key-guard/socket"},
      {head + R"(device:/dev/tpmrm0","keyGuardSocket":"/run/other-guard/socket"})", "/run/other-guard/socket"},
  };
  for (const auto& c : cases) {
    auto read = parse_installation_settings(c.text);
    ASSERT_TRUE(read.has_value()) << c.text;
    // Without a second argument the answer follows this build's own setting. Passing false below
    // turns the empty results into the standard socket and leaves the named ones as they are.
    EXPECT_EQ(key_guard_socket(*read), c.socket) << c.text;
    // A shipped build reaches even a simulator through the guard.
    EXPECT_EQ(key_guard_socket(*read, false), c.socket.empty() ? "/run/quillmarsh-key-guard/socket" : c.socket)
        << c.text;
  }
  // If this were false, the two cases above that expect an empty socket could not hold.
  EXPECT_TRUE(kDirectSimulatorAllowed) << "the tests are a test build";
  // Settings made without a file lead to the guard as well.
  EXPECT_EQ(key_guard_socket(InstallationSettings{}), "/run/quillmarsh-key-guard/socket");
  // Refused are an empty or relative path, dot steps, a doubled slash, a space and a semicolon.
  // The last path is 108 bytes in a single step, one more than the bound.
  for (const std::string& socket : std::vector<std::string>{"", "relative/socket", "/run/../tmp/socket", "/run/./socket", "/run//socket",
                                   "/run/guard socket", "/run/guard;x", "/" + std::string(107, 'a')}) {
    EXPECT_FALSE(is_allowed_key_guard_socket(socket)) << socket;
    EXPECT_FALSE(parse_installation_settings(head + R"(device:/dev/tpmrm0","keyGuardSocket":")" + socket + R"("})"))
        << socket;
  }
  // The member may be left out, but null is not taken as leaving it out.
  EXPECT_FALSE(parse_installation_settings(head + R"(device:/dev/tpmrm0","keyGuardSocket":null})"));
}

// The programs reach a socket of any path length through its folder: the
// settings take every key-guard socket they can reach, and refuse one past
// that in words that say the bound.
TEST(InstallationSettings, AKeyGuardSocketIsTakenAtAnyLengthTheProgramsReach) {
  const std::string head =
      R"({"contract":"quillmarsh.desktop.account-service.installation-settings.v1","tpmTcti":"device:/dev/tpmrm0","keyGuardSocket":")";
  // This folder is 5 + 150 + 1 + 150 = 306 bytes long, well past the 107 that a socket address
  // takes directly.
  const std::string deep = "/tmp/" + std::string(150, 'd') + "/" + std::string(150, 'e');
  const std::string refusal =
      "Windows Account Service installation settings are invalid: keyGuardSocket cannot be reached: a Unix socket's "
      "path is at most 107 bytes, or at most 4095 with a socket name (its last step) of at most 82 bytes";
  struct Case {
    std::string socket;
    bool taken;
  };
  // Nothing has to exist at these paths, since the text alone is judged. Up to 107 bytes the path
  // is used as it is; beyond that the last step may have 82 bytes and the whole 4095. So 1 + 4087
  // + 7 = 4095 passes, while 306 + 1 + 83 = 390 is far shorter and still fails on its name.
  const Case cases[] = {
      {"/" + std::string(106, 's'), true},                  // the kernel's bound, as it is
      {"/" + std::string(107, 's'), false},                 // one past it, in a single step
      {deep + "/socket", true},                             // a long folder
      {deep + "/" + std::string(82, 'n'), true},            // the longest name
      {deep + "/" + std::string(83, 'n'), false},           // one past it
      {"/" + std::string(4087, 'f') + "/socket", true},     // 4095 bytes in all
      {"/" + std::string(4088, 'f') + "/socket", false},    // past the longest path
  };
  for (const auto& c : cases) {
    // Some paths run to thousands of bytes, so a failure is labelled with the length.
    SCOPED_TRACE(std::to_string(c.socket.size()) + " bytes");
    EXPECT_EQ(is_allowed_key_guard_socket(c.socket), c.taken);
    auto read = parse_installation_settings(head + c.socket + R"("})");
    if (c.taken) {
      ASSERT_TRUE(read.has_value()) << read.error().message;
      // A long path comes back whole; going through its folder is left to the programs that
      // connect.
      EXPECT_EQ(key_guard_socket(*read), c.socket);
    } else {
      ASSERT_FALSE(read.has_value());
      // The message spells out the bounds, so a change to 107, 4095 or 82 has to be made in it and
      // in the cases together.
      EXPECT_EQ(read.error().message, refusal);
    }
  }
  // A path refused for its form says only that the file is invalid.
  auto bad = parse_installation_settings(head + deep + "/../" + std::string(90, 'n') + R"("})");
  // The 90-byte name is past its bound too, but the step with two dots decides the message, which
  // says nothing of length.
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "Windows Account Service installation settings are invalid");
}

// The programs speak only to a guard of the user the file names (else the
// guard's standard system user) or root; a name that is not a plain user
// name refuses the file.
TEST(InstallationSettings, TheGuardsUserIsTheOneNamedOrTheStandardOne) {
  const std::string head = R"({"contract":"quillmarsh.desktop.account-service.installation-settings.v1","tpmTcti":")";
  auto standard = parse_installation_settings(head + R"(device:/dev/tpmrm0"})");
  ASSERT_TRUE(standard.has_value());
  // key_storage_settings() fills in the guard's user and socket where the file is silent, so the
  // programs receive complete values.
  const auto settings = key_storage_settings(*standard);
  EXPECT_EQ(settings.key_guard_user, "quillmarsh-key-guard");
  EXPECT_EQ(settings.key_guard_socket, "/run/quillmarsh-key-guard/socket");
  EXPECT_EQ(settings.tpm_tcti, "device:/dev/tpmrm0");

  auto named = parse_installation_settings(
      head + R"(swtpm:host=127.0.0.1,port=2321","keyGuardSocket":"/tmp/stack/socket","keyGuardUser":"dev_user-2"})");
  ASSERT_TRUE(named.has_value());
  // Values from the file replace the standard ones, also for a simulator once a socket is named.
  EXPECT_EQ(key_storage_settings(*named).key_guard_user, "dev_user-2");
  EXPECT_EQ(key_storage_settings(*named).key_guard_socket, "/tmp/stack/socket");

  // A dash, a digit or an upper-case letter can't begin the name, and a space, slash or colon
  // can't occur in it, though dev_user-2 above shows that digits, dashes and underscores may
  // follow. 33 characters are one too many; the check after the loop takes 32.
  for (const std::string& user : std::vector<std::string>{"", "-guard", "1guard", "Guard", "guard user", "guard/x",
                                                          "guard:x", std::string(33, 'g')}) {
    EXPECT_FALSE(is_allowed_key_guard_user(user)) << user;
    EXPECT_FALSE(parse_installation_settings(head + R"(device:/dev/tpmrm0","keyGuardUser":")" + user + R"("})"))
        << user;
  }
  EXPECT_TRUE(is_allowed_key_guard_user(std::string(32, 'g')));
  // As with the socket, null is refused although the member may be absent.
  EXPECT_FALSE(parse_installation_settings(head + R"(device:/dev/tpmrm0","keyGuardUser":null})"));
}

// Gives each test a folder of its own to act as the installation, so files left by one can't reach
// another.
class InstalledSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so the pattern must be a writable
    // array and not a string literal.
    char pattern[] = "/tmp/qm-settings-XXXXXX";
    root_ = ::mkdtemp(pattern);
  }
  // A link left in the folder is removed itself, without touching what it points to.
  void TearDown() override { fs::remove_all(root_); }
  // The name must be the one load_installation_settings() looks for, or the tests that write a
  // file would be treated as if it were absent.
  std::string file() const { return root_ + "/installation-settings.json"; }
  std::string root_;
};

TEST_F(InstalledSettings, AbsentMeansTheKernelsResourceManagerAndTheEnvironmentIsNotAsked) {
  ::setenv("QUILLMARSH_TPM_TCTI", "swtpm:host=127.0.0.1,port=1", 1);
  auto read = load_installation_settings(root_);
  ::unsetenv("QUILLMARSH_TPM_TCTI");
  ASSERT_TRUE(read.has_value());
  // The variable named a simulator, so reading it would have given a different value from the
  // device expected here. An absent file is a success with a default, not an error.
  EXPECT_EQ(read->tpmTcti, "device:/dev/tpmrm0");
}

TEST_F(InstalledSettings, APresentFileIsReadAndABadOneStopsStartUp) {
  // The stream is a temporary that is closed at the end of the statement, so the file is complete
  // before it is loaded.
  std::ofstream(file()) << settings_with("swtpm:host=127.0.0.1,port=2321");
  auto read = load_installation_settings(root_);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->tpmTcti, "swtpm:host=127.0.0.1,port=2321");

  // A damaged file does not fall back to a default: start-up stops.
  // Read from its file, the refusal names the file and what is wrong in it.
  std::ofstream(file(), std::ios::trunc) << settings_with("device:/tmp/fake-tpm");
  auto damaged = load_installation_settings(root_);
  ASSERT_FALSE(damaged.has_value());
  // The added reason names the member at fault but does not repeat the refused value.
  EXPECT_EQ(damaged.error().message, "Windows Account Service installation settings are invalid: " + file() +
                                         ": its `tpmTcti` names no TPM the programs may reach");
  std::ofstream(file(), std::ios::trunc) << R"({"contract":"quillmarsh.desktop.account-service.installation-settings.v1"})";
  auto lacking = load_installation_settings(root_);
  ASSERT_FALSE(lacking.has_value());
  // A member that is absent gets a reason of its own, different from that for a bad value.
  EXPECT_EQ(lacking.error().message,
            "Windows Account Service installation settings are invalid: " + file() +
                ": it lacks the required member `tpmTcti` (the required members are `contract` and `tpmTcti`)");
  // Neither a link nor an oversized file is read.
  fs::remove(file());
  // The link's target holds good settings, so the refusal comes from the link.
  std::ofstream(root_ + "/elsewhere.json") << settings_with("device:/dev/tpmrm0");
  fs::create_symlink(root_ + "/elsewhere.json", file());
  EXPECT_FALSE(load_installation_settings(root_).has_value());
  fs::remove(file());
  // JSON allows spaces after the value, so the size is what refuses this file.
  std::ofstream(file()) << settings_with("device:/dev/tpmrm0") << std::string(20000, ' ');
  EXPECT_FALSE(load_installation_settings(root_).has_value());
  fs::remove(file());
  // A directory at the path is something present, so it does not lead to the default that an
  // absent file gets.
  fs::create_directory(file());
  EXPECT_FALSE(load_installation_settings(root_).has_value());
}

// The desktop's helpers begin only once its agent holds them wherever their
// keys are the key guard's, and wherever the settings cannot be read; only
// a test build's direct simulator asks nothing of the system's authority.
// Asked through the one road the desktop has, the settings' key storage
// handed to the platform's asker, with nobody set to answer: a helper that
// must be held is refused (not_found), one that need not begins (no agent).
TEST_F(InstalledSettings, HelpersAskTheAuthorityWhereverTheKeyGuardHoldsTheirKeys) {
  const std::string head = R"({"contract":"quillmarsh.desktop.account-service.installation-settings.v1","tpmTcti":")";
  // For the simulator reached directly, the expected answer follows the build constant, so the
  // table holds whichever way it is set.
  const struct {
    const char* name;
    std::optional<std::string> text;  // none: no file
    bool held;                        // begins only once the desktop's agent holds it
  } cases[] = {
      {"no file: the kernel's resource manager through the guard", std::nullopt, true},
      {"a device", head + R"(device:/dev/tpmrm0"})", true},
      {"a simulator behind a guard", head + R"(swtpm:host=127.0.0.1,port=2321","keyGuardSocket":"/tmp/s/socket"})",
       true},
      {"a simulator reached directly", head + R"(swtpm:host=127.0.0.1,port=2321"})", !kDirectSimulatorAllowed},
      {"a damaged file", head + R"(device:/tmp/fake-tpm"})", true},
      {"not a settings file", std::string("not json"), true},
  };
  for (const auto& c : cases) {
    // The file of the case before must go, since a case without text expects none. remove() is no
    // error when nothing is there, as in the first round.
    fs::remove(file());
    if (c.text) std::ofstream(file()) << *c.text;
    // The result of loading is handed over even when it failed. A failure leads to storage whose
    // helpers must be held, so the damaged file and the one that is not JSON fall on the strict
    // side.
    platform::set_child_approval_asker({}, helper_key_storage(load_installation_settings(root_)));
    // The test's own process id plays the part of the child.
    auto agent = platform::answer_approvals_of_child(static_cast<int>(::getpid()));
    if (c.held) {
      ASSERT_FALSE(agent) << c.name;
      EXPECT_EQ(agent.error().code, platform::PlatformErrc::not_found) << c.name;
    } else {
      ASSERT_TRUE(agent) << c.name;
      // The call succeeds and its value is a null agent, which means that none is needed. Checking
      // for success alone would not tell this from an agent that holds the child.
      EXPECT_EQ(*agent, nullptr) << c.name;
    }
  }
  // The asker is kept for the whole process, so it is set back to empty for the tests that follow.
  platform::set_child_approval_asker({}, platform::KeyStorageSettings{});
}

// The pins are raw JSON and are placed without quotes, so a case can pass an object where a list
// is expected.
std::string settings_with_pins(const std::string& pins) {
  return R"({"contract":"quillmarsh.desktop.account-service.installation-settings.v1","tpmTcti":"device:/dev/tpmrm0",)"
         R"("authorityPins":)" + pins + "}";
}

// The defaults for path and digest are acceptable, so a refusal case can spoil one argument and
// leave the rest good.
std::string pin(const std::string& origin, const std::string& path = "/opt/q/service.pem",
                const std::string& digest = std::string(64, 'a')) {
  return R"({"origin":")" + origin + R"(","certificatePath":")" + path + R"(","certificateSha256":")" + digest + R"("})";
}

TEST(InstallationSettings, OnlyLoopbackHttpsServicesMayBePinned) {
  // The port may be left out, and two pins may stand together when their origins differ.
  for (const std::string& pins : {"[" + pin("https://127.0.0.1:8443") + "]",
                                  "[" + pin("https://localhost:1") + "," + pin("https://127.0.0.1:2") + "]",
                                  "[" + pin("https://[::1]:8443") + "]", "[" + pin("https://127.9.9.9") + "]"}) {
    auto read = parse_installation_settings(settings_with_pins(pins));
    ASSERT_TRUE(read.has_value()) << pins;
    ASSERT_TRUE(read->authorityPins.has_value());
    EXPECT_EQ(read->authorityPins->front().certificatePath, "/opt/q/service.pem");
  }
  // Without the member there is no list at all, whereas an empty list is refused below.
  EXPECT_FALSE(parse_installation_settings(settings_with("device:/dev/tpmrm0"))->authorityPins.has_value());
  std::string nine = "[";
  // Ports 8000 to 8008 give nine different origins, so the number of pins is the reason for the
  // refusal and not a repeat.
  for (int i = 0; i < 9; ++i) nine += (i ? "," : "") + pin("https://127.0.0.1:" + std::to_string(8000 + i));
  // An origin is a scheme, a host and an optional port, so a trailing slash or a user part is
  // refused, and the host must be in lower case. The certificate path must be absolute and the
  // digest 64 lower-case hex digits: 63 digits or a capital A fail. A pin without its digest is
  // refused too.
  const std::string refused[] = {
      "[]",
      nine + "]",
      "[" + pin("https://service.example") + "]",          // a service elsewhere
      "[" + pin("https://10.0.0.5:443") + "]",
      "[" + pin("http://127.0.0.1:8443") + "]",            // not https
      "[" + pin("https://127.0.0.1:8443/") + "]",          // not written as an origin
      "[" + pin("https://user@127.0.0.1:8443") + "]",
      "[" + pin("https://LOCALHOST:8443") + "]",
      "[" + pin("https://127.0.0.1:8443") + "," + pin("https://127.0.0.1:8443") + "]",  // twice
      "[" + pin("https://127.0.0.1:8443", "relative.pem") + "]",
      "[" + pin("https://127.0.0.1:8443", "/a.pem", std::string(64, 'A')) + "]",
      "[" + pin("https://127.0.0.1:8443", "/a.pem", std::string(63, 'a')) + "]",
      R"([{"origin":"https://127.0.0.1:1","certificatePath":"/a.pem"}])",
      "{}",
  };
  for (const std::string& pins : refused) {
    auto read = parse_installation_settings(settings_with_pins(pins));
    ASSERT_FALSE(read.has_value()) << pins;
    EXPECT_EQ(read.error().message, "Windows Account Service installation settings are invalid");
  }
}

TEST_F(InstalledSettings, PinnedCertificatesAreReadFromTheInstallationAndHeldToTheirDigest) {
  // The body is a token one: load_authority_pins() is satisfied when the file matches its digest,
  // and it returns the bytes.
  const std::string certificate = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  std::ofstream(root_ + "/service.pem") << certificate;
  // This has the form of a digest, so the parser takes it; the mismatch appears once the
  // certificate file is read.
  const std::string digest = "2b4f5c5ed2ab8f1cb35d6b8a8e5d4a1dd2e6cf0f5d0e6f3b5fd8a3f0f4a7c6d1";
  auto settings = parse_installation_settings(settings_with_pins("[" + pin("https://127.0.0.1:8443", root_ + "/service.pem",
                                                                                  digest) + "]"));
  ASSERT_TRUE(settings.has_value());
  // The digest names other bytes: nothing is pinned and the reason is told.
  auto refused = load_authority_pins(*settings);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "Windows Account Service installation settings are invalid: public release resource does not match its "
            "installed pin");

  (*settings->authorityPins)[0].certificateSha256 = sha256_text(certificate);
  // Only the settings in memory have changed, and the same file now passes.
  auto pins = load_authority_pins(*settings);
  ASSERT_TRUE(pins.has_value()) << pins.error().message;
  ASSERT_EQ(pins->size(), 1U);
  EXPECT_EQ(pins->front().origin, "https://127.0.0.1:8443");
  // The bytes come back as they are in the file, final newline included.
  EXPECT_EQ(std::string(pins->front().certificate.begin(), pins->front().certificate.end()), certificate);

  // A link to the certificate is not followed; a missing one is told.
  fs::rename(root_ + "/service.pem", root_ + "/real.pem");
  // The link leads to the same bytes, whose digest still matches, so the refusal comes from the
  // link.
  fs::create_symlink(root_ + "/real.pem", root_ + "/service.pem");
  EXPECT_FALSE(load_authority_pins(*settings).has_value());
  // This removes the link and not real.pem, so the pinned path now names nothing.
  fs::remove(root_ + "/service.pem");
  EXPECT_FALSE(load_authority_pins(*settings).has_value());
  // Settings without pins pin nothing.
  EXPECT_TRUE(load_authority_pins(InstallationSettings{})->empty());
}

}  // namespace

// The protected helper invocation against a real helper program: key
// creation and description, signing with the person's approval, every way
// the helper can misbehave, and the file rule: the file whose digest was
// checked is the file that runs.

#include "core/keystead/protected_helper.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/encoding/base64.hpp"
#include "core/tests/keystead/helper_fixture.hpp"
#include "quillmarsh/platform/authentication_agent.hpp"
#include "quillmarsh/platform/key_guard.hpp"
#include "quillmarsh/platform/process.hpp"
#include "tests/support/coverage_runtime.hpp"
#include "tests/support/swtpm_fixture.hpp"
#include "tests/support/test_polkit_authority.hpp"

namespace quillmarsh::keystead {
namespace {

using testdata::HelperFixture;

const crypto::Sha256Digest kDigest = crypto::sha256(std::string_view("what the host approves"));
const std::string kIntentRef = "ksi_0123456789abcdef";

class ProtectedHelper : public ::testing::Test {
 protected:
  HelperFixture fixture_;
};

// A stand-in authority on a bus of its own, which the helpers this program
// starts have their approvals asked through while it lives.
struct AuthorityOfTheRow {
  testing::TempDir dir;
  std::unique_ptr<testing::TestPolkitAuthority> authority = testing::TestPolkitAuthority::start(dir.path() / "bus");
  std::optional<testing::ChildApprovalsThrough> approvals;
  AuthorityOfTheRow() {
    if (authority) approvals.emplace(authority->bus_address());
  }
};

TEST_F(ProtectedHelper, InitializeDescribeAndSign) {
  const auto helper = fixture_.context();
  auto created = initialize_protected_p256_key(helper);
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(created->custodyMechanism, "linux_tpm2_p256_non_exportable");
  EXPECT_EQ(created->userPresenceMechanism, "linux_polkit_pam_one_use");
  auto described = describe_protected_p256_key(helper);
  ASSERT_TRUE(described) << described.error().message;
  EXPECT_EQ(*described, *created);

  auto signature = sign_with_protected_p256_key(helper, "host_sign", kIntentRef, kDigest);
  ASSERT_TRUE(signature) << signature.error().message;
  auto key = crypto::parse_p256_public_key_text(created->publicKey);
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->verify_digest(kDigest, *signature));
}

// A signing helper begins only once this program's own agent is registered
// for its process: a registration another program of the user got in first
// (polkit keeps one agent a process) has the helper ended before it asks,
// and the signing refused in words that say why. Describing asks nothing and
// registers nothing.
TEST_F(ProtectedHelper, ASigningBeginsOnlyWithThisProgramsOwnAgentForTheHelper) {
  const auto helper = fixture_.context();
  ASSERT_TRUE(initialize_protected_p256_key(helper));
  AuthorityOfTheRow row;
  ASSERT_TRUE(row.authority);
  auto& authority = row.authority;

  auto signature = sign_with_protected_p256_key(helper, "host_sign", kIntentRef, kDigest);
  ASSERT_TRUE(signature) << signature.error().message;
  EXPECT_EQ(fixture_.signings(), std::vector<std::string>{"signed"});
  EXPECT_TRUE(authority->agents().empty()) << "the helper's agent outlived it";
  ASSERT_TRUE(describe_protected_p256_key(helper));

  authority->take_next_process_registration();
  auto taken = sign_with_protected_p256_key(helper, "host_sign", kIntentRef, kDigest);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message, platform::kApprovalTakenByAnotherProgram);
  EXPECT_EQ(fixture_.signings(), std::vector<std::string>{"signed"}) << "the helper signed unstarted";
  EXPECT_TRUE(authority->checks().empty());
}

// A program's agents register through its one client of the authority,
// made for the system bus the program names: where that bus has gone and
// the program names another (as each row of a test program starts a bus of
// its own), a signing's agent registers with the authority on the bus there
// is, and the helper begins; a client left on the bus that went would have
// it refused as unreachable.
TEST_F(ProtectedHelper, ASigningsAgentRegistersOnTheBusTheProgramNamesNowWhereAnEarlierOneHasGone) {
  const auto helper = fixture_.context();
  ASSERT_TRUE(initialize_protected_p256_key(helper));
  for (const char* bus : {"first", "second", "third"}) {
    SCOPED_TRACE(bus);
    AuthorityOfTheRow row;
    ASSERT_TRUE(row.authority);
    const auto& authority = row.authority;
    auto signature = sign_with_protected_p256_key(helper, "host_sign", kIntentRef, kDigest);
    ASSERT_TRUE(signature) << signature.error().message;
    std::vector<std::string> calls;
    for (const auto& call : authority->agent_calls()) {
      if (call.agent.subject_kind == "unix-process" && call.agent.pid != static_cast<std::uint32_t>(::getpid()))
        calls.push_back(call.method);
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"register", "unregister"}));
  }
}

// The authority forgets this program's agent for the helper when it ends or
// restarts, and another program of the person's may register for the helper
// as it comes back: a helper still running then is ended, and the signing
// refused in words that say why. Here the helper holds after its start (30 s
// before it would sign) while the authority restarts.
TEST_F(ProtectedHelper, ASigningIsEndedAndRefusedWhereTheAuthorityLosesItsOwnerWhileTheHelperRuns) {
  const auto helper = fixture_.context();
  ASSERT_TRUE(initialize_protected_p256_key(helper));
  AuthorityOfTheRow row;
  ASSERT_TRUE(row.authority);
  auto& authority = row.authority;
  HelperFixture::mode("sleep");
  struct Restore {
    ~Restore() { HelperFixture::mode(""); }
  } restore;

  auto signing = std::async(std::launch::async,
                            [&] { return sign_with_protected_p256_key(helper, "host_sign", kIntentRef, kDigest); });
  // What the start brings: this program's agent registered for the helper.
  const auto helpers_agent = [&]() -> std::optional<std::uint32_t> {
    for (const auto& agent : authority->agents())
      if (agent.subject_kind == "unix-process" && agent.pid != static_cast<std::uint32_t>(::getpid())) return agent.pid;
    return std::nullopt;
  };
  for (int wait = 0; wait < 600 && !helpers_agent(); ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto held = helpers_agent();
  ASSERT_TRUE(held) << "no agent of this program was registered for the helper";
  ASSERT_TRUE(authority->restart());
  auto signature = signing.get();
  ASSERT_FALSE(signature) << "the helper signed after the authority lost its owner";
  EXPECT_EQ(signature.error().message, platform::kApprovalAuthorityUnreachable);
  EXPECT_TRUE(fixture_.signings().empty()) << "the helper signed";
  EXPECT_FALSE(helpers_agent()) << "this program registered for the helper again";
}

// Where this program's agent cannot register for the helper for a cause of
// its own (no system bus here: its address names no socket) or nobody is set
// to answer: a helper whose keys ask the system's authority is ended
// unstarted and the signing refused in words that say why, since the
// authority would ask whichever agent holds the helper's process by then; one
// whose keys ask nothing of it signs without an agent.
TEST_F(ProtectedHelper, ASigningWhoseKeysAskTheAuthorityBeginsOnlyWhereItsAgentCouldRegister) {
  const auto helper = fixture_.context();
  ASSERT_TRUE(initialize_protected_p256_key(helper));
  testing::TempDir dir;
  const testing::ChildApprovalsThrough approvals("unix:path=" + (dir.path() / "no-bus").string());
  const platform::PasswordAsker nobody;
  const platform::PasswordAsker dialog = [](const platform::AuthenticationPrompt&) { return std::nullopt; };
  platform::KeyStorageSettings guards;
  guards.key_guard_socket = std::string(platform::kDefaultKeyGuardSocket);
  const platform::KeyStorageSettings direct;
  const struct {
    const char* name;
    const platform::PasswordAsker& ask;
    const platform::KeyStorageSettings& keys;
    bool signs;
  } cases[] = {
      {"keys the guard's, no bus", dialog, guards, false},
      {"keys the guard's, nobody to answer", nobody, guards, false},
      {"keys not the guard's, no bus", dialog, direct, true},
      {"keys not the guard's, nobody to answer", nobody, direct, true},
  };
  std::vector<std::string> signed_before = fixture_.signings();
  for (const auto& c : cases) {
    platform::set_child_approval_asker(c.ask, c.keys);
    auto signature = sign_with_protected_p256_key(helper, "host_sign", kIntentRef, kDigest);
    if (c.signs) {
      EXPECT_TRUE(signature) << c.name << ": " << signature.error().message;
      signed_before.push_back("signed");
    } else {
      ASSERT_FALSE(signature) << c.name;
      EXPECT_EQ(signature.error().message, platform::kApprovalAuthorityUnreachable) << c.name;
    }
    EXPECT_EQ(fixture_.signings(), signed_before) << c.name << ": the helper signed unstarted, or did not sign";
  }
}

// A request shown to the helper is the one whose digest it signs: the
// helper is handed its bytes on its input; bytes of another digest are
// refused before any helper starts, and a request longer than the helper
// reads is signed without being shown.
TEST_F(ProtectedHelper, ARequestIsShownWithItsDigest) {
  const auto helper = fixture_.context();
  auto created = initialize_protected_p256_key(helper);
  ASSERT_TRUE(created) << created.error().message;
  const std::string request = "quillmarsh.protected-recovery-promotion-authorization.v1\nid";
  const auto digest = crypto::sha256(request);
  auto signature = sign_with_protected_p256_key(helper, "host_sign", kIntentRef, digest, request);
  ASSERT_TRUE(signature) << signature.error().message;
  EXPECT_TRUE(crypto::parse_p256_public_key_text(created->publicKey)->verify_digest(digest, *signature));
  EXPECT_EQ(fixture_.signings(), std::vector<std::string>{"signed shown"});

  EXPECT_EQ(sign_with_protected_p256_key(helper, "host_sign", kIntentRef, kDigest, request).error().message,
            "protected presence helper scope is invalid");
  EXPECT_EQ(fixture_.signings().size(), 1u);

  const std::string longest(kMaxShownRequestBytes, 'x');
  const std::string longer(kMaxShownRequestBytes + 1, 'x');
  ASSERT_TRUE(sign_with_protected_p256_key(helper, "host_sign", kIntentRef, crypto::sha256(longest), longest));
  ASSERT_TRUE(sign_with_protected_p256_key(helper, "host_sign", kIntentRef, crypto::sha256(longer), longer));
  EXPECT_EQ(fixture_.signings(), (std::vector<std::string>{"signed shown", "signed shown", "signed"}));
}

// The helper is started with the custody helper's environment only: a
// variable of the caller's, even one naming the helper's own settings, never
// reaches it; its settings come from the file beside it.
TEST_F(ProtectedHelper, TheHelperGetsOnlyTheSealedEnvironment) {
  const auto log = fixture_.dir() / "environment";
  fixture_.log_environment_to(log);
  ::setenv("QM_TEST_HELPER_MODE", "locked", 1);
  ::setenv("QM_CALLER_ONLY", "steer", 1);
  const char* home = std::getenv("HOME");
  const std::string kept_home = home != nullptr ? home : "";
  ::setenv("HOME", "/home/sealed-test", 1);
  const auto helper = fixture_.context();
  auto created = initialize_protected_p256_key(helper);
  ::unsetenv("QM_TEST_HELPER_MODE");
  ::unsetenv("QM_CALLER_ONLY");
  if (home != nullptr) {
    ::setenv("HOME", kept_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  ASSERT_TRUE(created) << created.error().message;
  std::ifstream in(log);
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) {
    names.push_back(line.substr(0, line.find('=')));
    if (names.back() == "HOME") {
      EXPECT_EQ(line, "HOME=/home/sealed-test");
    }
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "HOME"), names.end());
  for (const auto& name : names) {
    const bool allowed = name == "HOME" || name == "USER" || name == "LOGNAME" || name == "XDG_RUNTIME_DIR" ||
                         name == "XDG_DATA_HOME" || name == "LOCALAPPDATA" || name == "TMPDIR" ||
                         testing::set_by_coverage_runtime(name);
    EXPECT_TRUE(allowed) << name;
  }
}

TEST_F(ProtectedHelper, RefusalsOfThePerson) {
  const auto helper = fixture_.context();
  ASSERT_TRUE(initialize_protected_p256_key(helper));
  HelperFixture::presence("cancel");
  EXPECT_EQ(sign_with_protected_p256_key(helper, "host_sign", kIntentRef, kDigest).error().message,
            "protected_presence_cancelled");
  HelperFixture::mode("locked");
  EXPECT_EQ(describe_protected_p256_key(helper).error().message, "protected_presence_locked");
  HelperFixture::mode("locked_with_key");
  EXPECT_EQ(describe_protected_p256_key(helper).error().message,
            "protected presence helper failure response is invalid");
  // A refusal may leave the key members out: the person sees the state.
  HelperFixture::mode("locked_bare");
  EXPECT_EQ(describe_protected_p256_key(helper).error().message, "protected_presence_locked");
  EXPECT_EQ(sign_with_protected_p256_key(helper, "host_sign", kIntentRef, kDigest).error().message,
            "protected_presence_locked");
  // An answer with a key may not.
  HelperFixture::mode("describe_bare");
  EXPECT_EQ(describe_protected_p256_key(helper).error().message, "protected presence helper response is invalid");
}

TEST_F(ProtectedHelper, MisbehavingHelpers) {
  const auto helper = fixture_.context();
  ASSERT_TRUE(initialize_protected_p256_key(helper));
  const struct {
    const char* mode;
    const char* message;
  } cases[] = {
      {"exit1", "protected presence helper rejected the operation"},
      {"silent", "protected presence helper output is unavailable"},
      {"flood", "protected presence helper output exceeded limit"},
      {"wrong_scope", "protected presence helper response scope is invalid"},
      {"windows_mechanism", "protected presence helper policy is invalid"},
      {"bad_signature", "protected presence helper signature is invalid"},
  };
  for (const auto& c : cases) {
    HelperFixture::mode(c.mode);
    auto signature = sign_with_protected_p256_key(helper, "host_sign", kIntentRef, kDigest);
    ASSERT_FALSE(signature) << c.mode;
    EXPECT_EQ(signature.error().message, c.message) << c.mode;
  }
  // Describe answers with a signature or for another platform are refused.
  HelperFixture::mode("windows_mechanism");
  EXPECT_EQ(describe_protected_p256_key(helper).error().message, "protected presence helper policy is invalid");
}

TEST_F(ProtectedHelper, TheFileAndItsContext) {
  auto helper = fixture_.context();
  auto upper = helper;
  for (auto& c : upper.helperSha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(describe_protected_p256_key(upper).error().message, "protected presence helper installation is invalid");
  auto relative = helper;
  relative.helperPath = "protected-helper";
  EXPECT_EQ(describe_protected_p256_key(relative).error().message,
            "protected presence helper installation is invalid");
  auto missing = helper;
  missing.helperPath = (fixture_.dir() / "absent").string();
  EXPECT_EQ(describe_protected_p256_key(missing).error().message, "protected presence helper is unavailable");

  // A link at the helper's path is refused, even to the right file.
  const auto link = fixture_.dir() / "link";
  std::filesystem::create_symlink(fixture_.helper_path(), link);
  auto linked = helper;
  linked.helperPath = link.string();
  EXPECT_EQ(describe_protected_p256_key(linked).error().message, "protected presence helper installation is invalid");

  // A tampered helper never runs: its key folder stays untouched.
  {
    std::ofstream out(fixture_.helper_path(), std::ios::binary | std::ios::app);
    out << "tampered";
  }
  EXPECT_EQ(initialize_protected_p256_key(helper).error().message, "protected presence helper digest is substituted");
  EXPECT_TRUE(std::filesystem::is_empty(fixture_.dir() / "keys"));
}

TEST_F(ProtectedHelper, ScopeOfEachSigningOperation) {
  const auto helper = fixture_.context();
  // Refused before any helper runs: no key is needed for these.
  const struct {
    const char* operation;
    std::string ref;
  } refused[] = {
      {"host_sign", "knhc_0123456789abcdef"},
      {"host_sign", "ksi_0123456"},  // 11 characters
      {"host_sign", "ksi_0123456/89"},
      {"enroll", "khpc_0123456789"},  // another purpose's operation
      {"describe", "ksi_0123456789abcdef"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(sign_with_protected_p256_key(helper, c.operation, c.ref, kDigest).error().message,
              "protected presence helper scope is invalid")
        << c.ref;
  }
  ASSERT_TRUE(initialize_protected_p256_key(helper));
  EXPECT_TRUE(sign_with_protected_p256_key(helper, "host_sign", "ksi_" + std::string(124, 'a'), kDigest));
  EXPECT_TRUE(sign_with_protected_p256_key(helper, "host_activate", "knhc_01234567", kDigest));
}

TEST_F(ProtectedHelper, KeyScope) {
  auto scope = keystead_host_key_scope("realm-main", "prn_alice", "inst-0001");
  ASSERT_TRUE(scope);
  // SHA-256 of the compact array, written out by hand.
  EXPECT_EQ(*scope, lower_hex_encode(crypto::sha256(std::string_view(
                        R"(["quillmarsh.desktop.keystead-host-key-scope.v1","realm-main","prn_alice","inst-0001"])"))));
  EXPECT_EQ(keystead_host_key_scope("realm-main", "prn_alice", "inst-0001"), scope);
  for (const auto& bad : {std::string(), std::string("prn\nalice"), std::string("prn\xc2\x85"), std::string(2049, 'a')}) {
    EXPECT_EQ(keystead_host_key_scope("realm-main", bad, "inst-0001").error().message,
              "protected Keystead key scope is invalid");
  }
  EXPECT_TRUE(keystead_host_key_scope("realm-\"q\"", "prn_\xc3\xa9", "inst-0001"));
}

TEST_F(ProtectedHelper, ProtectedPublicKeyText) {
  const auto key = crypto::P256PrivateKey::generate();
  const auto text = crypto::p256_public_key_text(key.public_key());
  EXPECT_TRUE(parse_protected_public_key(text));
  std::string unpadded = text;
  while (unpadded.ends_with('=')) unpadded.pop_back();
  for (const auto& bad : {unpadded, "p256:x963:" + base64url_encode(key.public_key().uncompressed()),
                          std::string("p256:x963:")}) {
    EXPECT_EQ(parse_protected_public_key(bad).error().message, "protected presence helper public key is invalid");
  }
}

// The platform rule underneath: what was opened is what runs, whatever is
// put at the path afterwards.
TEST(ProgramFile, StartsTheFileThatWasOpened) {
  testing::TempDir dir;
  const auto path = dir.path() / "program";
  std::filesystem::copy_file("/bin/echo", path);
  auto opened = platform::open_program_file(path.string());
  ASSERT_TRUE(opened);
  const auto replacement = dir.path() / "replacement";
  std::filesystem::copy_file("/bin/false", replacement);
  std::filesystem::rename(replacement, path);

  platform::SpawnRequest request(path.string(), {"opened"});
  request.stdout_mode = platform::ChildStdio::pipe;
  auto child = platform::spawn_program_file(*opened, request);
  ASSERT_TRUE(child);
  std::array<std::uint8_t, 64> buffer{};
  auto got = child->output().read_some(buffer);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), *got), "opened\n");
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());

  EXPECT_EQ(platform::open_program_file(dir.path().string()).error().code, platform::PlatformErrc::not_regular_file);
}

}  // namespace
}  // namespace quillmarsh::keystead

namespace quillmarsh::keystead {
namespace {

// The same road with the key in a TPM (swtpm): created non-exportable, and
// every signature asked of the person first.
TEST(ProtectedHelperTpm, KeyInTheTpm) {
  HelperFixture fixture;
  auto tpm = testing::Swtpm::start(fixture.dir() / "tpm-state");
  ASSERT_NE(tpm, nullptr);
  HelperFixture::tcti(tpm->tcti());
  const auto helper = fixture.context(std::string(64, 'd'));
  auto created = initialize_protected_p256_key(helper);
  ASSERT_TRUE(created) << created.error().message;
  auto signature = sign_with_protected_p256_key(helper, "host_sign", kIntentRef, kDigest);
  ASSERT_TRUE(signature) << signature.error().message;
  EXPECT_TRUE(crypto::parse_p256_public_key_text(created->publicKey)->verify_digest(kDigest, *signature));
  HelperFixture::presence("decline");
  EXPECT_EQ(sign_with_protected_p256_key(helper, "host_sign", kIntentRef, kDigest).error().message,
            "protected_presence_cancelled");
}

}  // namespace
}  // namespace quillmarsh::keystead

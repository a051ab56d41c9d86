// The desktop's custody round trip against a scripted stand-in helper: the
// frames, the answer's binding, and the deadline after which a helper that
// stalls is killed and reaped.

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/crypto/hash.hpp"
#include "base/encoding/hex.hpp"
#include "core/custody/custody_wire.hpp"
#include "desktop/src/custody_client/portable_custody_client.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/coverage_runtime.hpp"
#include "tests/support/installed_digest.hpp"
#include "tests/support/swtpm_fixture.hpp"
#include "tests/support/test_polkit_authority.hpp"
#include "quillmarsh/platform/authentication_agent.hpp"

namespace quillmarsh::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string sha256_file(const fs::path& p) {
  return quillmarsh::testing::installed_sha256(p.string());
}

class CustodyRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    helper_ = dir_.path() / "helper";
    fs::copy_file(fs::path(QM_BIN_DIR) / "quillmarsh-scripted-custody-helper", helper_);
    pid_file_ = dir_.path() / "pid";
    script_["QM_SCRIPT_PID_FILE"] = pid_file_.string();
    policy_.contract = "quillmarsh.desktop.windows-sensitive-custody-policy.v1";
    policy_.version = 1;
    policy_.installationIdentity = "round-trip-test";
    policy_.components = {{"custody_helper", helper_.string(), sha256_file(helper_)}};
  }

  void write_script(std::string_view mode) {
    script_["QM_SCRIPT_MODE"] = std::string(mode);
    std::ofstream out(helper_.string() + ".script", std::ios::trunc);
    for (const auto& [name, value] : script_) out << name << '=' << value << '\n';
  }

  Outcome<SecretString> run(std::string_view mode, std::chrono::milliseconds deadline = 60s) {
    write_script(mode);
    return run_custody_round_trip(policy_, custody::op::ListKeyDescriptors{}, deadline);
  }

  // The process id the scripted helper wrote as it started; 0 before it did.
  int helper_pid() const {
    std::ifstream in(pid_file_);
    int pid = 0;
    in >> pid;
    return pid;
  }

  // The authority restarted under the helper of the request under way, once
  // the start has registered this program's agent for it and the helper has
  // written its process id (the agent is registered before the helper runs
  // its own code).
  void restart_under_the_running_helper(quillmarsh::testing::TestPolkitAuthority& authority) {
    for (int wait = 0; wait < 600 && authority.agents().empty(); ++wait) std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(authority.agents().empty()) << "no agent of this program was registered for the helper";
    for (int wait = 0; wait < 600 && helper_pid() <= 0; ++wait) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(authority.restart());
  }

  // The scripted helper's process is gone: ended and reaped, not a zombie.
  void expect_reaped() {
    const int pid = helper_pid();
    ASSERT_GT(pid, 0);
    errno = 0;
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }

  quillmarsh::testing::TempDir dir_;
  fs::path helper_, pid_file_;
  // What the scripted helper does: the file beside it, written by run().
  std::map<std::string, std::string> script_;
  custody::WindowsCustodyPolicy policy_;
};

TEST_F(CustodyRoundTrip, AnswerPayloadIsReturnedAndReadAsItsRecord) {
  script_["QM_SCRIPT_PAYLOAD"] = "[]";
  auto payload = run("answer");
  ASSERT_TRUE(payload) << payload.error().message;
  EXPECT_EQ(payload->view(), "[]");
  auto descriptors = read_portable_key_descriptors(*payload);
  ASSERT_TRUE(descriptors);
  EXPECT_TRUE(descriptors->empty());
  expect_reaped();
}

// Two requests of this program side by side (a refresh reads the keys and
// the backup files together): the helper admits one at a time and refuses
// the other at once, so they take turns and both are answered.
TEST_F(CustodyRoundTrip, RequestsSideBySideTakeTurnsAtTheHelper) {
  script_["QM_SCRIPT_PAYLOAD"] = "[]";
  script_["QM_SCRIPT_LOCK_FILE"] = (dir_.path() / "operation.lock").string();
  write_script("exclusive");
  Outcome<SecretString> first = fail("not run");
  std::thread beside([&] { first = run_custody_round_trip(policy_, custody::op::ListKeyDescriptors{}, 60s); });
  auto second = run_custody_round_trip(policy_, custody::op::ListKeyDescriptors{}, 60s);
  beside.join();
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(first->view(), "[]");
  EXPECT_EQ(second->view(), "[]");
}

// Where the helper's keys ask the system's authority, this program's agent
// holds the helper's process from before the request to the helper's end:
// it is given back once the helper has ended and before it is reaped, while
// the authority can still tell whose process it was (polkitd keeps one it
// cannot until this program's bus connection closes); and where the
// authority loses its owner while the helper runs (it ended or restarted,
// forgetting the agent, and another program of the person's may register
// for the helper as it comes back), the agent ends the helper, never
// registers for it again, and the request is refused in words that say why.
TEST_F(CustodyRoundTrip, WhereTheHelpersKeysAskTheAuthorityItsAgentHoldsTheHelperFromItsRequestToItsEnd) {
  auto authority = quillmarsh::testing::TestPolkitAuthority::start(dir_.path() / "bus");
  ASSERT_TRUE(authority);
  const quillmarsh::testing::ChildApprovalsThrough approvals(authority->bus_address());

  script_["QM_SCRIPT_PAYLOAD"] = "[]";
  auto answered = run("answer");
  ASSERT_TRUE(answered) << answered.error().message;
  EXPECT_TRUE(authority->agents().empty()) << "the authority still holds this program's agent for the ended helper";

  write_script("silent");
  fs::remove(pid_file_);
  auto request = std::async(std::launch::async, [&] {
    return run_custody_round_trip(policy_, custody::op::ListKeyDescriptors{}, 60s);
  });
  ASSERT_NO_FATAL_FAILURE(restart_under_the_running_helper(*authority));
  auto refused = request.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, platform::kApprovalAuthorityUnreachable);
  expect_reaped();
  EXPECT_TRUE(authority->agents().empty()) << "this program registered for the helper again";

  // A change the helper was ended in the middle of: it may have been made
  // before the helper ended, and the person is told so, not that it was
  // refused (told refused, they would make it a second time).
  fs::remove(pid_file_);
  request = std::async(std::launch::async, [&] {
    custody::op::GenerateKey generate;
    generate.request = {"Primary identity", "testnet", "signin", "signin", "identity"};
    return run_custody_round_trip(policy_, std::move(generate), 60s);
  });
  ASSERT_NO_FATAL_FAILURE(restart_under_the_running_helper(*authority));
  auto unknown = request.get();
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, kApprovalAuthorityLostDuringChange);
  expect_reaped();
}

TEST_F(CustodyRoundTrip, HelperErrorTextIsHandedOnUnchanged) {
  script_["QM_SCRIPT_ERROR"] = "portable key was not found";
  auto payload = run("answer");
  ASSERT_FALSE(payload);
  EXPECT_EQ(payload.error().message, "portable key was not found");
}

// A helper that refuses before any frame says why on its standard error:
// that sentence is the round trip's, read within the helper's bound; one
// past the bound, or none of the helper's form, leaves the frame's word.
TEST_F(CustodyRoundTrip, AHelperThatRefusesBeforeAnyFrameIsToldInItsOwnLine) {
  const std::string why = "The custody folder /var/lib/quillmarsh-custody/1001 was made for the account departing";
  const struct {
    const char* what;
    std::string error;
    std::string chatter;
    std::string sentence;
  } cases[] = {
      {"its line alone", why, "", why},
      {"its line after others", why, "2000", why},
      {"its line past the bound", why, std::to_string(custody::kMaxCustodyHelperFailureBytes),
       "Windows custody frame header is unavailable"},
      {"a line with nothing after the prefix", "", "", "Windows custody frame header is unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script_["QM_SCRIPT_ERROR"] = c.error;
    script_["QM_SCRIPT_CHATTER"] = c.chatter;
    auto payload = run("refuse");
    ASSERT_FALSE(payload);
    EXPECT_EQ(payload.error().message, c.sentence);
    expect_reaped();
  }
}

TEST_F(CustodyRoundTrip, MalformedAnswersFailWithTheirSentences) {
  script_["QM_SCRIPT_PAYLOAD"] = "[]";
  const struct {
    std::string_view mode;
    std::string_view sentence;
  } cases[] = {
      {"both", "Windows Keystead custody helper response binding is invalid"},
      {"other_nonce", "Windows Keystead custody helper response binding is invalid"},
      {"trailing", "Windows custody frame has trailing bytes"},
      {"zero", "Windows custody frame size is invalid"},
      {"exit3", "Windows Keystead custody helper rejected the operation"},
  };
  for (const auto& c : cases) {
    auto payload = run(c.mode);
    ASSERT_FALSE(payload) << c.mode;
    EXPECT_EQ(payload.error().message, c.sentence) << c.mode;
    expect_reaped();
  }
}

TEST_F(CustodyRoundTrip, PayloadOfAnotherShapeIsInvalid) {
  script_["QM_SCRIPT_PAYLOAD"] = R"({"keyRef":1})";
  auto payload = run("answer");
  ASSERT_TRUE(payload);
  EXPECT_EQ(read_portable_key_descriptor(*payload).error().message, kCustodyPayloadInvalid);
  // Valid JSON followed by more is no payload either.
  script_["QM_SCRIPT_PAYLOAD"] = "[] []";
  auto doubled = run("answer");
  ASSERT_TRUE(doubled);
  EXPECT_EQ(read_portable_key_descriptors(*doubled).error().message, kCustodyPayloadInvalid);
}

// The page is given the listing as the helper wrote it, byte for byte,
// spacing and member order included, while the list reads with only the
// descriptors' own members; one with members the lenient reading passes
// over gets the list written again without them.
TEST(PortableKeyListing, ThePageGetsTheHelpersOwnTextWhenItReadsStrictly) {
  const std::string one =
      R"({"keyRef":"pk_1","publicKeyCompressed":"02aa","address":null,"label":"One","keyClass":"signin",)"
      R"("network":"mainnet","source":"generated","status":"active","createdAt":"2026-01-01T00:00:00Z"})";
  const std::string reordered =
      R"({ "label" : "One", "keyRef":"pk_1","publicKeyCompressed":"02aa","keyClass":"signin",)"
      R"("network":"mainnet","source":"generated","status":"active","createdAt":"2026-01-01T00:00:00Z",)"
      R"("address":"1Bg\u0041"})";
  const std::string with_unknown =
      R"({"keyRef":"pk_1","publicKeyCompressed":"02aa","address":null,"label":"One","keyClass":"signin",)"
      R"("network":"mainnet","source":"generated","status":"active","createdAt":"2026-01-01T00:00:00Z",)"
      R"("privateKeyWif":"K"})";
  const struct {
    std::string payload;
    std::optional<std::string> given;  // none: refused as invalid
  } cases[] = {
      {"[]", "[]"},
      {"[" + one + "]", "[" + one + "]"},
      {" [ " + one + " , " + reordered + " ]\n", " [ " + one + " , " + reordered + " ]\n"},
      {"[" + with_unknown + "]", "[" + one + "]"},
      {"[" + one + "," + with_unknown + "]", "[" + one + "," + one + "]"},
      {"[" + one + "] []", std::nullopt},
      {R"([{"keyRef":1}])", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto text = portable_key_listing_text(SecretString(c.payload));
    if (c.given) {
      ASSERT_TRUE(text) << text.error().message;
      EXPECT_EQ(*text, *c.given);
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().message, kCustodyPayloadInvalid);
    }
  }
}

// A helper that stops answering must not hold the waiting thread: past the
// deadline it is killed and reaped, whichever step it stalls in.
TEST_F(CustodyRoundTrip, StalledHelperIsKilledAndReapedAtTheDeadline) {
  script_["QM_SCRIPT_PAYLOAD"] = "[]";
  for (std::string_view mode : {"silent", "deaf", "hold"}) {
    auto payload = run(mode, 1500ms);
    ASSERT_FALSE(payload) << mode;
    EXPECT_EQ(payload.error().message, kCustodyHelperStatusUnavailable) << mode;
    expect_reaped();
  }
}

TEST_F(CustodyRoundTrip, TheHelperStartsWithAnEnvironmentOfItsOwn) {
  // What the desktop's own environment holds (a preloaded library, a library
  // path, locale and other settings) stays out of the helper's; the folders
  // the helper finds its keys and pipes by come along.
  const std::vector<std::pair<std::string, std::string>> desktop_only = {
      {"LD_PRELOAD", ""}, {"LD_LIBRARY_PATH", "/nonexistent"}, {"LANG", "C.UTF-8"},
      {"LC_ALL", "C.UTF-8"}, {"GCONV_PATH", "/nonexistent"}, {"QM_DESKTOP_ONLY", "1"}};
  for (const auto& [name, value] : desktop_only) ::setenv(name.c_str(), value.c_str(), 1);
  struct Restore {
    const std::vector<std::pair<std::string, std::string>>& names;
    ~Restore() {
      for (const auto& entry : names) ::unsetenv(entry.first.c_str());
    }
  } restore{desktop_only};
  const fs::path env_file = dir_.path() / "env";
  script_["QM_SCRIPT_ENV_FILE"] = env_file.string();
  script_["QM_SCRIPT_PAYLOAD"] = "[]";
  auto payload = run("answer");
  ASSERT_TRUE(payload) << payload.error().message;

  std::ifstream in(env_file);
  std::map<std::string, std::string> seen;
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    seen[line.substr(0, eq)] = eq == std::string::npos ? std::string() : line.substr(eq + 1);
  }
  for (const auto& entry : desktop_only) EXPECT_FALSE(seen.contains(entry.first)) << entry.first;
  for (const char* kept : {"HOME", "XDG_RUNTIME_DIR"}) {
    if (const char* value = std::getenv(kept)) {
      EXPECT_EQ(seen[kept], value) << kept;
    }
  }
  for (const auto& [name, value] : seen) {
    static const std::set<std::string> allowed = {"HOME",          "USER",         "LOGNAME", "XDG_RUNTIME_DIR",
                                                  "XDG_DATA_HOME", "LOCALAPPDATA", "TMPDIR"};
    EXPECT_TRUE(allowed.contains(name) || testing::set_by_coverage_runtime(name)) << name << " was carried over";
  }
}

TEST_F(CustodyRoundTrip, HelperFileIsCheckedBeforeAnythingStarts) {
  fs::remove(pid_file_);
  policy_.components[0].sha256 = std::string(64, '0');
  auto substituted = run("answer");
  ASSERT_FALSE(substituted);
  EXPECT_EQ(substituted.error().message, "Windows Keystead custody helper was substituted");
  EXPECT_FALSE(fs::exists(pid_file_));

  const fs::path link = dir_.path() / "linked-helper";
  fs::create_symlink(helper_, link);
  policy_.components[0] = {"custody_helper", link.string(), sha256_file(helper_)};
  auto linked = run("answer");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, "Windows custody path is a reparse link");

  policy_.components[0].path = (dir_.path() / "missing").string();
  auto missing = run("answer");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Windows custody path is unavailable");
  EXPECT_FALSE(fs::exists(pid_file_));

  policy_.components[0].role = "foreground";
  auto no_role = run("answer");
  ASSERT_FALSE(no_role);
  EXPECT_EQ(no_role.error().message, "Windows custody component role is unavailable");
}

// The operation's secrets are cleared once the request is written, on the
// paths that fail before a helper starts as well.
TEST_F(CustodyRoundTrip, RequestCarriesTheOperationAsTheHelperReadsIt) {
  custody::PortableCustodyOperation operation =
      custody::op::ImportWif{{"label", "mainnet", "signin", "signin", "identity"}, "secret-wif"};
  const std::string text = custody::serialize_portable_custody_operation(operation);
  EXPECT_EQ(text,
            R"({"operation":"import_wif","payload":{"request":{"label":"label","network":"mainnet","keyType":"signin",)"
            R"("category":"signin","role":"identity"},"private_key_wif":"secret-wif"}})");
  json::TextReader reader(text);
  auto back = custody::decode_portable_custody_operation(reader);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<custody::op::ImportWif>(*back).private_key_wif, "secret-wif");
  EXPECT_EQ(custody::serialize_portable_custody_operation(custody::op::ListKeyDescriptors{}),
            R"({"operation":"list_key_descriptors"})");
}

}  // namespace
}  // namespace quillmarsh::desktop

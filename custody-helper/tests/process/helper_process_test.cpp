// The helper as the desktop starts it: a real process installed with its
// policy, started by a stand-in for the installed desktop (which also answers
// its approval prompts), fed one frame on standard input.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/random/random.hpp"
#include "core/custody/cng_keys.hpp"
#include "core/custody/custody_policy.hpp"
#include "core/custody/portable_records.hpp"
#include "core/installation/helper_response.hpp"
#include "quillmarsh/platform/app_container.hpp"
#include "quillmarsh/platform/key_guard.hpp"
#include "quillmarsh/platform/process.hpp"
#include "tests/support/installed_digest.hpp"
#include "tests/support/key_guard_process.hpp"
#include "tests/support/swtpm_fixture.hpp"
#include "tests/support/test_polkit_authority.hpp"

namespace quillmarsh::custody_helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct HelperRun {
  platform::ExitStatus status;
  std::string output;
  std::string error;
};

std::string frame(std::string_view body) {
  std::string out;
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  out.append(body);
  return out;
}

std::string sha256_file(const fs::path& p) {
  return quillmarsh::testing::installed_sha256(p.string());
}

std::string read_all(platform::ByteStream& s) {
  std::string out;
  std::array<std::uint8_t, 65536> buf{};
  for (;;) {
    auto n = s.read_some(buf);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return out;
}

class HelperProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_dir_ = new quillmarsh::testing::TempDir();
    tpm_ = quillmarsh::testing::Swtpm::start(suite_dir_->path() / "tpm").release();
  }
  static void TearDownTestSuite() {
    delete tpm_;
    delete suite_dir_;
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the installation folders must be owned by root";
    ASSERT_NE(tpm_, nullptr);
    root_ = dir_.path() / "install";
    state_ = dir_.path() / "state";
    for (const auto& d : {root_, state_, dir_.path() / "run", dir_.path() / "local", dir_.path() / "home"}) {
      fs::create_directories(d);
      fs::permissions(d, fs::perms(0700));
    }
    fs::permissions(root_, fs::perms(0755));
    const fs::path bin = QM_BIN_DIR;
    helper_ = root_ / "quillmarsh-keystead-custody-helper";
    desktop_ = root_ / "quillmarsh-desktop";
    fs::copy_file(bin / "quillmarsh-keystead-custody-helper", helper_);
    fs::copy_file(bin / "quillmarsh-custody-test-caller", desktop_);
    auto sid = custody::sid_from_string_sid(platform::current_app_container_identity());
    policy_.contract = std::string(custody::kCustodyPolicyContract);
    policy_.version = 1;
    policy_.custodyMode = std::string(custody::kCustodyMode);
    policy_.installationIdentity = "process-test";
    std::string nonce(32, '\0');
    system_random().fill(std::span(reinterpret_cast<std::uint8_t*>(nonce.data()), nonce.size()));
    policy_.installationNonce = base64url_encode(nonce);
    policy_.appContainerSidSha256 = lower_hex_encode(crypto::sha256(*sid));
    policy_.stateRoot = state_.string();
    policy_.components = {{"foreground", desktop_.string(), sha256_file(desktop_)},
                          {"custody_helper", helper_.string(), sha256_file(helper_)}};
    write(root_ / "windows-custody-policy.json", json::write_text(installation::windows_custody_policy_desc(), policy_));
    write(root_ / "installation-settings.json",
          R"({"contract":"quillmarsh.desktop.account-service.installation-settings.v1","tpmTcti":")" + tpm_->tcti() +
              "\"}");
    ::setenv("XDG_RUNTIME_DIR", (dir_.path() / "run").c_str(), 1);
    ::setenv("LOCALAPPDATA", (dir_.path() / "local").c_str(), 1);
    ::setenv("HOME", (dir_.path() / "home").c_str(), 1);
  }

  static void write(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }

  std::string request(std::string_view operation_json, std::string nonce = {}) const {
    if (nonce.empty()) nonce = base64_encode(std::string(32, 'n'));
    std::string out = R"({"contract":"quillmarsh.desktop.windows-portable-custody-ipc.v1","policyBinding":")";
    out += custody::compute_custody_policy_binding(policy_);
    out += R"(","requestNonce":")" + nonce + R"(","operation":)";
    out += operation_json;
    out += '}';
    return out;
  }

  platform::ChildProcess start(std::string_view approval = "approve", std::vector<std::string> args = {}) const {
    std::vector<std::string> all{std::string(approval), helper_.string()};
    if (args.empty()) args = {"--stdio-one-use"};
    all.insert(all.end(), args.begin(), args.end());
    platform::SpawnRequest spawn(desktop_.string(), all);
    spawn.stdin_mode = platform::ChildStdio::pipe;
    spawn.stdout_mode = platform::ChildStdio::pipe;
    spawn.stderr_mode = platform::ChildStdio::pipe;
    spawn.timeouts = {120s, 120s};
    auto child = platform::spawn_process(spawn);
    EXPECT_TRUE(child);
    return std::move(*child);
  }

  HelperRun finish(platform::ChildProcess& child) const {
    HelperRun run;
    run.output = read_all(child.output());
    run.error = read_all(child.error_output());
    auto status = child.wait(180s);
    EXPECT_TRUE(status);
    if (status) run.status = *status;
    return run;
  }

  HelperRun run_bytes(std::string_view bytes, std::string_view approval = "approve") const {
    auto child = start(approval);
    (void)child.input().write_all(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    child.input().close();
    return finish(child);
  }

  // A good request's answer: the payload text, or the error text.
  struct Answer {
    std::optional<std::string> payload;
    std::optional<std::string> error;
  };
  Answer call(std::string_view operation_json, std::string_view approval = "approve") const {
    auto run = run_bytes(frame(request(operation_json)), approval);
    EXPECT_EQ(run.status.code, 0) << run.error;
    EXPECT_GE(run.output.size(), 4u);
    if (run.output.size() < 4) return {};
    auto value = json::parse(std::string_view(run.output).substr(4));
    EXPECT_TRUE(value);
    auto& o = value->as_object();
    EXPECT_EQ(o.at("requestNonce").as_string(), base64_encode(std::string(32, 'n')));
    EXPECT_EQ(o.at("policyBinding").as_string(), custody::compute_custody_policy_binding(policy_));
    Answer a;
    if (o.at("payloadBase64").kind() == json::Kind::string) {
      auto bytes = base64_decode(o.at("payloadBase64").as_string());
      a.payload = std::string(bytes->begin(), bytes->end());
    }
    if (o.at("error").kind() == json::Kind::string) a.error = o.at("error").as_string();
    return a;
  }

  static std::string failure(std::string_view text) {
    return "Quillmarsh Keystead custody helper failed: " + std::string(text) + "\n";
  }

  static inline quillmarsh::testing::TempDir* suite_dir_ = nullptr;
  static inline quillmarsh::testing::Swtpm* tpm_ = nullptr;
  quillmarsh::testing::TempDir dir_;
  fs::path root_, state_, helper_, desktop_;
  custody::WindowsCustodyPolicy policy_;
};

constexpr std::string_view kGenerate =
    R"({"operation":"generate_key","payload":{"request":{"label":"k","network":"mainnet","keyType":"signin","category":"signin","role":"identity"}}})";

TEST_F(HelperProcess, OperationsRoundTripThroughTheRealProcess) {
  auto empty = call(R"({"operation":"list_key_descriptors"})");
  EXPECT_EQ(empty.payload, std::optional<std::string>("[]"));

  auto generated = call(kGenerate);
  ASSERT_TRUE(generated.payload) << generated.error.value_or("");
  auto descriptor = json::read_text(custody::portable_key_descriptor_desc(), *generated.payload);
  ASSERT_TRUE(descriptor);

  // Payload before the operation name, and the array form, read the same.
  auto imported = call(
      R"({"payload":{"private_key_wif":"KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWn","request":["w","MAIN","signin","signin","identity"]},"operation":"import_wif"})");
  ASSERT_TRUE(imported.payload) << imported.error.value_or("");
  EXPECT_NE(imported.payload->find("1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH"), std::string::npos);

  const std::string digest = base64_encode(std::string(32, '\x01'));
  auto signature = call(R"(["sign_digest",{"key_ref":")" + descriptor->keyRef + R"(","digest_base64":")" + digest +
                        R"(","high_risk_confirmed":false}])");
  ASSERT_TRUE(signature.payload) << signature.error.value_or("");
  EXPECT_NE(signature.payload->find(R"("recoveryId":null)"), std::string::npos);

  // A declined approval is the operation's error, not the helper's.
  auto declined = call(R"({"operation":"list_key_descriptors","payload":null})", "decline");
  EXPECT_EQ(declined.error, std::optional<std::string>("Windows CNG key wrapping failed"));
  // No desktop to ask: refused as well.
  auto nobody = call(R"({"operation":"list_key_descriptors"})", "none");
  EXPECT_EQ(nobody.error, std::optional<std::string>("Windows CNG key wrapping failed"));

  auto wrong = call(R"({"operation":"remove_key","payload":{"key_ref":")" + descriptor->keyRef +
                    R"(","confirmation_text":"remove"}})");
  EXPECT_EQ(wrong.error, std::optional<std::string>("portable key removal confirmation is invalid"));

  auto prepared = call(R"({"operation":"prepare_recovery_phrase"})");
  ASSERT_TRUE(prepared.payload);
  EXPECT_NE(prepared.payload->find(R"("wordCount":12,"confirmationPositions":[3,8,12])"), std::string::npos);

  auto approval = call(
      R"({"operation":"validate_device_transfer_approval","payload":{"comparison":{"bundleId":"pkb_0123456789","entries":[],"summary":{"addCount":0,"alreadyPresentCount":0,"conflictCount":0,"seedEffect":"not_included","overwritesPrivateMaterial":false},"requiredAcknowledgements":[],"comparisonHash":"sha256:00","confirmationText":"IMPORT 23456789","descriptor":["pkb_0123456789","2026-01-01T00:00:00Z","h",false,0,[]],"future":true},"expected_comparison_hash":"sha256:00","acknowledgements":[],"confirmation_text":"IMPORT 23456789"}})");
  EXPECT_EQ(approval.payload, std::optional<std::string>("null"));
}

TEST_F(HelperProcess, FramesAndEnvelopesAreRefusedWithTheirSentences) {
  const std::string good = request(R"({"operation":"list_key_descriptors"})");
  struct Case {
    std::string input;
    std::string_view message;
  };
  std::string trailing = frame(good) + " ";
  const Case cases[] = {
      {std::string("\x01\x00\x00", 3), "Windows custody frame header is unavailable"},
      {std::string(4, '\0'), "Windows custody frame size is invalid"},
      {std::string("\x01\x00\x00\x02", 4), "Windows custody frame size is invalid"},
      {frame(good).substr(0, frame(good).size() - 1), "Windows custody frame is truncated"},
      {trailing, "Windows custody frame has trailing bytes"},
      {frame(good + "x"), "Windows custody request is invalid"},
      {frame(good.substr(0, good.size() - 1) + R"(,"extra":1})"), "Windows custody request is invalid"},
      {frame(request(R"({"operation":"List_key_descriptors"})")), "Windows custody request is invalid"},
      {frame(request(R"({"operation":{"list_key_descriptors":null}})")), "Windows custody request is invalid"},
      {frame(request(R"({"operation":"list_key_descriptors","payload":{}})")), "Windows custody request is invalid"},
      {frame(request(R"({"operation":"sign_digest","payload":{"key_ref":"k","digest_base64":"d","high_risk_confirmed":"true"}})")),
       "Windows custody request is invalid"},
      {frame(request(R"({"operation":"remove_key","payload":["k","REMOVE k"]})")), "Windows custody request is invalid"},
      {frame(request(R"({"operation":"list_key_descriptors"})", base64_encode(std::string(31, 'n')))),
       "Windows custody request nonce is invalid"},
  };
  for (const auto& c : cases) {
    auto run = run_bytes(c.input);
    EXPECT_EQ(run.status.code, 1) << c.message;
    EXPECT_EQ(run.output, "") << c.message;
    EXPECT_EQ(run.error, failure(c.message));
  }
  std::string other_binding = good;
  other_binding.replace(other_binding.find("policyBinding") + 16, 1, "X");
  auto run = run_bytes(frame(other_binding));
  EXPECT_EQ(run.error, failure("Windows custody request binding is invalid"));
  // The whitespace after the JSON text inside the frame is fine; the array
  // form of the envelope too.
  EXPECT_EQ(run_bytes(frame(good + " \r\n\t")).status.code, 0);
  EXPECT_FALSE(fs::exists(state_ / "portable-vault-state.json"));
}

TEST_F(HelperProcess, AStartedHelperMustBeCalledByTheInstalledDesktop) {
  // Started straight from the test: its parent is not the desktop.
  platform::SpawnRequest spawn(helper_.string(), {"--stdio-one-use"});
  spawn.stderr_mode = platform::ChildStdio::pipe;
  auto child = platform::spawn_process(spawn);
  ASSERT_TRUE(child);
  const std::string err = read_all(child->error_output());
  EXPECT_EQ(err, failure("Windows custody caller identity is not the exact foreground installation"));
  EXPECT_EQ(child->wait(60s)->code, 1);
}

TEST_F(HelperProcess, ALoaderVariableInItsEnvironmentStopsTheHelperBeforeItDoesAnything) {
  // Started by the installed desktop (its caller check would pass), but with
  // a loader variable the desktop would never pass on: the helper refuses
  // before it reads its policy, its request or its vault.
  for (const std::string variable : {"LD_PRELOAD=", "LD_LIBRARY_PATH=/nonexistent", "LD_AUDIT=", "GCONV_PATH=/x"}) {
    platform::SpawnRequest spawn(desktop_.string(), {"none", helper_.string(), "--stdio-one-use"});
    spawn.stdin_mode = platform::ChildStdio::pipe;
    spawn.stderr_mode = platform::ChildStdio::pipe;
    spawn.environment = platform::environment_subset({"XDG_RUNTIME_DIR", "LOCALAPPDATA", "HOME", "PATH"});
    spawn.environment->push_back(variable);
    auto child = platform::spawn_process(spawn);
    ASSERT_TRUE(child) << variable;
    const std::string request_bytes = frame(request(kGenerate));
    (void)child->input().write_all(
        std::span(reinterpret_cast<const std::uint8_t*>(request_bytes.data()), request_bytes.size()));
    child->input().close();
    EXPECT_EQ(read_all(child->error_output()),
              failure("the custody helper does not run with a dynamic loader variable in its environment"))
        << variable;
    EXPECT_EQ(child->wait(60s)->code, 1) << variable;
    EXPECT_TRUE(fs::is_empty(state_)) << variable << ": nothing of the vault was made";
  }
}

TEST_F(HelperProcess, ASilentClientHoldsTheLockOnlyUntilItsDeadlineAndASecondHelperIsTurnedAway) {
  auto silent = start();
  // Wait until the first helper holds the lock: a second one is refused.
  std::optional<HelperRun> second;
  for (int i = 0; i < 200 && !second; ++i) {
    auto run = run_bytes(frame(request(R"({"operation":"prepare_recovery_phrase"})")), "none");
    if (run.status.code == 1) second = run;
    else std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(second);
  EXPECT_EQ(second->error, failure("another Windows Keystead custody operation is active"));
  // Closing the silent client's input ends it with the header failure and
  // frees the lock.
  silent.input().close();
  auto ended = finish(silent);
  EXPECT_EQ(ended.error, failure("Windows custody frame header is unavailable"));
  EXPECT_EQ(call(R"({"operation":"prepare_recovery_phrase"})").error, std::nullopt);
}

TEST_F(HelperProcess, KilledDuringStoresTheVaultOpensWithTheOldOrTheNewState) {
  ASSERT_TRUE(call(kGenerate).payload);
  std::size_t keys = 1;
  for (int round = 0; round < 8; ++round) {
    auto child = start();
    const std::string bytes = frame(request(kGenerate));
    (void)child.input().write_all(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    child.input().close();
    // Kill the helper itself (the caller stand-in's child) at a different
    // moment in each round.
    const std::string children = "/proc/" + std::to_string(child.pid()) + "/task/" + std::to_string(child.pid()) +
                                 "/children";
    pid_t helper_pid = 0;
    for (int i = 0; i < 400 && helper_pid == 0; ++i) {
      std::ifstream in(children);
      if (!(in >> helper_pid)) {
        helper_pid = 0;
        std::this_thread::sleep_for(5ms);
      }
    }
    ASSERT_NE(helper_pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(40 * round));
    ::kill(helper_pid, SIGKILL);
    (void)finish(child);
    Answer listed;
    for (int i = 0; i < 200; ++i) {
      auto run = run_bytes(frame(request(R"({"operation":"list_key_descriptors"})")));
      if (run.status.code == 0) {
        auto value = json::parse(std::string_view(run.output).substr(4));
        auto bytes_back = base64_decode(value->as_object().at("payloadBase64").as_string());
        listed.payload = std::string(bytes_back->begin(), bytes_back->end());
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(listed.payload) << "round " << round;
    auto list = json::parse(*listed.payload);
    ASSERT_TRUE(list);
    const std::size_t now = list->as_array().size();
    EXPECT_TRUE(now == keys || now == keys + 1) << now;
    keys = now;
  }
}

TEST_F(HelperProcess, ProtectedP256Mode) {
  const std::string scope(64, 'a');
  const auto args = [&](std::string_view operation, std::string_view challenge, std::string_view digest) {
    return std::vector<std::string>{"--contract", "quillmarsh.desktop.protected-p256-helper-request.v2", "--purpose",
                                    "keystead_host", "--operation", std::string(operation), "--challenge-ref",
                                    std::string(challenge), "--sha256", std::string(digest), "--key-scope", scope};
  };
  const std::string zeros(64, '0');
  const auto run_args = [&](const std::vector<std::string>& a) {
    auto child = start("approve", a);
    child.input().close();
    return finish(child);
  };
  auto absent = run_args(args("describe", "describe-1", zeros));
  EXPECT_EQ(absent.status.code, 0) << absent.error;
  EXPECT_EQ(absent.output,
            R"({"contract":"quillmarsh.desktop.protected-p256-helper-response.v2","custodyMechanism":"","keyScope":")" +
                scope + R"(","publicKey":"","purpose":"keystead_host","signature":"","state":"unavailable","userPresenceMechanism":""})"
                "\n");
  auto ready = run_args(args("initialize", "initialize-1", zeros));
  ASSERT_EQ(ready.status.code, 0) << ready.error;
  auto answer = json::read_text(installation::helper_response_desc(), ready.output);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->state, "ready");
  EXPECT_EQ(answer->publicKey.size(), 98u);
  EXPECT_EQ(answer->custodyMechanism, "linux_tpm2_p256_non_exportable");
  auto signed_run = run_args(args("host_sign", "ksi_", std::string(64, 'f')));
  ASSERT_EQ(signed_run.status.code, 0) << signed_run.error;
  auto signed_answer = json::read_text(installation::helper_response_desc(), signed_run.output);
  EXPECT_EQ(signed_answer->state, "signed");
  EXPECT_EQ(signed_answer->signature.size(), 86u);
  EXPECT_EQ(signed_answer->publicKey, answer->publicKey);

  EXPECT_EQ(run_args(args("describe", "describe", std::string(64, '1'))).error,
            failure("protected presence request scope is invalid"));
  EXPECT_EQ(run_args(args("enroll", "khpc_1", zeros)).error, failure("protected presence operation is invalid"));
  EXPECT_EQ(run_args({"--stdio-one-use", "x"}).error, failure("protected presence request shape is invalid"));
}

// An installation that names the key guard: the vault key's wrapping key and
// the protected P-256 key are the guard's, each unwrap and each signature is
// the authority's to allow for the helper's own process (the desktop's
// approval no longer decides), and no key file lies in the user's folder.
TEST_F(HelperProcess, WithAKeyGuardEveryUnwrapAndSignatureIsTheAuthoritys) {
  using quillmarsh::testing::KeyGuardProcess;
  using Verdict = quillmarsh::testing::TestPolkitAuthority::Answer;
  auto authority = quillmarsh::testing::TestPolkitAuthority::start(dir_.path() / "bus");
  ASSERT_TRUE(authority);
  auto guard = KeyGuardProcess::start(std::string(QM_BIN_DIR) + "/quillmarsh-key-guard", dir_.path() / "guard",
                                      tpm_->tcti(), authority->bus_address());
  ASSERT_TRUE(guard);
  write(root_ / "installation-settings.json",
        R"({"contract":"quillmarsh.desktop.account-service.installation-settings.v1","tpmTcti":")" + tpm_->tcti() +
            R"(","keyGuardSocket":")" + guard->socket() + R"(","keyGuardUser":")" +
            KeyGuardProcess::user_name(KeyGuardProcess::guard_uid()) + R"("})");

  authority->script(std::vector<Verdict>(8, Verdict::authorize));
  auto generated = call(kGenerate);
  ASSERT_TRUE(generated.payload) << generated.error.value_or("");
  auto listed = call(R"({"operation":"list_key_descriptors"})");
  ASSERT_TRUE(listed.payload) << listed.error.value_or("");
  const auto unwraps = authority->checks();
  ASSERT_FALSE(unwraps.empty()) << "the vault key was unwrapped without asking";
  for (const auto& check : unwraps) {
    EXPECT_EQ(check.action_id, platform::kKeyUseAction);
    EXPECT_EQ(check.details.at("use"), "decrypt");
    EXPECT_NE(check.pid, static_cast<std::uint32_t>(::getpid())) << "the helper asks for itself";
  }
  // Each approval names the operation it is for, in the helper's words.
  EXPECT_EQ(unwraps.back().details.at("operation"), "list the portable keys");

  // Refused at the authority, the unwrap fails whatever the desktop says.
  authority->script({Verdict::refuse});
  EXPECT_EQ(call(R"({"operation":"list_key_descriptors"})", "approve").error,
            std::optional<std::string>("Windows CNG key wrapping failed"));

  // The protected P-256 key: made without asking, each signature asks.
  const std::string scope(64, 'b');
  const auto p256 = [&](std::string_view operation, std::string_view challenge, std::string_view digest) {
    auto child = start("approve", {"--contract", "quillmarsh.desktop.protected-p256-helper-request.v2", "--purpose",
                                   "keystead_host", "--operation", std::string(operation), "--challenge-ref",
                                   std::string(challenge), "--sha256", std::string(digest), "--key-scope", scope});
    child.input().close();
    auto run = finish(child);
    EXPECT_EQ(run.status.code, 0) << run.error;
    return json::read_text(installation::helper_response_desc(), run.output);
  };
  const std::size_t before = authority->checks().size();
  auto ready = p256("initialize", "initialize-1", std::string(64, '0'));
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->state, "ready");
  EXPECT_EQ(authority->checks().size(), before);
  authority->script({Verdict::authorize});
  auto signed_answer = p256("host_sign", "ksi_", std::string(64, 'f'));
  ASSERT_TRUE(signed_answer);
  EXPECT_EQ(signed_answer->state, "signed");
  const auto checks = authority->checks();
  ASSERT_EQ(checks.size(), before + 1);
  EXPECT_EQ(checks.back().details.at("use"), "sign");
  EXPECT_EQ(checks.back().details.at("operation"), "sign a Keystead request of this device");

  EXPECT_FALSE(fs::exists(dir_.path() / "local" / "Quillmarsh" / "CustodyHelperKeys" / "tpm"))
      << "a key lies in the user's own folder";
  EXPECT_FALSE(fs::is_empty(guard->user_folder(::getuid())));
}

}  // namespace
}  // namespace quillmarsh::custody_helper

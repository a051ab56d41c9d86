// The helper as the desktop starts it: a real process installed with its
// policy, started by a stand-in for the installed desktop (which also answers
// its approval prompts), fed one frame on standard input.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

#include "base/core/sanitized_build.hpp"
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
#include "core/keystead/host_signing.hpp"
#include "core/signing/signing_intent.hpp"
#include "custody-helper/src/entry.hpp"
#include "custody-helper/src/wire.hpp"
#include "custody-helper/src/vault.hpp"
#include "quillmarsh/platform/app_container.hpp"
#include "quillmarsh/platform/key_guard.hpp"
#include "quillmarsh/platform/process.hpp"
#include "tests/support/build_paths.hpp"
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
    // The container the installed programs run in: their files' group.
    auto sid = custody::sid_from_string_sid(*platform::program_app_container_identity(desktop_.string()));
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

  // A test polkit authority, a key guard over this test's TPM that asks it,
  // and an installation that names the guard; the authority allows the
  // first `allowed` checks. The caller asserts that both started.
  struct Guarded {
    std::unique_ptr<quillmarsh::testing::TestPolkitAuthority> authority;
    std::unique_ptr<quillmarsh::testing::KeyGuardProcess> guard;
  };
  Guarded guard_the_installation(std::size_t allowed) {
    using Verdict = quillmarsh::testing::TestPolkitAuthority::Answer;
    Guarded guarded;
    guarded.authority = quillmarsh::testing::TestPolkitAuthority::start(dir_.path() / "bus");
    if (!guarded.authority) return guarded;
    guarded.guard = quillmarsh::testing::KeyGuardProcess::start(std::string(QM_BIN_DIR) + "/quillmarsh-key-guard",
                                                                dir_.path() / "guard", tpm_->tcti(),
                                                                guarded.authority->bus_address());
    if (!guarded.guard) return guarded;
    use_key_guard(*guarded.guard);
    guarded.authority->script(std::vector<Verdict>(allowed, Verdict::authorize));
    return guarded;
  }

  // The installation names the key guard: its socket and its user.
  void use_key_guard(const quillmarsh::testing::KeyGuardProcess& guard) const {
    using quillmarsh::testing::KeyGuardProcess;
    write(root_ / "installation-settings.json",
          R"({"contract":"quillmarsh.desktop.account-service.installation-settings.v1","tpmTcti":")" + tpm_->tcti() +
              R"(","keyGuardSocket":")" + guard.socket() + R"(","keyGuardUser":")" +
              KeyGuardProcess::user_name(KeyGuardProcess::guard_uid()) + R"("})");
  }

  // The programs placed in a group of the installation's own, as the
  // package places them: the helper set-group-ID to it, the desktop in it,
  // and the policy naming that group as their container.
  void place_programs_in_group(gid_t group) {
    ASSERT_EQ(::chown(helper_.c_str(), 0, group), 0);
    ASSERT_EQ(::chmod(helper_.c_str(), 02755), 0);
    ASSERT_EQ(::chown(desktop_.c_str(), 0, group), 0);
    name_container(group);
  }

  // The policy naming the group `group` as the programs' container.
  void name_container(gid_t group) {
    auto sid = custody::sid_from_string_sid(platform::group_identity_text(group));
    ASSERT_TRUE(sid);
    policy_.appContainerSidSha256 = lower_hex_encode(crypto::sha256(*sid));
    write(root_ / "windows-custody-policy.json", json::write_text(installation::windows_custody_policy_desc(), policy_));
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

  // A person of the computer other than root, with a home, a local data
  // folder and a runtime folder of their own.
  struct Person {
    uid_t uid = 0;
    fs::path folder;
  };
  Person person(uid_t uid) const {
    Person p{uid, dir_.path() / ("person-" + std::to_string(uid))};
    for (const auto& d : {p.folder, p.folder / "home", p.folder / "local", p.folder / "run"}) {
      fs::create_directories(d);
      fs::permissions(d, fs::perms(0700));
      EXPECT_EQ(::chown(d.c_str(), uid, uid), 0);
    }
    return p;
  }

  platform::ChildProcess start(std::string_view approval = "approve", std::vector<std::string> args = {}) const {
    std::vector<std::string> all{std::string(approval), helper_.string()};
    if (args.empty()) args = {"--stdio-one-use"};
    all.insert(all.end(), args.begin(), args.end());
    platform::SpawnRequest spawn(desktop_.string(), all);
    if (as_) {
      // The desktop as that person starts it: their own uid and group, and
      // their own folders.
      const std::string id = std::to_string(as_->uid);
      all.insert(all.begin(), {"--reuid=" + id, "--regid=" + id, "--clear-groups", desktop_.string()});
      spawn = platform::SpawnRequest("/usr/bin/setpriv", all);
      spawn.environment = std::vector<std::string>{"HOME=" + (as_->folder / "home").string(),
                                                   "LOCALAPPDATA=" + (as_->folder / "local").string(),
                                                   "XDG_RUNTIME_DIR=" + (as_->folder / "run").string()};
    }
    spawn.stdin_mode = platform::ChildStdio::pipe;
    spawn.stdout_mode = platform::ChildStdio::pipe;
    spawn.stderr_mode = platform::ChildStdio::pipe;
    spawn.timeouts = {120s, 120s};
    auto child = platform::spawn_process(spawn);
    EXPECT_TRUE(child);
    return std::move(*child);
  }

  // A host signing of a zero digest in the protected P-256 mode, started
  // with nothing yet written to its input.
  platform::ChildProcess start_p256_signing(const std::string& scope) const {
    return start("approve", {"--contract", "quillmarsh.desktop.protected-p256-helper-request.v2", "--purpose",
                             "keystead_host", "--operation", "host_sign", "--challenge-ref", "ksi_0001", "--sha256",
                             std::string(64, 'f'), "--key-scope", scope});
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
    // The frame is the writer's own text of the answer, byte for byte, and
    // its header gives that text's length.
    custody::WireResponse written{o.at("contract").as_string(), o.at("policyBinding").as_string(),
                                  o.at("requestNonce").as_string(), std::nullopt, a.error};
    if (a.payload) written.payloadBase64 = o.at("payloadBase64").as_string();
    EXPECT_EQ(run.output.substr(4), serialize_custody_wire_response(written));
    const auto* h = reinterpret_cast<const unsigned char*>(run.output.data());
    EXPECT_EQ(std::size_t{h[0]} | std::size_t{h[1]} << 8 | std::size_t{h[2]} << 16 | std::size_t{h[3]} << 24,
              run.output.size() - 4);
    return a;
  }

  void expect_no_secret_left_after_an_export(const quillmarsh::testing::KeyGuardProcess* guard);

  static std::string failure(std::string_view text) {
    return "Quillmarsh Keystead custody helper failed: " + std::string(text) + "\n";
  }

  static inline quillmarsh::testing::TempDir* suite_dir_ = nullptr;
  static inline quillmarsh::testing::Swtpm* tpm_ = nullptr;
  // The other persons of the computer that some rows start the desktop as
  // reach the installation, the state folder and their own folders here:
  // a folder of its own under /tmp that they may pass, never the test
  // user's own temporary folder (a private one, 0700, where a person's
  // TMPDIR is).
  quillmarsh::testing::SocketFolder dir_{"qm-custody-process-"};
  fs::path root_, state_, helper_, desktop_;
  custody::WindowsCustodyPolicy policy_;
  // Who starts the desktop: this test's own user when unset.
  std::optional<Person> as_;
};

// The memory of `pid` as it ends: the process is held at its exit (the
// moment a core would be taken at exit_group), every readable mapping is
// read, and it is let go. Started with `begin` once the process is held.
std::string memory_at_exit(pid_t pid, const std::function<void()>& begin) {
  std::string found;
  if (::ptrace(PTRACE_SEIZE, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT)) != 0) {
    ADD_FAILURE() << "the helper could not be held: " << std::strerror(errno);
    return found;
  }
  begin();
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, __WALL) != pid) break;
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      ADD_FAILURE() << "the helper ended before it was held at its exit";
      return found;
    }
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) break;
    (void)::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status))));
  }
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(mem, 0);
  for (std::string line; std::getline(maps, line);) {
    unsigned long long from = 0, to = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %4s", &from, &to, perms) != 3 || perms[0] != 'r') continue;
    if (line.find("[vvar]") != std::string::npos || line.find("[vsyscall]") != std::string::npos) continue;
    // A sanitized helper maps its shadow memory in readable regions of
    // terabytes, which hold no copy of the program's own bytes; nothing else
    // of the helper comes near a gigabyte.
    if (to - from > (1ull << 30)) continue;
    std::string bytes(to - from, '\0');
    const ssize_t got = ::pread(mem, bytes.data(), bytes.size(), static_cast<off_t>(from));
    if (got <= 0) continue;
    bytes.resize(static_cast<std::size_t>(got));
    found += bytes;
  }
  if (mem >= 0) ::close(mem);
  (void)::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
  return found;
}

// The one child of `parent` once it has started, or -1.
pid_t started_child(pid_t parent) {
  for (int i = 0; i < 3000; ++i) {
    std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    pid_t child = -1;
    if (children >> child && child > 0) return child;
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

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
  // Wait until the kernel lists the first helper's lock, without taking it:
  // a probing helper that got there first would turn the silent one away.
  const fs::path lock = state_ / "portable-vault-operation.lock";
  const auto held = [&] {
    struct stat st{};
    if (::stat(lock.c_str(), &st) != 0) return false;
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
      std::istringstream fields(line);
      std::string field;
      for (int i = 0; i < 6 && fields >> field; ++i) {
      }
      if (field.substr(field.rfind(':') + 1) == std::to_string(st.st_ino)) return true;
    }
    return false;
  };
  for (int i = 0; i < 3000 && !held(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(held());
  // A second one is refused.
  auto second = run_bytes(frame(request(R"({"operation":"prepare_recovery_phrase"})")), "none");
  EXPECT_EQ(second.status.code, 1);
  EXPECT_EQ(second.error, failure("another Windows Keystead custody operation is active"));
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
    (void)child.input().write_all(std::span(&keystead::kProtectedHelperStartByte, 1));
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
  ASSERT_TRUE(answer->publicKey);
  EXPECT_EQ(answer->publicKey->size(), 98u);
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
  using Verdict = quillmarsh::testing::TestPolkitAuthority::Answer;
  auto [authority, guard] = guard_the_installation(8);
  ASSERT_TRUE(authority && guard);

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
    (void)child.input().write_all(std::span(&keystead::kProtectedHelperStartByte, 1));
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

// A host signing shown the request it signs names that request's kind in
// the helper's own words, read from the bytes: one phrase a kind, the
// generic words for bytes it cannot read or a kind it does not know. Bytes
// whose digest is not the one to sign are refused before anyone is asked.
TEST_F(HelperProcess, AHostSigningNamesTheRequestItIsShown) {
  using Verdict = quillmarsh::testing::TestPolkitAuthority::Answer;
  auto [authority, guard] = guard_the_installation(0);
  ASSERT_TRUE(authority && guard);
  const std::string scope(64, 'd');
  const auto run = [&](std::string_view operation, std::string_view challenge, std::string_view digest,
                       std::optional<std::string> length, std::string_view shown) {
    std::vector<std::string> args{"--contract", "quillmarsh.desktop.protected-p256-helper-request.v2", "--purpose",
                                  "keystead_host", "--operation", std::string(operation), "--challenge-ref",
                                  std::string(challenge), "--sha256", std::string(digest), "--key-scope", scope};
    if (length) args.insert(args.end(), {"--request-bytes", *length});
    auto child = start("approve", args);
    (void)child.input().write_all(std::span(&keystead::kProtectedHelperStartByte, 1));
    (void)child.input().write_all(std::span(reinterpret_cast<const std::uint8_t*>(shown.data()), shown.size()));
    child.input().close();
    return finish(child);
  };
  const auto digest_of = [](std::string_view bytes) { return lower_hex_encode(crypto::sha256(bytes)); };
  const auto sign_shown = [&](std::string_view operation, std::string_view challenge, std::string_view bytes) {
    return run(operation, challenge, digest_of(bytes), std::to_string(bytes.size()), bytes);
  };
  ASSERT_EQ(run("initialize", "initialize-1", std::string(64, '0'), std::nullopt, "").status.code, 0);

  const auto intent = [](std::string kind) {
    signing::KeysteadSigningIntent made{};
    made.contract = std::string(signing::kSigningIntentContract);
    made.intentId = "ksi_0001";
    made.operationKind = std::move(kind);
    if (made.operationKind == "contact_point_mutation") {
      made.contactPointMutation = signing::ContactPointMutationIntentBinding{};
      made.contactPointMutation->operation = "enroll";
    }
    return signing::signing_intent_canonical_text(made);
  };
  const std::string generic = "sign a Keystead request of this device";
  const struct {
    std::string bytes;
    std::string use;
  } cases[] = {
      {intent("public_key_binding"), "bind this device to your account as its Keystead host"},
      {intent("web_signin"), "approve a web sign-in"},
      {intent("runtime_signin"), "approve an application's sign-in request"},
      {intent("contact_point_mutation"), "change your account's contact points"},
      {std::string(keystead::kDomainEnrollmentConsentPrefix) + R"({"a":1})", "approve a protected Actor enrollment"},
      {std::string(keystead::kAuthorityTransitionApprovalPrefix) + "{}", "approve moving your account to a new Actor"},
      {std::string(keystead::kRecoveryPromotionAuthorizationPrefix) + "id", "install a replacement Actor writer"},
      {std::string(keystead::kRecoveryPromotionPreparationPrefix) + "id", "prepare a replacement Actor writer"},
      // Kinds it does not know, and bytes it cannot read.
      {intent("sign_message"), generic},
      {intent("web_signin").substr(1), generic},
      {"approve a web sign-in", generic},
  };
  for (const auto& c : cases) {
    authority->script({Verdict::authorize});
    auto signed_run = sign_shown("host_sign", "ksi_0001", c.bytes);
    ASSERT_EQ(signed_run.status.code, 0) << c.use << ": " << signed_run.error;
    auto answer = json::read_text(installation::helper_response_desc(), signed_run.output);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->state, "signed");
    ASSERT_FALSE(authority->checks().empty());
    EXPECT_EQ(authority->checks().back().details.at("operation"), c.use) << c.bytes.substr(0, 40);
  }
  // The activation keeps its own words, whatever it is shown.
  authority->script({Verdict::authorize});
  ASSERT_EQ(sign_shown("host_activate", "knhc_0001", intent("web_signin")).status.code, 0);
  EXPECT_EQ(authority->checks().back().details.at("operation"), "activate this device as a Keystead host");

  // Refused before the person is asked.
  const std::size_t asked = authority->checks().size();
  const std::string shown = intent("web_signin");
  const struct {
    const char* name;
    std::string operation, digest;
    std::optional<std::string> length;
    std::string bytes, message;
  } refused[] = {
      {"other bytes than the digest's", "host_sign", digest_of("something else"), std::to_string(shown.size()), shown,
       "protected presence request bytes do not match the digest to sign"},
      {"fewer bytes than said", "host_sign", digest_of(shown), std::to_string(shown.size() + 1), shown,
       "protected presence request bytes are unreadable"},
      {"more bytes than said", "host_sign", digest_of(shown), std::to_string(shown.size() - 1), shown,
       "protected presence request bytes are unreadable"},
      {"a length with a leading zero", "host_sign", digest_of(shown), "0" + std::to_string(shown.size()), shown,
       "protected presence request scope is invalid"},
      {"a length past the bound", "host_sign", digest_of(shown), "393217", shown,
       "protected presence request scope is invalid"},
      {"a describe shown bytes", "describe", std::string(64, '0'), "1", "x",
       "protected presence request scope is invalid"},
  };
  for (const auto& c : refused) {
    auto refusal = run(c.operation, c.operation == "describe" ? "describe" : "ksi_0001", c.digest, c.length, c.bytes);
    EXPECT_EQ(refusal.status.code, 1) << c.name;
    EXPECT_EQ(refusal.error, failure(c.message)) << c.name;
    EXPECT_EQ(refusal.output, "") << c.name;
  }
  static constexpr std::uint8_t kNotTheStartByte = 0x02;
  // A signing its caller never started (no start byte, or another byte) asks
  // nobody: its caller has not yet made its own agent the helper's.
  for (const std::uint8_t* sent : {static_cast<const std::uint8_t*>(nullptr), &kNotTheStartByte}) {
    auto child = start_p256_signing(scope);
    if (sent != nullptr) (void)child.input().write_all(std::span(sent, 1));
    child.input().close();
    auto unstarted = finish(child);
    EXPECT_EQ(unstarted.status.code, 1);
    EXPECT_EQ(unstarted.error, failure("protected presence helper was not started by its caller"));
  }
  EXPECT_EQ(authority->checks().size(), asked) << "a refused request asked the person";
}

// Installed set-group-ID to a group of its own, the helper's keys are that
// group's: the guard files them under it and serves them to no other caller
// of the person's uid, in any words, before any check reaches the authority.
TEST_F(HelperProcess, TheHelpersKeysAreItsOwnGroupsAlone) {
  using quillmarsh::testing::KeyGuardProcess;
  using Verdict = quillmarsh::testing::TestPolkitAuthority::Answer;
  constexpr gid_t kHelperGroup = 4242;  // no member: not this test's, not the guard's
  place_programs_in_group(kHelperGroup);
  struct stat image {};
  ASSERT_EQ(::stat(helper_.c_str(), &image), 0);
  EXPECT_EQ(image.st_mode & 07777, 02755u);
  EXPECT_EQ(image.st_gid, kHelperGroup);

  auto authority = quillmarsh::testing::TestPolkitAuthority::start(dir_.path() / "bus");
  ASSERT_TRUE(authority);
  auto guard = KeyGuardProcess::start(
      std::string(QM_BIN_DIR) + "/quillmarsh-key-guard", dir_.path() / "guard", tpm_->tcti(), authority->bus_address(),
      2, {"--program-keys", std::to_string(kHelperGroup) + "=quillmarsh-cng-portable-vault-root-,quillmarsh-cng-p256-"});
  ASSERT_TRUE(guard);
  use_key_guard(*guard);

  // The helper itself: made and unwrapped, each unwrap asked for.
  authority->script(std::vector<Verdict>(8, Verdict::authorize));
  auto generated = call(kGenerate);
  ASSERT_TRUE(generated.payload) << generated.error.value_or("");
  auto listed = call(R"({"operation":"list_key_descriptors"})");
  ASSERT_TRUE(listed.payload) << listed.error.value_or("");
  const auto vault_key = custody::derive_cng_key_name(policy_, kVaultRootKeyLabel);
  ASSERT_TRUE(vault_key);
  const auto users = guard->state() / "users" / std::to_string(::getuid());
  EXPECT_TRUE(fs::exists(users / ("tpm-group-" + std::to_string(kHelperGroup)) / (*vault_key + ".key")));
  EXPECT_FALSE(fs::exists(users / "tpm" / (*vault_key + ".key")));

  // Another program of the same uid (this test, of its own group) names the
  // vault's key, or a host key's name, in any words: refused by the guard,
  // and the authority never hears of it.
  const std::size_t asked = authority->checks().size();
  auto storage = platform::make_key_storage(guard->storage_settings());
  auto provider = storage->open_provider(platform::kPlatformCryptoProvider);
  ASSERT_TRUE(provider);
  EXPECT_EQ((*provider)->open_key(*vault_key).error(), platform::KeyStorageError::KeyHeldForProgram);
  EXPECT_EQ((*provider)->delete_key(*vault_key, "list the portable keys").error(),
            platform::KeyStorageError::KeyHeldForProgram);
  auto squatted = (*provider)->create_persisted_key(platform::kAlgorithmEcdsaP256, "quillmarsh-cng-p256-squatted");
  ASSERT_TRUE(squatted);
  EXPECT_EQ((*squatted)->finalize().error(), platform::KeyStorageError::KeyHeldForProgram);
  EXPECT_EQ(authority->checks().size(), asked);

  // Started where the kernel ignores the bit (no new privileges), the helper
  // refuses in its own words, before it reads or asks anything.
  platform::SpawnRequest spawn("/usr/bin/setpriv", {"setpriv", "--no-new-privs", desktop_.string(), "approve",
                                                    helper_.string(), "--stdio-one-use"});
  spawn.stdin_mode = platform::ChildStdio::pipe;
  spawn.stdout_mode = platform::ChildStdio::pipe;
  spawn.stderr_mode = platform::ChildStdio::pipe;
  spawn.timeouts = {120s, 120s};
  auto refused = platform::spawn_process(spawn);
  ASSERT_TRUE(refused);
  refused->input().close();
  auto run = finish(*refused);
  EXPECT_EQ(run.status.code, 1);
  EXPECT_EQ(run.error, failure(kNotOwnGroup));
  EXPECT_EQ(authority->checks().size(), asked);
}

// An installation that every person of the computer uses: its programs in
// a group of its own, which is their container whoever runs them, and one
// state folder of root's that only that group may add to. Each person's
// vault then lies in a folder of that person's alone, made at their first
// request; another person's helper lists only its own person's keys, and no
// other person can open the folder. A folder in the way, not a folder of
// the person's own, is refused before the helper reads its request.
TEST_F(HelperProcess, EachPersonKeepsAVaultOfTheirOwnInAStateFolderTheyShare) {
  constexpr gid_t kInstallationGroup = 4242;
  // Keys through the guard, as the package keeps them.
  auto guarded = guard_the_installation(2);
  ASSERT_TRUE(guarded.authority && guarded.guard);
  place_programs_in_group(kInstallationGroup);
  ASSERT_EQ(::chown(state_.c_str(), 0, kInstallationGroup), 0);
  ASSERT_EQ(::chmod(state_.c_str(), 01771), 0);
  fs::permissions(dir_.path(), fs::perms(0755));
  const std::vector<Person> people{person(6101), person(6102)};
  const auto label = [](const Person& p) { return "key of " + std::to_string(p.uid); };
  for (const auto& p : people) {
    as_ = p;
    auto made = call(R"({"operation":"generate_key","payload":{"request":{"label":")" + label(p) +
                     R"(","network":"mainnet","keyType":"signin","category":"signin","role":"identity"}}})");
    ASSERT_TRUE(made.payload) << made.error.value_or("");
  }
  for (const auto& p : people) {
    SCOPED_TRACE(p.uid);
    as_ = p;
    auto listed = call(R"({"operation":"list_key_descriptors"})");
    ASSERT_TRUE(listed.payload) << listed.error.value_or("");
    for (const auto& q : people) EXPECT_EQ(listed.payload->find(label(q)) != std::string::npos, q.uid == p.uid);
    const fs::path own = state_ / std::to_string(p.uid);
    struct stat st {};
    ASSERT_EQ(::lstat(own.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, p.uid);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    for (const char* file : {"portable-vault-root.json", "portable-vault-state.json", "portable-vault-operation.lock"}) {
      EXPECT_TRUE(fs::exists(own / file)) << file;
      EXPECT_FALSE(fs::exists(state_ / file)) << file;
    }
  }
  // The first person's vault, as the second opens it with a program of
  // their own.
  platform::SpawnRequest peek("/usr/bin/setpriv", {"--reuid=6102", "--regid=6102", "--clear-groups", "/usr/bin/cat",
                                                   (state_ / "6101" / "portable-vault-state.json").string()});
  peek.stdout_mode = platform::ChildStdio::pipe;
  peek.stderr_mode = platform::ChildStdio::pipe;
  auto peeked = platform::spawn_process(peek);
  ASSERT_TRUE(peeked);
  auto seen = finish(*peeked);
  EXPECT_NE(seen.status.code, 0);
  EXPECT_EQ(seen.output, "");

  // What stands in the place of a person's folder, and what the helper says.
  struct InTheWay {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string message;
  };
  const fs::path place = state_ / "6103";
  const std::vector<InTheWay> refused{
      // A removed account's folder, its uid now another's (or no one's):
      // nothing of it is read or changed.
      {"a folder of the uid's made for an earlier account of it", [](const fs::path& f) {
         fs::create_directory(f);
         std::ofstream(f / "account") << "quillmarsh-account 1\nname departed\nuid 6103\nhome-inode 77\n"
                                         "home-birth 1.000000000\n";
         std::ofstream(f / "portable-vault-state.json") << "the departed account's vault";
         for (const auto& made : {f, f / "account", f / "portable-vault-state.json"})
           ASSERT_EQ(::chown(made.c_str(), 6103, 6103), 0);
         fs::permissions(f, fs::perms(0700));
       }, "The custody folder " + place.string() + " was made for the account departed (uid 6103), not for this "
          "account (a uid with no account): nothing in it was read or changed. Before this account uses Quillmarsh, "
          "an administrator removes that folder and the key guard's keys of uid 6103 (/usr/libexec/quillmarsh/"
          "quillmarsh-key-guard --state /var/lib/quillmarsh-key-guard --remove-keys 6103, as \"Removing one person\" "
          "in /usr/share/doc/quillmarsh/installing.md.gz says)"},
      {"another person's folder", [](const fs::path& f) {
         fs::create_directory(f);
         ASSERT_EQ(::chown(f.c_str(), 6199, 6199), 0);
       }, "Windows custody directory grants untrusted write access"},
      {"a folder of the person's that others may write", [](const fs::path& f) {
         fs::create_directory(f);
         ASSERT_EQ(::chown(f.c_str(), 6103, 6103), 0);
         fs::permissions(f, fs::perms(0777));
       }, "Windows custody directory grants untrusted write access"},
      {"a link to a folder of the person's", [this](const fs::path& f) {
         const fs::path elsewhere = dir_.path() / "elsewhere";
         fs::create_directory(elsewhere);
         ASSERT_EQ(::chown(elsewhere.c_str(), 6103, 6103), 0);
         fs::permissions(elsewhere, fs::perms(0700));
         fs::create_directory_symlink(elsewhere, f);
       }, "Windows custody protected directory is invalid"},
      {"a file", [](const fs::path& f) { std::ofstream(f) << "x"; },
       "Windows custody protected directory is invalid"},
  };
  as_ = person(6103);
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    fs::remove_all(place);
    c.make(place);
    auto run = run_bytes(frame(request(R"({"operation":"list_key_descriptors"})")));
    EXPECT_EQ(run.status.code, 1);
    EXPECT_EQ(run.error, failure(c.message));
    EXPECT_EQ(run.output, "");
  }
  // The earlier account's vault is as it was.
  fs::remove_all(place);
  refused[0].make(place);
  auto again = run_bytes(frame(request(R"({"operation":"generate_key","payload":{"request":{"label":"new","network":"mainnet","keyType":"signin","category":"signin","role":"identity"}}})")));
  EXPECT_EQ(again.status.code, 1);
  std::ifstream vault(place / "portable-vault-state.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(vault), {}), "the departed account's vault");
}

// An installation for one person alone, as installations were before one
// served every person: its policy names that person's own group as the
// container, and its state folder is that group's. That person's helper
// keeps the vault in the folder itself; another person, whose programs run
// in the same installation's group, is refused, the policy naming neither
// of their containers.
TEST_F(HelperProcess, AnInstallationForOnePersonNamesThatPersonsOwnGroup) {
  constexpr gid_t kInstallationGroup = 4242;
  auto guarded = guard_the_installation(1);
  ASSERT_TRUE(guarded.authority && guarded.guard);
  place_programs_in_group(kInstallationGroup);
  name_container(6111);
  ASSERT_EQ(::chown(state_.c_str(), 0, 6111), 0);
  ASSERT_EQ(::chmod(state_.c_str(), 0770), 0);
  fs::permissions(dir_.path(), fs::perms(0755));
  as_ = person(6111);
  auto made = call(kGenerate);
  ASSERT_TRUE(made.payload) << made.error.value_or("");
  EXPECT_TRUE(fs::exists(state_ / "portable-vault-state.json"));
  EXPECT_FALSE(fs::exists(state_ / "6111"));
  as_ = person(6112);
  auto refused = run_bytes(frame(request(R"({"operation":"list_key_descriptors"})")));
  EXPECT_EQ(refused.status.code, 1);
  EXPECT_EQ(refused.error, failure("Windows custody AppContainer identity is invalid"));
  EXPECT_EQ(refused.output, "");
}

// The helper's keys have a room of their own in the guard: with the
// person's own folder filled to the bound by another process of the uid,
// the helper still makes its vault's key, and the administrator frees the
// person's room by one named key, leaving every other key of the uid.
TEST_F(HelperProcess, AnotherProcessOfTheUidFillingItsRoomLeavesTheHelpersOwn) {
  using quillmarsh::testing::KeyGuardProcess;
  using Verdict = quillmarsh::testing::TestPolkitAuthority::Answer;
  constexpr gid_t kHelperGroup = 4242;
  place_programs_in_group(kHelperGroup);
  auto authority = quillmarsh::testing::TestPolkitAuthority::start(dir_.path() / "bus");
  ASSERT_TRUE(authority);
  auto guard = KeyGuardProcess::start(
      std::string(QM_BIN_DIR) + "/quillmarsh-key-guard", dir_.path() / "guard", tpm_->tcti(), authority->bus_address(),
      2,
      {"--max-keys", "2", "--program-keys",
       std::to_string(kHelperGroup) + "=quillmarsh-cng-portable-vault-root-,quillmarsh-cng-p256-"});
  ASSERT_TRUE(guard);
  use_key_guard(*guard);

  auto storage = platform::make_key_storage(guard->storage_settings());
  auto provider = storage->open_provider(platform::kPlatformCryptoProvider);
  ASSERT_TRUE(provider);
  // nullopt: made.
  const auto make = [&](const std::string& name) -> std::optional<platform::KeyStorageError> {
    auto key = (*provider)->create_persisted_key(platform::kAlgorithmEcdsaP256, name);
    if (!key) return key.error();
    auto done = (*key)->finalize();
    if (!done) return done.error();
    return std::nullopt;
  };
  ASSERT_EQ(make("junk-1"), std::nullopt);
  ASSERT_EQ(make("junk-2"), std::nullopt);
  ASSERT_EQ(make("junk-3"), platform::KeyStorageError::KeyLimitReached) << "the person's own room is not full";

  authority->script(std::vector<Verdict>(8, Verdict::authorize));
  auto generated = call(kGenerate);
  ASSERT_TRUE(generated.payload) << generated.error.value_or("");
  const auto vault_key = custody::derive_cng_key_name(policy_, kVaultRootKeyLabel);
  ASSERT_TRUE(vault_key);
  const auto users = guard->state() / "users" / std::to_string(::getuid());
  EXPECT_TRUE(fs::exists(users / ("tpm-group-" + std::to_string(kHelperGroup)) / (*vault_key + ".key")));

  const std::string guard_program = std::string(QM_BIN_DIR) + "/quillmarsh-key-guard";
  const std::string uid = std::to_string(::getuid());
  const auto admin = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--state", guard->state().string()});
    auto run = platform::run_and_capture(guard_program, arguments, 4096, std::chrono::seconds(30));
    EXPECT_TRUE(run);
    return run ? std::move(*run) : platform::CapturedRun{};
  };
  auto removed = admin({"--remove-key", uid, "junk-1"});
  EXPECT_TRUE(removed.status.success()) << removed.error_output;
  EXPECT_EQ(removed.output, "junk-1\n");
  auto listed = admin({"--list-keys", uid});
  EXPECT_EQ(listed.output, "junk-2\n" + *vault_key + "\n");
  auto none = admin({"--remove-key", uid, "junk-1"});
  EXPECT_EQ(none.status.code, 1);
  EXPECT_EQ(none.error_output, "quillmarsh-key-guard: the user keeps no key of that name here\n");
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"--remove-key", uid}, {"--remove-key", uid, "a/b"}, {"--remove-key", "root", "junk-2"}}) {
    EXPECT_EQ(admin(bad).status.code, 2) << bad.back();
  }
  EXPECT_EQ(make("junk-3"), std::nullopt) << "the room one removal freed";
  auto still = call(R"({"operation":"list_key_descriptors"})");
  EXPECT_TRUE(still.payload) << still.error.value_or("");
}

// Keys of the helper's names from before its group: moved into the group's
// folder when the guard starts, before it serves, so no process of the uid
// can reach them from its first answer on (and none can race the helper).
TEST_F(HelperProcess, KeysFromBeforeTheGroupAreTheHelpersFromTheGuardsStart) {
  using quillmarsh::testing::KeyGuardProcess;
  auto authority = quillmarsh::testing::TestPolkitAuthority::start(dir_.path() / "bus");
  ASSERT_TRUE(authority);
  auto guard = KeyGuardProcess::start(std::string(QM_BIN_DIR) + "/quillmarsh-key-guard", dir_.path() / "guard",
                                      tpm_->tcti(), authority->bus_address());
  ASSERT_TRUE(guard);
  auto storage = platform::make_key_storage(guard->storage_settings());
  const std::string old_key = "quillmarsh-cng-p256-from-before";
  {
    auto provider = storage->open_provider(platform::kPlatformCryptoProvider);
    ASSERT_TRUE(provider);
    auto made = (*provider)->create_persisted_key(platform::kAlgorithmEcdsaP256, old_key);
    ASSERT_TRUE(made);
    ASSERT_TRUE((*made)->finalize());
  }
  constexpr gid_t kHelperGroup = 4242;
  ASSERT_TRUE(guard->restart({"--program-keys", std::to_string(kHelperGroup) + "=quillmarsh-cng-p256-"}));
  const auto users = guard->state() / "users" / std::to_string(::getuid());
  EXPECT_FALSE(fs::exists(users / "tpm" / (old_key + ".key")));
  EXPECT_TRUE(fs::exists(users / ("tpm-group-" + std::to_string(kHelperGroup)) / (old_key + ".key")));
  auto provider = storage->open_provider(platform::kPlatformCryptoProvider);
  ASSERT_TRUE(provider);
  EXPECT_EQ((*provider)->open_key(old_key).error(), platform::KeyStorageError::KeyHeldForProgram);
}

// After an export, nothing of what it gave out or opened the vault with is
// left in the helper's memory as it ends: not the exported key's WIF, not
// the vault root, not the transfer's confirmation secret. The helper reaches
// its keys through `guard` when given one (a shipped build's road), else the
// TPM itself (a test build's).
void HelperProcess::expect_no_secret_left_after_an_export(const quillmarsh::testing::KeyGuardProcess* guard) {
#if QM_SANITIZED_BUILD
  // A sanitized helper's leak check stops the process's threads by tracing
  // them at its exit, which this test's own tracer forbids: only that check
  // is left out. The scan itself is all the stricter here, as the
  // sanitizer's quarantine keeps freed blocks as they were left.
  struct NoLeakCheck {
    std::optional<std::string> before;
    NoLeakCheck() {
      if (const char* inherited = std::getenv("ASAN_OPTIONS")) before = inherited;
      ::setenv("ASAN_OPTIONS", (before ? *before + ":detect_leaks=0" : std::string("detect_leaks=0")).c_str(), 1);
    }
    ~NoLeakCheck() {
      if (before) {
        ::setenv("ASAN_OPTIONS", before->c_str(), 1);
      } else {
        ::unsetenv("ASAN_OPTIONS");
      }
    }
  } const no_leak_check;
#endif
  constexpr std::string_view kWif = "KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWn";
  auto imported = call(R"({"operation":"import_wif","payload":{"private_key_wif":")" + std::string(kWif) +
                       R"(","request":{"label":"w","network":"mainnet","keyType":"signin","category":"signin","role":"identity"}}})");
  ASSERT_TRUE(imported.payload) << imported.error.value_or("");
  auto descriptor = json::read_text(custody::portable_key_descriptor_desc(), *imported.payload);
  ASSERT_TRUE(descriptor);

  // The vault root, unwrapped here with the helper's own key.
  platform::KeyStorageSettings settings;
  struct Approve final : platform::PresenceApprover {
    platform::PresenceOutcome request_presence(const platform::PresenceRequest&) override {
      return platform::PresenceOutcome::Approved;
    }
  };
  if (guard != nullptr) {
    settings = guard->storage_settings();
  } else {
    settings.tpm_tcti = tpm_->tcti();
    settings.key_folder = dir_.path() / "local" / "Quillmarsh" / "CustodyHelperKeys";
    settings.presence = std::make_shared<Approve>();
  }
  auto storage = platform::make_key_storage(settings);
  const auto key_name = custody::derive_cng_key_name(policy_, kVaultRootKeyLabel);
  ASSERT_TRUE(key_name);
  auto wrapping = custody::open_rsa_wrapping_key(*storage, *key_name, true);
  ASSERT_TRUE(wrapping && *wrapping);
  std::ifstream root_file(state_ / std::string(kVaultRootFile));
  const std::string root_text((std::istreambuf_iterator<char>(root_file)), std::istreambuf_iterator<char>());
  auto root_json = json::parse(root_text);
  ASSERT_TRUE(root_json);
  auto wrapped = base64_decode(root_json->as_object().at("wrappedKey").as_string());
  ASSERT_TRUE(wrapped);
  auto vault_root = custody::cng_rsa_oaep_sha256_crypt(*(*wrapping)->key, *wrapped, false);
  ASSERT_TRUE(vault_root);
  ASSERT_EQ(vault_root->size(), 32u);
  const std::string root_bytes(reinterpret_cast<const char*>(vault_root->data()), vault_root->size());

  auto child = start();
  const pid_t helper = started_child(child.pid());
  ASSERT_GT(helper, 0);
  const std::string body = frame(request(R"({"operation":"export_device_transfer","payload":{"key_refs":[")" +
                                         descriptor->keyRef +
                                         R"("],"include_seed":false,"source_host_ref":"h","high_risk_confirmed":true}})"));
  std::string output;
  std::thread reader;
  const std::string memory = memory_at_exit(helper, [&] {
    (void)child.input().write_all(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    child.input().close();
    reader = std::thread([&] { output = read_all(child.output()); });
  });
  reader.join();
  auto run = finish(child);
  EXPECT_EQ(run.status.code, 0) << run.error;
  ASSERT_GE(output.size(), 4u);
  auto answer = json::parse(std::string_view(output).substr(4));
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->as_object().at("payloadBase64").kind(), json::Kind::string) << output;
  auto payload = base64_decode(answer->as_object().at("payloadBase64").as_string());
  ASSERT_TRUE(payload);
  auto bundle = json::read_text(custody::portable_key_bundle_desc(),
                                std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
  ASSERT_TRUE(bundle);
  ASSERT_EQ(bundle->keys.size(), 1u);
  ASSERT_TRUE(bundle->destinationConfirmationSecret);
  ASSERT_FALSE(memory.empty());
  EXPECT_EQ(memory.find(kWif), std::string::npos) << "the exported WIF is still in the helper's memory at its exit";
  EXPECT_EQ(memory.find(root_bytes), std::string::npos) << "the vault root is still in the helper's memory at its exit";
  EXPECT_EQ(memory.find(*bundle->destinationConfirmationSecret), std::string::npos)
      << "the transfer's confirmation secret is still in the helper's memory at its exit";
}

TEST_F(HelperProcess, AnExportLeavesNoSecretInTheHelpersMemory) { expect_no_secret_left_after_an_export(nullptr); }

TEST_F(HelperProcess, AnExportThroughTheKeyGuardLeavesNoSecretInTheHelpersMemory) {
  auto [authority, guard] = guard_the_installation(8);
  ASSERT_TRUE(authority && guard);
  expect_no_secret_left_after_an_export(guard.get());
  EXPECT_FALSE(fs::exists(dir_.path() / "local" / "Quillmarsh" / "CustodyHelperKeys" / "tpm"))
      << "the helper went to the TPM itself";
  EXPECT_FALSE(authority->checks().empty());
}

}  // namespace
}  // namespace quillmarsh::custody_helper

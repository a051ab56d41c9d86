// The real account service started in a temporary installation (record,
// executable identities, trust keys, authority binding, a software TPM) and
// reached over its pipe from test client processes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "core/account_service/client.hpp"
#include "core/installation/pipe_name.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/frames.hpp"
#include "quillmarsh/platform/local_pipe.hpp"
#include "quillmarsh/platform/peer_identity.hpp"
#include "quillmarsh/platform/process.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/installed_digest.hpp"
#include "tests/support/swtpm_fixture.hpp"

namespace quillmarsh {
namespace {

namespace fs = std::filesystem;
using json::Value;

const std::string kIdentity = "quillmarsh-local-installation-v1";
const std::string kNonce = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
const std::string kContract = "quillmarsh.desktop.account-service.windows-ipc-envelope.v1";

std::string sha_hex(std::string_view bytes) { return lower_hex_encode(crypto::sha256(bytes)); }
std::string key_text(std::uint8_t fill) { return base64_encode(std::vector<std::uint8_t>(32, fill)); }

std::string write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
  return p.string();
}

std::string file_digest(const std::string& path) {
  return quillmarsh::testing::installed_sha256(path);
}

std::string binding_json() {
  auto actor = Value(Value::Object{{"baseUrl", "https://actor.example"},
                                   {"realmId", "realm-a"},
                                   {"runtimeId", "k1"},
                                   {"verificationKeyId", "actor-runtime:k1"}});
  auto userauth = Value(Value::Object{{"baseUrl", "https://userauth.example"},
                                      {"realmId", "ua-realm"},
                                      {"runtimeId", "ua-runtime"},
                                      {"receiptKeyId", "u1-keystead-host-enrollment-receipt"}});
  return json::write_compact(Value(Value::Object{{"contract", "quillmarsh.desktop.authority-binding.v2"},
                                                 {"actor", actor},
                                                 {"userauth", userauth},
                                                 {"recoveryAuthorities", Value::Array{}}}));
}

std::string envelope(const std::string& request, const std::string& nonce = "req-1") {
  return R"({"contract":")" + kContract + R"(","installationIdentity":")" + kIdentity + R"(","serverNonce":")" + kNonce +
         R"(","requestNonce":")" + nonce + R"(","request":)" + request + "}";
}

// One request over the pipe; the reply's JSON text, or empty.
std::string pipe_exchange(const std::string& pipe_name, const std::string& body) {
  platform::ConnectPolicy policy;
  policy.deadline = std::chrono::seconds(60);
  // The service hashes the caller's whole program before it answers: a
  // sanitized test program of some hundred megabytes on a loaded machine
  // can take longer than the usual bound.
  policy.timeouts = {std::chrono::seconds(180), std::chrono::seconds(180)};
  auto connection = platform::connect_pipe(pipe_name, policy);
  if (!connection) return {};
  const auto* data = reinterpret_cast<const std::uint8_t*>(body.data());
  // A refused caller is answered before its request is read, and the
  // service may have closed its end by the time this writes: the write then
  // fails, but the answer is already waiting to be read.
  (void)platform::write_frame(connection->stream(), std::span<const std::uint8_t>(data, body.size()), 1 << 20);
  auto reply = platform::read_frame(connection->stream(), 1 << 20);
  if (!reply) return {};
  return std::string(reinterpret_cast<const char*>(reply->data()), reply->size());
}

// Run as a separate client process (a copy of this test program at another
// path) by the serving test; skipped otherwise.
TEST(AccountServiceClient, OneExchange) {
  const char* pipe = std::getenv("QM_TEST_CLIENT_PIPE");
  if (pipe == nullptr) GTEST_SKIP() << "runs only as the serving test's client";
  std::printf("REPLY:%s\n", pipe_exchange(pipe, envelope(R"({"operation":"describe_caller"})")).c_str());
}

class Installation : public ::testing::Test {
 protected:
  void SetUp() override {
    tpm_ = testing::Swtpm::start(dir_.path() / "tpm");
    if (!tpm_) GTEST_SKIP() << "swtpm is not available";
    root_ = dir_.path() / "install";
    fs::create_directories(root_);
    fs::create_directories(dir_.path() / "runtime");
    fs::permissions(dir_.path() / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", (dir_.path() / "runtime").c_str(), 1);
    ::setenv("LOCALAPPDATA", (dir_.path() / "appdata").c_str(), 1);
    // The installation names the test's software TPM.
    write_file(root_ / "installation-settings.json",
               R"({"contract":"quillmarsh.desktop.account-service.installation-settings.v1","tpmTcti":")" +
                   tpm_->tcti() + R"("})");

    service_ = (root_ / "quillmarsh-desktop-account-service").string();
    fs::copy_file(std::string(QM_BIN_DIR) + "/quillmarsh-desktop-account-service", service_);
    fs::permissions(service_, fs::perms::owner_all);
    client_ = *platform::current_executable_path();

    const std::string identities = json::write_compact(Value(Value::Array{Value(
        Value::Object{{"sha256", file_digest(client_)},
                      {"applicationId", "com.tarnwick.desktop.quillmarsh"},
                      {"installationIdentity", kIdentity},
                      {"path", client_}})}));
    const std::string actor_keys = R"({"k1":")" + key_text(1) + R"(","actor-runtime:k1":")" + key_text(1) + R"("})";
    const std::string presence_keys = R"({"u1-keystead-host-enrollment-receipt":")" + key_text(9) + R"("})";
    const std::string binding = binding_json();
    pins_ = {sha_hex(identities), sha_hex(actor_keys), sha_hex(presence_keys), sha_hex(binding)};
    paths_ = {write_file(root_ / "executable-identities.json", identities),
              write_file(root_ / "actor-trust-keys.json", actor_keys),
              write_file(root_ / "keystead-presence-trust-keys.json", presence_keys),
              write_file(root_ / "authority-binding.json", binding)};
    vault_ = (dir_.path() / "vault" / "device-account-vault-v3.enc").string();

    Value::Object record{{"contract", "quillmarsh.desktop.account-service.windows-installation.v2"},
                         {"installationIdentity", kIdentity},
                         {"installationNonce", kNonce},
                         {"servicePath", service_},
                         {"serviceSha256", file_digest(service_)},
                         {"executableIdentitiesPath", paths_[0]},
                         {"executableIdentitiesSha256", pins_[0]},
                         {"actorTrustKeysPath", paths_[1]},
                         {"actorTrustKeysSha256", pins_[1]},
                         {"keysteadPresenceTrustKeysPath", paths_[2]},
                         {"keysteadPresenceTrustKeysSha256", pins_[2]},
                         {"authorityBindingPath", paths_[3]},
                         {"authorityBindingSha256", pins_[3]},
                         {"vaultPath", vault_},
                         {"legacyVaultPath", (dir_.path() / "vault" / "device-account-vault-v2.enc").string()},
                         {"protocolVersion", 3},
                         {"vaultSchemaVersion", 3},
                         {"minimumReadableVaultSchemaVersion", 3},
                         {"releaseSequence", 7}};
    write_file(root_ / "installation-record.json", json::write_compact(Value(std::move(record))));
    pipe_name_ = *installation::derive_custody_pipe_name(platform::current_user_identity(), kIdentity, kNonce,
                                                         installation::kAccountServicePipePurpose);
  }

  std::string startup_log() const {
    std::ifstream in(dir_.path() / "appdata" / "Quillmarsh" / "InstallerLogs" / "account-service-startup.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::Swtpm> tpm_;
  fs::path root_;
  std::string service_, client_, vault_, pipe_name_;
  std::vector<std::string> paths_, pins_;
};

json::Value parse_reply(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Ends the service however the test ends: a service left running after a
// failed assertion keeps the test's standard error open and holds up the run.
struct ServiceGuard {
  platform::PlatformResult<platform::ChildProcess>& child;
  ~ServiceGuard() {
    if (!child) return;
    (void)child->kill();
    (void)child->wait();
  }
};

TEST_F(Installation, ServesVerifiedCallersAndRefusesOthersAndASecondInstance) {
  platform::SpawnRequest request(service_, {"--serve-installed"});
  request.stderr_mode = platform::ChildStdio::inherit;  // diagnostics reach the test log
  auto service = platform::spawn_process(request);
  ServiceGuard service_guard{service};
  ASSERT_TRUE(service);

  // This test program is the installed desktop.
  auto caller = parse_reply(pipe_exchange(pipe_name_, envelope(R"({"operation":"describe_caller"})")));
  ASSERT_NE(caller.find("response"), nullptr) << startup_log();
  const auto& payload = *caller.find("response")->find("payload");
  EXPECT_EQ(payload.find("applicationId")->as_string(), "com.tarnwick.desktop.quillmarsh");
  EXPECT_EQ(payload.find("signerIdentity")->as_string(), kIdentity);
  EXPECT_EQ(caller.find("requestNonce")->as_string(), "req-1");
  // The service holding the vault key writes no core file.
  {
    std::ifstream limits("/proc/" + std::to_string(service->pid()) + "/limits");
    std::string line;
    while (std::getline(limits, line) && !line.starts_with("Max core file size")) {
    }
    std::istringstream fields(line.substr(std::string("Max core file size").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, "0") << line;
    EXPECT_EQ(hard, "0") << line;
  }

  auto negotiated = parse_reply(pipe_exchange(
      pipe_name_, envelope(R"({"operation":"negotiate","payload":{"minimumVersion":3,"maximumVersion":3}})", "n-2")));
  EXPECT_EQ(negotiated.find("response")->find("result")->as_string(), "protocol");
  auto refused = parse_reply(pipe_exchange(
      pipe_name_, envelope(R"({"operation":"negotiate","payload":{"minimumVersion":4,"maximumVersion":9}})", "n-3")));
  EXPECT_EQ(refused.find("error")->as_string(), "incompatible_protocol");
  EXPECT_EQ(refused.find("requestNonce")->as_string(), "n-3");
  auto bad = parse_reply(pipe_exchange(pipe_name_, envelope(R"({"operation":"nope"})")));
  EXPECT_EQ(bad.find("error")->as_string(), "invalid_request");

  // The wrapped vault key was created beside the vault, under the TPM key.
  EXPECT_TRUE(fs::exists(dir_.path() / "vault" / "device-account-vault-v3.cng-root.json"));

  // The same program at a path the policy does not name is refused.
  const std::string other = (dir_.path() / "other-client").string();
  fs::copy_file(client_, other);
  fs::permissions(other, fs::perms::owner_all);
  ::setenv("QM_TEST_CLIENT_PIPE", pipe_name_.c_str(), 1);
  auto run = platform::run_and_capture(other, {"--gtest_filter=AccountServiceClient.OneExchange"}, 1 << 20,
                                       std::chrono::seconds(60));
  ::unsetenv("QM_TEST_CLIENT_PIPE");
  ASSERT_TRUE(run);
  const auto at = run->output.find("REPLY:");
  ASSERT_NE(at, std::string::npos) << run->output;
  auto outsider = parse_reply(run->output.substr(at + 6, run->output.find('\n', at) - at - 6));
  // A missing answer fails here, so the guard still ends the service: a
  // service left behind would hold the test's output open.
  ASSERT_TRUE(outsider.find("error") != nullptr && outsider.find("requestNonce") != nullptr) << run->output;
  EXPECT_EQ(outsider.find("error")->as_string(), "unauthorized");
  EXPECT_EQ(outsider.find("requestNonce")->as_string(), "");

  // A second instance stops at the vault lock the first one holds.
  auto second = platform::run_and_capture(service_, {"--serve-installed"}, 1 << 20, std::chrono::seconds(60));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status.code, 1);
  EXPECT_EQ(second->error_output,
            "quillmarsh desktop account service failed: vault state initialization failed: another account-service or "
            "maintenance process holds the vault lock\n");
  EXPECT_NE(startup_log().find("holds the vault lock"), std::string::npos);

  // The first one still serves.
  auto again = parse_reply(pipe_exchange(pipe_name_, envelope(R"({"operation":"describe_caller"})", "n-4")));
  EXPECT_EQ(again.find("requestNonce")->as_string(), "n-4");
  (void)service->kill();
  (void)service->wait();

  // A restart unwraps the same vault key from the TPM.
  const std::string wrapped = [&] {
    std::ifstream in(dir_.path() / "vault" / "device-account-vault-v3.cng-root.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  auto restarted = platform::spawn_process(request);
  ServiceGuard restarted_guard{restarted};
  ASSERT_TRUE(restarted);
  auto after = parse_reply(pipe_exchange(pipe_name_, envelope(R"({"operation":"describe_caller"})", "n-5")));
  EXPECT_EQ(after.find("requestNonce")->as_string(), "n-5");
  std::ifstream in(dir_.path() / "vault" / "device-account-vault-v3.cng-root.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), wrapped);
  (void)restarted->kill();
  (void)restarted->wait();

  // Power cuts: the TPM ends without an orderly shutdown each time, and the
  // service still unwraps its vault key and serves after every one.
  for (int cut = 1; cut <= 3; ++cut) {
    SCOPED_TRACE(cut);
    ASSERT_TRUE(tpm_->restart(testing::Swtpm::End::power_cut));
    auto after_cut = platform::spawn_process(request);
    ServiceGuard after_cut_guard{after_cut};
    ASSERT_TRUE(after_cut);
    const std::string nonce = "cut-" + std::to_string(cut);
    auto served = parse_reply(pipe_exchange(pipe_name_, envelope(R"({"operation":"describe_caller"})", nonce)));
    ASSERT_NE(served.find("requestNonce"), nullptr) << startup_log();
    EXPECT_EQ(served.find("requestNonce")->as_string(), nonce) << startup_log();
    (void)after_cut->kill();
    (void)after_cut->wait();
  }
}

TEST_F(Installation, StartUpFailuresAreOneLineAndLogged) {
  // A changed byte in the executable identities fails at its pin.
  write_file(paths_[0], "[]");
  auto run = platform::run_and_capture(service_, {"--serve-installed"}, 1 << 20, std::chrono::seconds(60));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status.code, 1);
  EXPECT_EQ(run->error_output,
            "quillmarsh desktop account service failed: installed policy validation failed: public release resource "
            "does not match its installed pin\n");
  auto extra = platform::run_and_capture(service_, {"--serve-installed", "x"}, 1 << 20, std::chrono::seconds(60));
  EXPECT_EQ(extra->error_output,
            "quillmarsh desktop account service failed: Windows Account Service accepts only its sealed installed "
            "launch mode\n");
  auto none = platform::run_and_capture(service_, {}, 1 << 20, std::chrono::seconds(60));
  EXPECT_EQ(none->status.code, 1);
  EXPECT_EQ(none->error_output,
            "quillmarsh desktop account service failed: Windows maintenance must be performed through the installed "
            "supervised service\n");
  auto upper = platform::run_and_capture(service_, {"--SERVE-INSTALLED"}, 1 << 20, std::chrono::seconds(60));
  EXPECT_EQ(upper->error_output, none->error_output);
  const std::string log = startup_log();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4) << log;
  EXPECT_EQ(log.rfind("[", 0), 0u);
}

TEST_F(Installation, AnUnreachableTpmIsOneLineOfTheProgramsOwn) {
  // The TPM library's own warning and error lines stay silent: what remains
  // is the wrapping key's one diagnostic line and the service's one failure
  // line, nothing else.
  tpm_->stop();
  auto run = platform::run_and_capture(service_, {"--serve-installed"}, 1 << 20, std::chrono::seconds(60));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status.code, 1);
  EXPECT_EQ(run->error_output,
            "Windows vault wrapping key is unavailable: Windows TPM key storage is unavailable\n"
            "quillmarsh desktop account service failed: vault state initialization failed: protected vault "
            "credential is unavailable: Windows vault wrapping key is unavailable: Windows TPM key storage is "
            "unavailable\n");
  // The log, which the window reads where no service serves, says why.
  EXPECT_NE(startup_log().find("] vault state initialization failed: protected vault credential is unavailable: "
                               "Windows vault wrapping key is unavailable: Windows TPM key storage is unavailable\n"),
            std::string::npos)
      << startup_log();
}

// A record written again with another installationNonce (as a rewrite that
// draws a fresh one makes it) names another key for the vault it finds: the
// service stops in its own sentence, with the line before it saying which
// members changed and what to do; with the nonce put back it serves the same
// vault again.
TEST_F(Installation, ARecordWrittenAgainWithAnotherNonceSaysWhatChanged) {
  const auto serves = [&] {
    platform::SpawnRequest request(service_, {"--serve-installed"});
    request.stderr_mode = platform::ChildStdio::inherit;
    auto service = platform::spawn_process(request);
    ServiceGuard service_guard{service};
    if (!service) return false;
    auto caller = parse_reply(pipe_exchange(pipe_name_, envelope(R"({"operation":"describe_caller"})")));
    return caller.find("response") != nullptr;
  };
  ASSERT_TRUE(serves()) << startup_log();
  const fs::path record = root_ / "installation-record.json";
  std::ifstream in(record);
  const std::string kept(std::istreambuf_iterator<char>(in), {});
  in.close();
  std::string rewritten = kept;
  const std::string other(43, 'A');
  rewritten.replace(rewritten.find(kNonce), kNonce.size(), other);
  write_file(record, rewritten);
  auto run = platform::run_and_capture(service_, {"--serve-installed"}, 1 << 20, std::chrono::seconds(60));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status.code, 1);
  EXPECT_EQ(run->error_output,
            "Windows vault key was sealed under another installation record: its installationIdentity, "
            "installationNonce, vaultPath or legacyVaultPath is not the one the vault was made with; put back the ones "
            "it was made with (the vault is unchanged)\n"
            "quillmarsh desktop account service failed: vault state initialization failed: protected vault "
            "credential is unavailable: Windows vault key was sealed under another installation record: its "
            "installationIdentity, installationNonce, vaultPath or legacyVaultPath is not the one the vault was made "
            "with; put back the ones it was made with (the vault is unchanged)\n");
  write_file(record, kept);
  EXPECT_TRUE(serves()) << startup_log();
}

// The desktop's client, finding no service on the pipe, reads why the
// service's last start ended before it served, from the line that start
// left in the log; once a later start has served, a service that ended
// without a line (killed) is the pipe's own sentence again.
TEST_F(Installation, TheClientReadsWhyTheServiceStoppedAtItsStartUntilAStartServes) {
  const fs::path folder = dir_.path() / "vault";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::all, fs::perm_options::replace);
  auto run = platform::run_and_capture(service_, {"--serve-installed"}, 1 << 20, std::chrono::seconds(60));
  ASSERT_TRUE(run);
  ASSERT_EQ(run->status.code, 1) << run->error_output;
  auto client = account_service::validate_account_service_client(pipe_name_, kIdentity, service_,
                                                                  file_digest(service_), kNonce);
  ASSERT_TRUE(client) << client.error();
  const auto quick = client->with_bounds({std::chrono::milliseconds(200), std::chrono::seconds(60),
                                          std::chrono::seconds(180)});
  const std::string log = startup_log();
  ASSERT_EQ(log.rfind("[", 0), 0u) << log;
  const std::string time = log.substr(1, log.find(']') - 1);
  auto refused = quick.negotiate();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sentence(), "desktop account service request failed: the account service stopped as it "
                                        "started, at " + time +
                                            ": vault state initialization failed: vault folder grants untrusted "
                                            "write access");

  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  platform::SpawnRequest request(service_, {"--serve-installed"});
  request.stderr_mode = platform::ChildStdio::inherit;
  auto service = platform::spawn_process(request);
  ServiceGuard service_guard{service};
  ASSERT_TRUE(service);
  auto caller = parse_reply(pipe_exchange(pipe_name_, envelope(R"({"operation":"describe_caller"})")));
  ASSERT_NE(caller.find("response"), nullptr) << startup_log();
  EXPECT_TRUE(quick.negotiate());
  (void)service->kill();
  (void)service->wait();
  auto gone = quick.negotiate();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().sentence(),
            "desktop account service request failed: account-service named pipe is unavailable");
}

TEST_F(Installation, VaultFolderOpenToOthersOrALinkIsRefusedAtStartUp) {
  const fs::path folder = dir_.path() / "vault";
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::permissions(elsewhere, fs::perms::owner_all, fs::perm_options::replace);
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* fault;
  };
  const Case cases[] = {
      {"writable by everyone",
       [&] {
         fs::create_directories(folder);
         fs::permissions(folder, fs::perms::all, fs::perm_options::replace);
       },
       "vault folder grants untrusted write access"},
      {"writable by the group",
       [&] { fs::permissions(folder, fs::perms::owner_all | fs::perms::group_write, fs::perm_options::replace); },
       "vault folder grants untrusted write access"},
      {"a link to another folder",
       [&] {
         fs::remove_all(folder);
         fs::create_directory_symlink(elsewhere, folder);
       },
       "vault folder is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    auto run = platform::run_and_capture(service_, {"--serve-installed"}, 1 << 20, std::chrono::seconds(60));
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status.code, 1);
    EXPECT_EQ(run->error_output, std::string("quillmarsh desktop account service failed: vault state initialization "
                                             "failed: ") + c.fault + "\n");
  }
  // Nothing was written into the refused folders.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(Installation, ValidatesTheAuthorityBindingWithPinnedFiles) {
  auto valid = platform::run_and_capture(
      service_, {"--validate-authority-binding", paths_[3], pins_[3], paths_[1], pins_[1], paths_[2], pins_[2]}, 1 << 20,
      std::chrono::seconds(60));
  ASSERT_TRUE(valid);
  EXPECT_EQ(valid->status.code, 0);
  EXPECT_EQ(valid->output, "authority-binding:valid\n");
  EXPECT_EQ(valid->error_output, "");

  std::string upper = pins_[3];
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto pin = platform::run_and_capture(
      service_, {"--validate-authority-binding", paths_[3], upper, paths_[1], pins_[1], paths_[2], pins_[2]}, 1 << 20,
      std::chrono::seconds(60));
  EXPECT_EQ(pin->status.code, 1);
  EXPECT_EQ(pin->error_output,
            "authority binding validation failed: public release resource does not match its installed pin\n");
  // The Actor key file names no key the binding selects.
  const std::string other_keys = R"({"k2":")" + key_text(2) + R"(","actor-runtime:k2":")" + key_text(2) + R"("})";
  const std::string other_path = write_file(dir_.path() / "other-keys.json", other_keys);
  auto absent = platform::run_and_capture(service_,
                                          {"--validate-authority-binding", paths_[3], pins_[3], other_path,
                                           sha_hex(other_keys), paths_[2], pins_[2]},
                                          1 << 20, std::chrono::seconds(60));
  EXPECT_EQ(absent->error_output,
            "authority binding validation failed: selected Actor authority is absent from the release keys\n");
  auto usage = platform::run_and_capture(service_, {"--validate-authority-binding", "a", "b", "c", "d", "e"}, 1 << 20,
                                         std::chrono::seconds(60));
  EXPECT_EQ(usage->status.code, 1);
  EXPECT_EQ(usage->error_output,
            "authority binding validation failed: expected binding, Actor and Userauth public paths, each followed by "
            "its SHA-256 pin\n");
  EXPECT_EQ(startup_log(), "");  // validation failures are not logged
}

}  // namespace
}  // namespace quillmarsh

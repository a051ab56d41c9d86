// The desktop's account-service client against the real account service:
// the service installed in a temporary local application data folder with a
// software TPM, found through the installation record, verified as the
// serving process and driven operation by operation from this test program,
// which the installation names as the desktop.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/crypto/ed25519.hpp"
#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "core/account_service/client.hpp"
#include "core/account_service/client_discovery.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/process.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/installed_digest.hpp"
#include "tests/support/swtpm_fixture.hpp"

namespace quillmarsh::account_service {
namespace {

namespace fs = std::filesystem;
using json::Value;

// The same text has to stand in the installation record and in the desktop's entry of the
// identities list; the first test expects it back from the service as the caller's signer
// identity.
const std::string kIdentity = "quillmarsh-local-installation-v1";
// Written only into the installation record. The digest test takes its nonce from the discovered
// client, not from this constant.
const std::string kNonce = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
const std::string kApplicationId = "com.tarnwick.desktop.quillmarsh";

// For text held in memory. SetUp hashes the same string it hands to write_file, so a JSON file and
// the digest recorded for it cannot drift apart.
std::string sha_hex(std::string_view bytes) { return lower_hex_encode(crypto::sha256(bytes)); }
std::string key_text(std::uint8_t fill) { return base64_encode(std::vector<std::uint8_t>(32, fill)); }
// A negative shift gives a time in the past: -61 s makes the stale request in the bootstrap test.
// The clock is read at each call, so two stamps in one record may differ.
std::string now_text(std::chrono::seconds shift = std::chrono::seconds(0)) {
  return format_rfc3339_seconds(SystemClock().now() + shift);
}

// The actor service's key, which the installation trusts; the test signs as
// the actor would.
crypto::Ed25519PrivateKey actor_key() { return *crypto::Ed25519PrivateKey::from_seed(std::vector<std::uint8_t>(32, 4)); }
// Builds the algorithm, the key id and the base64 signature, joined by colons. The key id
// "actor-runtime:k1" contains a colon itself and is one of the two names under which SetUp files
// the public key.
std::string actor_sign(std::string_view text) {
  // The key is rebuilt from its fixed seed at each call, so it always pairs with the public key
  // SetUp writes, and Ed25519 gives the same signature for the same text.
  auto sig = actor_key().sign(crypto::as_bytes(text));
  return "Ed25519:actor-runtime:k1:" + base64_encode(std::span<const std::uint8_t>(sig));
}

// Hands the path back so that an entry of the record can write its file and name it in one
// expression. The stream is a temporary that closes at the end of its statement, so the file is
// complete before the path is returned.
std::string write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
  return p.string();
}

// For the executables, whose bytes the test does not hold in memory: the copied service and this
// test program.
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

// GoogleTest builds a new fixture for each test, so each one has its own folder, software TPM,
// installation and service process, and no account state passes from one test to the next.
class InstalledService : public ::testing::Test {
 protected:
  // The order matters: the files first, then the record that holds their paths and digests, then
  // the service that reads them, and last the discovery, which relies on the environment set here.
  void SetUp() override {
    tpm_ = testing::Swtpm::start(dir_.path() / "tpm");
    // The skip leaves SetUp at once and GoogleTest omits the test body, but TearDown still runs,
    // with no service process to end.
    if (!tpm_) GTEST_SKIP() << "swtpm is not available";
    const fs::path appdata = dir_.path() / "appdata";
    // discover_account_service() is given no path, so the installation has to lie at this place
    // below the folder that LOCALAPPDATA names.
    root_ = appdata / "Quillmarsh" / "AccountService";
    // Only named here, for the two vault paths of the record; the folder is not created by the
    // test.
    const fs::path state = appdata / "Quillmarsh" / "AccountServiceState";
    fs::create_directories(root_);
    fs::create_directories(dir_.path() / "runtime");
    // The XDG convention wants the runtime folder open to its owner alone, so the mode is set
    // outright instead of being left to the umask.
    fs::permissions(dir_.path() / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", (dir_.path() / "runtime").c_str(), 1);
    ::setenv("LOCALAPPDATA", appdata.c_str(), 1);
    // The installation names the test's software TPM.
    write_file(root_ / "installation-settings.json",
               R"({"contract":"quillmarsh.desktop.account-service.installation-settings.v1","tpmTcti":")" +
                   tpm_->tcti() + R"("})");

    // The service runs from a copy inside the installation, because the record pins both its path
    // and its digest.
    service_ = (root_ / std::string(kServiceExecutableName)).string();
    fs::copy_file(std::string(QM_BIN_DIR) + "/quillmarsh-desktop-account-service", service_);
    fs::permissions(service_, fs::perms::owner_all);
    // This test program's own path and digest, taken at run time, go into the identities list, so
    // a rebuild of the test needs no change here.
    const std::string desktop = *platform::current_executable_path();

    const std::string identities = json::write_compact(Value(Value::Array{Value(
        Value::Object{{"sha256", file_digest(desktop)},
                      {"applicationId", kApplicationId},
                      {"installationIdentity", kIdentity},
                      {"path", desktop}})}));
    const std::string actor_public = base64_encode(actor_key().public_key().bytes());
    // One public key under two names: "k1" is the binding's runtimeId, and "actor-runtime:k1" is
    // its verificationKeyId and the id that the signatures carry.
    const std::string actor_keys = R"({"k1":")" + actor_public + R"(","actor-runtime:k1":")" + actor_public + R"("})";
    const std::string presence_keys = R"({"u1-keystead-host-enrollment-receipt":")" + key_text(9) + R"("})";
    const std::string binding = binding_json();
    // Evaluating this initializer also writes the four JSON files, since each of their path
    // entries calls write_file. The vault paths are only named; nothing lies there yet.
    Value::Object record{
        {"contract", "quillmarsh.desktop.account-service.windows-installation.v2"},
        {"installationIdentity", kIdentity},
        {"installationNonce", kNonce},
        {"servicePath", service_},
        {"serviceSha256", file_digest(service_)},
        {"executableIdentitiesPath", write_file(root_ / "windows-identities.json", identities)},
        {"executableIdentitiesSha256", sha_hex(identities)},
        {"actorTrustKeysPath", write_file(root_ / "actor-trust-keys.json", actor_keys)},
        {"actorTrustKeysSha256", sha_hex(actor_keys)},
        {"keysteadPresenceTrustKeysPath", write_file(root_ / "keystead-presence-trust-keys.json", presence_keys)},
        {"keysteadPresenceTrustKeysSha256", sha_hex(presence_keys)},
        {"authorityBindingPath", write_file(root_ / "authority-binding.json", binding)},
        {"authorityBindingSha256", sha_hex(binding)},
        {"vaultPath", (state / "device-account-vault-v3.enc").string()},
        {"legacyVaultPath", (state / "device-account-vault-v2.enc").string()},
        {"protocolVersion", 3},
        {"vaultSchemaVersion", 3},
        {"minimumReadableVaultSchemaVersion", 3},
        {"releaseSequence", 7}};
    // Written last because it carries the digests of all the files it names.
    write_file(root_ / "installation-record.json", json::write_compact(Value(std::move(record))));

    platform::SpawnRequest request(service_, {"--serve-installed"});
    request.stderr_mode = platform::ChildStdio::inherit;  // the service's diagnostics reach the test log
    auto started = platform::spawn_process(request);
    ASSERT_TRUE(started);
    // Filled only after a successful spawn, so TearDown never acts on a process that did not
    // start.
    service_process_.emplace(std::move(*started));

    auto location = discover_account_service();
    ASSERT_TRUE(location) << location.error().sentence();
    auto client = account_service_client_for(*location);
    ASSERT_TRUE(client) << client.error().sentence();
    // The service starts its TPM-wrapped vault key first: give it time.
    client_.emplace(client->with_bounds({std::chrono::seconds(60), std::chrono::seconds(30), std::chrono::seconds(60)}));
  }

  // The results are ignored because the service may have ended by itself. The bounded wait keeps a
  // stuck process from hanging the run and lets the service go before its folder is removed.
  void TearDown() override {
    if (service_process_) {
      (void)service_process_->kill();
      (void)service_process_->wait(std::chrono::seconds(10));
    }
  }

  // Declared first and so destroyed last: the folder is removed only after the TPM, whose state
  // lies in it, and the process object are gone.
  testing::TempDir dir_;
  std::unique_ptr<testing::Swtpm> tpm_;
  fs::path root_;
  std::string service_;
  std::optional<platform::ChildProcess> service_process_;
  std::optional<AccountServiceClient> client_;
};

TEST_F(InstalledService, NegotiatesAndDescribesTheCaller) {
  auto protocol = client_->negotiate();
  ASSERT_TRUE(protocol) << protocol.error().sentence();
  // The number that the record gives as protocolVersion.
  EXPECT_EQ(protocol->protocolVersion, 3);

  // The call passes no name of its own: the expected values are those of the identities entry
  // SetUp wrote for this executable.
  auto caller = client_->describe_caller();
  ASSERT_TRUE(caller) << caller.error().sentence();
  EXPECT_EQ(caller->applicationId, kApplicationId);
  EXPECT_EQ(caller->signerIdentity, kIdentity);
}

TEST_F(InstalledService, AnotherExecutableDigestIsRefusedBeforeAnythingIsSent) {
  // Everything but the digest comes from the working client, so the digest is the only difference.
  // Sixty-four times 'a' is well-formed SHA-256 hex, so building the client succeeds and the
  // refusal comes only with negotiate().
  auto wrong = validate_account_service_client(client_->pipe_name(), client_->installation_identity(),
                                               client_->executable_path(), std::string(64, 'a'),
                                               client_->server_nonce());
  ASSERT_TRUE(wrong);
  auto refused = wrong->with_bounds(client_->bounds()).negotiate();
  ASSERT_FALSE(refused);
  // The whole sentence is compared, so a timeout or a rejection by the service itself would not
  // pass for this refusal.
  EXPECT_EQ(refused.error().sentence(),
            "desktop account service request failed: account-service executable path or digest is invalid");
}

// An account shared by two apps, the caller `me` and "chat-1". The later steps rely on both: the
// bootstrap names chat-1 as its source, and the lifecycle receipt names the caller's host
// "enr-me".
desktop::DeviceAccountSummary account_for(const std::string& me) {
  desktop::DeviceAccountSummary r;
  r.contract = std::string(kRegistryContract);
  r.deviceAccountId = "account-a";
  r.actorRegistrationId = "registration-a";
  r.actorAccountSpaceId = "as_space";
  r.actorAccountSpaceRevision = 1;
  r.actorEndpointId = "endpoint-a";
  r.selected = true;
  r.defaultAccount = true;
  r.display = Value(Value::Object{{"label", "Account A"}});
  r.deviceFamilyId = "family-1";
  r.appInstances = {AppInstance{me, kApplicationId, "active", now_text()},
                    AppInstance{"chat-1", "com.tarnwick.desktop.chatterly", "active", now_text()}};
  // The second field links a host to an app instance above, so the ids in the two lists have to
  // agree.
  r.enrollmentHosts = {EnrollmentHost{"enr-me", me, "active", now_text()},
                       EnrollmentHost{"enr-chat", "chat-1", "active", now_text()}};
  r.alignmentState = "aligned";
  r.updatedAt = now_text();
  return r;
}

// Signs the compact JSON of every field except actorSignature itself. The signature covers exact
// bytes, so a field added to the assertion or a changed spelling matters here as well.
desktop::ActorAccountSyncAssertion signed_assertion(desktop::DeviceAccountSummary record) {
  desktop::ActorAccountSyncAssertion a{"quillmarsh.desktop.device-account-actor-sync.v2", "assert-1", "runtime-1",
                              "actor-runtime:k1", 1, now_text(), now_text(std::chrono::seconds(120)),
                              std::move(record), ""};
  // Read from `a` throughout: the parameter has been moved from by now, and calling now_text()
  // again could sign other times than those sent.
  Value::Object o{{"actorRuntimeId", a.actorRuntimeId}, {"actorTrustKeyId", a.actorTrustKeyId},
                  {"assertionId", a.assertionId},       {"contract", a.contract},
                  {"expiresAt", a.expiresAt},           {"issuedAt", a.issuedAt},
                  {"record", json::to_value(desktop::kDeviceAccountSummary, a.record)},
                  {"revision", a.revision}};
  a.actorSignature = actor_sign(json::write_compact(Value(std::move(o))));
  return a;
}

// Speaks of "account-a" and "enr-me", as account_for() names them. The nine fields besides the
// signature are what is signed.
ActorLifecycleReceipt signed_receipt() {
  ActorLifecycleReceipt r{"quillmarsh.desktop.device-account-lifecycle-receipt.v1",
                          "receipt-1",
                          "device_account_removal",
                          "account-a",
                          "enr-me",
                          "runtime-1",
                          "actor-runtime:k1",
                          now_text(),
                          now_text(std::chrono::seconds(120)),
                          ""};
  Value::Object o{{"actorRuntimeId", r.actorRuntimeId}, {"actorTrustKeyId", r.actorTrustKeyId},
                  {"contract", r.contract},             {"deviceAccountId", r.deviceAccountId},
                  {"enrollmentId", r.enrollmentId},     {"expiresAt", r.expiresAt},
                  {"issuedAt", r.issuedAt},             {"operation", r.operation},
                  {"receiptId", r.receiptId}};
  r.actorSignature = actor_sign(json::write_compact(Value(std::move(o))));
  return r;
}

// The steps build on one another and cannot be reordered: the synchronized account allows the
// selection and the bootstrap, the prepared slot allows the closure, and the closure takes the
// account away again.
TEST_F(InstalledService, DrivesTheAccountBootstrapAndSlotOperations) {
  const std::string rejected = "desktop account service request failed: account-service rejected the request: ";
  auto me = client_->describe_caller();
  ASSERT_TRUE(me) << me.error().sentence();
  // Shows that the registry starts empty, so the one account listed later can only come from the
  // synchronization.
  auto none = client_->list_accounts();
  ASSERT_TRUE(none) << none.error().sentence();
  EXPECT_TRUE(none->empty());

  // The record has to contain this caller's own instance id, which is known only once
  // describe_caller() has answered.
  auto synchronized = client_->synchronize_actor_account(signed_assertion(account_for(me->appInstanceId)));
  ASSERT_TRUE(synchronized) << synchronized.error().sentence();
  auto accounts = client_->list_accounts();
  ASSERT_TRUE(accounts) << accounts.error().sentence();
  // Fatal, because front() on an empty list would be undefined.
  ASSERT_EQ(accounts->size(), 1u);
  EXPECT_EQ(accounts->front().deviceAccountId, "account-a");

  // "select_account" is sent as built by its caller; it answers "updated".
  auto selected = send_account_service_request(*client_, SelectAccount{"account-a", now_text()});
  ASSERT_TRUE(selected) << selected.error().sentence();
  // The reply is a variant and index 11 its twelfth alternative; inserting another one before it
  // changes this number.
  EXPECT_EQ(selected->index(), 11u);
  // The same request as the accepted one but for its time, 61 seconds back, so only its age can be
  // the reason for the refusal.
  auto stale = send_account_service_request(*client_, SelectAccount{"account-a", now_text(std::chrono::seconds(-61))});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().sentence(), rejected + "invalid_request");

  auto disposition = client_->bootstrap_disposition(kApplicationId);
  ASSERT_TRUE(disposition) << disposition.error().sentence();
  EXPECT_EQ(disposition->state, "ready");

  auto begun = client_->begin_bootstrap("account-a", "p256:x963:" + std::string(88, 'A'), std::string(64, 'c'),
                                        {"home"}, now_text(), now_text(std::chrono::seconds(300)));
  ASSERT_TRUE(begun) << begun.error().sentence();
  EXPECT_EQ(begun->deviceAccountId, "account-a");
  // The other app of account_for(), not the caller, which is also why the caller may not reject
  // the request below.
  EXPECT_EQ(begun->sourceAppInstanceId, "chat-1");
  EXPECT_EQ(begun->runtimeFamilies, std::vector<std::string>{"home"});
  auto not_mine = client_->reject_bootstrap(begun->requestId, now_text());  // only the source app may
  ASSERT_FALSE(not_mine);
  EXPECT_EQ(not_mine.error().sentence(), rejected + "unauthorized");

  auto slot = client_->describe_fresh_identity_credential_slot(now_text());
  ASSERT_TRUE(slot) << slot.error().sentence();
  // Before anything is prepared, the active instance of the slot is the caller itself.
  EXPECT_EQ(slot->activeAppInstanceId, me->appInstanceId);
  auto prepared = client_->prepare_fresh_identity_credential_slot(me->appInstanceId, "candidate-1", now_text(),
                                                                  now_text(std::chrono::seconds(3600)));
  ASSERT_TRUE(prepared) << prepared.error().sentence();
  EXPECT_EQ(prepared->pendingCandidateAppInstanceId, "candidate-1");
  // Chosen by the test: the closure is sent under this id, and the slot must name it as the
  // completed one.
  const std::string closure = "fic_" + std::string(48, 'e');
  auto closed =
      client_->close_fresh_identity_old_access(me->appInstanceId, "candidate-1", closure, signed_receipt(), now_text());
  ASSERT_TRUE(closed) << closed.error().sentence();
  EXPECT_EQ(closed->completedClosureOperationId, closure);
  // The receipt passed to the closure stands for a device_account_removal, so the account
  // synchronized above is no longer listed.
  auto gone = client_->list_accounts();
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->empty());
  // This caller is still the old instance: only the candidate may activate.
  auto activated = client_->activate_fresh_identity_credential_slot(me->appInstanceId, "candidate-1", closure, now_text());
  ASSERT_FALSE(activated);
  EXPECT_EQ(activated.error().sentence(), rejected + "unauthorized");
}

}  // namespace
}  // namespace quillmarsh::account_service

// Every operation of the account service end to end: the real service in a
// temporary installation with a software TPM, this test program as the
// installed desktop client talking to it over the pipe, and the vault read
// back after a restart.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "base/crypto/ed25519.hpp"
#include "base/crypto/hash.hpp"
#include "base/crypto/p256.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "core/account_service/client.hpp"
#include "core/account_service/ipc.hpp"
#include "core/installation/pipe_name.hpp"
#include "core/presence/presence_relay.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/frames.hpp"
#include "quillmarsh/platform/local_pipe.hpp"
#include "quillmarsh/platform/peer_identity.hpp"
#include "quillmarsh/platform/process.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/installed_digest.hpp"
#include "tests/support/key_guard_process.hpp"
#include "tests/support/scripted_presence.hpp"
#include "tests/support/swtpm_fixture.hpp"
#include "tests/support/test_polkit_authority.hpp"

namespace quillmarsh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace account_service;
using json::Value;

// Used in the record, the identities entry, every envelope and the derivation of the pipe name.
// They must all agree, or the test and the service do not meet.
const std::string kIdentity = "quillmarsh-local-installation-v1";
// Also an input of the pipe name, and sent in every envelope as serverNonce.
const std::string kNonce = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
const std::string kDesktop = "com.tarnwick.desktop.quillmarsh";

std::string sha_hex(std::string_view bytes) { return lower_hex_encode(crypto::sha256(bytes)); }
// An existing file is replaced, which the last test uses to write new installation settings over
// those of SetUp.
std::string write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
  return p.string();
}
// Also called from the relay's admission check, where it measures the service's file at the time
// of asking.
std::string file_digest(const std::string& path) {
  return quillmarsh::testing::installed_sha256(path);
}
std::string now_text(std::chrono::seconds shift = 0s) { return format_rfc3339_seconds(SystemClock().now() + shift); }

// The result is dereferenced without a check because the seed is fixed at 32 bytes, the length
// Ed25519 takes.
crypto::Ed25519PrivateKey actor_key() { return *crypto::Ed25519PrivateKey::from_seed(std::vector<std::uint8_t>(32, 4)); }
// The text in front of the signature names the key by the id that SetUp lists in
// actor-trust-keys.json and that the assertions and receipts give as actorTrustKeyId.
std::string actor_sign(std::string_view text) {
  auto sig = actor_key().sign(crypto::as_bytes(text));
  return "Ed25519:actor-runtime:k1:" + base64_encode(std::span<const std::uint8_t>(sig));
}

// SetUp only installs; each test calls start() itself, so it can change the settings first or
// restart the service on the same vault. Requests go through exchange(), which frames them by hand
// instead of using the desktop's client.
class OperationsEndToEnd : public ::testing::Test {
 protected:
  // Leaves a complete installation with no process running. The record comes after the files whose
  // digests it holds, and the pipe name is worked out from the same identity and nonce as the
  // record's.
  void SetUp() override {
    tpm_ = testing::Swtpm::start(dir_.path() / "tpm");
    // With the body skipped, TearDown still runs, and stop() finds no process to end.
    if (!tpm_) GTEST_SKIP() << "swtpm is not available";
    root_ = dir_.path() / "install";
    fs::create_directories(root_);
    fs::create_directories(dir_.path() / "runtime");
    // Owner only, as the XDG convention asks of a runtime folder, whatever the umask made of it.
    fs::permissions(dir_.path() / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", (dir_.path() / "runtime").c_str(), 1);
    ::setenv("LOCALAPPDATA", (dir_.path() / "appdata").c_str(), 1);
    // The installation names the test's software TPM.
    write_file(root_ / "installation-settings.json",
               R"({"contract":"quillmarsh.desktop.account-service.installation-settings.v1","tpmTcti":")" +
                   tpm_->tcti() + R"("})");
    service_ = (root_ / "quillmarsh-desktop-account-service").string();
    // A copy, because the record pins path and digest of the executable that serves, and the relay
    // test admits its peer by the same pair.
    fs::copy_file(std::string(QM_BIN_DIR) + "/quillmarsh-desktop-account-service", service_);
    fs::permissions(service_, fs::perms::owner_all);
    const std::string client = *platform::current_executable_path();

    // A single entry, for this test program: the service is to see it as the desktop application,
    // with the digest it has in this build.
    const std::string identities = json::write_compact(Value(Value::Array{Value(
        Value::Object{{"sha256", file_digest(client)},
                      {"applicationId", kDesktop},
                      {"installationIdentity", kIdentity},
                      {"path", client}})}));
    const std::string actor_public = base64_encode(actor_key().public_key().bytes());
    // The two names are the binding's runtimeId and verificationKeyId, both leading to the one key
    // that actor_sign() uses.
    const std::string actor_keys = R"({"k1":")" + actor_public + R"(","actor-runtime:k1":")" + actor_public + R"("})";
    // The key's name has to equal the binding's receiptKeyId.
    const std::string receipt_keys =
        R"({"u1-keystead-host-enrollment-receipt":")" + base64_encode(std::vector<std::uint8_t>(32, 9)) + R"("})";
    const std::string binding = json::write_compact(Value(Value::Object{
        {"contract", "quillmarsh.desktop.authority-binding.v2"},
        {"actor", Value(Value::Object{{"baseUrl", "https://actor.example"},
                                      {"realmId", "realm-a"},
                                      {"runtimeId", "k1"},
                                      {"verificationKeyId", "actor-runtime:k1"}})},
        {"userauth", Value(Value::Object{{"baseUrl", "https://userauth.example"},
                                         {"realmId", "ua-realm"},
                                         {"runtimeId", "ua-runtime"},
                                         {"receiptKeyId", "u1-keystead-host-enrollment-receipt"}})},
        {"recoveryAuthorities", Value::Array{}}}));
    // Kept as a member because the first test looks for the backup beside the vault. The folder is
    // not created here.
    vault_ = (dir_.path() / "vault" / "device-account-vault-v3.enc").string();
    // Each write_file entry creates its file while the initializer is evaluated. The settings file
    // has no entry and no digest here, so a test may rewrite it without touching the record.
    Value::Object record{{"contract", "quillmarsh.desktop.account-service.windows-installation.v2"},
                         {"installationIdentity", kIdentity},
                         {"installationNonce", kNonce},
                         {"servicePath", service_},
                         {"serviceSha256", file_digest(service_)},
                         {"executableIdentitiesPath", write_file(root_ / "executable-identities.json", identities)},
                         {"executableIdentitiesSha256", sha_hex(identities)},
                         {"actorTrustKeysPath", write_file(root_ / "actor-trust-keys.json", actor_keys)},
                         {"actorTrustKeysSha256", sha_hex(actor_keys)},
                         {"keysteadPresenceTrustKeysPath", write_file(root_ / "presence-keys.json", receipt_keys)},
                         {"keysteadPresenceTrustKeysSha256", sha_hex(receipt_keys)},
                         {"authorityBindingPath", write_file(root_ / "authority-binding.json", binding)},
                         {"authorityBindingSha256", sha_hex(binding)},
                         {"vaultPath", vault_},
                         {"legacyVaultPath", (dir_.path() / "vault" / "device-account-vault-v2.enc").string()},
                         {"protocolVersion", 3},
                         {"vaultSchemaVersion", 3},
                         {"minimumReadableVaultSchemaVersion", 3},
                         {"releaseSequence", 7}};
    write_file(root_ / "installation-record.json", json::write_compact(Value(std::move(record))));
    // Computed, not discovered: exchange() needs no installation lookup, but a change to the user,
    // identity, nonce or purpose would lead to another name.
    pipe_name_ = *installation::derive_custody_pipe_name(platform::current_user_identity(), kIdentity, kNonce,
                                                         installation::kAccountServicePipePurpose);
  }

  // Returns once the process is spawned, not once it serves. The wait for that lies in the connect
  // deadline of the first exchange().
  void start() {
    platform::SpawnRequest request(service_, {"--serve-installed"});
    request.stderr_mode = platform::ChildStdio::inherit;
    auto spawned = platform::spawn_process(request);
    ASSERT_TRUE(spawned);
    service_process_.emplace(std::move(*spawned));
  }
  // Does nothing without a process, so TearDown may follow a test that has already stopped it.
  // Waiting for the end matters before a restart, as the next process uses the same vault and pipe
  // name.
  void stop() {
    if (service_process_) {
      (void)service_process_->kill();
      (void)service_process_->wait();
      // Without a process the member must be empty again, so that a later stop() does not act on
      // one already reaped.
      service_process_.reset();
    }
  }
  void TearDown() override { stop(); }

  // One request; the reply's "response" value, or its "error" code as a string value.
  Value exchange(const IpcRequest& request, std::chrono::milliseconds connect_deadline = 60s) {
    // The envelope is joined as text around the request's own JSON. The first request of a test
    // carries the nonce "n-1" and the second "n-2"; a restart does not reset the count, so no
    // nonce repeats within a test.
    const std::string body = R"({"contract":"quillmarsh.desktop.account-service.windows-ipc-envelope.v1",)"
                             R"("installationIdentity":")" + kIdentity + R"(","serverNonce":")" + kNonce +
                             R"(","requestNonce":"n-)" + std::to_string(++count_) + R"(","request":)" +
                             write_ipc_request(request) + "}";
    platform::ConnectPolicy policy;
    // The default of 60 s covers a service that is still starting; the kill test passes 1 s so
    // that a dead one is noticed soon.
    policy.deadline = connect_deadline;
    auto connection = platform::connect_pipe(pipe_name_, policy);
    // Failures on the way come back as strings, just as error codes do. Their texts contain
    // spaces, unlike the service's codes expected in these tests, and the kill test tells them
    // apart by wording.
    if (!connection) return Value("no connection");
    const auto* data = reinterpret_cast<const std::uint8_t*>(body.data());
    // Requests and replies share one frame limit, 1 << 20, which is 1,048,576 bytes.
    if (!platform::write_frame(connection->stream(), std::span<const std::uint8_t>(data, body.size()), 1 << 20)) {
      return Value("no write");
    }
    auto reply = platform::read_frame(connection->stream(), 1 << 20);
    if (!reply) return Value("no reply");
    auto parsed = json::parse(std::string(reinterpret_cast<const char*>(reply->data()), reply->size()));
    if (!parsed) return Value("bad reply");
    // The value is copied out on return, as the pointer leads into `parsed`, which ends with this
    // function.
    if (const Value* e = parsed->find("error")) return *e;
    return *parsed->find("response");
  }
  // Reduces a reply to one word, the result's name on success or the error code otherwise, so a
  // single comparison covers both. Where the payload matters, the tests call exchange().
  std::string result(const IpcRequest& request) {
    Value v = exchange(request);
    if (v.is_string()) return v.as_string();
    return v.find("result")->as_string();
  }

  testing::TempDir dir_;
  // Lives through every stop() and start() of a test: the restarted service has to open its vault
  // with the same TPM.
  std::unique_ptr<testing::Swtpm> tpm_;
  fs::path root_;
  std::string service_, vault_, pipe_name_;
  std::optional<platform::ChildProcess> service_process_;
  // Raised before use, so the first request has number 1.
  int count_ = 0;
};

// Holds the caller `me` and a second app, "chat-1", each with an enrollment host that refers to it
// by id. Later answers depend on this: chat-1 becomes the source of the bootstrap, and "enr-me" is
// the host the receipt names.
DeviceAccountRecord account_for(const std::string& me) {
  DeviceAccountRecord r;
  r.contract = "quillmarsh.device-account.registry-record.v3";
  r.deviceAccountId = "account-a";
  r.actorRegistrationId = "registration-a";
  r.actorAccountSpaceId = "as_space";
  r.actorAccountSpaceRevision = 1;
  r.actorEndpointId = "endpoint-a";
  r.selected = true;
  r.defaultAccount = true;
  // A typed record here, so the kill test can replace the label for each store.
  r.display = DisplayRecord{"Account A", std::nullopt};
  r.deviceFamilyId = "family-1";
  r.appInstances = {AppInstance{me, kDesktop, "active", now_text()},
                    AppInstance{"chat-1", "com.tarnwick.desktop.chatterly", "active", now_text()}};
  r.enrollmentHosts = {EnrollmentHost{"enr-me", me, "active", now_text()},
                       EnrollmentHost{"enr-chat", "chat-1", "active", now_text()}};
  r.alignmentState = "aligned";
  r.updatedAt = now_text();
  return r;
}

// The revision goes into the signed fields and the id, so revision 7 is sent as "assert-7". With
// the default, two calls give the same id and revision, which the first test uses to provoke a
// refusal.
ActorAccountSyncAssertion signed_assertion(DeviceAccountRecord record, std::uint64_t revision = 1) {
  ActorAccountSyncAssertion a{"quillmarsh.desktop.device-account-actor-sync.v2",
                              "assert-" + std::to_string(revision),
                              "runtime-1",
                              "actor-runtime:k1",
                              revision,
                              now_text(),
                              now_text(120s),
                              std::move(record),
                              ""};
  // Taken from `a`, since `record` has been moved from. The signature itself is the one field left
  // out, being made from this text.
  Value::Object o{{"actorRuntimeId", a.actorRuntimeId}, {"actorTrustKeyId", a.actorTrustKeyId},
                  {"assertionId", a.assertionId},       {"contract", a.contract},
                  {"expiresAt", a.expiresAt},           {"issuedAt", a.issuedAt},
                  {"record", json::to_value(kDeviceAccountRecord, a.record)},
                  {"revision", a.revision}};
  a.actorSignature = actor_sign(json::write_compact(Value(std::move(o))));
  return a;
}

// The id is always "receipt-1", so a second call yields the same receipt for the tests' purposes,
// even though its times are new.
ActorLifecycleReceipt signed_receipt() {
  ActorLifecycleReceipt r{"quillmarsh.desktop.device-account-lifecycle-receipt.v1",
                          "receipt-1",
                          "device_account_removal",
                          "account-a",
                          "enr-me",
                          "runtime-1",
                          "actor-runtime:k1",
                          now_text(),
                          now_text(120s),
                          ""};
  Value::Object o{{"actorRuntimeId", r.actorRuntimeId}, {"actorTrustKeyId", r.actorTrustKeyId},
                  {"contract", r.contract},             {"deviceAccountId", r.deviceAccountId},
                  {"enrollmentId", r.enrollmentId},     {"expiresAt", r.expiresAt},
                  {"issuedAt", r.issuedAt},             {"operation", r.operation},
                  {"receiptId", r.receiptId}};
  r.actorSignature = actor_sign(json::write_compact(Value(std::move(o))));
  return r;
}

// One run through a growing state: no account, one synchronized, a bootstrap opened, the slot
// prepared and closed, the account gone, then the presence key. Many expectations hold only at
// their place in this order.
TEST_F(OperationsEndToEnd, EveryOperationOverThePipe) {
  start();
  EXPECT_EQ(result(Negotiate{3, 3}), "protocol");
  // The pair reads as a range: 3 to 3 contains the installed protocol version 3, while 4 to 9 lies
  // wholly above it.
  EXPECT_EQ(result(Negotiate{4, 9}), "incompatible_protocol");
  Value me_reply = exchange(DescribeCaller{});
  ASSERT_TRUE(me_reply.is_object()) << (me_reply.is_string() ? me_reply.as_string().str() : "");
  // The service assigns this id; the account record and the slot requests below have to use it.
  const std::string me = me_reply.find("payload")->find("appInstanceId")->as_string();

  EXPECT_EQ(exchange(ListAccounts{}).find("payload")->as_array().size(), 0u);
  EXPECT_EQ(result(ListMigrationAccounts{}), "migration_accounts");
  // The answer while no account exists; after the synchronization the same question gives "ready".
  EXPECT_EQ(exchange(BootstrapDisposition{kDesktop}).find("payload")->find("state")->as_string(),
            "device_native_start_available");

  ASSERT_EQ(result(SynchronizeActorAccount{signed_assertion(account_for(me))}), "updated");
  // Revision 1 is already stored, so sending it again is refused, though it is freshly signed. The
  // list below must still show a single account.
  EXPECT_EQ(result(SynchronizeActorAccount{signed_assertion(account_for(me))}), "invalid_actor_sync");
  auto listed = exchange(ListAccounts{});
  ASSERT_EQ(listed.find("payload")->as_array().size(), 1u);
  EXPECT_EQ(result(SelectAccount{"account-a", now_text()}), "updated");
  // Only the time differs from the accepted request before it: 61 seconds old is too old.
  EXPECT_EQ(result(SelectAccount{"account-a", now_text(-61s)}), "invalid_request");
  auto disposition = exchange(BootstrapDisposition{kDesktop});
  EXPECT_EQ(disposition.find("payload")->find("state")->as_string(), "ready");
  EXPECT_EQ(disposition.find("payload")->find("sourceAppInstanceId")->as_string(), "chat-1");

  BeginBootstrap begin{"account-a", "p256:x963:" + std::string(88, 'A'), std::string(64, 'c'), {"home"},
                       now_text(), now_text(300s)};
  Value opened = exchange(begin);
  ASSERT_TRUE(opened.is_object()) << opened.as_string();
  const std::string request_id = opened.find("payload")->find("requestId")->as_string();
  EXPECT_EQ(opened.find("payload")->find("sourceAppInstanceId")->as_string(), "chat-1");
  EXPECT_EQ(result(ListPendingBootstraps{now_text()}), "bootstrap_requests");
  EXPECT_EQ(result(RejectBootstrap{request_id, now_text()}), "unauthorized");  // only the source may
  // Only the id and the times are filled in, the id being that of the opened request and the end,
  // 200 s on, lying within the request's own 300 s.
  BootstrapDelivery delivery;
  delivery.localRequestId = request_id;
  delivery.issuedAt = now_text();
  delivery.expiresAt = now_text(200s);
  EXPECT_EQ(result(RecordBootstrapDelivery{request_id, delivery}), "grant_unavailable");
  // No delivery was recorded above, so neither a named grant nor a ready one can be handed out.
  EXPECT_EQ(result(DeliverBootstrap{"grant-1", now_text()}), "grant_unavailable");
  EXPECT_EQ(result(DeliverReadyBootstrap{now_text()}), "grant_unavailable");

  EXPECT_EQ(result(DescribeFreshIdentityCredentialSlot{now_text()}), "fresh_identity_credential_slot");
  EXPECT_EQ(result(PrepareFreshIdentityCredentialSlot{me, "candidate-1", now_text(), now_text(3600s)}),
            "fresh_identity_credential_slot");
  const std::string closure = "fic_" + std::string(48, 'e');
  // Closing also takes the account away: its receipt is for the removal of "account-a", and the
  // list right after is empty.
  EXPECT_EQ(result(CloseFreshIdentityOldAccess{me, "candidate-1", closure, signed_receipt(), now_text()}),
            "fresh_identity_credential_slot");
  EXPECT_EQ(exchange(ListAccounts{}).find("payload")->as_array().size(), 0u);
  // The caller still counts as the old instance `me`, and the activation is not its to make.
  EXPECT_EQ(result(ActivateFreshIdentityCredentialSlot{me, "candidate-1", closure, now_text()}), "unauthorized");
  EXPECT_EQ(result(RemoveDeviceAccount{signed_receipt(), now_text()}), "updated");  // repeated receipt
  // Unlike the repeated removal before it, a logout does need the account, which is gone.
  EXPECT_EQ(result(LogoutApp{"account-a", now_text()}), "account_unavailable");

  // Asked before any key exists, to show that describing does not create one; only the
  // initialization below does.
  EXPECT_EQ(result(DescribeKeysteadHostPresenceEnrollment{}), "credential_unavailable");
  Value descriptor = exchange(InitializeKeysteadHostPresenceEnrollment{});
  ASSERT_TRUE(descriptor.is_object()) << descriptor.as_string();
  const std::string presence_key = descriptor.find("payload")->find("enrollment")->find("publicKey")->as_string();
  // Ten characters of prefix "p256:x963:" and 88 of base64, the length that a 65-byte uncompressed
  // P-256 point takes, make 98.
  EXPECT_EQ(presence_key.size(), 98u);
  Value described = exchange(DescribeKeysteadHostPresenceEnrollment{});
  ASSERT_TRUE(described.is_object());
  // Describing must return the key just made, not a new one.
  EXPECT_EQ(described.find("payload")->find("enrollment")->find("publicKey")->as_string(), presence_key);
  // Preparing signs behind the prompt, which nobody can approve here.
  KeysteadHostPresenceEnrollmentPreparationRequest prepare{
      "quillmarsh.desktop.keystead-host-presence-enrollment-preparation-request.v1",
      "khpct1.challenge",
      "khpc_ref",
      base64url_encode(std::vector<std::uint8_t>(32, 5)),
      now_text(100s),
      "realm-a",
      "principal-1",
      "registration-a",
      "windows",
      kDesktop,
      me,
      crypto::p256_public_key_text(crypto::P256PrivateKey::generate().public_key())};
  EXPECT_EQ(result(PrepareKeysteadHostPresenceEnrollment{prepare}), "credential_unavailable");
  // Only the instance id is set. No preparation has succeeded in this test, so there is nothing to
  // commit, and the revocation below names an enrollment that was not made here either.
  KeysteadHostPresenceEnrollmentCommitRequest commit;
  commit.appInstanceId = me;
  EXPECT_EQ(result(CommitKeysteadHostPresenceEnrollment{commit}), "unauthorized");
  EXPECT_EQ(result(RevokeKeysteadHostPresenceEnrollment{{"c", "registration-a", "khpe_x"}}), "unauthorized");
  // Takes the installation key from the preparation request, so both speak of the same
  // installation; the host key is new.
  FirstNativeKeysteadHostPresenceRequest first{
      "quillmarsh.desktop.first-native-keystead-host-presence-request.v1",
      "activate_exact_principal_first_native_host",
      "realm-a",
      "principal-1",
      "registration-a",
      "windows",
      kDesktop,
      me,
      prepare.installationPublicKey,
      FirstNativeKeysteadHostKey{"P-256", "keystead_vault",
                                 crypto::p256_public_key_text(crypto::P256PrivateKey::generate().public_key()), true}};
  // This refusal arrives as a normal response with a code in its payload, not as an "error", so
  // exchange() returns an object and result() would not show the code.
  Value outcome = exchange(FirstNativeKeysteadHostPresence{first});
  ASSERT_TRUE(outcome.is_object()) << outcome.as_string();
  EXPECT_EQ(outcome.find("payload")->find("code")->as_string(), "keystead_host_presence_enrollment_unavailable");

  // The vault survives a restart: the slot and the completion are still there.
  stop();
  // The same installation, TPM and vault path as before, so whatever is read from here on was
  // stored by the first process.
  start();
  Value slot = exchange(DescribeFreshIdentityCredentialSlot{now_text()});
  ASSERT_TRUE(slot.is_object()) << slot.as_string();
  EXPECT_EQ(slot.find("payload")->find("completedClosureOperationId")->as_string(), closure);
  // The receipt's completion has to be remembered across the restart: with the account long gone,
  // the answer is still "updated".
  EXPECT_EQ(result(RemoveDeviceAccount{signed_receipt(), now_text()}), "updated");
  EXPECT_TRUE(fs::exists(vault_ + ".backup"));
}

// A fresh identity's candidate enrolls its presence key through the same
// program, which the service still describes as the active app instance:
// the service acts for the candidate only once the slot names it as pending.
TEST_F(OperationsEndToEnd, APendingCandidateIsActedForWhileTheCallerStaysTheActiveInstance) {
  start();
  Value me_reply = exchange(DescribeCaller{});
  ASSERT_TRUE(me_reply.is_object()) << (me_reply.is_string() ? me_reply.as_string().str() : "");
  const std::string me = me_reply.find("payload")->find("appInstanceId")->as_string();
  // Done first so that the refusals below concern the instance asked for and not a missing
  // presence key.
  ASSERT_EQ(result(InitializeKeysteadHostPresenceEnrollment{}), "keystead_host_presence_enrollment_descriptor");
  const std::string installation_key = crypto::p256_public_key_text(crypto::P256PrivateKey::generate().public_key());
  // All the calls share everything but the instance and the time, so a different answer can only
  // come from which instance is named.
  const auto prepare_for = [&](const std::string& instance) {
    return result(PrepareKeysteadHostPresenceEnrollment{KeysteadHostPresenceEnrollmentPreparationRequest{
        "quillmarsh.desktop.keystead-host-presence-enrollment-preparation-request.v1", "khpct1.challenge", "khpc_ref",
        base64url_encode(std::vector<std::uint8_t>(32, 5)), now_text(100s), "realm-a", "principal-2",
        "registration-b", "windows", kDesktop, instance, installation_key}});
  };
  EXPECT_EQ(prepare_for("candidate-1"), "unauthorized") << "no slot names it yet";

  ASSERT_EQ(result(PrepareFreshIdentityCredentialSlot{me, "candidate-1", now_text(), now_text(3600s)}),
            "fresh_identity_credential_slot");
  Value still = exchange(DescribeCaller{});
  ASSERT_TRUE(still.is_object());
  // Preparing the slot must not turn the caller into the candidate; it remains the active
  // instance.
  EXPECT_EQ(still.find("payload")->find("appInstanceId")->as_string(), me);
  // Admitted as the candidate: it goes on to the prompt, which nobody can
  // approve here, as the active instance's own preparation does.
  EXPECT_EQ(prepare_for("candidate-1"), "credential_unavailable");
  EXPECT_EQ(prepare_for(me), "credential_unavailable");
  // A pending slot admits the one candidate it names, not just any other instance.
  EXPECT_EQ(prepare_for("candidate-2"), "unauthorized");
}

// kill -9 lands on the service again and again while it stores: after each
// restart the vault opens and holds the last acknowledged store or the one
// that was in flight, never an older state. Each store carries its revision
// in the account's label so the state read back names the store it came from.
TEST_F(OperationsEndToEnd, KilledDuringStoresTheVaultKeepsEveryAcknowledgedStore) {
  // Twelve kills but thirteen starts: the loop includes round 12, which only checks what the last
  // kill left and then breaks off.
  constexpr int kRounds = 12;
  // Seeded anew in each run, so the kills fall at different points of a store from run to run.
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_ms(5, 400);
  std::uint64_t acknowledged = 0;  // the newest store the service answered "updated"
  std::uint64_t sent = 0;          // the newest store sent, answered or not
  std::string me;
  int killed_in_flight = 0;
  for (int round = 0; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    start();
    // Asked for once; the records of all later rounds carry the same instance id.
    if (me.empty()) {
      Value me_reply = exchange(DescribeCaller{});
      ASSERT_TRUE(me_reply.is_object()) << (me_reply.is_string() ? me_reply.as_string().str() : "");
      me = me_reply.find("payload")->find("appInstanceId")->as_string();
    }
    Value listed = exchange(ListAccounts{});
    ASSERT_TRUE(listed.is_object()) << "the vault did not open: " << (listed.is_string() ? listed.as_string().str() : "");
    const auto& accounts = listed.find("payload")->as_array();
    if (accounts.empty()) {
      // An empty registry is acceptable only as long as no store has been acknowledged.
      EXPECT_EQ(acknowledged, 0u);
    } else {
      ASSERT_EQ(accounts.size(), 1u);
      const std::string label = accounts[0].find("display")->find("label")->as_string();
      ASSERT_TRUE(label.starts_with("Account r")) << label;
      // "Account r" has nine characters, so "Account r17" leaves "17" to convert.
      const std::uint64_t stored = std::stoull(label.substr(9));
      // With 17 acknowledged and 18 in flight at the kill, both 17 and 18 are right, 16 is a lost
      // store and 19 was never sent.
      EXPECT_GE(stored, acknowledged) << "an acknowledged store was lost";
      EXPECT_LE(stored, sent);
      // A store found in the vault counts from now on, even if its answer never arrived: a later
      // round must not fall behind it.
      acknowledged = stored;
    }
    if (round == kRounds) break;

    const int pid = service_process_->pid();
    // The thread gets copies of the pid and the delay, so it touches neither the fixture nor the
    // random generator, which stay with the main thread.
    std::thread killer([pid, delay = std::chrono::milliseconds(delay_ms(random))] {
      std::this_thread::sleep_for(delay);
      ::kill(pid, SIGKILL);
    });
    for (;;) {
      // Counted before sending, so `sent` bounds what the vault may hold even when no answer
      // comes. A number lost to a kill is not used again.
      const std::uint64_t revision = ++sent;
      DeviceAccountRecord record = account_for(me);
      record.display.label = "Account r" + std::to_string(revision);
      // The short connect deadline ends the round soon after the kill, where the default would
      // wait a minute for a dead service.
      Value reply = exchange(SynchronizeActorAccount{signed_assertion(std::move(record), revision)}, 1s);
      if (reply.is_object() && reply.find("result")->as_string() == "updated") {
        acknowledged = revision;
        continue;
      }
      // Only the kill ends a round: the request in flight got no answer.
      ASSERT_TRUE(reply.is_string()) << "an unexpected answer";
      // Only transport failures may end a round. An error code such as "invalid_actor_sync" would
      // mean that the living service refused a store, and fails the test.
      ASSERT_TRUE(reply.as_string() == "no connection" || reply.as_string() == "no reply" ||
                  reply.as_string() == "no write")
          << reply.as_string();
      // With "no connection" the request never left, so the kill fell between two stores.
      if (reply.as_string() != "no connection") ++killed_in_flight;
      break;
    }
    // Joined before stop() reaps the process: until then the pid still belongs to it, and the
    // signal cannot hit an unrelated process.
    killer.join();
    stop();
  }
  // Had no store ever been answered, the checks of the rounds would have passed without showing
  // anything.
  EXPECT_GT(acknowledged, 0u);
  // Recorded, not required: with random delays, a run may catch few stores in flight or none.
  RecordProperty("stores_killed_in_flight", killed_in_flight);
}

// Here the test program also plays the desktop's side of the prompt. The relay has to listen
// before the first preparation, not before the service starts, since initializing the key asks
// nobody.
TEST_F(OperationsEndToEnd, PresenceSignaturesAreApprovedInTheDesktopThroughTheRelay) {
  start();
  Value me_reply = exchange(DescribeCaller{});
  ASSERT_TRUE(me_reply.is_object());
  const std::string me = me_reply.find("payload")->find("appInstanceId")->as_string();
  ASSERT_TRUE(exchange(InitializeKeysteadHostPresenceEnrollment{}).is_object());

  // This test process is the installed desktop the service's policy names;
  // it answers the service's prompts from a script, and only the installed
  // service may ask.
  auto person = std::make_shared<testing::ScriptedPresenceApprover>(
      std::deque{platform::PresenceOutcome::Declined, platform::PresenceOutcome::Approved});
  auto relay = presence::PresenceRelayServer::listen(
      presence::current_presence_relay_pipe_name(), person,
      [service = service_](const platform::ProcessIdentity& peer) {
        // Admits a peer by the service's path together with its digest, measured when the peer
        // asks. The path is copied into the closure, so the check does not depend on the fixture
        // object.
        return presence::runs_admitted_program(peer, {{service, file_digest(service)}});
      });
  ASSERT_TRUE(relay.has_value());
  (*relay)->start();

  KeysteadHostPresenceEnrollmentPreparationRequest prepare{
      "quillmarsh.desktop.keystead-host-presence-enrollment-preparation-request.v1",
      "khpct1.challenge",
      "khpc_ref",
      base64url_encode(std::vector<std::uint8_t>(32, 5)),
      now_text(100s),
      "realm-a",
      "principal-1",
      "registration-a",
      "windows",
      kDesktop,
      me,
      crypto::p256_public_key_text(crypto::P256PrivateKey::generate().public_key())};
  // The script is used up in order: the first prompt is declined, which gives the same code as
  // having nobody to ask, and the second approved. The same request may be sent again after a
  // refusal.
  EXPECT_EQ(result(PrepareKeysteadHostPresenceEnrollment{prepare}), "credential_unavailable");
  EXPECT_EQ(result(PrepareKeysteadHostPresenceEnrollment{prepare}), "keystead_host_presence_enrollment_preparation");
  const auto asked = person->requests();
  // Two prompts show that the first refusal was the person's answer and not a relay out of reach.
  // Fatal, because the second entry is read below.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].title, "Quillmarsh Keystead approval");
  EXPECT_EQ(asked[1].description, "Approve this exact Quillmarsh Keystead operation.");
  EXPECT_EQ(asked[1].operation, "sign");
  (*relay)->stop();
}

// The person takes longer over the key guard's approval than the desktop
// waits for an ordinary answer (as 45 s against 30 s, here scaled down to 3 s
// against 1 s): the desktop's own client of the installed service still
// receives the presence preparation, its wait covering the approval's time.
TEST_F(OperationsEndToEnd, AnApprovalLongerThanAnOrdinaryWaitCompletesThePresencePreparationInTheDesktop) {
  // Started before the guard and the service, since both are given its bus address.
  auto authority = testing::TestPolkitAuthority::start(dir_.path() / "bus");
  ASSERT_TRUE(authority);
  // The guard gets the platform's default approval timeout, the same value that the desktop's
  // allowance is compared with below.
  auto guard = testing::KeyGuardProcess::start(
      std::string(QM_BIN_DIR) + "/quillmarsh-key-guard", dir_.path() / "guard", tpm_->tcti(),
      authority->bus_address(), static_cast<int>(platform::kDefaultApprovalTimeout.count()));
  ASSERT_TRUE(guard);
  // Replaces the settings from SetUp while no service runs yet, adding the guard's socket and
  // user. The TPM stays the same one.
  write_file(root_ / "installation-settings.json",
             R"({"contract":"quillmarsh.desktop.account-service.installation-settings.v1","tpmTcti":")" +
                 tpm_->tcti() + R"(","keyGuardSocket":")" + guard->socket() + R"(","keyGuardUser":")" +
                 testing::KeyGuardProcess::user_name(testing::KeyGuardProcess::guard_uid()) + R"("})");
  // The service's own agent registers with this authority before it serves.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", authority->bus_address().c_str(), 1);
  start();
  Value me_reply = exchange(DescribeCaller{});
  ASSERT_TRUE(me_reply.is_object());
  const std::string me = me_reply.find("payload")->find("appInstanceId")->as_string();
  // Comes before the authority has its scripted answer, which is fine as creating the key asks for
  // no approval; the count of checks at the end confirms it.
  ASSERT_TRUE(exchange(InitializeKeysteadHostPresenceEnrollment{}).is_object());

  constexpr auto kPersonsTime = 3s;
  // The handler holds back its answer for the person's whole time, so the request stays open at
  // the guard for three seconds before it is authorized.
  authority->answer_with([&](const testing::TestPolkitAuthority::Check&) {
    std::this_thread::sleep_for(kPersonsTime);
    return testing::TestPolkitAuthority::Answer::authorize;
  });
  // Built from the fixture's own values because this installation does not lie below LOCALAPPDATA
  // as the desktop's discovery test has it.
  auto installed = validate_account_service_client(pipe_name_, kIdentity, service_, file_digest(service_), kNonce);
  ASSERT_TRUE(installed) << installed.error();
  AccountServiceBounds bounds;  // the approval's allowance as the desktop has it
  // Shorter than the person's three seconds on purpose: if the preparation were bound by the
  // ordinary read time, it would fail after one.
  bounds.read = 1s;
  const auto desktop = installed->with_bounds(bounds);
  ASSERT_GE(bounds.approval, platform::kDefaultApprovalTimeout) << "the desktop waits out the guard's approval";
  KeysteadHostPresenceEnrollmentPreparationRequest prepare{
      "quillmarsh.desktop.keystead-host-presence-enrollment-preparation-request.v1",
      "khpct1.challenge",
      "khpc_ref",
      base64url_encode(std::vector<std::uint8_t>(32, 5)),
      now_text(100s),
      "realm-a",
      "principal-1",
      "registration-a",
      "windows",
      kDesktop,
      me,
      crypto::p256_public_key_text(crypto::P256PrivateKey::generate().public_key())};
  // The steady clock, so that an adjustment of the system time cannot distort the measured wait.
  const auto asked = std::chrono::steady_clock::now();
  auto prepared = desktop.prepare_keystead_host_presence_enrollment(prepare);
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(prepared) << prepared.error().sentence();
  EXPECT_EQ(prepared->challengeId, "khpct1.challenge");
  // The result must not come before the person has answered; a shorter time would mean that the
  // approval was not waited for.
  EXPECT_GE(took, kPersonsTime);
  // Exactly one check: the client did not send the preparation again while waiting, and nothing
  // else asked for approval.
  EXPECT_EQ(authority->checks().size(), 1u);
}

}  // namespace
}  // namespace quillmarsh

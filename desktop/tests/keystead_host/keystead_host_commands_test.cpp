// The protected host's commands through the program's command table: a
// device-native session on a fresh installation is activated as the ready
// host (the fake actor verifies the activation proof and the binding), its
// signer then signs an intent the fake actor verifies, the connection turns
// "connected", and the signer and credential witness commands answer.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/time/rfc3339.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "core/alignment/app_bootstrap_approval.hpp"
#include "core/gateway/gateway_proof.hpp"
#include "core/host/first_native_host.hpp"
#include "core/keystead/actor_calls.hpp"
#include "core/keystead/host_signing.hpp"
#include "core/keystead/keystead_signer.hpp"
#include "core/session/installed_session.hpp"
#include "core/tests/keystead/helper_fixture.hpp"
#include "desktop/src/keystead_host/keystead_host.hpp"
#include "desktop/src/keystead_host/replica_discovery.hpp"
#include "desktop/tests/keystead_host/host_commands_fixture.hpp"
#include "tests/support/fake_keystead_actor.hpp"
#include "tests/support/tpm_keys.hpp"

namespace quillmarsh::desktop::testing {
namespace {

// The answers are compared as whole strings, so the order of the JSON members counts as much as
// their values. This is the text once the protected host is ready.
const std::string kConnected =
    R"({"state":"connected","accountLabel":"Unified Quillmarsh account","accountPosture":"keystead_host_approved"})";
// The text for a device-native session with a selected account whose host is not ready yet. The
// label is the same as in the connected text; only the state and the posture differ. A
// browser-linked session in the same state reports the posture "verified_account" instead, as the
// concurrent-reads test shows.
const std::string kWaiting =
    R"({"state":"keystead_approval_required","accountLabel":"Unified Quillmarsh account","accountPosture":"protected_on_this_computer"})";

// Walks one installation through the whole sequence in order: waiting, activated, connected,
// signing. Each step depends on what the one before left behind. The status can name a key only
// because activation made one, and the last signature uses that same key.
TEST_F(KeysteadHostCommands, ActivationTakesAConnectedAccountToAReadyHostThatSigns) {
  store_session(linked_session("device_native"));
  accounts_ = {account("dacc_1", "A", true)};
  // The session and the selected account are both in place, so the missing ready host is what
  // keeps this read at the waiting text.
  EXPECT_EQ(run("desktop_connection_status").text, kWaiting);
  EXPECT_EQ(run("keystead_signer_status").text, "protected_presence_unavailable") << "no host key yet";

  auto activated = run("activate_first_native_keystead_host");
  ASSERT_TRUE(activated.ok) << activated.text;
  EXPECT_EQ(activated.text, R"({"state":"active","code":"protected_host_ready"})");
  // Activation takes the native operation lock and has to give it back. Were it still held here,
  // the enable command further down would be turned away as already running.
  EXPECT_FALSE(lock_.is_held());
  // The fixture's gateway counts how often it is asked to prove presence. One activation must ask
  // the person exactly once.
  EXPECT_EQ(presence_asked_, 1);
  EXPECT_EQ(actor_.host_state()->state, "ready");
  // The counts cover everything run so far, the two status reads as well as the activation, so
  // none of them may synchronize or enroll the account a second time.
  EXPECT_EQ(count_operation("synchronize_actor_account"), 1u);
  EXPECT_EQ(actor_.requests_to("POST", "/actor/desktop/device-account/enrollments"), 1u);

  EXPECT_EQ(run("desktop_connection_status").text, kConnected);
  // Activation has already made the host key, so this call passes false where the tests that skip
  // activation pass true. The key it returns supplies the reference the status text must name.
  auto key = open_session_host_key(*services_, linked_session("device_native"), false);
  ASSERT_TRUE(key) << key.error().message;
  const std::string key_ref = keystead::desktop_key_ref(key->descriptor.publicKey);
  // The key reference is spliced in from the opened key, because each run makes its own. The other
  // members are fixed text, with dacc_1 being the one selected account.
  const std::string status = R"({"state":"ready","keyRef":")" + key_ref +
                             R"(","securityLevel":"protected_local_user_presence","deviceAccountId":"dacc_1","accountAlignmentState":"aligned"})";
  EXPECT_EQ(run("keystead_signer_status").text, status);
  // Enabling a ready signer binds nothing new and answers its status.
  auto enabled = run("enable_keystead_signer");
  ASSERT_TRUE(enabled.ok) << enabled.text;
  EXPECT_EQ(enabled.text, status);
  // The single consumed result comes from the activation. Enabling a signer that is already ready
  // must not add another, and the count reaches 2 only after the intent below is submitted.
  EXPECT_EQ(actor_.consumed().size(), 1u);

  // The ready host's signer signs an intent the actor service verifies.
  signing::KeysteadSigningIntent asked{};
  // The intent has to ask for the reference of this very key, since the signer that receives it
  // holds no other.
  asked.requestedKeyRef = key_ref;
  asked.requestedKeyClass = "device_manager";
  asked.operationKind = "account_settings_change";
  asked.networkContext = {"chain-testnet", "keystead", "host"};
  // A SHA-256 digest is 32 bytes, so its hex text has 64 digits. The value itself is arbitrary;
  // only its form matters here.
  asked.payloadHash = {"sha256", std::string(64, '1')};
  asked.humanSummary = {"Change a setting", "Changes one account setting", "low"};
  asked.requiresInteractiveApproval = true;
  asked.nonce = "nonce-settings-0001";
  auto intent = actor_.issue_intent(asked);
  const auto keys = actor_.trusted_keys();
  // Signing takes the expected identity, the actor's trusted keys and a clock. The real clock
  // serves because the fixture gave the actor's answers a lifetime of 300 s from the start of the
  // test.
  auto result = keystead::host_sign_general_intent(*key, intent, keystead::HostSigningInputs{kIdentity, keys, system_clock()});
  ASSERT_TRUE(result) << result.error().sentence();
  auto client = build_actor_client(*services_, linked_session("device_native"));
  ASSERT_TRUE(client) << client.error().message;
  // The signature is proved by sending it back: the fake actor counts a result as consumed, which
  // takes the total from 1 to 2. Checking only that signing returned a value would not show that
  // the actor accepts it.
  auto consumed = keystead::submit_keystead_signing_result(*client, *result);
  ASSERT_TRUE(consumed) << consumed.error().sentence();
  EXPECT_EQ(actor_.consumed().size(), 2u);
}

// Activation and enabling share one lock, the fixture's lock_ that the services point to. While
// someone else holds it, both must answer at once with the busy sentence instead of waiting.
TEST_F(KeysteadHostCommands, OneNativeOperationAtATime) {
  store_session(linked_session("device_native"));
  // The hold stays in a named variable until the test ends, so both commands in the loop meet a
  // taken lock.
  auto hold = lock_.try_take();
  ASSERT_TRUE(hold);
  for (const char* command : {"activate_first_native_keystead_host", "enable_keystead_signer"}) {
    SCOPED_TRACE(command);
    auto answer = run(command);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "A native account operation is already running.");
  }
  // No challenge was issued, which shows that the lock is tried before activation asks the actor
  // for anything.
  EXPECT_EQ(actor_.challenges_issued(), 0u);
}

TEST_F(KeysteadHostCommands, SessionsTheHostCommandsRefuse) {
  // No session at all.
  EXPECT_EQ(run("activate_first_native_keystead_host").text,
            "this desktop application must be linked to a Quillmarsh actor account");
  // A refused activation must not leave the lock taken, or every later native operation of the
  // program would be reported as already running.
  EXPECT_FALSE(lock_.is_held());

  // A session linked through the browser is not the protected host's.
  store_session(linked_session("desktop_browser_authorization"));
  // The same browser-linked session gets two different sentences: activation names the exact kind
  // of session it needs, while the signer commands below speak of the missing host approval.
  EXPECT_EQ(run("activate_first_native_keystead_host").text,
            "First native Keystead-host activation requires the exact device-native Quillmarsh session.");
  EXPECT_EQ(run("keystead_signer_status").text, "Keystead host approval is required before enabling custody.");
  EXPECT_EQ(run("enable_keystead_signer").text, "Keystead host approval is required before enabling custody.");
  EXPECT_EQ(actor_.challenges_issued(), 0u);
}

// The conditions are met one at a time, so each sentence can be tied to the first condition still
// unmet: host state, then account, then key reference. The accounts list is left alone until the
// last part for that reason.
TEST_F(KeysteadHostCommands, TheHostContextWantsAReadyHostAndAnAccount) {
  store_session(linked_session("device_native"));
  auto key = open_session_host_key(*services_, linked_session("device_native"), true);
  ASSERT_TRUE(key);
  // A host that waits for its binding has its public key but no key reference, hence the empty
  // optional beside "binding_required".
  keystead::NativeHostState host{std::string(keystead::kNativeHostStateContract), kIdentity.principalId,
                                 kIdentity.actorRegistrationId, kIdentity.appInstanceId, "dev-0001",
                                 key->descriptor.publicKey, std::nullopt, "binding_required"};
  actor_.set_host_state(host);
  EXPECT_EQ(run("keystead_signer_status").text, "Finish protected Keystead activation before enabling custody.");
  // The host state is decided before the accounts are listed. An unready host therefore costs no
  // call to the account service, and its sentence wins even when an account is missing too.
  EXPECT_EQ(count_operation("list_accounts"), 0u) << "the account service is not asked";

  // The host is now complete, with state and reference both matching the key, and the sentence
  // moves on to the account, which this test has not supplied yet.
  host.state = "ready";
  host.keyRef = keystead::desktop_key_ref(key->descriptor.publicKey);
  actor_.set_host_state(host);
  EXPECT_EQ(run("keystead_signer_status").text, "Finish protected activation to synchronize this account.");

  // A reference that is this key's in upper case does not name it.
  std::string upper = *host.keyRef;
  // The prefix "pk_desktop_" is 11 characters long, so the loop starts right after it and changes
  // only the key's own part. A wrong prefix would be a different fault from the one tested. Digits
  // stay as they are under toupper.
  for (std::size_t i = 11; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  host.keyRef = upper;
  actor_.set_host_state(host);
  // The account is supplied now, so the refusal that follows can come only from the key reference
  // and not from the missing account seen above.
  accounts_ = {account("dacc_1", "A", true)};
  EXPECT_EQ(run("keystead_signer_status").text, "actor-hub signing intent is invalid, expired, or mismatched");

  // An authorization refusal of the host read is its own sentence, and
  // never starts an activation.
  actor_.host_state_status = 403;
  // Only the start of the sentence is compared, up to the status number. A host that cannot be
  // read must stop activation here; treating it as a host that does not exist yet would lead on to
  // a new challenge.
  auto refused = run("activate_first_native_keystead_host");
  EXPECT_TRUE(refused.text.starts_with("actor-hub rejected the request (403 ")) << refused.text;
  EXPECT_EQ(actor_.challenges_issued(), 0u);
}

// The three commands share one answer format and differ only in the action they send. The test
// covers a full answer, one with its optional members left out, and one whose numbers do not fit
// together.
TEST_F(KeysteadHostCommands, CredentialWitnessCommands) {
  store_session(linked_session("device_native"));
  using json::Value;
  // The numbers are built as unsigned 64-bit values. The accountSpaceRevision of 2 is also the
  // revision of the linked session that the fixture stores.
  const Value active(Value::Object{{"contractFamily", "actor-protected-native-credential-witness-status"},
                                   {"contractVersion", "1"},
                                   {"status", "active"},
                                   {"authorityConfigured", true},
                                   {"credentialRevision", std::uint64_t{3}},
                                   {"accountSpaceRevision", std::uint64_t{2}},
                                   {"accountSpaceCurrent", true},
                                   {"securityFloor", std::uint64_t{0}},
                                   {"tombstoneFloor", std::uint64_t{0}},
                                   {"witnessedAt", std::uint64_t{1700000000}}});
  actor_.set_witness_answer(active);
  for (const char* command :
       {"protected_native_credential_status", "protected_native_credential_enroll", "protected_native_credential_revoke"}) {
    SCOPED_TRACE(command);
    auto answer = run(command);
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text,
              R"({"contractFamily":"actor-protected-native-credential-witness-status","contractVersion":"1","status":"active","authorityConfigured":true,"credentialRevision":3,"accountSpaceRevision":2,"accountSpaceCurrent":true,"securityFloor":0,"tombstoneFloor":0,"witnessedAt":1700000000})");
  }
  const auto requests = actor_.http().requests();
  // Exactly three requests for three commands: none of them reads the host state or anything else
  // from the actor first. The size is asserted before the entries are indexed, since a shorter
  // list would be read past its end.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body, R"({"action":"status"})");
  EXPECT_EQ(requests[1].body, R"({"action":"enroll"})");
  EXPECT_EQ(requests[2].body, R"({"action":"revoke"})");

  // An answer for a credential that is not enrolled carries no revisions, floors or time. The
  // command still writes every member and fills the absent ones with null, so its callers always
  // see the same ten keys.
  actor_.set_witness_answer(Value(Value::Object{{"contractFamily", "actor-protected-native-credential-witness-status"},
                                                {"contractVersion", "1"},
                                                {"status", "not_enrolled"},
                                                {"authorityConfigured", true}}));
  EXPECT_EQ(run("protected_native_credential_status").text,
            R"({"contractFamily":"actor-protected-native-credential-witness-status","contractVersion":"1","status":"not_enrolled","authorityConfigured":true,"credentialRevision":null,"accountSpaceRevision":null,"accountSpaceCurrent":null,"securityFloor":null,"tombstoneFloor":null,"witnessedAt":null})");
  auto inconsistent = active;
  // Only this number differs from the answer accepted above: the tombstone floor is 1 while the
  // security floor stays 0. Each member is still well formed on its own, so the refusal comes from
  // how the values relate.
  inconsistent.as_object()["tombstoneFloor"] = Value(std::uint64_t{1});
  actor_.set_witness_answer(inconsistent);
  EXPECT_EQ(run("protected_native_credential_enroll").text, "runtime returned an invalid or mismatched public contract");
}

// Replaces the fixture's account service with one that answers the listing itself, so that the
// test can choose the target applications and see the time the command sends. Every other
// operation still goes to the fixture's answers.
TEST_F(KeysteadHostCommands, PendingBootstrapsOnlyForTheReadyHost) {
  // Fills just the members this test looks at. The id and the target vary; the rest is the same
  // for the three asks, so any difference in the output comes from those two.
  const auto bootstrap = [](std::string id, std::string target) {
    account_service::LocalBootstrapRequest request;
    request.contract = "quillmarsh.desktop.local-bootstrap-request.v1";
    request.requestId = std::move(id);
    request.deviceAccountId = "dacc_1";
    request.targetApplicationId = std::move(target);
    request.state = "pending";
    request.createdAt = "2029-05-01T00:00:00Z";
    request.expiresAt = "2029-05-01T00:05:00Z";
    return json::to_value(account_service::kLocalBootstrapRequest, request);
  };
  // Collects the "now" text of each listing request. The handler writes it under mutex_, together
  // with the fixture's record of operations.
  std::vector<std::string> sent_now;
  // The old service has to be gone before the new one starts, because both use the same pipe name.
  account_service_.reset();
  account_service_ = quillmarsh::testing::FakeAccountService::start(
      pipe_name_, [&, this](const quillmarsh::testing::FakeRequest& r) {
        // The envelope is taken apart with a check at each level, so a request of another shape
        // simply leaves the pointer null and falls through to the fixture's answers.
        const auto* request = r.envelope.is_object() ? r.envelope.find("request") : nullptr;
        const auto* operation = request != nullptr && request->is_object() ? request->find("operation") : nullptr;
        if (operation != nullptr && operation->is_string() && operation->as_string() == "list_pending_bootstraps") {
          {
            std::lock_guard lock(mutex_);
            operations_.push_back("list_pending_bootstraps");
            const auto* payload = request->find("payload");
            const auto* now = payload != nullptr && payload->is_object() ? payload->find("now") : nullptr;
            // A missing or non-text time is recorded as an empty string. The listing is then still
            // counted, and the length check at the end fails on it.
            sent_now.push_back(now != nullptr && now->is_string() ? now->as_string().str() : "");
          }
          // The display name depends on an exact match of the application id. The first id gives
          // "Chatterly"; the second has a blank at its end and the third a capital C, and both
          // fall back to "Quillmarsh".
          json::Value::Array list{bootstrap("boot_1", "com.tarnwick.desktop.chatterly"),
                                  bootstrap("boot_2", "com.tarnwick.desktop.chatterly "),
                                  bootstrap("boot_3", "com.tarnwick.desktop.Chatterly")};
          return quillmarsh::testing::FakeAnswer::frame(quillmarsh::testing::reply_with_response(
              r, json::Value(json::Value::Object{{"result", "bootstrap_requests"}, {"payload", json::Value(list)}})));
        }
        return answer_account_service(r);
      });
  ASSERT_NE(account_service_, nullptr);

  // A session the host context refuses asks the account service nothing.
  store_session(linked_session("desktop_browser_authorization"));
  EXPECT_EQ(run("pending_device_account_bootstraps").text,
            "Keystead host approval is required before enabling custody.");
  // The session is judged before the listing is asked for, so the account service learns nothing
  // about a refused caller.
  EXPECT_EQ(count_operation("list_pending_bootstraps"), 0u);

  store_session(linked_session("device_native"));
  auto key = open_session_host_key(*services_, linked_session("device_native"), true);
  ASSERT_TRUE(key);
  // The host state is written straight into the fake actor, which spares this test a full
  // activation. It must name the key opened just above, both by its public key and by the
  // reference derived from it.
  actor_.set_host_state(keystead::NativeHostState{
      std::string(keystead::kNativeHostStateContract), kIdentity.principalId, kIdentity.actorRegistrationId,
      kIdentity.appInstanceId, "dev-0001", key->descriptor.publicKey,
      keystead::desktop_key_ref(key->descriptor.publicKey), "ready"});
  accounts_ = {account("dacc_1", "A", true)};
  auto answer = run("pending_device_account_bootstraps");
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.text,
            R"([{"requestId":"boot_1","appName":"Chatterly","deviceAccountId":"dacc_1","expiresAt":"2029-05-01T00:05:00Z","state":"pending"},)"
            R"({"requestId":"boot_2","appName":"Quillmarsh","deviceAccountId":"dacc_1","expiresAt":"2029-05-01T00:05:00Z","state":"pending"},)"
            R"({"requestId":"boot_3","appName":"Quillmarsh","deviceAccountId":"dacc_1","expiresAt":"2029-05-01T00:05:00Z","state":"pending"}])");
  // Two runs, but one listing: the refused run at the top sent none.
  ASSERT_EQ(sent_now.size(), 1u);
  // A time to the second in UTC, such as 2029-05-01T00:00:00Z, has 20 characters. A fraction of a
  // second or an offset such as +00:00 would make it longer.
  EXPECT_EQ(sent_now[0].size(), 20u) << sent_now[0];
  EXPECT_EQ(sent_now[0].back(), 'Z');
}

// The two phases of an approval with the host key: what was assembled must
// still hold right before acting.
TEST_F(KeysteadHostCommands, TheSignerContextMustStillHoldBeforeAnApproval) {
  store_session(linked_session("device_native"));
  accounts_ = {account("dacc_1", "A", true)};
  auto key = open_session_host_key(*services_, linked_session("device_native"), true);
  ASSERT_TRUE(key);
  keystead::NativeHostState host{std::string(keystead::kNativeHostStateContract), kIdentity.principalId,
                                 kIdentity.actorRegistrationId, kIdentity.appInstanceId, "dev-0001",
                                 key->descriptor.publicKey, std::nullopt, "binding_required"};
  actor_.set_host_state(host);
  // The same host state makes the status command say that activation must be finished. Callers
  // that are about to approve something get this shorter sentence instead.
  auto not_ready = require_protected_signer_ready(*services_);
  ASSERT_FALSE(not_ready);
  EXPECT_EQ(not_ready.error().message, "The protected signer is not ready.");

  host.state = "ready";
  host.keyRef = keystead::desktop_key_ref(key->descriptor.publicKey);
  actor_.set_host_state(host);
  auto context = require_protected_signer_ready(*services_);
  ASSERT_TRUE(context) << context.error().message;
  EXPECT_EQ(context->hostState, host);
  ASSERT_TRUE(context->actor.selectedAccount);
  EXPECT_EQ(context->actor.selectedAccount->deviceAccountId, "dacc_1");
  // With nothing changed the check passes. Without this line the refusals below could come from a
  // check that refuses everything.
  EXPECT_TRUE(verify_host_unchanged_before_approval(*services_, *context));

  // The host gained another key reference.
  auto changed = host;
  // Still a reference with the usual prefix, and the state stays "ready". The difference from the
  // captured host alone must be enough to stop the approval.
  changed.keyRef = "pk_desktop_" + std::string(24, '0');
  actor_.set_host_state(changed);
  auto moved = verify_host_unchanged_before_approval(*services_, *context);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message, "The account, protected key, or Actor host changed. No approval was submitted.");

  // Another account was selected meanwhile.
  actor_.set_host_state(host);
  // The host is put back first, so the account is the only thing that differs. The sentence
  // changes with it, from the host's to the session's.
  accounts_ = {account("dacc_2", "B", true)};
  auto reselected = verify_host_unchanged_before_approval(*services_, *context);
  ASSERT_FALSE(reselected);
  EXPECT_EQ(reselected.error().message, "The account or session changed. No further approval was submitted.");

  // The configured Actor moved elsewhere: nothing more is approved for the
  // session's own Actor, whichever of the two checks sees it.
  accounts_ = {account("dacc_1", "A", true)};
  // Keeps a copy of the fixture's endpoint function. The replacement captures this copy by value,
  // because calling through the services member from inside it would call itself, and the copy is
  // also what restores the setting afterwards.
  const auto configured = services_->service_endpoint;
  services_->service_endpoint = [configured](std::string_view selection) -> Outcome<Url> {
    if (selection == "QUILLMARSH_ACTOR_HUB_URL") return *Url::parse("https://actor.elsewhere.test/");
    return configured(selection);
  };
  auto reconfigured = verify_host_unchanged_before_approval(*services_, *context);
  ASSERT_FALSE(reconfigured);
  EXPECT_EQ(reconfigured.error().message, "The configured Actor authority changed. Reconnect before signing.");
  // The same change is seen by the lower-level session check when called directly, with the same
  // sentence, so a feature that uses only that check is covered too.
  EXPECT_EQ(load_protected_actor_session(*services_, context->actor).error().message,
            "The configured Actor authority changed. Reconnect before signing.");
  services_->service_endpoint = configured;
  // The captured context is valid again once the setting is back. Each check compares the present
  // state with the capture and remembers no earlier refusal.
  EXPECT_TRUE(verify_host_unchanged_before_approval(*services_, *context));

  // A revoked host is refused outright.
  accounts_ = {account("dacc_1", "A", true)};
  // A revoked host has no key reference, just like one waiting for its binding, so the state is
  // what separates them: waiting is reported as not ready, revoked as a mismatch.
  host.state = "revoked";
  host.keyRef.reset();
  actor_.set_host_state(host);
  EXPECT_EQ(require_protected_signer_ready(*services_).error().message,
            "actor-hub signing intent is invalid, expired, or mismatched");
}

// The capture of a protected session and each later check of it, step by
// step: every step that cannot be read is told in its own words; only a
// difference from what was captured is the change sentence.
TEST_F(KeysteadHostCommands, TheProtectedSessionIsCapturedAndCheckedStepByStep) {
  // The expected sentences are built from the program's own constants and error types where it has
  // them, so each table row below states which kind of error is meant.
  const std::string changed(kSessionChangedNoApproval);
  const std::string stored_session = services::CoreError(services::CoreErrorKind::StoredSessionInvalid).sentence();
  const std::string several =
      services::CoreError::account_service_request_failed("multiple device accounts are selected").sentence();
  const std::string exact = "First native Keystead-host activation requires the exact device-native Quillmarsh session.";
  using Accounts = std::vector<account_service::DeviceAccountRecord>;

  // One row is a stored session and an account list, with the sentence the capture must give.
  struct Capture {
    const char* what;
    std::string provider;
    Accounts accounts;
    std::string sentence;  // empty: captured
  };
  // An empty account list and a list with none selected are different cases. The first is captured
  // without an account; the second is refused as an invalid stored session. Two selected accounts
  // are refused as well, since there is no telling which one is meant.
  const Capture captures[] = {
      {"an aligned session", "keystead_alignment_bootstrap", {account("dacc_1", "A", true)}, exact},
      {"accounts listed, none selected", "device_native", {account("dacc_1", "A", false)}, stored_session},
      {"two selected", "device_native", {account("dacc_1", "A", true), account("dacc_2", "B", true)}, several},
      {"no accounts", "device_native", {}, ""},
      {"one selected", "device_native", {account("dacc_1", "A", true)}, ""},
  };
  for (const auto& c : captures) {
    auto session = linked_session(c.provider);
    // The provider and the assurance class of an aligned session belong together, so both are set.
    // The refusal then falls on the kind of session and not on a pair that does not fit.
    if (c.provider == "keystead_alignment_bootstrap") session.assuranceClass = "keystead_aligned";
    store_session(session);
    accounts_ = c.accounts;
    auto captured = refresh_protected_actor_context(*services_);
    if (c.sentence.empty()) {
      ASSERT_TRUE(captured) << c.what << ": " << captured.error().message;
      // Tells the two successful rows apart: the capture holds an account exactly when the row
      // lists one.
      EXPECT_EQ(captured->selectedAccount.has_value(), !c.accounts.empty()) << c.what;
    } else {
      ASSERT_FALSE(captured) << c.what;
      EXPECT_EQ(captured.error().message, c.sentence) << c.what;
    }
  }

  store_session(linked_session("device_native"));
  accounts_ = {account("dacc_1", "A", true)};
  auto context = refresh_protected_actor_context(*services_);
  ASSERT_TRUE(context) << context.error().message;
  auto later = linked_session("device_native");
  // One second later than the expiry in the fixture's session, and nothing else differs. A session
  // refreshed elsewhere counts as changed even though the person, account and device are the same.
  later.expiresAt = "2100-01-01T00:00:01Z";
  struct Check {
    const char* what;
    std::optional<session::DesktopLinkedSession> session;
    Accounts accounts;
    std::string sentence;  // empty: still holds
  };
  // The rows are judged against a context captured with dacc_1 selected. An empty list, which the
  // capture itself accepts, is therefore a change here, while the unreadable lists keep the
  // sentences they had at capture.
  const Check checks[] = {
      {"unchanged", std::nullopt, {account("dacc_1", "A", true)}, ""},
      {"none selected now", std::nullopt, {account("dacc_1", "A", false)}, stored_session},
      {"two selected now", std::nullopt, {account("dacc_1", "A", true), account("dacc_2", "B", true)}, several},
      {"no accounts now", std::nullopt, {}, changed},
      {"another account selected", std::nullopt, {account("dacc_2", "B", true)}, changed},
      {"the session refreshed elsewhere", later, {account("dacc_1", "A", true)}, changed},
  };
  for (const auto& c : checks) {
    // Rows without a session of their own store the original one again, which undoes whatever an
    // earlier row stored.
    store_session(c.session.value_or(linked_session("device_native")));
    accounts_ = c.accounts;
    auto loaded = load_protected_actor_session(*services_, *context);
    if (c.sentence.empty()) {
      EXPECT_TRUE(loaded) << c.what << ": " << loaded.error().message;
    } else {
      ASSERT_FALSE(loaded) << c.what;
      EXPECT_EQ(loaded.error().message, c.sentence) << c.what;
    }
  }
  // The account service cannot be reached: its own sentence.
  store_session(linked_session("device_native"));
  accounts_ = {account("dacc_1", "A", true)};
  // This stands last in the test because the account service is not put back. Session and account
  // match the capture, so the unreachable service is the one thing left to report.
  services_->account_service = nullptr;
  EXPECT_EQ(load_protected_actor_session(*services_, *context).error().message,
            services::CoreError::account_service_request_failed("Account Service installation is unavailable").sentence());
}

// A session aligned through another host has a TPM-kept Keystead signer: its status
// until the actor service trusts it, and enabling binds it once.
TEST_F(KeysteadHostCommands, TheKeysteadSignerOfAnAlignedSessionIsBoundOnce) {
  // The signer key lives in a software TPM whose files are kept in the test's own directory. When
  // the swtpm program cannot be started, the test fails here with that reason and not later with a
  // confusing one.
  auto keys = quillmarsh::testing::start_tpm_keys(dir_.path() / "signer");
  ASSERT_NE(keys, nullptr) << "swtpm did not start";
  auto storage = keys->storage;
  // The key is fetched by a fixed name on each call. The test relies on getting the same key back
  // every time, as it fetches the key itself below and expects the commands to name it.
  services_->keystead_signer_key = [storage]() {
    return keystead::ensure_keystead_signer_key(*storage, "keystead-signer-test");
  };
  // Captured by reference, so the test can give the device a label midway. While it is empty the
  // binding uses "Quillmarsh desktop".
  std::optional<std::string> label;
  services_->device_label_variable = [&label] { return label; };
  auto aligned = linked_session("keystead_alignment_bootstrap");
  aligned.assuranceClass = "keystead_aligned";
  store_session(aligned);
  accounts_ = {account("dacc_1", "A", true)};

  auto before = run("keystead_signer_status");
  ASSERT_TRUE(before.ok) << before.text;
  auto key = keystead::ensure_keystead_signer_key(*storage, "keystead-signer-test");
  ASSERT_TRUE(key);
  const std::string prefix = R"({"state":")";
  // The status texts before and after the binding differ only in the state, so the rest is built
  // once. It repeats the key reference and the security level, which is
  // "os_credential_store_software" here and not the protected level of the device-native host.
  const std::string rest = R"(","keyRef":")" + key->keyRef +
                           R"(","securityLevel":"os_credential_store_software","deviceAccountId":"dacc_1","accountAlignmentState":"aligned"})";
  EXPECT_EQ(before.text, prefix + "binding_required" + rest);
  // The host context made the app instance known as the Keystead host and
  // registered the device account.
  const auto requests = actor_.http().requests();
  const auto announced = std::find_if(requests.begin(), requests.end(), [](const auto& request) {
    return request.path == "/actor/desktop/keystead/app-instances";
  });
  ASSERT_NE(announced, requests.end());
  // The role follows from the kind of session: an aligned one announces itself as "keystead_host",
  // while the browser-linked one in the concurrent test announces "broker_client".
  EXPECT_EQ(announced->body, R"({"appInstanceId":"inst-0001","deviceId":"device-0001","role":"keystead_host"})");

  auto enabled = run("enable_keystead_signer");
  ASSERT_TRUE(enabled.ok) << enabled.text;
  EXPECT_EQ(enabled.text, prefix + "ready" + rest);
  ASSERT_EQ(actor_.bindings().size(), 1u);
  const auto binding = actor_.bindings()[0];
  // Every member of the binding is compared. The device id comes from the linked session, and the
  // key members come from the TPM key fetched above.
  EXPECT_EQ(binding, (keystead::NativeHostKeyBinding{key->keyRef, "device_manager", "ECDSA_P256_SHA256_X963",
                                                    key->publicKey, "device-0001", "Quillmarsh desktop",
                                                    "os_credential_store_software", "chain-testnet"}));
  // The binding goes through one signed intent, which the actor has consumed. The status read
  // below then reports "ready" without another one.
  ASSERT_EQ(actor_.consumed().size(), 1u);
  EXPECT_EQ(run("keystead_signer_status").text, prefix + "ready" + rest);

  // A trusted signer is not bound again.
  EXPECT_EQ(run("enable_keystead_signer").text, prefix + "ready" + rest);
  EXPECT_EQ(actor_.bindings().size(), 1u);

  // A revoked trust binds again, under the label the variable gives.
  actor_.set_trusted_devices(json::Value(json::Value::Array{}));
  // Set after the first binding and just before the second, so the two recorded bindings show both
  // the default label and the one given.
  label = "Studio desktop";
  EXPECT_EQ(run("enable_keystead_signer").text, prefix + "ready" + rest);
  ASSERT_EQ(actor_.bindings().size(), 2u);
  EXPECT_EQ(actor_.bindings()[1].deviceLabel, "Studio desktop");
}

// Status reads that repair a browser-linked session at the same time take
// turns: the app instance is announced, the device account enrolled and the
// account stored once, and every read answers.
TEST_F(KeysteadHostCommands, ConcurrentStatusReadsRepairTheAccountOnce) {
  // The service is replaced by one whose account list is empty until it is asked to synchronize.
  // That gives the readers something to repair, and something to find once the first of them has
  // done it.
  account_service_.reset();
  account_service_ = quillmarsh::testing::FakeAccountService::start(
      pipe_name_, [this](const quillmarsh::testing::FakeRequest& r) {
        const auto* request = r.envelope.is_object() ? r.envelope.find("request") : nullptr;
        const auto* operation = request != nullptr && request->is_object() ? request->find("operation") : nullptr;
        if (operation != nullptr && operation->is_string() && operation->as_string() == "synchronize_actor_account") {
          std::lock_guard lock(mutex_);
          // From here on, later listings contain the account, so a reader that had to wait its
          // turn finds it and has no reason to synchronize again. The lock covers only this block
          // and is released before the fixture's answer is built.
          accounts_ = {account("dacc_1", "A", true)};
        }
        return answer_account_service(r);
      });
  ASSERT_NE(account_service_, nullptr);
  const auto* services = services_.get();
  // Puts the program's real repair step into the services, in place of what the fixture set. The
  // plain pointer is enough because the fixture owns the services and outlives the threads, which
  // are joined below.
  services_->synchronize_device_account = [services](const session::DesktopLinkedSession& linked) {
    return synchronize_linked_device_account(*services, linked);
  };
  store_session(linked_session("desktop_browser_authorization"));

  std::vector<std::thread> readers;
  // All four slots exist before the first thread starts. Each thread writes only its own element
  // and the vector never grows, so the answers need no lock.
  std::vector<CommandAnswer> answers(4);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    readers.emplace_back([this, &answers, i] { answers[i] = run("desktop_connection_status"); });
  }
  // All threads must be finished before their answers are read, and also before an assertion could
  // end the test.
  for (auto& reader : readers) reader.join();
  for (const auto& answer : answers) {
    EXPECT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text,
              R"({"state":"keystead_approval_required","accountLabel":"Unified Quillmarsh account","accountPosture":"verified_account"})");
  }
  // Four reads, one of each step. Had two readers repaired the account side by side, at least one
  // of these counts would be 2.
  EXPECT_EQ(count_operation("synchronize_actor_account"), 1u);
  EXPECT_EQ(actor_.requests_to("POST", "/actor/desktop/device-account/enrollments"), 1u);
  EXPECT_EQ(actor_.requests_to("POST", "/actor/desktop/keystead/app-instances"), 1u);
  const auto requests = actor_.http().requests();
  const auto announced = std::find_if(requests.begin(), requests.end(), [](const auto& request) {
    return request.path == "/actor/desktop/keystead/app-instances";
  });
  ASSERT_NE(announced, requests.end());
  EXPECT_EQ(announced->body, R"({"appInstanceId":"inst-0001","deviceId":"device-0001","role":"broker_client"})");
}


// Another application's ask to join the device account, answered by the
// ready host. The actor service's two bootstrap routes are played here: each
// request must carry the gateway proof of exactly its method, path and body.
class BootstrapDecision : public KeysteadHostCommands {
 protected:
  // Makes the host ready without an activation, then places one pending ask at the fake account
  // service and the two routes that answer it at the fake actor. The tests change single pieces of
  // this state before they decide.
  void SetUp() override {
    KeysteadHostCommands::SetUp();
    if (HasFatalFailure()) return;
    store_session(linked_session("device_native"));
    auto key = open_session_host_key(*services_, linked_session("device_native"), true);
    ASSERT_TRUE(key);
    actor_.set_host_state(keystead::NativeHostState{
        std::string(keystead::kNativeHostStateContract), kIdentity.principalId, kIdentity.actorRegistrationId,
        kIdentity.appInstanceId, "dev-0001", key->descriptor.publicKey,
        keystead::desktop_key_ref(key->descriptor.publicKey), "ready"});
    accounts_ = {account("dacc_1", "A", true)};
    list_asks({local_ask()});
    // The actor's request id is derived from the local one, so the decision path is known before
    // any request is sent. The same derivation makes a repeated decision arrive at the same path.
    const std::string actor_request = alignment::derive_actor_bootstrap_request_id("lbr_0001");
    decision_path_ = "/actor/desktop/device-account/bootstrap-requests/" + actor_request + "/decision";
    actor_.http().handle("POST", "/actor/desktop/device-account/bootstrap-requests",
                         [this](const test_support::ReceivedRequest& r) { return create(r); });
    actor_.http().handle("POST", decision_path_, [this](const test_support::ReceivedRequest& r) { return decide(r); });
  }

  // A complete ask that the host accepts as it stands. Its source is this installation, and its
  // target names another application. The refusal tests copy it and change one member.
  static account_service::LocalBootstrapRequest local_ask() {
    return account_service::LocalBootstrapRequest{
        .contract = "quillmarsh.desktop.local-app-bootstrap-request.v1",
        .requestId = "lbr_0001",
        .deviceAccountId = "dacc_1",
        .enrollmentId = "enr_0001",
        .sourceAppInstanceId = std::string(kInstance),
        .targetProductId = "chatterly",
        .targetPlatform = "linux",
        .targetApplicationId = "com.tarnwick.desktop.chatterly",
        .targetAppInstanceId = "inst-chat-0001",
        .targetSignerIdentity = kIdentity.signerIdentity,
        .targetPublicKey = "p256:x963:" + std::string(88, 'B'),
        .challengeHash = std::string(64, 'a'),
        .runtimeFamilies = {"chatterly", "home"},
        .state = "pending",
        .createdAt = "2029-05-01T00:00:00Z",
        .expiresAt = "2029-05-01T00:05:00Z",
    };
  }

  // Replaces the whole list of pending asks. The list is built before the lock is taken, as only
  // the table of replies is shared with the service's handler.
  void list_asks(const std::vector<account_service::LocalBootstrapRequest>& asks) {
    json::Value::Array list;
    for (const auto& ask : asks) list.push_back(json::to_value(account_service::kLocalBootstrapRequest, ask));
    std::lock_guard lock(mutex_);
    replies_["list_pending_bootstraps"] = {"bootstrap_requests", json::Value(std::move(list))};
  }

  // Computes the proof again from the method, path and body that really arrived, and compares it
  // with the header. A proof made for another path or another body fails, and so does a request
  // without the header.
  bool proved(const test_support::ReceivedRequest& r) const {
    auto proof = r.header(std::string(gateway::kGatewayProofHeader));
    return proof && *proof == actor_.proofs()->proof_for(r.method, r.path, r.body);
  }

  // Plays the actor's creation of the request. It echoes what was sent, adds the members the actor
  // itself decides, and keeps the result in held_ for the decision route.
  test_support::ScriptedAnswer create(const test_support::ReceivedRequest& r) {
    if (!proved(r)) return test_support::ScriptedAnswer::json(401, R"({"error":"proof"})");
    auto body = json::parse(r.body);
    if (!body || !body->is_object()) return test_support::ScriptedAnswer::json(400, R"({"error":"bad_request"})");
    auto held = body->as_object();
    held["contract"] = "quillmarsh.device-account.app-bootstrap-request.v1";
    held["sourceAppInstanceId"] = std::string(kInstance);
    held["state"] = "pending";
    std::lock_guard lock(mutex_);
    held_ = held;
    return test_support::ScriptedAnswer::json(200, json::write_compact(json::Value(held)));
  }

  // Relies on create having run, since the request and most of the grant are copied from held_.
  // The proof is checked before the chosen status, so a wrong proof shows as 401 even when the
  // service is set to be down.
  test_support::ScriptedAnswer decide(const test_support::ReceivedRequest& r) {
    if (!proved(r)) return test_support::ScriptedAnswer::json(401, R"({"error":"proof"})");
    std::lock_guard lock(mutex_);
    if (decision_status_ != 200) return test_support::ScriptedAnswer::json(decision_status_, R"({"error":"down"})");
    auto request = held_;
    request["state"] = "approved";
    // The target, key, challenge and runtime families repeat the request, so the grant fits the
    // ask. The registration comes from a field of its own, so that a test can issue a grant that
    // belongs to someone else.
    json::Value::Object grant{
        {"contract", "quillmarsh.device-account.app-bootstrap-grant.v1"},
        {"grantId", "grant-0001"},
        {"requestId", request["requestId"]},
        {"actorRegistrationId", grant_registration_},
        {"accountSpaceId", kIdentity.accountSpaceId},
        {"accountSpaceRevision", json::Value(std::uint64_t{2})},
        {"targetAppInstanceId", held_["targetAppInstanceId"]},
        {"targetPublicKey", held_["targetPublicKey"]},
        {"challengeHash", held_["challengeHash"]},
        {"runtimeFamilies", held_["runtimeFamilies"]},
        {"targetApplicationIdentity", held_["targetApplicationIdentity"]},
        {"issuedAt", "2029-05-01T00:01:00Z"},
        {"expiresAt", "2029-05-01T00:04:00Z"},
    };
    return test_support::ScriptedAnswer::json(
        200, json::write_compact(json::Value(json::Value::Object{{"request", json::Value(request)},
                                                                  {"grant", json::Value(std::move(grant))}})));
  }

  // Finds the first recorded request with that operation and returns a copy of its payload, so the
  // caller can read it after the lock is released. Later requests of the same name are not looked
  // at.
  std::optional<json::Value> sent_payload(std::string_view operation) {
    std::lock_guard lock(mutex_);
    for (const auto& request : sent_) {
      const auto* name = request.find("operation");
      if (name != nullptr && name->is_string() && name->as_string() == operation) return *request.find("payload");
    }
    return std::nullopt;
  }

  CommandAnswer decide_with(std::string request_id, std::string decision) {
    return run("decide_device_account_bootstrap",
               {{"requestId", std::move(request_id)}, {"decision", std::move(decision)}});
  }

  std::string decision_path_;
  json::Value::Object held_;
  // Any value other than 200 makes the decision route answer with that status and no grant. The
  // handler reads it under mutex_, so a test that changes it between requests takes the lock too.
  int decision_status_ = 200;
  std::string grant_registration_ = kIdentity.actorRegistrationId;
};

// Follows one acceptance through all three parties: created at the actor, decided at the actor,
// then recorded at the account service as a delivery addressed to the application that asked.
TEST_F(BootstrapDecision, AcceptingRecordsTheIssuedGrantAsADelivery) {
  auto answer = decide_with("lbr_0001", "accepted");
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.text, "null");
  EXPECT_EQ(actor_.requests_to("POST", "/actor/desktop/device-account/bootstrap-requests"), 1u);
  EXPECT_EQ(actor_.requests_to("POST", decision_path_), 1u);
  auto recorded = sent_payload("record_bootstrap_delivery");
  // Asserted before the payload is opened, because the lines below read through it without further
  // checks.
  ASSERT_TRUE(recorded);
  const auto& delivery = *recorded->find("delivery");
  EXPECT_EQ(recorded->find("localRequestId")->as_string(), "lbr_0001");
  EXPECT_EQ(delivery.find("grantId")->as_string(), "grant-0001");
  // The reference is the grant id behind a fixed prefix. The grant itself travels along in the
  // same delivery, as the check of actorGrant shows.
  EXPECT_EQ(delivery.find("actorGrantRef")->as_string(), "actor:device-account-bootstrap:grant-0001");
  EXPECT_EQ(delivery.find("audienceApplicationId")->as_string(), "com.tarnwick.desktop.chatterly");
  EXPECT_EQ(delivery.find("audienceAppInstanceId")->as_string(), "inst-chat-0001");
  EXPECT_EQ(delivery.find("state")->as_string(), "issued");
  EXPECT_EQ(delivery.find("issuedAt")->as_string(), "2029-05-01T00:01:00Z");
  EXPECT_EQ(delivery.find("actorGrant")->find("grantId")->as_string(), "grant-0001");
  EXPECT_EQ(count_operation("reject_bootstrap"), 0u);
}

// A rejection is settled locally. The actor never hears of the ask, so neither a request nor a
// grant exists there afterwards.
TEST_F(BootstrapDecision, RejectingOnlyMarksTheAskAtTheAccountService) {
  auto answer = decide_with("lbr_0001", "rejected");
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.text, "null");
  auto rejected = sent_payload("reject_bootstrap");
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->find("localRequestId")->as_string(), "lbr_0001");
  // The same minute text as the listing, to the second.
  auto listed = sent_payload("list_pending_bootstraps");
  ASSERT_TRUE(listed);
  // Both calls carry the same text, so the command reads the time once and uses it for the listing
  // and the rejection. An ask that was still open in the listing is thus judged by the same moment
  // when it is rejected.
  EXPECT_EQ(rejected->find("now")->as_string(), listed->find("now")->as_string());
  EXPECT_EQ(rejected->find("now")->as_string().size(), 20u);
  EXPECT_EQ(actor_.requests_to("POST", "/actor/desktop/device-account/bootstrap-requests"), 0u);
  EXPECT_EQ(count_operation("record_bootstrap_delivery"), 0u);
}

// Refusals, each before anything is recorded or sent to the actor service.
TEST_F(BootstrapDecision, RefusalsRecordNothing) {
  struct Case {
    const char* name;
    std::string requestId;
    std::string decision;
    std::string sentence;
  };
  // The first row has two faults, and the sentence shows that the ask is looked up before the word
  // is judged. The others have one fault each: ids and words are compared exactly, with no
  // allowance for letter case or blanks.
  const std::vector<Case> cases = {
      {"unknown ask, even with a bad word", "lbr_0002", "maybe", "The local bootstrap request is unavailable or expired."},
      {"ask ids compare byte for byte", "LBR_0001", "accepted", "The local bootstrap request is unavailable or expired."},
      {"other letter case", "lbr_0001", "Accepted", "decision must be accepted or rejected"},
      {"added blank", "lbr_0001", "rejected ", "decision must be accepted or rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = decide_with(c.requestId, c.decision);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, c.sentence);
  }
  EXPECT_EQ(actor_.requests_to("POST", "/actor/desktop/device-account/bootstrap-requests"), 0u);
  EXPECT_EQ(count_operation("reject_bootstrap"), 0u);
  EXPECT_EQ(count_operation("record_bootstrap_delivery"), 0u);

  // A missing or non-text argument is refused before the body runs.
  EXPECT_FALSE(run("decide_device_account_bootstrap", {{"requestId", "lbr_0001"}}).ok);
  EXPECT_FALSE(run("decide_device_account_bootstrap", {{"requestId", "lbr_0001"}, {"decision", true}}).ok);
  // The four table rows each listed the asks once. The two runs with a bad argument added none, so
  // they stopped before the command's own work.
  EXPECT_EQ(count_operation("list_pending_bootstraps"), 4u);

  // An ask made to another installation is refused before the actor is asked.
  auto elsewhere = local_ask();
  // The ask is otherwise valid and pending and the decision is well spelled, so the source
  // installation is the only ground for refusal.
  elsewhere.sourceAppInstanceId = "inst-0002";
  list_asks({elsewhere});
  EXPECT_EQ(decide_with("lbr_0001", "accepted").text, "desktop Keystead alignment bootstrap is invalid or mismatched");
  EXPECT_EQ(actor_.requests_to("POST", "/actor/desktop/device-account/bootstrap-requests"), 0u);
}

// An acceptance that fails at or after the actor service leaves the ask
// pending; the same ask names the same actor request when tried again.
TEST_F(BootstrapDecision, AFailedAcceptanceLeavesTheAskPending) {
  // The actor answers 200, but the grant names another registration than the session's. The host
  // has to compare the grant with its own identity; a good status alone is not enough to record
  // it.
  grant_registration_ = "reg-0002";
  EXPECT_EQ(decide_with("lbr_0001", "accepted").text, "desktop Keystead alignment bootstrap is invalid or mismatched");
  {
    std::lock_guard lock(mutex_);
    grant_registration_ = kIdentity.actorRegistrationId;
    decision_status_ = 503;
  }
  auto down = decide_with("lbr_0001", "accepted");
  EXPECT_TRUE(down.text.starts_with("actor-hub rejected the request (503")) << down.text;
  // Covers both failures so far, the mismatched grant and the 503. Nothing was handed to the
  // account service, so the ask can be decided again.
  EXPECT_EQ(count_operation("record_bootstrap_delivery"), 0u);
  {
    std::lock_guard lock(mutex_);
    decision_status_ = 200;
  }
  EXPECT_EQ(decide_with("lbr_0001", "accepted").text, "null");
  // The three decisions are the mismatched grant, the refused call and the final success. All went
  // to the same path, and only the last was recorded.
  EXPECT_EQ(actor_.requests_to("POST", decision_path_), 3u);
  EXPECT_EQ(count_operation("record_bootstrap_delivery"), 1u);
}

TEST_F(BootstrapDecision, TheAccountServiceMustAnswerWithTheRightKinds) {
  {
    std::lock_guard lock(mutex_);
    // A well-formed reply of the wrong kind: the caller's identity comes back where the outcome of
    // recording is expected. The rejection gets a list in the same way, so both decisions are
    // checked.
    replies_["record_bootstrap_delivery"] = {"caller", json::to_value(account_service::kLocalApplicationIdentity, caller_)};
    replies_["reject_bootstrap"] = {"bootstrap_requests", json::Value(json::Value::Array{})};
  }
  EXPECT_EQ(decide_with("lbr_0001", "accepted").text, "desktop account service returned an unexpected response");
  EXPECT_EQ(decide_with("lbr_0001", "rejected").text, "desktop account service returned an unexpected response");
  {
    std::lock_guard lock(mutex_);
    // Now the listing itself has the wrong kind, so the command fails at its first step, before
    // the ask is even found.
    replies_["list_pending_bootstraps"] = {"updated", json::Value()};
  }
  EXPECT_EQ(decide_with("lbr_0001", "rejected").text, "desktop account service returned an unexpected response");
}

TEST_F(BootstrapDecision, OnlyTheReadyHostDecides) {
  store_session(linked_session("desktop_browser_authorization"));
  EXPECT_EQ(decide_with("lbr_0001", "accepted").text, "Keystead host approval is required before enabling custody.");
  // As with the listing command, the session is refused first and the pending asks are never read.
  EXPECT_EQ(count_operation("list_pending_bootstraps"), 0u);
}


// The context a feature assembles before approving with the host key, and
// the recheck right before it acts.
class ReplicaDiscovery : public KeysteadHostCommands {
 protected:
  // The installed authorities must name the same actor, realm and authentication service that the
  // services point to. Preparation compares the two, so each of these lines is one condition that
  // the refusal cases later break.
  void SetUp() override {
    KeysteadHostCommands::SetUp();
    if (HasFatalFailure()) return;
    store_session(linked_session("device_native"));
    auto key = open_session_host_key(*services_, linked_session("device_native"), true);
    ASSERT_TRUE(key);
    host_ = keystead::NativeHostState{std::string(keystead::kNativeHostStateContract), kIdentity.principalId,
                                      kIdentity.actorRegistrationId, kIdentity.appInstanceId, "dev-0001",
                                      key->descriptor.publicKey, keystead::desktop_key_ref(key->descriptor.publicKey),
                                      "ready"};
    actor_.set_host_state(host_);
    accounts_ = {account("dacc_1", "A", true)};
    installed_.binding.actor.baseUrl = actor_.base_url();
    installed_.binding.actor.realmId = kRealm;
    installed_.binding.userauth.baseUrl = userauth_.base_url();
    // Hands out a copy under the lock, so a test can change the installed values between two calls
    // and the next call sees the change.
    services_->installed_authorities = [this]() -> Outcome<authority::InstalledAuthorities> {
      std::lock_guard lock(mutex_);
      return installed_;
    };
  }

  void install(const std::function<void(authority::InstalledAuthorities&)>& change) {
    std::lock_guard lock(mutex_);
    change(installed_);
  }

  keystead::NativeHostState host_;
  authority::InstalledAuthorities installed_;
};

// Prepares one context and then changes one thing after another around it. The same context is
// used throughout, so every refusal is a difference from what was captured at the start.
TEST_F(ReplicaDiscovery, TheContextHoldsUntilTheHostOrTheAuthoritiesChange) {
  auto context = prepare_replica_discovery_context(*services_);
  ASSERT_TRUE(context) << context.error().message;
  EXPECT_EQ(context->hostState, host_);
  // The endpoint is a parsed URL and ends in a slash, while the fake's base address has none, so
  // the slash is added for the comparison.
  EXPECT_EQ(context->actorEndpoint.href(), actor_.base_url() + "/");
  ASSERT_TRUE(context->actor.selectedAccount);
  EXPECT_EQ(context->actor.selectedAccount->deviceAccountId, "dacc_1");
  EXPECT_TRUE(recheck_keystead_host_registration(*services_, *context));

  // The host gained a device id.
  auto moved = host_;
  // The key, its reference and the state stay as they were. A new device id alone makes it another
  // host.
  moved.deviceId = "dev-0002";
  actor_.set_host_state(moved);
  EXPECT_EQ(recheck_keystead_host_registration(*services_, *context).error().message,
            "The installed authority or protected host changed during replica discovery.");

  // A host that cannot be read is a failed recheck, its reason not shown.
  actor_.set_host_state(host_);
  // The host state itself is correct again, so the failure to read it is the only problem. It gets
  // a sentence of its own, apart from the one for a host that changed.
  actor_.host_state_status = 500;
  EXPECT_EQ(recheck_keystead_host_registration(*services_, *context).error().message,
            "The Keystead host registration could not be rechecked.");
  actor_.host_state_status = 0;
  EXPECT_TRUE(recheck_keystead_host_registration(*services_, *context));

  // The installed authorities changed meanwhile.
  install([](auto& installed) { installed.authorityBindingSha256 = std::string(64, 'f'); });
  // The addresses still match; only the digest of the binding differs. The recheck and the call
  // that resolves the actor host both notice it, so neither can be used to get around the other.
  EXPECT_EQ(recheck_keystead_host_registration(*services_, *context).error().message,
            "The installed authority or protected host changed during replica discovery.");
  EXPECT_EQ(resolve_actor_host_context(*services_, *context).error().message,
            "The installed authority or protected host changed during replica discovery.");

  // Another account selected: the session check speaks first.
  accounts_ = {account("dacc_2", "B", true)};
  EXPECT_EQ(recheck_keystead_host_registration(*services_, *context).error().message,
            "The account or session changed. No further approval was submitted.");
  // Nothing was posted to the actor service by any of this.
  const auto requests = actor_.http().requests();
  EXPECT_TRUE(std::all_of(requests.begin(), requests.end(), [](const auto& r) { return r.method == "GET"; }));
}

// Each row breaks one condition of a preparation that would otherwise succeed. The order of the
// checks shows in the sentences, as some conditions are caught while the session is captured.
TEST_F(ReplicaDiscovery, PreparationRefusals) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"no account", [this] { accounts_ = {}; },
       "Select a registered Device Account before discovering replica bindings."},
      // The capture of the protected session decides first: accounts listed
      // with none selected are its stored-session sentence.
      {"no selected account", [this] { accounts_ = {account("dacc_1", "A", false)}; },
       services::CoreError(services::CoreErrorKind::StoredSessionInvalid).sentence()},
      {"selected account of another space revision",
       [this] {
         // The linked session holds revision 2 of the account space. A selected account at
         // revision 3 means that the session is older than the account, and the sentence asks for
         // a refresh.
         auto other = account("dacc_1", "A", true);
         other.actorAccountSpaceRevision = 3;
         accounts_ = {other};
       },
       "Refresh the selected account session before replica discovery."},
      // The capture holds the session to the installed Actor first.
      {"installed actor elsewhere", [this] { install([](auto& i) { i.binding.actor.baseUrl = "https://actor.example"; }); },
       "The configured Actor authority changed. Reconnect before signing."},
      {"installed authentication service elsewhere",
       [this] { install([](auto& i) { i.binding.userauth.baseUrl = "https://userauth.example"; }); },
       "Replica discovery requires the exact installed service URL."},
      {"another realm installed", [this] { install([](auto& i) { i.binding.actor.realmId = "realm-other"; }); },
       "Replica discovery requires the exact installed authority selection."},
      {"host not ready",
       [this] {
         // Works on a copy, so host_ stays the good state that the loop puts back before the next
         // row.
         auto pending = host_;
         pending.state = "binding_required";
         pending.keyRef.reset();
         actor_.set_host_state(pending);
       },
       "The installed authority or protected host changed during replica discovery."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Everything a row may have changed is set back first, since all rows share one fixture.
    // Without this the second row would also carry the fault of the first, and its sentence would
    // prove nothing.
    accounts_ = {account("dacc_1", "A", true)};
    install([this](auto& i) {
      i.binding.actor.baseUrl = actor_.base_url();
      i.binding.actor.realmId = kRealm;
      i.binding.userauth.baseUrl = userauth_.base_url();
    });
    actor_.set_host_state(host_);
    c.change();
    auto prepared = prepare_replica_discovery_context(*services_);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().message, c.sentence);
  }
}

}  // namespace
}  // namespace quillmarsh::desktop::testing

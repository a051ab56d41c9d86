// Starting and continuing a fresh identity through the command table: the
// account service on a real pipe answering the credential slot, the fake
// authentication service vouching for gateway proofs, and the fake actor
// service that revokes the old enrollment and signs its lifecycle receipt.
// Each run that stops leaves the journal where a later resume, as after a
// restart of the program, goes on from.

#include <gtest/gtest.h>

#include <algorithm>

#include "base/json/writer.hpp"
#include "core/fresh_identity/closure_receipt.hpp"
#include "core/fresh_identity/separation_journal.hpp"
#include "core/tests/keystead/helper_fixture.hpp"
#include "desktop/tests/account_gate/linked_fixture.hpp"
#include "tests/support/fake_account_space_actor.hpp"
#include "tests/support/host_presence_fakes.hpp"
#include "tests/support/native_keystead_actors.hpp"
#include "tests/support/scripted_presence.hpp"

namespace quillmarsh::desktop::testing {
namespace {

namespace fi = fresh_identity;

constexpr std::string_view kPhrase = "START FRESH ON THIS DEVICE";
const std::string kIdHex = [] {
  std::string hex;
  for (int i = 0; i < 18; ++i) hex += "ab";
  return hex;
}();
const std::string kOperation = "fresh_" + kIdHex;
const std::string kCandidate = "freshapp_" + kIdHex;

class FreshIdentityCommands : public LinkedFixture {
 protected:
  void SetUp() override {
    LinkedFixture::SetUp();
    if (HasFatalFailure()) return;
    link();
    services_->random = [](std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), 0xab); };
    services_->protected_host_ready = [this](const services::ActorClient&,
                                             const session::DesktopLinkedSession&) -> Outcome<bool> {
      return host_ready_;
    };
    answer_slot("describe_fresh_identity_credential_slot", slot());
  }

  static account_service::FreshIdentityCredentialSlotRecord slot(std::string active = std::string(kInstance),
                                                                 std::string pending = "",
                                                                 std::string closure = "") {
    const bool has_pending = !pending.empty();
    return {"quillmarsh.desktop.logical-credential-slot.v1",
            std::string(kInstance),
            std::move(active),
            std::move(pending),
            has_pending ? "2026-03-02T00:00:00.000Z" : "",
            std::move(closure),
            "2026-03-01T00:00:00.000Z"};
  }
  void answer_slot(const std::string& operation, const account_service::FreshIdentityCredentialSlotRecord& record) {
    std::lock_guard lock(mutex_);
    replies_[operation] = {"fresh_identity_credential_slot",
                           json::to_value(account_service::kFreshIdentityCredentialSlotRecord, record)};
  }

  CommandAnswer begin(std::string_view typed = kPhrase) {
    return run("begin_fresh_identity", {{"confirmation", std::string(typed)}});
  }
  CommandAnswer resume() { return run("resume_fresh_identity"); }

  fi::FreshIdentityJournalEntry entry() const { return fi::FreshIdentityJournalEntry{store_}; }
  std::optional<fi::FreshIdentitySeparationRecord> journal() const {
    auto read = fi::read_fresh_identity_separation_journal(entry());
    EXPECT_TRUE(read);
    return read ? *read : std::nullopt;
  }
  bool has_entry(const std::string& account) const {
    return custody::read_stored_credential(store_, kApp, account).found();
  }

  // A journal that has come as far as requesting the old access's closure.
  void journal_at_closure_request(const std::string& old_instance = std::string(kInstance)) {
    const UtcTime now = system_clock().now();
    ASSERT_TRUE(fi::begin_fresh_identity_separation(entry(), "fresh_op_1", "prn_0001", old_instance, "freshapp_1", {},
                                                    now));
    ASSERT_TRUE(fi::record_fresh_identity_candidate_provisioned(entry(), "prn_fresh", now));
    ASSERT_TRUE(fi::record_fresh_identity_custody_verified(entry(), now));
    ASSERT_TRUE(fi::record_fresh_identity_selected_data_copied(entry(), {}, now));
    ASSERT_TRUE(fi::record_fresh_identity_closure_requested(entry(), closure_id(), now));
  }
  static std::string closure_id() { return fi::fresh_identity_closure_operation_id("fresh_op_1"); }

  // The receipts the account service was sent with the closure.
  std::vector<json::Value> closure_receipts_sent() {
    std::lock_guard lock(mutex_);
    std::vector<json::Value> receipts;
    for (const auto& request : sent_) {
      const auto* operation = request.find("operation");
      if (operation == nullptr || operation->as_string() != "close_fresh_identity_old_access") continue;
      const auto* payload = request.find("payload");
      const auto* receipt = payload != nullptr && payload->is_object() ? payload->find("receipt") : nullptr;
      receipts.push_back(receipt != nullptr ? *receipt : json::Value());
    }
    return receipts;
  }

  bool host_ready_ = true;
  test_support::FakeAccountSpaceActor space{actor.http(), userauth, "prn_0001", "as_0001"};
};

TEST_F(FreshIdentityCommands, RefusalsBeforeAnythingIsWritten) {
  for (std::string_view typed : {"start fresh on this device", "START FRESH ON THIS DEVICE ", ""}) {
    EXPECT_EQ(begin(typed).text, "Type the exact fresh-identity confirmation.") << typed;
  }
  EXPECT_EQ(count_operation("describe_caller"), 0u) << "the phrase is checked first";

  host_ready_ = false;
  EXPECT_EQ(begin().text, "Protected Keystead custody must be ready before starting fresh.");
  host_ready_ = true;
  {
    auto hold = services_->native_operations->try_take();
    ASSERT_TRUE(hold);
    EXPECT_EQ(begin().text, "A native account operation is already running.");
    EXPECT_EQ(resume().text, "A native account operation is already running.");
  }
  EXPECT_FALSE(journal());
  EXPECT_EQ(resume().text, "No fresh-identity operation is pending.");
  EXPECT_EQ(count_operation("describe_fresh_identity_credential_slot"), 0u);
}

TEST_F(FreshIdentityCommands, AnExistingOperationIsResumedNeverRestarted) {
  ASSERT_TRUE(fi::begin_fresh_identity_separation(entry(), "fresh_op_1", "prn_0001", std::string(kInstance),
                                                  "freshapp_1", {}, system_clock().now()));
  const auto before = journal();
  EXPECT_EQ(begin().text, "Resume the existing fresh-identity operation before starting another.");
  EXPECT_EQ(journal(), before);
}

TEST_F(FreshIdentityCommands, TheOldCredentialIsNeededUntilItsAccessIsClosed) {
  journal_at_closure_request("inst-0002");
  EXPECT_EQ(resume().text, "The old credential is unavailable before access closure completed.");
  EXPECT_EQ(count_operation("describe_fresh_identity_credential_slot"), 0u);
  EXPECT_EQ(journal()->status, fi::FreshIdentityStatus::pending);
}

TEST_F(FreshIdentityCommands, BeginRefusesASlotThatShowsAnotherCandidate) {
  answer_slot("prepare_fresh_identity_credential_slot", slot(std::string(kInstance), "freshapp_other"));
  auto answer = begin();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "fresh identity candidate is substituted");
  auto stopped = journal();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->operationId, kOperation);
  EXPECT_EQ(stopped->candidateAppInstanceId, kCandidate);
  EXPECT_EQ(stopped->status, fi::FreshIdentityStatus::needs_intervention);
  EXPECT_EQ(stopped->checkpoint, fi::FreshIdentityCheckpoint::prepared);
  EXPECT_EQ(stopped->attentionReason, "candidate_provisioning_failed");
  EXPECT_FALSE(has_entry("keystead-gateway-p256-v1:" + kCandidate)) << "no key made for a substituted candidate";
  // The page sees where it stands, without the ids.
  auto status = run("fresh_identity_status");
  ASSERT_TRUE(status.ok);
  EXPECT_NE(status.text.find(R"("status":"needs_intervention","checkpoint":"prepared")"), std::string::npos);
  EXPECT_EQ(status.text.find(kCandidate), std::string::npos);

  // The slot now shows this candidate: the explicit resume retries the
  // provisioning, which goes on to the candidate's device-native sign-in.
  answer_slot("prepare_fresh_identity_credential_slot", slot(std::string(kInstance), kCandidate));
  auto retried = resume();
  EXPECT_FALSE(retried.ok);
  EXPECT_TRUE(retried.text.starts_with("fresh identity owner operation failed: ")) << retried.text;
  EXPECT_EQ(count_operation("prepare_fresh_identity_credential_slot"), 2u);
  EXPECT_TRUE(has_entry("keystead-gateway-p256-v1:" + kCandidate));
  EXPECT_EQ(journal()->attentionReason, "candidate_provisioning_failed");
}

TEST_F(FreshIdentityCommands, AnInterruptedClosureIsRetriedWithTheStoredReceipt) {
  journal_at_closure_request();
  // The account service does not record the closure the first time.
  answer_slot("close_fresh_identity_old_access", slot());
  auto first = resume();
  EXPECT_EQ(first.text,
            "fresh identity owner operation failed: Account Service did not persist the exact old-access closure.");
  auto marked = journal();
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->checkpoint, fi::FreshIdentityCheckpoint::old_access_closure_requested);
  EXPECT_EQ(marked->attentionReason, "old_access_closure_incomplete");
  ASSERT_EQ(space.revoked_enrollments().size(), 1u);
  ASSERT_TRUE(has_entry("fresh-identity-closure-receipt-v1"));

  // After a restart: the same receipt is sent again, the actor service is
  // not asked for another; then the switch finds the old instance still
  // active and stops before anything local changes.
  answer_slot("close_fresh_identity_old_access", slot(std::string(kInstance), "", closure_id()));
  answer_slot("activate_fresh_identity_credential_slot", slot(std::string(kInstance), "", closure_id()));
  auto second = resume();
  EXPECT_EQ(second.text, "fresh identity owner operation failed: Account Service did not select the exact fresh credential.");
  EXPECT_EQ(space.revoked_enrollments().size(), 1u);
  const auto receipts = closure_receipts_sent();
  ASSERT_EQ(receipts.size(), 2u);
  EXPECT_EQ(receipts[0], receipts[1]);
  const auto* signature = receipts[0].find("actorSignature");
  ASSERT_NE(signature, nullptr) << json::write_compact(receipts[0]);
  EXPECT_EQ(signature->as_string(), "sig_" + space.revoked_enrollments()[0]);
  auto switched = journal();
  ASSERT_TRUE(switched);
  EXPECT_EQ(switched->checkpoint, fi::FreshIdentityCheckpoint::old_access_closed);
  EXPECT_EQ(switched->attentionReason, "local_switch_incomplete");
  EXPECT_TRUE(stored("userauth-actor-bootstrap-session-v2:"));
  EXPECT_TRUE(stored("keystead-gateway-p256-v1:"));
  EXPECT_TRUE(has_entry("fresh-identity-closure-receipt-v1"));
}

TEST_F(FreshIdentityCommands, AClosureThatIsNotDeliveredKeepsNoReceipt) {
  journal_at_closure_request();
  space.revocation_disposition = "durably_queued";
  EXPECT_EQ(resume().text,
            "fresh identity owner operation failed: Actor closed device authority, but Userauth revocation delivery "
            "is pending. Keep the candidate and use account recovery before resuming.");
  EXPECT_FALSE(has_entry("fresh-identity-closure-receipt-v1"));
  EXPECT_EQ(count_operation("close_fresh_identity_old_access"), 0u);
}

TEST_F(FreshIdentityCommands, AStoredReceiptOfAnotherClosureIsRefusedAndKept) {
  journal_at_closure_request();
  const fi::ClosureReceiptEntry receipts{store_};
  account_service::ActorLifecycleReceipt receipt{"c", "r", "o", "d", "e", "a", "t", "i", "x", "s"};
  ASSERT_TRUE(fi::store_fresh_identity_closure_receipt(receipts, closure_id(), std::string(kInstance), "freshapp_2",
                                                       receipt));
  EXPECT_EQ(resume().text, "fresh identity owner operation failed: Protected closure-receipt record is substituted.");
  auto kept = fi::reuse_fresh_identity_closure_receipt(receipts, closure_id(), std::string(kInstance), "freshapp_2");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(**kept, receipt);
  EXPECT_TRUE(space.revoked_enrollments().empty());
}

}  // namespace
}  // namespace quillmarsh::desktop::testing

namespace quillmarsh::desktop::testing {
namespace {

// The last step after a restart: the account service makes the candidate
// active, the desktop now acts as the candidate with its own session, the
// account is synchronized for it, and what the old app instance kept on this
// computer is removed with the closure receipt and the completed journal.
class FreshIdentitySwitch : public FreshIdentityCommands {
 protected:
  static constexpr std::string_view kCandidate = "freshapp_1";

  void SetUp() override {
    FreshIdentityCommands::SetUp();
    if (HasFatalFailure()) return;
    journal_at_closure_request();
    ASSERT_TRUE(fi::record_fresh_identity_old_access_closed(entry(), system_clock().now()));
    const fi::ClosureReceiptEntry receipts{store_};
    ASSERT_TRUE(fi::store_fresh_identity_closure_receipt(
        receipts, closure_id(), std::string(kInstance), std::string(kCandidate),
        account_service::ActorLifecycleReceipt{"c", "r", "o", "d", "e", "a", "t", "i", "x", "s"}));
    // The candidate's own session, made when it was provisioned.
    auto candidate = linked_session();
    candidate.principalId = "prn_fresh";
    candidate.appInstanceId = std::string(kCandidate);
    const std::string token = "tok_" + std::string(40, 'f');
    userauth.accept_session(std::string(kCandidate), token, attestation_for(token));
    auto gateway = gateway::open_gateway_client(store_, kApp, kCandidate);
    ASSERT_TRUE(gateway);
    ASSERT_TRUE(session::store_installed_session_credential(*gateway, token, attestation_for(token), candidate));

    account_service::ActorAccountSyncAssertion record;
    record.contract = "quillmarsh.device-account.actor-sync-assertion.v1";
    record.assertionId = "assert-0001";
    record.actorRuntimeId = "runtime-1";
    record.actorTrustKeyId = "trust-1";
    record.revision = 2;
    record.issuedAt = "2026-03-01T12:00:00Z";
    record.expiresAt = "2026-03-01T12:10:00Z";
    record.record = account("dacc-1", "Fresh", true);
    record.actorSignature = "sig";
    space.registry_record = json::to_value(account_service::kActorAccountSyncAssertion, record);
    accounts_ = {account("dacc-1", "Fresh", true)};
    answer_slot("activate_fresh_identity_credential_slot", slot(std::string(kCandidate), "", closure_id()));
  }
};

TEST_F(FreshIdentitySwitch, TheCandidateBecomesActiveAndTheOldInstanceIsCleared) {
  // Until the account service sees the candidate calling, the session loaded
  // is the old one's: the switch stops before anything is removed.
  EXPECT_EQ(resume().text, "fresh identity candidate is substituted");
  EXPECT_TRUE(stored("userauth-actor-bootstrap-session-v2:"));
  EXPECT_TRUE(has_entry("fresh-identity-closure-receipt-v1"));
  EXPECT_EQ(journal()->attentionReason, "local_switch_incomplete");

  caller_.appInstanceId = std::string(kCandidate);
  auto done = resume();
  ASSERT_TRUE(done.ok) << done.text;
  EXPECT_NE(done.text.find(R"("status":"completed","checkpoint":"active_switched")"), std::string::npos) << done.text;
  EXPECT_EQ(count_operation("synchronize_actor_account"), 1u);
  EXPECT_FALSE(stored("userauth-actor-bootstrap-session-v2:"));
  EXPECT_FALSE(stored("keystead-gateway-p256-v1:"));
  EXPECT_TRUE(has_entry("keystead-gateway-p256-v1:" + std::string(kCandidate)));
  EXPECT_FALSE(has_entry("fresh-identity-closure-receipt-v1"));
  EXPECT_FALSE(journal()) << "the completed journal is removed";
  EXPECT_EQ(run("fresh_identity_status").text, "null");
}

}  // namespace
}  // namespace quillmarsh::desktop::testing

namespace quillmarsh::desktop::testing {
namespace {

using quillmarsh::testing::FakeAnswer;
using quillmarsh::testing::FakeRequest;
using test_support::ReceivedRequest;

// The whole run from the command on, every step against fakes that check
// what the services check. The authentication service signs the candidate
// in device-natively as a new principal, vouches for its gateway proofs and
// enrolls its presence key; the actor service gives it this computer's
// protected host, signed with the test P-256 helper as a real program, and
// closes the old app instance's access with a signed receipt; the account
// service keeps the fresh-identity slot as the service does (a candidate
// reserved only beside the active app instance it names, the closure
// recorded only with a receipt the actor service signed for it, the
// candidate made active only after that closure), answers presence with a
// real key in the platform's key storage, and from then on knows this
// program as the candidate.
class FreshIdentityRun : public FreshIdentityCommands {
 protected:
  // The candidate signs in device-natively, which takes only a signer the
  // account service could have verified.
  FreshIdentityRun() { signer_ = "tarnwick-desktop"; }

  void SetUp() override {
    FreshIdentityCommands::SetUp();
    if (HasFatalFailure()) return;
    presence_key_ = test_support::HostPresenceKey::create(dir_.path() / "presence-keys", approver_);
    ASSERT_NE(presence_key_, nullptr);
    test_support::HostAccountServiceScript script;
    script.descriptor = {"quillmarsh.desktop.keystead-host-presence-enrollment-descriptor.v1",
                         {"P-256", "userauth-keystead-host-presence-key", "1", "desktop_local_account_service",
                          "desktop_local_account_service", presence_key_->public_key_text(), true},
                         "windows_tpm_cng_p256_non_exportable",
                         "windows_cng_high_protection_per_use"};
    script.now = system_clock().now();
    // Each presence answer is made at the time it is asked for.
    script.on_operation = [this](const std::string&, int) {
      presence_->update([](test_support::HostAccountServiceScript& s) { s.now = system_clock().now(); });
    };
    presence_ = test_support::FakeHostAccountService::answering(std::move(script), presence_key_);
    more_answers_ = [this](const FakeRequest& request, const std::string& operation) {
      return answer_more(request, operation);
    };
    slot_ = slot();
    userauth.accept_sessions([this](const ReceivedRequest& request) {
      return test_support::native_session_caller(native, enrollment, request);
    });
    // The candidate's sign-in registered its device account at the actor
    // service, which the switch reads back.
    hosts.registered_at_sign_in = true;
    // Until the switch the account service selects the device account the
    // old identity synchronized when it connected.
    accounts_ = {account("dacc-old", "Old identity", true)};
    space.otherwise = [this](const ReceivedRequest& request) { return hosts.answer(request); };
    services_->protected_helper = [this]() -> Outcome<keystead::ProtectedPresenceHelper> { return helper_.context(); };
    services_->actor_trust_keys = [this]() -> Outcome<signing::TrustedAttestationKeys> {
      return hosts.attestation_keys();
    };
  }

  static std::string member(const json::Value* object, std::string_view key) {
    const auto* found = object != nullptr && object->is_object() ? object->find(key) : nullptr;
    return found != nullptr && found->is_string() ? found->as_string() : std::string();
  }

  // Called with `mutex_` held.
  std::optional<FakeAnswer> answer_more(const FakeRequest& r, const std::string& operation) {
    if (auto presence = presence_->answer_presence(r)) return presence;
    const auto* request = r.envelope.is_object() ? r.envelope.find("request") : nullptr;
    const auto* payload = request != nullptr && request->is_object() ? request->find("payload") : nullptr;
    const std::string now = fi::format_fresh_identity_timestamp(system_clock().now());
    if (operation == "prepare_fresh_identity_credential_slot") {
      const bool pending_free = slot_.pendingCandidateAppInstanceId.empty() || slot_.pendingExpiresAt < now ||
                                slot_.pendingCandidateAppInstanceId == member(payload, "candidateAppInstanceId");
      if (member(payload, "expectedActiveAppInstanceId") == slot_.activeAppInstanceId && pending_free) {
        slot_.pendingCandidateAppInstanceId = member(payload, "candidateAppInstanceId");
        slot_.pendingExpiresAt = member(payload, "expiresAt");
        slot_.completedClosureOperationId.clear();
        slot_.updatedAt = now;
      }
    } else if (operation == "close_fresh_identity_old_access") {
      const auto* receipt = payload != nullptr && payload->is_object() ? payload->find("receipt") : nullptr;
      const auto revoked = space.revoked_enrollments();
      const std::string revoked_id = member(receipt, "enrollmentId");
      const bool signed_for_it = std::find(revoked.begin(), revoked.end(), revoked_id) != revoked.end() &&
                                 member(receipt, "actorSignature") == "sig_" + revoked_id;
      if (member(payload, "expectedOldAppInstanceId") == slot_.activeAppInstanceId &&
          member(payload, "candidateAppInstanceId") == slot_.pendingCandidateAppInstanceId && signed_for_it) {
        slot_.completedClosureOperationId = member(payload, "closureOperationId");
        slot_.updatedAt = now;
      }
    } else if (operation == "activate_fresh_identity_credential_slot") {
      if (member(payload, "expectedOldAppInstanceId") == slot_.activeAppInstanceId &&
          member(payload, "candidateAppInstanceId") == slot_.pendingCandidateAppInstanceId &&
          !slot_.completedClosureOperationId.empty() &&
          member(payload, "closureOperationId") == slot_.completedClosureOperationId) {
        slot_.activeAppInstanceId = slot_.pendingCandidateAppInstanceId;
        slot_.pendingCandidateAppInstanceId.clear();
        slot_.pendingExpiresAt.clear();
        slot_.updatedAt = now;
        caller_.appInstanceId = slot_.activeAppInstanceId;
      }
    } else if (operation == "synchronize_actor_account") {
      // The account service keeps the synchronized device account, selected.
      const auto* assertion = payload != nullptr && payload->is_object() ? payload->find("assertion") : nullptr;
      if (assertion == nullptr) return std::nullopt;
      if (auto read = json::read_value(account_service::kActorAccountSyncAssertion, *assertion)) {
        read->record.selected = true;
        accounts_ = {read->record};
      }
      return std::nullopt;
    } else if (operation != "describe_fresh_identity_credential_slot") {
      return std::nullopt;
    }
    return FakeAnswer::frame(quillmarsh::testing::reply_with_response(
        r, json::Value(json::Value::Object{
               {"result", "fresh_identity_credential_slot"},
               {"payload", json::to_value(account_service::kFreshIdentityCredentialSlotRecord, slot_)}})));
  }

  Result<session::DesktopLinkedSession, services::CoreError> installed(const std::string& app_instance) {
    return session::load_installed_session_credential_from(store_, kApp, app_instance,
                                                           {"windows", std::string(kApp), signer_});
  }

  keystead::testdata::HelperFixture helper_;
  std::shared_ptr<quillmarsh::testing::ScriptedPresenceApprover> approver_ =
      std::make_shared<quillmarsh::testing::ScriptedPresenceApprover>();
  std::shared_ptr<test_support::HostPresenceKey> presence_key_;
  std::unique_ptr<test_support::FakeHostAccountService> presence_;
  account_service::FreshIdentityCredentialSlotRecord slot_;
  test_support::FakeNativeAccount native{userauth.http()};
  test_support::FakePresenceEnrollmentUserauth enrollment{
      userauth.http(), [this](const ReceivedRequest& request) {
        return test_support::native_presence_settings(native, request);
      }};
  test_support::NativeKeysteadActors hosts{userauth, std::string(kRealm), actor.base_url()};
};

TEST_F(FreshIdentityRun, FromTheCommandToCompletedWithTheOldAccessClosed) {
  auto done = begin();
  ASSERT_TRUE(done.ok) << done.text;
  EXPECT_NE(done.text.find(R"("status":"completed","checkpoint":"active_switched")"), std::string::npos) << done.text;

  // The candidate signed in on its own, as a new principal.
  const auto checks = native.checks();
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_TRUE(checks[0].shape_ok && checks[0].work_ok);
  EXPECT_TRUE(checks[1].shape_ok && checks[1].signature_ok);
  auto candidate = installed(kCandidate);
  ASSERT_TRUE(candidate) << candidate.error().sentence();
  EXPECT_EQ(candidate->authProvider, "device_native");
  EXPECT_NE(candidate->principalId, "prn_0001") << "a fresh identity is a new principal";

  // Its custody: the presence key enrolled through the account service,
  // the person asked, and this computer's protected host ready for it.
  EXPECT_TRUE(enrollment.enrolled_presence_key(candidate->principalId, candidate->actorRegistrationId, kCandidate));
  EXPECT_EQ(presence_->commits().size(), 1u);
  EXPECT_FALSE(approver_->requests().empty());
  auto host = hosts.host_state(kCandidate);
  ASSERT_TRUE(host);
  EXPECT_EQ(host->state, "ready");
  EXPECT_EQ(host->principalId, candidate->principalId);

  // The old app instance's access closed at the actor service, the closure
  // recorded with its receipt, and the candidate made active.
  ASSERT_EQ(space.revoked_enrollments().size(), 1u);
  EXPECT_EQ(slot_.activeAppInstanceId, kCandidate);
  EXPECT_EQ(slot_.completedClosureOperationId, fi::fresh_identity_closure_operation_id(kOperation));
  EXPECT_EQ(count_operation("synchronize_actor_account"), 1u);
  ASSERT_EQ(accounts_.size(), 1u);
  EXPECT_EQ(accounts_[0].actorRegistrationId, candidate->actorRegistrationId);

  // On this computer only the candidate is left.
  EXPECT_FALSE(stored("userauth-actor-bootstrap-session-v2:"));
  EXPECT_FALSE(stored("keystead-gateway-p256-v1:"));
  EXPECT_TRUE(has_entry("keystead-gateway-p256-v1:" + kCandidate));
  EXPECT_FALSE(has_entry("fresh-identity-closure-receipt-v1"));
  EXPECT_FALSE(journal());
  EXPECT_EQ(run("fresh_identity_status").text, "null");
}

// The person declines the presence prompt the first time: the run stops
// with the candidate signed in and nothing of the old app instance changed.
// The explicit resume, as after a restart, goes on from the stored candidate
// session without a second sign-in and completes.
TEST_F(FreshIdentityRun, ADeclinedPromptIsResumedToCompletionWithoutASecondSignIn) {
  approver_->set_script({platform::PresenceOutcome::Declined});
  auto stopped = begin();
  EXPECT_FALSE(stopped.ok);
  auto waiting = journal();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->status, fi::FreshIdentityStatus::needs_intervention);
  EXPECT_EQ(waiting->checkpoint, fi::FreshIdentityCheckpoint::candidate_provisioned);
  EXPECT_EQ(waiting->attentionReason, "candidate_custody_unverified");
  EXPECT_TRUE(presence_->commits().empty());
  EXPECT_TRUE(space.revoked_enrollments().empty());
  EXPECT_TRUE(stored("keystead-gateway-p256-v1:"));

  approver_->set_script({platform::PresenceOutcome::Approved});
  auto done = resume();
  ASSERT_TRUE(done.ok) << done.text;
  EXPECT_NE(done.text.find(R"("status":"completed","checkpoint":"active_switched")"), std::string::npos) << done.text;
  EXPECT_EQ(native.checks().size(), 2u) << "the candidate signed in once";
  EXPECT_EQ(presence_->commits().size(), 1u);
  EXPECT_EQ(slot_.activeAppInstanceId, kCandidate);
  EXPECT_FALSE(stored("keystead-gateway-p256-v1:"));
  EXPECT_TRUE(has_entry("keystead-gateway-p256-v1:" + kCandidate));
  EXPECT_FALSE(journal());
}

// The person declines the presence prompt, so the candidate's custody is
// never set up; a week later the journal can no longer be written, and only
// the abandonment, after the account service said what it did, lets a new
// operation begin. The old app instance keeps everything throughout.
TEST_F(FreshIdentityRun, AnOperationThatRanOutIsAbandonedAfterAskingTheService) {
  ManualClock clock(system_clock().now());
  services_->clock = &clock;
  approver_->set_script({platform::PresenceOutcome::Declined});
  auto stopped = begin();
  EXPECT_FALSE(stopped.ok);
  EXPECT_TRUE(stopped.text.starts_with("fresh identity owner operation failed: ")) << stopped.text;
  auto waiting = journal();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->status, fi::FreshIdentityStatus::needs_intervention);
  EXPECT_EQ(waiting->checkpoint, fi::FreshIdentityCheckpoint::candidate_provisioned);
  EXPECT_EQ(slot_.pendingCandidateAppInstanceId, kCandidate);
  EXPECT_FALSE(hosts.host_state(kCandidate));

  clock.advance(std::chrono::hours(24 * 8));
  EXPECT_FALSE(resume().ok);
  EXPECT_EQ(journal(), waiting) << "an expired journal is never written";
  EXPECT_EQ(begin().text, "Resume the existing fresh-identity operation before starting another.");

  // The candidate was signed in before the person declined.
  EXPECT_TRUE(has_entry("keystead-gateway-p256-v1:" + kCandidate));
  EXPECT_TRUE(has_entry("userauth-actor-bootstrap-session-v2:" + kCandidate));

  const auto asked = count_operation("describe_fresh_identity_credential_slot");
  auto abandoned = run("abandon_expired_fresh_identity", {{"confirmation", "ABANDON EXPIRED FRESH IDENTITY"}});
  ASSERT_TRUE(abandoned.ok) << abandoned.text;
  EXPECT_EQ(abandoned.text, R"({"state":"abandoned","oldAccessClosed":false})");
  EXPECT_EQ(count_operation("describe_fresh_identity_credential_slot"), asked + 1);
  EXPECT_FALSE(journal());
  EXPECT_EQ(run("fresh_identity_status").text, "null");
  // Nothing can use the abandoned candidate's secrets any more.
  EXPECT_FALSE(has_entry("keystead-gateway-p256-v1:" + kCandidate));
  EXPECT_FALSE(has_entry("userauth-actor-bootstrap-session-v2:" + kCandidate));

  // Nothing of the old app instance was touched, here or at the services.
  EXPECT_EQ(slot_.activeAppInstanceId, std::string(kInstance));
  EXPECT_TRUE(space.revoked_enrollments().empty());
  EXPECT_EQ(count_operation("close_fresh_identity_old_access"), 0u);
  EXPECT_TRUE(stored("userauth-actor-bootstrap-session-v2:"));
  EXPECT_TRUE(stored("keystead-gateway-p256-v1:"));
  auto old = installed(std::string(kInstance));
  EXPECT_TRUE(old) << old.error().sentence();
}

}  // namespace
}  // namespace quillmarsh::desktop::testing

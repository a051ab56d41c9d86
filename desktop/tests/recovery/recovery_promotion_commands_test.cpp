// Recovery promotion through the program's command table, against the fake
// Actor service on loopback and the test protected helper: the whole
// promotion, every step failing in turn with what stays retained, the
// retained preparation that can no longer be finished and its verified
// discard, and the refusals of an empty or changed state.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "core/host/first_native_host.hpp"
#include "core/recovery/recovery_promotion.hpp"
#include "core/recovery/recovery_promotion_preparation.hpp"
#include "desktop/src/protected_profile/protected_enrollment_review.hpp"
#include "desktop/src/recovery/recovery_promotion_commands.hpp"
#include "desktop/tests/keystead_host/host_commands_fixture.hpp"
#include "tests/support/fake_recovery_actor.hpp"
#include "tests/support/swtpm_fixture.hpp"

namespace quillmarsh::desktop::testing {
namespace {

using recovery::RecoveryPromotionExpectation;

const std::string kIdle = R"({"state":"idle","review":null})";
const std::string kFinal = R"({"state":"final_review_ready","review":null})";
const std::string kRetained = R"({"state":"retained","review":null})";
const std::string kNotLinked = "this desktop application must be linked to a Quillmarsh actor account";

class RecoveryPromotion : public KeysteadHostCommands {
 protected:
  void SetUp() override {
    KeysteadHostCommands::SetUp();
    if (HasFatalFailure()) return;
    reset_recovery_promotion_state();
    const auto session = linked_session("device_native");
    store_session(session);
    auto key = open_session_host_key(*services_, session, true);
    ASSERT_TRUE(key);
    public_key_ = key->descriptor.publicKey;
    actor_.set_host_state(keystead::NativeHostState{std::string(keystead::kNativeHostStateContract),
                                                    kIdentity.principalId, kIdentity.actorRegistrationId,
                                                    kIdentity.appInstanceId, "dev-0001", public_key_,
                                                    keystead::desktop_key_ref(public_key_), "ready"});
    accounts_ = {account("dacc_1", "A", true)};
    installed_.binding.actor.baseUrl = actor_.base_url();
    installed_.binding.actor.realmId = kRealm;
    installed_.binding.userauth.baseUrl = userauth_.base_url();
    services_->installed_authorities = [this]() -> Outcome<authority::InstalledAuthorities> { return installed_; };
    scope_ = {kRealm, kIdentity.principalId, kIdentity.actorRegistrationId, session.deviceId,
              keystead::desktop_key_ref(public_key_)};
    recovery_ = std::make_unique<test_support::FakeRecoveryActor>(actor_, scope_);
    recovery_->set_host_public_key(public_key_);
  }
  void TearDown() override {
    reset_recovery_promotion_state();
    KeysteadHostCommands::TearDown();
  }

  static json::Value::Object with(std::string handle, std::string confirmation) {
    return {{"handle", json::Value(std::move(handle))}, {"confirmation", json::Value(std::move(confirmation))}};
  }

  // Begins a preparation and answers its review view.
  json::Value begin_review() {
    auto begun = run("begin_recovery_promotion_preparation");
    EXPECT_TRUE(begun.ok) << begun.text;
    auto status = json::parse(begun.text);
    if (!status || !status->find("review") || !status->find("review")->is_object()) return {};
    return *status->find("review");
  }
  CommandAnswer approve_preparation(const json::Value& review) {
    return run("approve_recovery_promotion_preparation",
               with(review.find("handle")->as_string(), review.find("confirmation")->as_string()));
  }
  CommandAnswer approve_takeover() {
    auto pending = json::parse(run("pending_recovery_promotion").text);
    if (!pending || !pending->is_object()) return {false, "no takeover review"};
    return run("approve_recovery_promotion",
               with(pending->find("handle")->as_string(), pending->find("confirmation")->as_string()));
  }
  bool retained(std::string_view prefix) const { return stored(prefix); }

  // Both approvals from an empty state to the installed replacement.
  void whole_promotion() {
    EXPECT_EQ(run("resume_recovery_promotion_preparation").text, kIdle);
    EXPECT_EQ(run("pending_recovery_promotion").text, "null");

    auto review = begin_review();
    ASSERT_TRUE(review.is_object());
    EXPECT_EQ(review.find("confirmation")->as_string(), "PREPARE TAKEOVER AS member-candidate");
    EXPECT_EQ(review.find("warning")->as_string(),
              "Durable promises may fence the current writer; a second approval is required to install the candidate.");
    // A second begin shows the same review and asks the Actor for nothing.
    EXPECT_EQ(begin_review(), review);
    EXPECT_EQ(recovery_->preparation_requests(), 1u);

    // A lower-case confirmation signs nothing and leaves the review pending.
    auto wrong = run("approve_recovery_promotion_preparation",
                     with(review.find("handle")->as_string(), "prepare takeover as member-candidate"));
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.text, "runtime returned an invalid or mismatched public contract");
    EXPECT_FALSE(retained(recovery::kPreparationPendingEntryPrefix));
    EXPECT_EQ(begin_review(), review);

    auto approved = approve_preparation(review);
    ASSERT_TRUE(approved.ok) << approved.text;
    EXPECT_EQ(approved.text, kFinal);
    EXPECT_EQ(recovery_->accepted_preparations(), 1u);
    EXPECT_FALSE(retained(recovery::kPreparationPendingEntryPrefix));
    // The approval body lists its members in name order.
    EXPECT_TRUE(recovery_->approval_bodies().front().starts_with(R"({"authorizationDigest":"sha256:)"));

    // The takeover review waits; begin, resume and retry only report it.
    for (const char* command : {"begin_recovery_promotion_preparation", "resume_recovery_promotion_preparation",
                                "retry_recovery_promotion_preparation"}) {
      EXPECT_EQ(run(command).text, kFinal) << command;
    }
    auto pending = json::parse(run("pending_recovery_promotion").text);
    ASSERT_TRUE(pending && pending->is_object());
    EXPECT_EQ(pending->find("confirmation")->as_string(), "TAKE OVER AS member-candidate");
    EXPECT_EQ(pending->find("failedWriter")->as_string(), "member-lost");
    EXPECT_EQ(pending->find("proposedTerm")->as_unsigned(), 4u);

    auto takeover = approve_takeover();
    ASSERT_TRUE(takeover.ok) << takeover.text;
    EXPECT_EQ(takeover.text, "\"completed\"");
    EXPECT_EQ(recovery_->accepted_takeovers(), 1u);
    EXPECT_FALSE(retained(recovery::kPromotionPendingEntryPrefix));
    EXPECT_EQ(run("pending_recovery_promotion").text, "null");
    EXPECT_EQ(run("resume_recovery_promotion_preparation").text, kIdle);
  }

  std::string public_key_;
  authority::InstalledAuthorities installed_;
  RecoveryPromotionExpectation scope_;
  std::unique_ptr<test_support::FakeRecoveryActor> recovery_;
};

TEST_F(RecoveryPromotion, TheWholePromotionWithBothApprovals) {
  whole_promotion();
}

// The same promotion with this host's protected key in a TPM (swtpm): both
// approvals are signed inside it after the person's presence, and the fake
// Actor verifies each signature against the key's public half.
class RecoveryPromotionInTpm : public RecoveryPromotion {
 protected:
  void SetUp() override {
    tpm_ = ::quillmarsh::testing::Swtpm::start(helper_.dir() / "tpm-state");
    ASSERT_NE(tpm_, nullptr) << "swtpm did not start";
    keystead::testdata::HelperFixture::tcti(tpm_->tcti());
    RecoveryPromotion::SetUp();
  }
  void TearDown() override {
    RecoveryPromotion::TearDown();
    keystead::testdata::HelperFixture::tcti("");
  }
  std::unique_ptr<::quillmarsh::testing::Swtpm> tpm_;
};

TEST_F(RecoveryPromotionInTpm, BothApprovalsAreSignedByTheKeyInTheTpm) {
  whole_promotion();
  EXPECT_EQ(recovery_->approval_bodies().size(), 2u);
}

TEST_F(RecoveryPromotion, EveryStepFailingInTurn) {
  struct Case {
    const char* name;
    std::function<void(test_support::FakeRecoveryActor&)> spoil;
    bool beginFails;                  // the preparation request itself fails
    std::string approvePreparation;   // the status approve reports
    bool preparationEntryKept;        // after that approve
    std::string takeover;             // what approving the takeover reports ("" when not reached)
    bool takeoverEntryKept;
  };
  const std::vector<Case> cases = {
      {"preparation request refused", [](auto& r) { r.preparation_request_failures = 1; }, true, "", false, "", false},
      {"preparation approval refused", [](auto& r) { r.preparation_authorize_failures = 1; }, false, kRetained, true,
       "", false},
      {"preparation result of another state",
       [](auto& r) { r.spoil_preparation_result = [](json::Value& v) { v.as_object()["state"] = json::Value("evidence-ready"); }; },
       false, kRetained, true, "", false},
      {"takeover request refused", [](auto& r) { r.takeover_request_failures = 1; }, false, kRetained, false, "", false},
      {"takeover answer with another contract",
       [](auto& r) { r.spoil_takeover_answer = [](json::Value& v) { v.as_object()["contract"] = json::Value("x"); }; },
       false, kRetained, false, "", false},
      {"takeover approval refused", [](auto& r) { r.takeover_authorize_failures = 1; }, false, kFinal, false,
       "\"retained\"", true},
      {"takeover result of another term",
       [](auto& r) { r.spoil_takeover_result = [](json::Value& v) { v.as_object()["term"] = json::Value(5); }; }, false,
       kFinal, false, "\"retained\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_recovery_promotion_state();
    recovery_ = std::make_unique<test_support::FakeRecoveryActor>(actor_, scope_);
    recovery_->set_host_public_key(public_key_);
    c.spoil(*recovery_);

    auto begun = run("begin_recovery_promotion_preparation");
    if (c.beginFails) {
      EXPECT_FALSE(begun.ok);
      EXPECT_TRUE(begun.text.starts_with("actor-hub rejected")) << begun.text;
      EXPECT_FALSE(retained(recovery::kPreparationPendingEntryPrefix));
      EXPECT_EQ(run("resume_recovery_promotion_preparation").text, kIdle);
      continue;
    }
    ASSERT_TRUE(begun.ok) << begun.text;
    auto review = *json::parse(begun.text)->find("review");
    auto approved = approve_preparation(review);
    ASSERT_TRUE(approved.ok) << approved.text;
    EXPECT_EQ(approved.text, c.approvePreparation);
    EXPECT_EQ(retained(recovery::kPreparationPendingEntryPrefix), c.preparationEntryKept);

    // The service behaves again: retry finishes exactly what was retained,
    // and never signs or asks for a new preparation.
    recovery_->spoil_preparation_result = nullptr;
    recovery_->spoil_takeover_answer = nullptr;
    const auto requests = recovery_->preparation_requests();
    if (c.approvePreparation == kRetained) {
      auto retried = run("retry_recovery_promotion_preparation");
      EXPECT_EQ(retried.text, kFinal);
      EXPECT_EQ(recovery_->preparation_requests(), requests);
      EXPECT_FALSE(retained(recovery::kPreparationPendingEntryPrefix));
    }
    auto takeover = approve_takeover();
    ASSERT_TRUE(takeover.ok) << takeover.text;
    EXPECT_EQ(takeover.text, c.takeover.empty() ? std::string("\"completed\"") : c.takeover);
    EXPECT_EQ(retained(recovery::kPromotionPendingEntryPrefix), c.takeoverEntryKept);
    if (c.takeoverEntryKept) {
      recovery_->spoil_takeover_result = nullptr;
      const auto bodies = recovery_->approval_bodies();
      auto retried = run("retry_recovery_promotion");
      EXPECT_EQ(retried.text, "null");
      // The very same signed approval went again.
      EXPECT_EQ(recovery_->approval_bodies().back(), bodies.back());
      EXPECT_FALSE(retained(recovery::kPromotionPendingEntryPrefix));
    }
    // Installed at the Actor (a result that did not check may have been
    // accepted there once already; the retry resends the same approval).
    EXPECT_GE(recovery_->accepted_takeovers(), 1u);
  }
}

// A retained preparation that can never be finished used to block begin,
// resume and retry for good. It is now discarded once it is proven useless
// and the person confirms; nothing else changes.
TEST_F(RecoveryPromotion, AnUnfinishableRetainedPreparationEndsInAVerifiedDiscard) {
  const auto session = linked_session("device_native");
  const auto entry = recovery::recovery_preparation_entry_name(session);
  const auto expired = test_support::recovery_retained_preparation(
      session, scope_,
      {std::string(recovery::kPreparationApprovalContract), "ksi-prep-old", "sha256:" + std::string(64, '0'), "c2ln"},
      test_support::recovery_preparation_authorization(scope_, 1'700'000'000));
  struct Row {
    const char* name;
    std::string bytes;
  };
  const std::vector<Row> rows = {
      {"expired", json::write_text(recovery::kRetainedPreparationApproval, expired)},
      {"unreadable", "{\"contract\":"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    reset_recovery_promotion_state();
    ASSERT_TRUE(custody::delete_stored_credential(store_, kApp, entry));
    ASSERT_TRUE(recovery::retain_once(store_, kApp, entry, row.bytes));
    EXPECT_EQ(run("begin_recovery_promotion_preparation").text,
              "A retained recovery preparation already exists but could not be reconciled. No new authorization was "
              "created.");
    EXPECT_EQ(run("resume_recovery_promotion_preparation").text,
              "The exact retained recovery preparation could not be reconciled. Retry it without creating or signing "
              "another authorization.");
    EXPECT_EQ(run("retry_recovery_promotion_preparation").text,
              "The exact retained recovery preparation is still unavailable. No new authorization was created or "
              "signed.");
    EXPECT_EQ(recovery_->preparation_requests(), 0u);
    auto unconfirmed = run("discard_recovery_promotion_preparation", {{"confirmation", json::Value("discard")}});
    EXPECT_EQ(unconfirmed.text, "The exact discard confirmation is required.");
    EXPECT_TRUE(retained(recovery::kPreparationPendingEntryPrefix));

    auto discarded = run("discard_recovery_promotion_preparation",
                         {{"confirmation", json::Value("DISCARD RETAINED PREPARATION")}});
    ASSERT_TRUE(discarded.ok) << discarded.text;
    EXPECT_EQ(discarded.text, "\"discarded\"");
    EXPECT_FALSE(retained(recovery::kPreparationPendingEntryPrefix));
    EXPECT_EQ(run("resume_recovery_promotion_preparation").text, kIdle);
  }
  EXPECT_EQ(run("discard_recovery_promotion_preparation",
                {{"confirmation", json::Value("DISCARD RETAINED PREPARATION")}})
                .text,
            "No retained recovery preparation is stored.");

  // A retained preparation that can still be finished is never discarded.
  recovery_->preparation_authorize_failures = 1;
  auto review = begin_review();
  ASSERT_TRUE(review.is_object());
  EXPECT_EQ(approve_preparation(review).text, kRetained);
  EXPECT_EQ(run("discard_recovery_promotion_preparation",
                {{"confirmation", json::Value("DISCARD RETAINED PREPARATION")}})
                .text,
            "The retained recovery preparation may still be usable. Resume or retry it; nothing was discarded.");
  EXPECT_TRUE(retained(recovery::kPreparationPendingEntryPrefix));
  EXPECT_EQ(run("resume_recovery_promotion_preparation").text, kFinal);
}

// Evidence kept in memory after a failed takeover request belongs to the
// account it was verified for. When the linked session on this computer is
// another one (here: the service issued it for another device id), begin,
// resume and retry refuse it and prepare nothing; the evidence stays, and
// with the first session back it is finished without a new signature.
TEST_F(RecoveryPromotion, EvidenceKeptForOneAccountIsRefusedForAnother) {
  recovery_->takeover_request_failures = 1;
  auto review = begin_review();
  ASSERT_TRUE(review.is_object());
  EXPECT_EQ(approve_preparation(review).text, kRetained);
  EXPECT_FALSE(retained(recovery::kPreparationPendingEntryPrefix));

  auto other = linked_session("device_native");
  other.deviceId = "device-0002";
  store_session(other);
  for (const char* command : {"begin_recovery_promotion_preparation", "resume_recovery_promotion_preparation",
                              "retry_recovery_promotion_preparation"}) {
    EXPECT_EQ(run(command).text, "Retained recovery evidence belongs to another account or authority.") << command;
  }
  EXPECT_EQ(recovery_->preparation_requests(), 1u);

  store_session(linked_session("device_native"));
  EXPECT_EQ(run("resume_recovery_promotion_preparation").text, kFinal);
  EXPECT_EQ(recovery_->preparation_requests(), 1u);
  EXPECT_EQ(recovery_->accepted_preparations(), 1u);
}

TEST_F(RecoveryPromotion, RefusalsOfAnEmptyOrChangedState) {
  EXPECT_EQ(run("retry_recovery_promotion_preparation").text,
            "The exact retained recovery preparation is still unavailable. No new authorization was created or signed.");
  EXPECT_EQ(run("approve_recovery_promotion_preparation", with("h", "c")).text,
            "No cancellable recovery preparation review is pending.");
  EXPECT_EQ(run("cancel_recovery_promotion_preparation", {{"handle", json::Value("h")}}).text,
            "Recovery promises may already have been consumed. Cancellation cannot claim rollback; resume or repair the "
            "exact takeover instead.");
  EXPECT_EQ(run("approve_recovery_promotion", with("h", "c")).text, "Recovery takeover review is unavailable.");
  EXPECT_EQ(run("retry_recovery_promotion").text, kNotLinked);

  auto review = begin_review();
  ASSERT_TRUE(review.is_object());
  const auto handle = review.find("handle")->as_string();
  EXPECT_EQ(run("cancel_recovery_promotion_preparation", {{"handle", json::Value(handle + "0")}}).text,
            "Recovery takeover preparation changed or is unavailable.");
  EXPECT_EQ(begin_review(), review);

  EXPECT_FALSE(retained(recovery::kPreparationPendingEntryPrefix));

  auto cancelled = run("cancel_recovery_promotion_preparation", {{"handle", json::Value(handle)}});
  ASSERT_TRUE(cancelled.ok) << cancelled.text;
  EXPECT_EQ(cancelled.text, "null");
  EXPECT_EQ(run("resume_recovery_promotion_preparation").text, kIdle);
  EXPECT_EQ(recovery_->accepted_preparations(), 0u);
}

}  // namespace
}  // namespace quillmarsh::desktop::testing

namespace quillmarsh::desktop::testing {
namespace {

// The pending protected-enrollment review as the web UI sees it: shown while
// held, discarded only while nothing has been signed.
// A clock that ends its caller abnormally the first time it is read after
// the test helper made a signature: the approval signs under the
// preparation slot's lock and reads the clock again before letting go.
class FaultAfterSignatureClock final : public Clock {
 public:
  explicit FaultAfterSignatureClock(std::filesystem::path signed_log) : signed_log_(std::move(signed_log)) {}
  UtcTime now() const override {
    if (!faulted_ && std::filesystem::exists(signed_log_)) {
      faulted_ = true;
      throw std::runtime_error("clock fault after the signature");
    }
    return system_clock().now();
  }

 private:
  std::filesystem::path signed_log_;
  mutable bool faulted_ = false;
};

// An approval that ends abnormally while it holds the preparation slot
// leaves the slot poisoned: every command of the preparation then answers
// the slot's sentence until the program restarts. Run in a process of its
// own, as the poisoning outlives the test.
class PoisonedPreparation : public RecoveryPromotion {
 protected:
  // The approval ends abnormally after its signature, then every command
  // of the preparation is asked; 0 when each answered the slot's sentence.
  int fault_then_ask_every_command() {
    const auto signed_log = helper_.dir() / "signed";
    helper_.log_signatures_to(signed_log);
    FaultAfterSignatureClock clock(signed_log);
    services_->clock = &clock;
    auto review = begin_review();
    if (!review.is_object()) return 10;
    try {
      auto approved = approve_preparation(review);
      std::fprintf(stderr, "approval: %s\n", approved.text.c_str());
      return 11;
    } catch (const std::runtime_error&) {
    }
    if (!std::filesystem::exists(signed_log)) return 12;
    const std::vector<std::pair<const char*, json::Value::Object>> commands = {
        {"begin_recovery_promotion_preparation", {}},
        {"resume_recovery_promotion_preparation", {}},
        {"retry_recovery_promotion_preparation", {}},
        {"approve_recovery_promotion_preparation",
         with(review.find("handle")->as_string(), review.find("confirmation")->as_string())},
        {"cancel_recovery_promotion_preparation", {{"handle", review.find("handle")->as_string()}}},
    };
    for (const auto& [command, arguments] : commands) {
      const auto answer = run(command, arguments);
      if (answer.ok || answer.text != "Recovery takeover preparation is unavailable.") {
        std::fprintf(stderr, "%s: %s\n", command, answer.text.c_str());
        return 13;
      }
    }
    return recovery_->accepted_preparations() == 0 ? 0 : 14;
  }
};

// An approval that ends abnormally while it holds the preparation slot
// leaves the slot poisoned: every command of the preparation then answers
// the slot's sentence until the program restarts. Run in a process of its
// own, as the poisoning outlives the test.
TEST_F(PoisonedPreparation, AnApprovalEndingAbnormallyUnderTheSlotLeavesItUnavailable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(fault_then_ask_every_command()), ::testing::ExitedWithCode(0), "");
}

TEST_F(RecoveryPromotion, ThePendingProtectedEnrollmentReview) {
  ASSERT_TRUE(clear_pending_protected_enrollment_review());
  const ProtectedEnrollmentReviewView view{"sha256:" + std::string(64, 'e'), "enr-1", "member-2", "voter",
                                           "Adds member-2 as a voter.", 1'900'000'000, 1'900'000'600,
                                           "AUTHORIZE PROTECTED ACTOR"};
  const std::string changed = "The protected enrollment review changed or is unavailable.";
  EXPECT_EQ(run("pending_protected_profile_enrollment").text, "null");
  EXPECT_EQ(run("cancel_protected_profile_enrollment", {{"handle", json::Value(view.handle)}}).text, changed);

  ASSERT_TRUE(retain_pending_protected_enrollment_review({view, json::Value(), std::nullopt}));
  EXPECT_EQ(retain_pending_protected_enrollment_review({view, json::Value(), std::nullopt}).error().message,
            "Another protected enrollment review replaced the pending operation.");
  const std::string shown = json::write_text(kProtectedEnrollmentReviewView, view);
  EXPECT_TRUE(shown.starts_with(R"({"handle":"sha256:)"));
  EXPECT_EQ(run("pending_protected_profile_enrollment").text, shown);
  auto upper = view.handle;
  upper.replace(0, 6, "SHA256");
  EXPECT_EQ(run("cancel_protected_profile_enrollment", {{"handle", json::Value(upper)}}).text, changed);
  auto cancelled = run("cancel_protected_profile_enrollment", {{"handle", json::Value(view.handle)}});
  EXPECT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.text, "null");
  EXPECT_EQ(run("pending_protected_profile_enrollment").text, "null");

  // Once signed, the review stays until it is submitted.
  ASSERT_TRUE(retain_pending_protected_enrollment_review({view, json::Value(), std::nullopt}));
  ASSERT_TRUE(update_pending_protected_enrollment_review([](PendingProtectedEnrollmentReview& held) -> Outcome<void> {
    held.signedApproval = json::Value("signed");
    return {};
  }));
  EXPECT_EQ(run("cancel_protected_profile_enrollment", {{"handle", json::Value(view.handle)}}).text,
            "The approval was already signed and must be submitted or allowed to expire.");
  EXPECT_EQ(run("pending_protected_profile_enrollment").text, shown);
  ASSERT_TRUE(clear_pending_protected_enrollment_review());
}

}  // namespace
}  // namespace quillmarsh::desktop::testing

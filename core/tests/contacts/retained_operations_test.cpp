// The retained stages of a contact-point change: stored per app instance,
// believed only for the current principal, actor service and app instance,
// found and cancelled for the selected account; an approved stage is kept
// for resubmission unless it can no longer be submitted.

#include "core/contacts/retained_operations.hpp"

#include <gtest/gtest.h>

#include "core/contacts/contact_controller.hpp"
#include "core/contacts/contact_input_rules.hpp"

namespace quillmarsh::contacts {
namespace {

using json::Value;

// Prepared and pending stages are written for one default owner and then loaded, searched or
// cancelled through owners, accounts and operation ids that differ in one respect. Owners are
// built afresh for each call, so what persists between calls is the in-memory store. An app
// instance has one slot for each stage, so storing a stage again replaces the former one, and
// several tests rely on this to move to their next situation. The clock stays at this moment,
// which makes expiry a matter of the stored text alone.
const UtcTime kRetainedNow = UtcTime::from_unix_seconds(1'800'000'000);  // 2027-01-15T08:00:00Z

class RetainedOperations : public ::testing::Test {
 public:
  // The defaults match the values in prepared() and pending(), so changing one argument makes an
  // owner that differs from the stored stage in just that respect.
  ContactOwner owner(std::string principal = "prn_1", std::string actor = "https://actor.example",
                     std::string instance = "inst-1") {
    return ContactOwner{store_, std::move(principal), std::move(actor), std::move(instance)};
  }

  // The principal is fixed here and does not follow the owner, which is what lets a stage look
  // foreign to another owner. Account and operation id vary because finding and cancelling compare
  // them.
  PreparedMutation prepared(std::string operation_id = "op-1", std::string account = "acct-1") {
    PreparedMutation p;
    p.contract = std::string(kPreparedMutationContract);
    p.operationId = std::move(operation_id);
    p.accountDigest = contact_account_digest(account);
    p.principalDigest = contact_principal_digest("prn_1");
    p.actorOrigin = "https://actor.example";
    p.appInstanceId = "inst-1";
    p.operation = "enroll";
    p.subjectId = "subject-1";
    p.scope = ContactScope{"public", "home", "lane", std::nullopt};
    p.request = Value(Value::Object{{"operation", "enroll"}});
    return p;
  }

  // The default expiry is five minutes after the fixed clock, so a stage is live unless a test
  // passes another time.
  PendingMutation pending(std::string operation_id = "op-1", bool approved = false,
                          std::string expires = "2027-01-15T08:05:00Z") {
    PendingMutation p;
    p.contract = std::string(kPendingMutationContract);
    p.operationId = std::move(operation_id);
    p.accountDigest = contact_account_digest("acct-1");
    p.principalDigest = contact_principal_digest("prn_1");
    p.actorOrigin = "https://actor.example";
    p.appInstanceId = "inst-1";
    p.request = Value(Value::Object{{"operation", "advance"}});
    p.intent.intentId = "ksi_1";
    p.intent.expiresAt = std::move(expires);
    p.intent.contactPointMutation.operation = "advance";
    p.review = Value();
    p.reviewDigest = "sha256:" + std::string(64, 'a');
    // A retained result is what makes the stage approved. It names ksi_1, the same id as the
    // intent above, so that the two belong together.
    if (approved) p.result = keystead::ContactSigningResult{"c", "approved", "ksi_1", "h", "k", "pk", "sig"};
    return p;
  }

  // Kept beside the store, which is built over it, so that a test can reach the map's lock
  // directly; it must be declared before store_.
  std::shared_ptr<custody::StoredCredentialMap> map_ = std::make_shared<custody::StoredCredentialMap>();
  custody::CredentialStore store_ = custody::CredentialStore::in_memory(map_);
  ManualClock clock_{kRetainedNow};
};

TEST_F(RetainedOperations, StoredStagesReadBackForTheirOwnerOnly) {
  // An empty slot is a success that holds nothing and not an error, hence value() first and the
  // check for content after it.
  EXPECT_FALSE(load_pending_contact_mutation(owner()).value());
  EXPECT_FALSE(load_prepared_contact_mutation(owner()).value());
  ASSERT_TRUE(store_pending_contact_mutation(owner(), pending()));
  // Has the same operation id as the pending stage, yet both read back, so the two stages do not
  // share a slot.
  ASSERT_TRUE(store_prepared_contact_mutation(owner(), prepared()));
  EXPECT_EQ(load_pending_contact_mutation(owner()).value(), pending());
  EXPECT_EQ(load_prepared_contact_mutation(owner()).value(), prepared());

  // One owner differs by principal and the other by actor service; either difference alone is
  // enough for a refusal.
  for (const auto& other : {owner("prn_2"), owner("prn_1", "https://other.example")}) {
    EXPECT_EQ(load_pending_contact_mutation(other).error().message, kPendingForeign);
    EXPECT_EQ(load_prepared_contact_mutation(other).error().message, kPreparedForeign);
  }
  // Another app instance has slots of its own.
  EXPECT_FALSE(load_pending_contact_mutation(owner("prn_1", "https://actor.example", "inst-2")).value());
  // Still there for the owner: a refusal clears nothing.
  EXPECT_TRUE(load_pending_contact_mutation(owner()).value());
}

TEST_F(RetainedOperations, AReplacementControllerOnlyWithARehome) {
  auto revoke = pending();
  revoke.intent.contactPointMutation.operation = "revoke";
  // An empty record will do, as the mere presence of a replacement beside a revoke is what makes
  // the stage unacceptable.
  revoke.replacementController = ControllerRecord{};
  // Storing does not apply the rule, so the mismatch can be written and is refused on loading.
  ASSERT_TRUE(store_pending_contact_mutation(owner(), revoke));
  EXPECT_EQ(load_pending_contact_mutation(owner()).error().message, kPendingForeign);
  auto rehome = pending();
  // The opposite mismatch: a rehome that has no replacement controller is refused with the same
  // message.
  rehome.intent.contactPointMutation.operation = "rehome";
  ASSERT_TRUE(store_pending_contact_mutation(owner(), rehome));
  EXPECT_EQ(load_pending_contact_mutation(owner()).error().message, kPendingForeign);
}

TEST_F(RetainedOperations, UnreadableStagesAndAnUnavailableStore) {
  // Valid JSON whose contract is a number, so it is the reading of the record that fails and not
  // the parsing of the text.
  const std::string garbage = "{\"contract\":1}";
  ASSERT_TRUE(custody::write_stored_credential(
      store_, kContactApplicationId, std::string(kPendingSlotPrefix) + "inst-1",
      SecretBytes{std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(garbage.data()), garbage.size())}));
  EXPECT_EQ(load_pending_contact_mutation(owner()).error().message, kPendingInvalid);
  // Leaving the scope by an exception while the lock is held makes the map unusable from then on,
  // and the store reports this as unavailable. The thrown value is irrelevant. This has to come
  // last, since later store calls in the test fail.
  try {
    auto guard = map_->lock();
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(load_prepared_contact_mutation(owner()).error().message, kRetryStorageUnavailable);
  EXPECT_EQ(store_prepared_contact_mutation(owner(), prepared()).error().message, kRetryStorageUnavailable);
  // Clearing reports the failure too, although clearing an empty slot in a working store succeeds.
  EXPECT_EQ(clear_pending_contact_mutation(owner()).error().message, kRetryStorageUnavailable);
}

TEST_F(RetainedOperations, FindingNeedsTheOperationAndTheAccount) {
  EXPECT_TRUE(clear_pending_contact_mutation(owner()));  // nothing to clear is fine
  // With nothing stored the answer is that no operation is retained; once a stage exists, a wrong
  // account or a wrong id gives a different message.
  EXPECT_EQ(find_pending_contact_mutation(owner(), "acct-1", "op-1").error().message, kNoRetainedOperation);
  ASSERT_TRUE(store_pending_contact_mutation(owner(), pending()));
  EXPECT_TRUE(find_pending_contact_mutation(owner(), "acct-1", "op-1"));
  EXPECT_EQ(find_pending_contact_mutation(owner(), "acct-2", "op-1").error().message, kPendingOtherAccount);
  EXPECT_EQ(find_pending_contact_mutation(owner(), "acct-1", "op-2").error().message, kPendingOtherAccount);
  // An id of 129 characters gets the error for a malformed id. Had it only been compared with
  // op-1, it would have given the same message as op-2 above.
  EXPECT_EQ(find_pending_contact_mutation(owner(), "acct-1", std::string(129, 'o')).error().message,
            kBoundedIdRequired);
}

TEST_F(RetainedOperations, CancelLooksAtThePreparedStageFirst) {
  EXPECT_EQ(cancel_retained_contact_operation(owner(), "acct-1", "op-1", clock_).error().message,
            kNoRetainedOperation);
  ASSERT_TRUE(store_pending_contact_mutation(owner(), pending()));
  // The pending stage would match this account, but the prepared one has the same operation id and
  // another account, and it is looked at first, so the cancel is refused.
  ASSERT_TRUE(store_prepared_contact_mutation(owner(), prepared("op-1", "acct-2")));
  EXPECT_EQ(cancel_retained_contact_operation(owner(), "acct-1", "op-1", clock_).error().message,
            kPreparedOtherAccount);
  // Replaces the stage of acct-2, after which the same call succeeds. It removes the prepared
  // stage alone, so the pending one with the same id needs a second cancel.
  ASSERT_TRUE(store_prepared_contact_mutation(owner(), prepared()));
  EXPECT_EQ(cancel_retained_contact_operation(owner(), "acct-1", "op-1", clock_).value(), "op-1");
  EXPECT_FALSE(load_prepared_contact_mutation(owner()).value());
  EXPECT_TRUE(load_pending_contact_mutation(owner()).value());
  // Then the unapproved pending stage.
  EXPECT_EQ(cancel_retained_contact_operation(owner(), "acct-1", "op-1", clock_).value(), "op-1");
  EXPECT_FALSE(load_pending_contact_mutation(owner()).value());
}

TEST_F(RetainedOperations, AnApprovedStageIsKeptUntilItCanNeverBeSubmitted) {
  // An empty consumed value means that the service gave no answer, which is kept apart from a
  // definite no; neither lets a live approved stage be cancelled.
  struct Case {
    const char* name;
    std::string expires;
    std::optional<bool> consumed;
    bool cancelled;
  };
  // The expiry equal to the clock, 08:00:00, already counts as expired. An expiry that cannot be
  // read does not, so that stage is kept.
  const Case cases[] = {
      {"live intent", "2027-01-15T08:05:00Z", std::nullopt, false},
      {"live, service cannot tell", "2027-01-15T08:05:00Z", std::nullopt, false},
      {"live, not consumed", "2027-01-15T08:05:00Z", false, false},
      {"live but consumed at the service", "2027-01-15T08:05:00Z", true, true},
      {"expired this second", "2027-01-15T08:00:00Z", std::nullopt, true},
      {"expiry unreadable", "soon", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites whatever the previous case left in the slot, so a stage that was kept does not
    // affect the next case.
    ASSERT_TRUE(store_pending_contact_mutation(owner(), pending("op-1", true, c.expires)));
    // Captures the case by reference, which is sound because the check is used only within this
    // round of the loop.
    IntentConsumedCheck consumed = [&c](const PendingMutation&) { return c.consumed; };
    auto answer = cancel_retained_contact_operation(owner(), "acct-1", "op-1", clock_, consumed);
    EXPECT_EQ(answer.has_value(), c.cancelled);
    if (!answer) {
      EXPECT_EQ(answer.error().message, kApprovedNotCancellable);
    }
    // Looks at the slot as well as the answer: a refused cancel must leave the stage for
    // resubmission, and a successful one must remove it.
    EXPECT_EQ(load_pending_contact_mutation(owner()).value().has_value(), !c.cancelled);
  }
}

}  // namespace
}  // namespace quillmarsh::contacts

// The inventories and the account-space self-unlink through the program's
// command table, against the fake authentication service that vouches for
// each request's gateway proof and the fake actor service that accepts
// only proven requests, carries an unlink out only for the review it handed
// out and writes its receipt from what it did. The pending record lives in
// the in-memory credential store, so an unlink whose answer was lost can be
// verified by a later status call.

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/text/digest_text.hpp"
#include "core/account_space/pending_mutation.hpp"
#include "desktop/src/activation_states.hpp"
#include "desktop/tests/account_gate/linked_fixture.hpp"
#include "tests/support/fake_account_space_actor.hpp"
#include "tests/support/record_check_documents.hpp"

namespace quillmarsh::desktop::testing {
namespace {

using test_docs::parse;
using test_docs::with;

// Has to match the text byte for byte. The same words are handed to the page as
// requiredConfirmation in kReviewed.
constexpr std::string_view kConfirmation = "SEPARATE THIS IDENTITY";
constexpr std::string_view kMismatch = "runtime returned an invalid or mismatched public contract";
// Followed by the app instance id, this names the entry in the credential store. If it no longer
// matched the name the program uses, pending_text() would find nothing, and the checks that the
// record is gone would pass without proving it.
constexpr std::string_view kPendingEntry = "account-space-self-unlink-pending-v1:";

// The id is pasted into the JSON text as it stands, so it must not contain quotes or backslashes.
json::Value closure_summary(std::string id) {
  return parse(R"({"operationId":")" + id + R"(","boundaryStatus":"boundary_committed",
      "accessClosureStatus":"revocations_pending","userauthStatus":"pending",
      "ownerClosure":[{"ownerFamily":"userauth","ownerLane":"primary","status":"pending",
        "categories":["credentials","keystead_hosts"],"residualExposureCategories":["keystead_hosts"],
        "acknowledgedAt":""}],
      "requiredFollowUp":["offline_copy_review"],"updatedAt":"2026-03-01T10:05:00Z"})");
}

// Ids count up from op-1000, so they are distinct and their order can be checked. The truncated
// flag is set by the caller and does not follow from the count.
json::Value closure_inventory(std::size_t count, bool truncated = false) {
  json::Value::Array items;
  for (std::size_t i = 0; i < count; ++i) items.push_back(closure_summary("op-" + std::to_string(1000 + i)));
  return json::Value(json::Value::Object{{"contractFamily", "actor-device-access-closure-inventory"},
                                         {"contractVersion", "1"},
                                         {"items", json::Value(std::move(items))},
                                         {"truncated", truncated}});
}

// Lane and evidence status are the two parts the tests vary: the lane keeps owners distinct, and
// the status decides whether an owner counts as complete.
json::Value dependency_owner(std::string lane, std::string evidence) {
  return parse(R"({"ownerFamily":"userauth","ownerLane":")" + lane + R"(","evidenceStatus":")" + evidence + R"(",
      "categories":["active_credentials","active_sessions"],"activeCredentialCardinality":"one",
      "activeSessionCardinality":"multiple","observedAt":"2026-03-01T10:00:00Z","expiresAt":"2026-03-01T11:00:00Z"})");
}

// The all_fresh flag is taken as given and not worked out from the owners, so a test can build an
// inventory that contradicts itself.
json::Value dependency_inventory(std::vector<json::Value> owners, bool all_fresh) {
  return json::Value(json::Value::Object{{"contractFamily", "actor-security-dependency-inventory"},
                                         {"contractVersion", "1"},
                                         {"evidenceClass", "owner_signed_latest_snapshot"},
                                         {"items", json::Value(std::move(owners))},
                                         {"allOwnersFreshComplete", all_fresh}});
}

// Each test starts linked as prn_0001 in the space as_0001. Commands go through run_with_states,
// the fake actor records and checks each request, and the pending record is read straight from the
// credential store.
class AccountSpaceCommands : public LinkedFixture {
 protected:
  void SetUp() override {
    LinkedFixture::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone. Without this line,
    // link() would run on a half-built fixture.
    if (HasFatalFailure()) return;
    link();
  }

  // Looks the command up in the table and calls its body directly. The environment is rebuilt for
  // each call but points to the same states_ and services_, which is how a review made by one call
  // can be used by a later one.
  CommandAnswer run_with_states(std::string command, json::Value::Object arguments = {}) {
    CommandEnvironment environment{&states_, nullptr, nullptr, services_};
    Invocation invocation{std::move(command), json::Value(std::move(arguments)), "main", nullptr};
    // The lookup uses the name inside the invocation because the parameter has just been moved
    // from.
    const auto* entry = command_table().find(invocation.command);
    if (entry == nullptr) return {false, "Command not found"};
    CommandCall call(invocation, environment);
    auto result = entry->body(call);
    if (!result) return {false, result.error().message};
    return {true, result->text};
  }

  CommandAnswer execute(std::string_view confirmation = kConfirmation) {
    return run_with_states("execute_account_space_self_unlink", {{"confirmation", std::string(confirmation)}});
  }

  // An empty result means that no record is stored. Otherwise the raw bytes are copied into a
  // string that no longer depends on the store's buffer.
  std::optional<std::string> pending_text() const {
    auto read = custody::read_stored_credential(store_, kApp, std::string(kPendingEntry) + std::string(kInstance));
    if (!read.found()) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(read.bytes().data()), read.bytes().size());
  }

  // Counts recorded requests whose gateway proof did not hold; the tests that use it expect 0.
  std::size_t unproven_requests() const {
    std::size_t n = 0;
    for (const auto& check : space.checks()) n += check.gateway_proof_ok ? 0 : 1;
    return n;
  }

  // Lives as long as the fixture, so what one command leaves in it is there for the next command
  // of the same test, and the next test starts from a fresh one.
  ActivationStates states_;
  // Adds its routes to the fixture's actor server and uses userauth to vouch for proofs. Both
  // belong to the base class and so exist before this member is built.
  test_support::FakeAccountSpaceActor space{actor.http(), userauth, "prn_0001", "as_0001"};
};

// The answers are compared as whole texts, so key order and the explicit nulls count too. Of the
// five, the reviewed state alone carries a count and a confirmation.
const std::string kReviewed = R"({"state":"reviewed","membershipCount":3,"requiredConfirmation":"SEPARATE THIS IDENTITY"})";
const std::string kCompleted = R"({"state":"completed","membershipCount":null,"requiredConfirmation":null})";
const std::string kIdle = R"({"state":"idle","membershipCount":null,"requiredConfirmation":null})";
const std::string kVerificationPending =
    R"({"state":"verification_pending","membershipCount":null,"requiredConfirmation":null})";
const std::string kRetryAllowed = R"({"state":"retry_allowed","membershipCount":null,"requiredConfirmation":null})";

// ---- inventories --------------------------------------------------------------------------

TEST_F(AccountSpaceCommands, ClosureOperationsAnswerTheItemsAloneInOrder) {
  // Marked as truncated on purpose, so the test can show that the flag is dropped from the answer.
  space.set_closure_inventory(closure_inventory(2, true));
  auto answer = run_with_states("device_access_closure_operations");
  ASSERT_TRUE(answer.ok) << answer.text;
  auto items = json::parse(answer.text);
  ASSERT_TRUE(items && items->is_array());
  // Fatal, since the next line reads the first item.
  ASSERT_EQ(items->as_array().size(), 2u);
  EXPECT_EQ(items->as_array()[0].find("operationId")->as_string(), "op-1000");
  // Keys in declaration order, no truncation flag, no contract names.
  EXPECT_TRUE(answer.text.starts_with(R"([{"operationId":"op-1000","boundaryStatus":"boundary_committed",)"))
      << answer.text;
  EXPECT_EQ(answer.text.find("truncated"), std::string::npos);
  EXPECT_EQ(unproven_requests(), 0u);

  space.set_closure_inventory(closure_inventory(0));
  // An inventory without items is a valid answer and gives an empty array, not null or an error.
  EXPECT_EQ(run_with_states("device_access_closure_operations").text, "[]");
}

TEST_F(AccountSpaceCommands, ClosureInventoriesThatAreRefused) {
  struct Case {
    const char* what;
    json::Value inventory;
    std::string sentence;
  };
  // Each entry changes one thing in an inventory that is otherwise well formed. The third argument
  // of with() is JSON text, which is why the string values carry their own quotes. Wrong values
  // give the mismatch sentence, while an unknown key is reported with its name and the keys that
  // were expected.
  const Case cases[] = {
      {"33 operations", closure_inventory(33), std::string(kMismatch)},
      {"version 1.0", with(closure_inventory(1), "contractVersion", R"("1.0")"), std::string(kMismatch)},
      {"family one letter off", with(closure_inventory(1), "contractFamily", R"("actor-device-access-closure-inventorz")"),
       std::string(kMismatch)},
      {"an extra key", with(closure_inventory(1), "extra", "1"),
       "actor-hub returned an invalid public contract: unknown field `extra`, expected one of `contractFamily`, "
       "`contractVersion`, `items`, `truncated`"},
  };
  for (const auto& c : cases) {
    space.set_closure_inventory(c.inventory);
    auto answer = run_with_states("device_access_closure_operations");
    EXPECT_FALSE(answer.ok) << c.what;
    EXPECT_EQ(answer.text, c.sentence) << c.what;
  }
}

TEST_F(AccountSpaceCommands, DependencyInventoryIsAnsweredWholeOrNotAtAll) {
  space.set_dependency_inventory(dependency_inventory({dependency_owner("primary", "fresh_complete")}, true));
  auto answer = run_with_states("security_dependency_inventory");
  ASSERT_TRUE(answer.ok) << answer.text;
  // In contrast to the closure command, the envelope is kept here: contract names first, then the
  // items, then the flag.
  EXPECT_TRUE(answer.text.starts_with(
      R"({"contractFamily":"actor-security-dependency-inventory","contractVersion":"1","evidenceClass":"owner_signed_latest_snapshot","items":[{"ownerFamily":"userauth")"))
      << answer.text;
  EXPECT_TRUE(answer.text.ends_with(R"(],"allOwnersFreshComplete":true})")) << answer.text;

  std::vector<json::Value> sixty_four;
  // Sixty-four owners with distinct lanes are accepted, so an inventory of that size is still
  // answered in full.
  for (int i = 0; i < 64; ++i) sixty_four.push_back(dependency_owner("lane-" + std::to_string(i), "fresh_complete"));
  space.set_dependency_inventory(dependency_inventory(sixty_four, true));
  EXPECT_TRUE(run_with_states("security_dependency_inventory").ok);

  // The flag has to say exactly what the owners show, so it is refused when it claims too much and
  // also when it claims too little. An empty list is refused even with the flag true, although
  // every one of zero owners would be complete.
  const std::vector<std::pair<const char*, json::Value>> refused = {
      {"flag true with an incomplete owner",
       dependency_inventory({dependency_owner("a", "fresh_complete"), dependency_owner("b", "fresh_incomplete")}, true)},
      {"flag false with every owner complete", dependency_inventory({dependency_owner("a", "fresh_complete")}, false)},
      {"no owners", dependency_inventory({}, true)},
  };
  for (const auto& [what, inventory] : refused) {
    space.set_dependency_inventory(inventory);
    auto failed = run_with_states("security_dependency_inventory");
    EXPECT_FALSE(failed.ok) << what;
    EXPECT_EQ(failed.text, kMismatch) << what;
  }
}

TEST_F(AccountSpaceCommands, ServiceRefusalsCarryStatusAndTrimmedDetail) {
  // The body is not JSON, so it can serve as no more than a detail; its outer spaces and the
  // newline are trimmed off.
  space.script_dependency_inventory(test_support::ScriptedAnswer::json(503, "  overloaded \n"));
  auto answer = run_with_states("security_dependency_inventory");
  EXPECT_FALSE(answer.ok);
  // The status as the shared error sentence writes it, and the detail trimmed.
  EXPECT_TRUE(answer.text.starts_with("actor-hub rejected the request (503")) << answer.text;
  EXPECT_TRUE(answer.text.ends_with("): overloaded")) << answer.text;

  // The contract family is wrong as well, yet the answer speaks of secret data, so the search for
  // secret-bearing keys comes before the contract checks.
  space.script_closure_inventory(test_support::ScriptedAnswer::json(200, R"({"contractFamily":"x","password":"p"})"));
  auto secret = run_with_states("device_access_closure_operations");
  EXPECT_FALSE(secret.ok);
  EXPECT_EQ(secret.text, services::CoreError(services::CoreErrorKind::SecretBearingData).sentence());
}

// ---- self-unlink --------------------------------------------------------------------------

TEST_F(AccountSpaceCommands, ReviewThenExecuteSeparatesTheIdentity) {
  // Without a pending record, status is answered locally, as the empty list of checks on the next
  // line shows.
  EXPECT_EQ(run_with_states("account_space_self_unlink_status").text, kIdle);
  EXPECT_TRUE(space.checks().empty()) << "status without a pending record asks nothing";

  auto review = run_with_states("review_account_space_self_unlink");
  ASSERT_TRUE(review.ok) << review.text;
  EXPECT_EQ(review.text, kReviewed);

  // Read before the unlink, because carrying it out moves the identity to another space and the
  // body must match what was reviewed.
  const std::string digest = space.membership_digest();
  auto done = execute();
  ASSERT_TRUE(done.ok) << done.text;
  EXPECT_EQ(done.text, kCompleted);
  EXPECT_FALSE(pending_text()) << "a verified receipt removes the pending record";
  ASSERT_EQ(space.completed_operations().size(), 1u);
  // The fake has really moved the identity, so the completed state rests on more than the answer's
  // text.
  EXPECT_NE(space.account_space_id(), "as_0001");
  EXPECT_EQ(unproven_requests(), 0u);

  // The unlink body: six keys in ascending byte order, numbers as numbers.
  const auto checks = space.checks();
  // The reference points into the local copy of the checks, which must stay alive while sent is
  // used. The unlink is the last request made so far.
  const auto& sent = checks.back();
  EXPECT_EQ(sent.method, "POST");
  const std::string op = space.completed_operations()[0];
  // The prefix takes 12 of the 48 characters, which leaves 36 for the part that tells operations
  // apart.
  EXPECT_EQ(op.size(), 48u);
  EXPECT_TRUE(op.starts_with("asu_desktop_"));
  // Compared as text, so both the key order and the unquoted 7 and 3 are fixed. The digest and the
  // review token come from the review, and the operation id is the one the fake recorded.
  EXPECT_EQ(sent.body, R"({"accountSpaceId":"as_0001","accountSpaceRevision":7,"membershipCount":3,"membershipDigest":")" +
                           digest + R"(","operationId":")" + op +
                           R"(","reviewToken":"unlink-review-token-0001"})");

  // The review was used up.
  auto again = execute();
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.text, "Review account separation again before continuing.");
  // The refused second attempt left no pending record, since status is idle again.
  EXPECT_EQ(run_with_states("account_space_self_unlink_status").text, kIdle);
}

TEST_F(AccountSpaceCommands, ConfirmationMustBeExactBeforeAnythingElse) {
  // Lower case, a trailing space, a leading space and nothing at all: the text is neither trimmed
  // nor folded before it is compared.
  for (std::string_view typed : {"separate this identity", "SEPARATE THIS IDENTITY ", " SEPARATE THIS IDENTITY", ""}) {
    auto answer = execute(typed);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "Type the exact account separation confirmation.") << "[" << typed << "]";
  }
  // With the right text the answer moves on to the missing review, which shows the order of the
  // two checks. Neither of them contacts the service.
  auto without_review = execute();
  EXPECT_EQ(without_review.text, "Review account separation again before continuing.");
  EXPECT_TRUE(space.checks().empty());
}

TEST_F(AccountSpaceCommands, RefusedReviewsKeepTheEarlierOne) {
  ASSERT_EQ(run_with_states("review_account_space_self_unlink").text, kReviewed);
  // A review must be for the session's own space and have a plausible size: 1 and 257 members are
  // refused, while the unedited 3 is accepted.
  const std::vector<std::pair<const char*, std::function<void(json::Value&)>>> edits = {
      {"another space", [](json::Value& r) { r.as_object()["accountSpaceId"] = json::Value("as_0002"); }},
      {"one member", [](json::Value& r) { r.as_object()["membershipCount"] = json::Value(std::uint64_t{1}); }},
      {"257 members", [](json::Value& r) { r.as_object()["membershipCount"] = json::Value(std::uint64_t{257}); }},
  };
  for (const auto& [what, edit] : edits) {
    space.edit_review = edit;
    auto answer = run_with_states("review_account_space_self_unlink");
    EXPECT_FALSE(answer.ok) << what;
    EXPECT_EQ(answer.text, kMismatch) << what;
  }
  space.edit_review = nullptr;
  // The stored review is still the first one, which the service accepts.
  auto done = execute();
  EXPECT_EQ(done.text, kCompleted);
}

TEST_F(AccountSpaceCommands, RefusedReceiptsLeaveThePendingRecordForStatusToSettle) {
  // Each edit falsifies one statement of the receipt. The space was reviewed at revision 7, so a
  // receipt that still gives 7 as the former revision shows no change.
  const std::vector<std::pair<const char*, std::function<void(json::Value&)>>> edits = {
      {"former revision not advanced",
       [](json::Value& r) { r.as_object()["formerAccountSpaceRevision"] = json::Value(std::uint64_t{7}); }},
      {"new space equals former", [](json::Value& r) { r.as_object()["newAccountSpaceId"] = json::Value("as_0001"); }},
      {"ownership migrated", [](json::Value& r) { r.as_object()["ownershipMigrated"] = json::Value(true); }},
      {"another principal", [](json::Value& r) { r.as_object()["detachedPrincipalId"] = json::Value("prn_0002"); }},
  };
  for (const auto& [what, edit] : edits) {
    // The shared space again, and a fresh review, for each case.
    space.rejoin("as_0001");
    // The edit left over from the previous case is removed before a new review begins, and the
    // next one is set after that review has passed.
    space.edit_receipt = nullptr;
    ASSERT_EQ(run_with_states("review_account_space_self_unlink").text, kReviewed) << what;
    space.edit_receipt = edit;
    auto answer = execute();
    EXPECT_FALSE(answer.ok) << what;
    EXPECT_EQ(answer.text, kMismatch) << what;
    // The record must outlive a refused receipt: the service has already acted, and the record is
    // what a later status call uses to find out.
    ASSERT_TRUE(pending_text()) << what;
    // While the record exists, review and execute refuse.
    EXPECT_EQ(run_with_states("review_account_space_self_unlink").text,
              "A prior account separation still needs verification.")
        << what;
    EXPECT_EQ(execute().text, "A prior account separation still needs verification.") << what;
    // The service did carry it out: status proves it and clears the record.
    EXPECT_EQ(run_with_states("account_space_self_unlink_status").text, kCompleted) << what;
    // Removing the record once the outcome is proved also lets the next round of the loop review
    // again.
    EXPECT_FALSE(pending_text()) << what;
  }
}

// A reviewed revision at the top of the range has no successor: a receipt
// whose former revision wrapped around to 0 proves nothing and is refused.
TEST_F(AccountSpaceCommands, AReceiptAfterTheLastRevisionIsRefused) {
  // The highest 64-bit value is 18446744073709551615, and adding 1 to it wraps to 0. A comparison
  // by plain addition would take that 0 for the successor.
  space.set_membership(std::numeric_limits<std::uint64_t>::max(), 3);
  ASSERT_EQ(run_with_states("review_account_space_self_unlink").text, kReviewed);
  auto answer = execute();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, kMismatch);
  // The record stays, as it does for the other refused receipts, because the unlink may have been
  // carried out.
  EXPECT_TRUE(pending_text());
}

TEST_F(AccountSpaceCommands, StatusSettlesALostAnswer) {
  ASSERT_EQ(run_with_states("review_account_space_self_unlink").text, kReviewed);
  // Changes the status of the answer but not the work: the fake still performs the unlink, which
  // the final completed status confirms.
  space.unlink_answer_status = 502;
  auto lost = execute();
  EXPECT_FALSE(lost.ok);
  EXPECT_TRUE(lost.text.starts_with("actor-hub rejected the request (502")) << lost.text;
  ASSERT_TRUE(pending_text());

  // The service cannot say: the record stays.
  space.status_answer = test_support::ScriptedAnswer::json(503, "busy");
  EXPECT_EQ(run_with_states("account_space_self_unlink_status").text, kVerificationPending);
  // The fixed 503 answer is lifted so that the edits below act on the fake's real status.
  space.status_answer.reset();
  space.edit_status = [](json::Value& s) { s.as_object()["status"] = json::Value("running"); };
  EXPECT_EQ(run_with_states("account_space_self_unlink_status").text, kVerificationPending);
  // Replaces the previous edit, so the status itself is valid again and the extra key is the
  // single fault. An unreadable answer counts as undecided, not as failed, and the record is kept.
  space.edit_status = [](json::Value& s) { s.as_object()["extra"] = json::Value(1); };
  EXPECT_EQ(run_with_states("account_space_self_unlink_status").text, kVerificationPending);
  ASSERT_TRUE(pending_text());
  space.edit_status = nullptr;
  // The same record, now met by an unedited answer, settles the question, so waiting through the
  // unclear answers lost nothing.
  EXPECT_EQ(run_with_states("account_space_self_unlink_status").text, kCompleted);
  EXPECT_FALSE(pending_text());
}

TEST_F(AccountSpaceCommands, StatusAllowsARetryWhenTheServiceNeverSawTheUnlink) {
  auto store = custody::CredentialStore(store_);
  // The record belongs to the linked principal, but its operation id was not sent to the fake,
  // which is the state left when a request gets lost on its way.
  auto record = account_space::make_pending_mutation("asu_desktop_never_sent_0001", "prn_0001", system_clock());
  ASSERT_TRUE(account_space::store_pending_mutation(store, account_space::PendingMutationKind::SelfUnlink,
                                                    std::string(kInstance), record));
  EXPECT_EQ(run_with_states("account_space_self_unlink_status").text, kRetryAllowed);
  // Once the service says it does not know the operation, the record has no more use. Removing it
  // is what makes the next status idle and a new review possible.
  EXPECT_FALSE(pending_text());
  EXPECT_EQ(run_with_states("account_space_self_unlink_status").text, kIdle);
}

TEST_F(AccountSpaceCommands, AnotherIdentitysPendingRecordIsRemovedWithAWarning) {
  // The session is linked as prn_0001, so a record for prn_9999 in the same instance's entry
  // belongs to somebody else.
  auto record = account_space::make_pending_mutation("asu_desktop_other_0001", "prn_9999", system_clock());
  ASSERT_TRUE(account_space::store_pending_mutation(store_, account_space::PendingMutationKind::SelfUnlink,
                                                    std::string(kInstance), record));
  auto warned = run_with_states("account_space_self_unlink_status");
  // Reported as an error although the record is removed, so the person learns that another
  // identity's separation was left unverified.
  EXPECT_FALSE(warned.ok);
  EXPECT_EQ(warned.text, account_space::other_principal_record_warning(account_space::PendingMutationKind::SelfUnlink));
  EXPECT_FALSE(pending_text());
  // Said once; afterwards this identity proceeds.
  EXPECT_EQ(run_with_states("account_space_self_unlink_status").text, kIdle);
  // With the foreign record gone, a new review is no longer blocked by a pending separation.
  EXPECT_EQ(run_with_states("review_account_space_self_unlink").text, kReviewed);
}

}  // namespace
}  // namespace quillmarsh::desktop::testing

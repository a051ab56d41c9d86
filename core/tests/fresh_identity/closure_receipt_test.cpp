// The closure receipt in an in-memory credential store: kept and reused for
// exactly its closure, refused and left alone for any other, bounded, and
// removed whether or not it is there.

#include "core/fresh_identity/closure_receipt.hpp"
#include "core/fresh_identity/separation_journal.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace quillmarsh::fresh_identity {
namespace {

// Stores, reuses and clears a closure receipt over a shared in-memory credential map, and looks at
// the raw stored text beside the results. A receipt is bound to three values, the closure id, the
// old app instance and the candidate instance, and it comes back when all three match. put_text()
// plants raw text without going through the store function, and text() reads the entry back, so a
// refusal can be shown to leave it unchanged.
const std::string kClosure = fresh_identity_closure_operation_id("fresh_op_0001");

class ClosureReceiptTest : public ::testing::Test {
 protected:
  // Declared before entry_ because members are initialised in declaration order and entry_ opens
  // its store over this map.
  std::shared_ptr<custody::StoredCredentialMap> map_ = std::make_shared<custody::StoredCredentialMap>();
  ClosureReceiptEntry entry_{custody::CredentialStore::in_memory(map_)};
  account_service::ActorLifecycleReceipt receipt_{"quillmarsh.actor.lifecycle-receipt.v1",
                                                   "lrc_1",
                                                   "revoke_device_account_enrollment",
                                                   "dacct_1",
                                                   "denr_1",
                                                   "runtime-1",
                                                   "trust-1",
                                                   "2026-03-01T12:00:00Z",
                                                   "2026-03-01T12:10:00Z",
                                                   "sig_1"};

  // A fatal assertion here ends this helper, not the test that called it.
  void put_text(const std::string& text) {
    ASSERT_TRUE(custody::write_stored_credential(
        entry_.store, entry_.service, kClosureReceiptEntry,
        SecretBytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))));
  }
  std::optional<std::string> text() const {
    auto read = custody::read_stored_credential(entry_.store, entry_.service, kClosureReceiptEntry);
    if (!read.found()) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(read.bytes().data()), read.bytes().size());
  }
};

TEST_F(ClosureReceiptTest, KeptInFieldOrderAndReusedForItsClosure) {
  // The outer result tells whether the lookup worked and the inner one whether a receipt was
  // there, so an empty store is a success holding nothing.
  auto none = reuse_fresh_identity_closure_receipt(entry_, kClosure, "inst-old", "freshapp_1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(store_fresh_identity_closure_receipt(entry_, kClosure, "inst-old", "freshapp_1", receipt_));
  EXPECT_TRUE(text()->starts_with(R"({"contract":"quillmarsh.desktop.fresh-identity-closure-receipt.v1",)"
                                  R"("closureOperationId":")" + kClosure + R"(","oldAppInstanceId":"inst-old",)"
                                  R"("candidateAppInstanceId":"freshapp_1","lifecycleReceipt":{"contract":)"))
      << *text();
  auto reused = reuse_fresh_identity_closure_receipt(entry_, kClosure, "inst-old", "freshapp_1");
  ASSERT_TRUE(reused && *reused);
  EXPECT_EQ(**reused, receipt_);
}

TEST_F(ClosureReceiptTest, AReceiptOfAnythingElseIsRefusedAndLeftInPlace) {
  ASSERT_TRUE(store_fresh_identity_closure_receipt(entry_, kClosure, "inst-old", "freshapp_1", receipt_));
  const auto stored = text();
  struct Case {
    std::string closure, old_instance, candidate;
  };
  // Each row changes one of the three bound values and keeps the other two. The zero id has the
  // usual form, "fic_" and 48 hex digits, so it is refused for its value and not its shape.
  const Case cases[] = {
      {"fic_" + std::string(48, '0'), "inst-old", "freshapp_1"},
      {kClosure, "inst-other", "freshapp_1"},
      {kClosure, "inst-old", "freshapp_2"},
  };
  for (const auto& c : cases) {
    auto refused = reuse_fresh_identity_closure_receipt(entry_, c.closure, c.old_instance, c.candidate);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Protected closure-receipt record is substituted.");
    EXPECT_EQ(text(), stored);
  }
  // Another contract is a substitution too.
  std::string other = *stored;
  // "closure-receipt.v1" is 18 characters long, and the replacement has the same length, so the
  // rest of the JSON stays intact.
  other.replace(other.find("closure-receipt.v1"), 18, "closure-receipt.v2");
  put_text(other);
  EXPECT_EQ(reuse_fresh_identity_closure_receipt(entry_, kClosure, "inst-old", "freshapp_1").error(),
            "Protected closure-receipt record is substituted.");
}

TEST_F(ClosureReceiptTest, UnreadableOrOversizedTextIsInvalid) {
  // Damaged text gets the "invalid" sentence, which sets it apart from a well-formed receipt of
  // another closure.
  for (const std::string& bad : {std::string("{}"), std::string("not json"), std::string(8193, ' ')}) {
    put_text(bad);
    auto refused = reuse_fresh_identity_closure_receipt(entry_, kClosure, "inst-old", "freshapp_1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Protected closure-receipt record is invalid.");
    EXPECT_EQ(text(), bad);
  }
  // A receipt that would not fit is never written.
  ASSERT_TRUE(clear_fresh_identity_closure_receipt(entry_));
  // The signature alone takes 8192 bytes, so the keys and other fields push the encoded text
  // beyond that.
  receipt_.actorSignature = std::string(8192, 's');
  EXPECT_EQ(store_fresh_identity_closure_receipt(entry_, kClosure, "inst-old", "freshapp_1", receipt_).error(),
            "Protected closure-receipt record is invalid.");
  // This relies on the clear above as well: without it the last bad text of the loop would still
  // be stored.
  EXPECT_FALSE(text());
}

TEST_F(ClosureReceiptTest, ClearingSucceedsWhetherOrNotOneIsStored) {
  EXPECT_TRUE(clear_fresh_identity_closure_receipt(entry_));
  ASSERT_TRUE(store_fresh_identity_closure_receipt(entry_, kClosure, "inst-old", "freshapp_1", receipt_));
  EXPECT_TRUE(clear_fresh_identity_closure_receipt(entry_));
  EXPECT_FALSE(text());
}

// Kept receipts are bound to this id, so a changed derivation would no longer find them.
TEST(ClosureOperationId, KnownAnswer) {
  // Worked by hand: the first 48 hex digits of SHA-256 over
  // "quillmarsh.fresh-identity.closure.v1\nfresh_op_0001\n".
  EXPECT_EQ(fresh_identity_closure_operation_id("fresh_op_0001"), "fic_5b72a792761a593635d57201a38cd5e2801cf17427085cf4");
}

}  // namespace
}  // namespace quillmarsh::fresh_identity

/*
 * Drives begin, load, store and cancel for the receiving side of a device transfer against an
 * in-memory credential store, with a fixed time and seeded random sources. Begin writes an active
 * state and returns its invitation as frames; the first test rebuilds those frames and compares
 * them with what load reads back. The calls share one stored entry, so the order of steps within a
 * test matters. The last test stores hand-built active, consuming and completed states directly to
 * show which are refused.
 */
#include "core/key_transfer/target_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <atomic>
#include <thread>

#include "base/time/rfc3339.hpp"
#include "core/key_transfer/transfer_encodings.hpp"

namespace quillmarsh::key_transfer {
namespace {

using namespace std::chrono_literals;

// The 123 ms fraction shows that times keep their milliseconds: five minutes later is
// 10:05:00.123Z, not a whole second.
const UtcTime kTargetNow = parse_rfc3339("2026-05-01T10:00:00.123Z").value();

class TargetStateTest : public ::testing::Test {
 protected:
  // Shared with store_, so that put_raw can write beneath it. It must stay declared before store_,
  // because members are initialised in declaration order and store_ is built from it.
  std::shared_ptr<custody::StoredCredentialMap> map_ = std::make_shared<custody::StoredCredentialMap>();
  custody::CredentialStore store_ = custody::CredentialStore::in_memory(map_);
  DeterministicRandom random_{23};

  // Writes text under the account that load_target_state reads, replacing any entry there and
  // bypassing the checks in store_target_state. The guard gives up the map's lock on return,
  // before a test calls the store again.
  void put_raw(std::string_view text) {
    auto guard = map_->lock();
    (**guard).insert_or_assign({std::string(kDesktopApplicationId), std::string(kTargetStateAccount)},
                               SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  }
};

TEST_F(TargetStateTest, BeginShowsFramesThatReassembleToTheStoredInvitation) {
  auto begun = begin_device_transfer_receive(store_, "keystead-host:app-target", kTargetNow, random_);
  ASSERT_TRUE(begun) << begun.error().message;
  EXPECT_EQ(begun->invitationId.size(), 36u);
  EXPECT_EQ(begun->expiresAt, "2026-05-01T10:05:00.123Z");

  auto carrier = reassemble_carrier_frames(begun->invitationFrames);
  ASSERT_TRUE(carrier);
  EXPECT_EQ(carrier->transferId, begun->invitationId);
  EXPECT_EQ(carrier->payloadKind, "invitation");
  auto invitation = deserialize_key_replication_invitation(carrier->payload);
  ASSERT_TRUE(invitation);
  EXPECT_EQ(invitation->comparisonCode, begun->comparisonCode);
  EXPECT_EQ(invitation->createdAt, "2026-05-01T10:00:00.123Z");
  EXPECT_EQ(invitation->transports, (std::vector<std::string>{"file", "qr"}));
  EXPECT_EQ(invitation->pairingNonce.size(), 36u);
  EXPECT_EQ(invitation->recipient.recipientId.size(), 28u);
  EXPECT_TRUE(validate_key_replication_invitation(*invitation, kTargetNow));

  auto state = load_target_state(store_);
  // There are two layers to test: the load itself may fail, and a load that works may find no
  // state.
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->state, "active");
  EXPECT_EQ((*state)->invitation, *invitation);
  EXPECT_FALSE((*state)->privateKeyPkcs8Base64.empty());
  EXPECT_NE(serialize_receive_transfer_invitation(*begun).find("\"invitationFrames\":[{\"format\""),
            std::string::npos);
}

TEST_F(TargetStateTest, OneInvitationAtATimeUntilCancelledOrExpired) {
  EXPECT_EQ(begin_device_transfer_receive(store_, "keystead-host", kTargetNow, random_).error().message,
            "device transfer target must be an authenticated Keystead host");
  ASSERT_TRUE(begin_device_transfer_receive(store_, "keystead-host:a", kTargetNow, random_));
  // The invitation lasts 300 s. At 299 s it still blocks a new one; at exactly 300 s it counts as
  // expired and is replaced without a cancel.
  EXPECT_EQ(begin_device_transfer_receive(store_, "keystead-host:a", kTargetNow + 299s, random_).error().message,
            "another device transfer invitation is already active");
  ASSERT_TRUE(begin_device_transfer_receive(store_, "keystead-host:a", kTargetNow + 300s, random_));
  ASSERT_TRUE(cancel_device_transfer_receive(store_));
  // Cancelling with nothing stored still succeeds, and the load after it reports an absent state
  // rather than an error.
  EXPECT_TRUE(cancel_device_transfer_receive(store_));
  EXPECT_FALSE(*load_target_state(store_));
  ASSERT_TRUE(begin_device_transfer_receive(store_, "keystead-host:a", kTargetNow, random_));
}

// Two begins at once: the lock over load-decide-store lets exactly one
// invitation exist, never two written over each other.
TEST_F(TargetStateTest, OverlappingBeginsMakeOneInvitation) {
  std::atomic<int> begun = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    // t is copied because the loop goes on changing it while the threads run; begun is shared,
    // hence atomic. Each thread has its own generator, which leaves the store as the object they
    // contend for.
    threads.emplace_back([this, &begun, t] {
      DeterministicRandom random(100 + t);
      if (begin_device_transfer_receive(store_, "keystead-host:a", kTargetNow, random)) ++begun;
    });
  }
  // Join before the count is read and before begun, which the threads hold by reference, goes out
  // of scope.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(begun.load(), 1);
}

TEST_F(TargetStateTest, CorruptEntryBlocksBeginUntilCancelled) {
  // This is well-formed JSON with the wrong members, so "corrupt" covers more than text that fails
  // to parse. Begin refuses the entry instead of overwriting it, while cancel clears it.
  put_raw(R"({"contract":"x","extra":1})");
  EXPECT_EQ(load_target_state(store_).error().message, "stored one-use recipient is corrupt");
  EXPECT_EQ(begin_device_transfer_receive(store_, "keystead-host:a", kTargetNow, random_).error().message,
            "stored one-use recipient is corrupt");
  ASSERT_TRUE(cancel_device_transfer_receive(store_));
  EXPECT_TRUE(begin_device_transfer_receive(store_, "keystead-host:a", kTargetNow, random_));
}

TEST_F(TargetStateTest, StoreRefusesStatesThatBreakTheirRules) {
  ASSERT_TRUE(begin_device_transfer_receive(store_, "keystead-host:a", kTargetNow, random_));
  const TargetRecipientState active = **load_target_state(store_);

  custody::KeyImportComparison comparison{
      .bundleId = "pkb_0123456789abcdef",
      .entries = {},
      .summary = {0, 0, 0, "not_included", false},
      .requiredAcknowledgements = {},
      .comparisonHash = "sha256:" + std::string(64, 'b'),
      .confirmationText = "IMPORT 89ABCDEF",
      .descriptor = {"pkb_0123456789abcdef", "2026-05-01T10:00:00Z", "keystead-host:s", false, 0, {}},
  };
  // Starting point for the cases below. The preview names the same envelope hash as the state, and
  // the pending import time is the invitation's expiry, the latest moment that is accepted.
  auto consuming = active;
  consuming.state = "consuming";
  consuming.consumingEnvelopeSha256 = "sha256:" + std::string(64, 'c');
  consuming.reviewedImport = DeviceImportPreview{"krt_0123456789abcdef", *consuming.consumingEnvelopeSha256,
                                                 comparison};
  consuming.pendingReceiptId = "kir_0123456789abcdef";
  consuming.pendingImportedAt = active.invitation.expiresAt;

  // change receives a copy of the consuming state; the cases about an active state first assign
  // active over it.
  struct Case {
    const char* name;
    std::function<void(TargetRecipientState&)> change;
    bool valid;
  };
  const Case cases[] = {
      {"active", [&](auto& s) { s = active; }, true},
      {"active with receipt id", [&](auto& s) { s = active; s.pendingReceiptId = "kir_0123456789abcdef"; }, false},
      {"capital state", [&](auto& s) { s = active; s.state = "Active"; }, false},
      {"consuming at expiry", [](auto&) {}, true},
      {"consuming after expiry",
       [](auto& s) {
         // The expiry is 10:05:00.123Z, so this gives 10:05:00.124Z and is refused, while the case
         // above, at the expiry itself, passes.
         s.pendingImportedAt = transfer_time_text(parse_rfc3339(s.invitation.expiresAt).value() + 1ms);
       },
       false},
      {"consuming with conflicts", [](auto& s) { s.reviewedImport->comparison.summary.conflictCount = 1; }, false},
  };
  for (const auto& c : cases) {
    auto s = consuming;
    c.change(s);
    auto r = store_target_state(store_, s);
    EXPECT_EQ(r.has_value(), c.valid) << c.name;
    if (!c.valid) {
      EXPECT_EQ(r.error().message, "one-use recipient state is invalid") << c.name;
    }
  }
  // The completed state keeps the consuming fields, drops the private key and adds a receipt that
  // repeats the pending receipt id, the bundle id, the comparison hash and the pending import
  // time.
  auto completed = consuming;
  completed.state = "completed";
  completed.privateKeyPkcs8Base64.clear();
  completed.completedReceipt = KeyReplicationImportReceipt{
      std::string(kImportReceiptFormat), "kir_0123456789abcdef", comparison.bundleId, comparison.comparisonHash, {},
      {}, "not_included", false, "kcp_0123456789abcdef", *consuming.pendingImportedAt};
  EXPECT_TRUE(store_target_state(store_, completed));
  auto loaded = load_target_state(store_);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, completed);
  // This is a well-formed time before the expiry, but it no longer equals pendingImportedAt, so
  // receipt and state disagree and the store refuses them.
  completed.completedReceipt->importedAt = "2026-05-01T10:01:00Z";
  EXPECT_FALSE(store_target_state(store_, completed));
}

}  // namespace
}  // namespace quillmarsh::key_transfer

// The three device-transfer results as the page receives them: every key in
// its order, and the carrier frames inside written by the one frame record,
// so the page's frames read back with the frame reader unchanged.

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "core/key_transfer/carrier_frames.hpp"
#include "core/key_transfer/device_transfer.hpp"
#include "core/key_transfer/source_ledger.hpp"
#include "core/key_transfer/target_state.hpp"

namespace quillmarsh::key_transfer {
namespace {

// Serializes offers, invitations and confirmations and compares whole strings, splicing in what
// carrier_frames_text gives for the same frames. The frames come from splitting a run of one
// repeated byte. A failed split records a failure and yields an empty list, which the caller's
// size check then catches.
std::vector<CarrierFrame> frames_of(std::size_t bytes) {
  auto frames = split_into_carrier_frames(std::string(bytes, 'q'), "krt_0123456789abcdef", "envelope");
  EXPECT_TRUE(frames);
  return frames.value_or(std::vector<CarrierFrame>{});
}

TEST(TransferResults, OfferAndInvitationCarryTheirFramesInTheFrameRecordsForm) {
  const auto frames = frames_of(1700);
  // Three frames rather than one, so the comparison below also covers the separators and the order
  // of the list.
  ASSERT_EQ(frames.size(), 3u);
  const std::string list = carrier_frames_text(frames);

  const DeviceTransferOffer offer{"krrc_1", "krr_1", frames, "123456", "2029-05-01T12:00:00Z"};
  // Equality over the whole text pins the key order and the lack of spaces, which a search for
  // single members would let slip.
  EXPECT_EQ(serialize_device_transfer_offer(offer),
            R"({"sourceReceiptId":"krrc_1","replicationId":"krr_1","envelopeFrames":)" + list +
                R"(,"transferCode":"123456","expiresAt":"2029-05-01T12:00:00Z"})");

  const ReceiveTransferInvitation invitation{"kri_1", frames, "654321", "2029-05-01T12:10:00Z"};
  const auto text = serialize_receive_transfer_invitation(invitation);
  EXPECT_EQ(text, R"({"invitationId":"kri_1","invitationFrames":)" + list +
                      R"(,"comparisonCode":"654321","expiresAt":"2029-05-01T12:10:00Z"})");
  // The invitation also goes back through its own descriptor, so writer and reader must agree on
  // the frames.
  auto back = json::read_text(receive_transfer_invitation_desc(), text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->invitationFrames, frames);

  // With no frames the key stays and holds an empty array, neither null nor left out.
  const ReceiveTransferInvitation empty{"kri_2", {}, "000000", "x"};
  EXPECT_NE(serialize_receive_transfer_invitation(empty).find(R"("invitationFrames":[])"), std::string::npos);
}

TEST(TransferResults, ConfirmationWritesItsFlagAsABoolean) {
  const SourceTransferConfirmation confirmation{"krrc_1", "krr_1", "krir_1", true, "2029-05-01T12:00:00Z"};
  EXPECT_EQ(serialize_source_transfer_confirmation(confirmation),
            R"({"receiptId":"krrc_1","replicationId":"krr_1","targetImportReceiptId":"krir_1","confirmed":true,)"
            R"("confirmedAt":"2029-05-01T12:00:00Z"})");
}

}  // namespace
}  // namespace quillmarsh::key_transfer

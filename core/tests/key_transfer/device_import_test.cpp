#include "core/key_transfer/device_import.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "base/crypto/ed25519.hpp"
#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/time/rfc3339.hpp"
#include "core/key_transfer/source_ledger.hpp"
#include "core/key_transfer/transfer_encodings.hpp"
#include "core/tests/key_transfer/transfer_fixture.hpp"

namespace quillmarsh::key_transfer {
namespace {

using namespace std::chrono_literals;

using namespace testdata;

// Stands in for the custody helper's comparison, approval check and import,
// with the rules the helper applies to them.
struct FakeCustody {
  std::uint64_t conflicts = 0;
  int imports = 0;
  DeviceTransferCustody custody() {
    DeviceTransferCustody c;
    c.compare = [this](const custody::PortableKeyBundle& b) -> Outcome<custody::KeyImportComparison> {
      custody::KeyImportComparison out;
      out.bundleId = b.bundleId;
      for (const auto& k : b.keys) {
        out.entries.push_back({k.keyRef, k.publicKeyCompressed, "add_missing", "added"});
      }
      out.summary = {b.keys.size() - conflicts, 0, conflicts, "not_included", false};
      out.requiredAcknowledgements = {"private_keys_will_be_added"};
      if (conflicts) out.requiredAcknowledgements.push_back("conflicts_will_be_skipped");
      out.comparisonHash = "sha256:" + std::string(64, '7');
      out.confirmationText = "IMPORT 89ABCDEF";
      out.descriptor = describe_portable_key_bundle(b);
      return out;
    };
    c.validate_approval = [](const custody::KeyImportComparison& cmp, std::string_view hash,
                             const std::vector<std::string>& acks, std::string_view text) -> Outcome<void> {
      if (hash != cmp.comparisonHash) return fail("portable key import preview is stale; review the backup again");
      if (acks != cmp.requiredAcknowledgements) {
        return fail("portable key import acknowledgements did not match the reviewed effects");
      }
      if (text != cmp.confirmationText) return fail("portable key import confirmation text did not match");
      return {};
    };
    c.import = [this](const custody::PortableKeyBundle& b, const custody::KeyImportComparison& cmp,
                      const std::vector<std::string>&, std::string_view, std::string_view receipt_id,
                      std::string_view imported_at) -> Outcome<custody::KeyImportReceipt> {
      ++imports;
      custody::KeyImportReceipt r;
      r.receiptId = receipt_id;
      r.bundleId = b.bundleId;
      r.comparisonHash = cmp.comparisonHash;
      for (const auto& e : cmp.entries) r.addedKeyRefs.push_back(e.keyRef);
      std::sort(r.addedKeyRefs.begin(), r.addedKeyRefs.end());
      r.seedEffect = "not_included";
      r.destinationConfirmationProof = b.destinationConfirmationSecret;
      r.importedAt = imported_at;
      return r;
    };
    return c;
  }
};

class DeviceImportTest : public ::testing::Test {
 protected:
  custody::CredentialStore target_ =
      custody::CredentialStore::in_memory(std::make_shared<custody::StoredCredentialMap>());
  custody::CredentialStore source_ =
      custody::CredentialStore::in_memory(std::make_shared<custody::StoredCredentialMap>());
  DeterministicRandom random_{11};
  FakeCustody helper_;
  ReceiveTransferInvitation begun_;
  DeviceTransferOffer offer_;

  void SetUp() override {
    begun_ = begin_device_transfer_receive(target_, "keystead-host:app-target", kNow, random_).value();
    auto invitation = read_invitation_frames(begun_.invitationFrames, begun_.comparisonCode, kNow).value();
    auto key = generate_portable_source_key().value();
    offer_ = build_key_replication_envelope(bundle(), invitation, key, authorize(invitation.invitationId, key.publicKey),
                                            trust_keys(), kNow, source_, random_)
                 .value();
  }
  DeviceTransferArguments arguments() const {
    return {offer_.envelopeFrames, begun_.comparisonCode, offer_.transferCode};
  }
  DeviceImportApproval approval(const DeviceImportPreview& p) const {
    return {p.replicationId, p.envelopeSha256, p.comparison.descriptor, p.comparison.comparisonHash,
            p.comparison.requiredAcknowledgements, p.comparison.confirmationText};
  }
};

TEST_F(DeviceImportTest, PreviewImportAndConfirmOnTheSource) {
  auto preview = preview_device_transfer_import(target_, helper_.custody(), arguments(), trust_keys(), kNow + 10s);
  ASSERT_TRUE(preview) << preview.error().message;
  EXPECT_EQ(preview->replicationId, offer_.replicationId);

  auto wrong = approval(*preview);
  wrong.confirmationText = "IMPORT 89abcdef";
  EXPECT_EQ(import_device_transfer(target_, helper_.custody(), arguments(), wrong, trust_keys(), kNow + 20s, random_)
                .error()
                .message,
            "portable key import confirmation text did not match");
  EXPECT_EQ((*load_target_state(target_))->state, "active");

  auto view = import_device_transfer(target_, helper_.custody(), arguments(), approval(*preview), trust_keys(),
                                     kNow + 20s, random_);
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(view->receipt.addedKeyRefs, (std::vector<std::string>{"key_a", "key_b"}));
  auto state = (*load_target_state(target_)).value();
  EXPECT_EQ(state.state, "completed");
  EXPECT_TRUE(state.privateKeyPkcs8Base64.empty());

  // Asked again, the completed import answers with the same receipt and
  // imports nothing more.
  auto again = import_device_transfer(target_, helper_.custody(), arguments(), approval(*preview), trust_keys(),
                                      kNow + 30s, random_);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->receiptJson, view->receiptJson);
  EXPECT_EQ(helper_.imports, 1);

  auto confirmed = confirm_source_transfer(source_, offer_.sourceReceiptId, view->receiptJson, kConfirmationPhrase,
                                           kNow + 40s);
  ASSERT_TRUE(confirmed) << confirmed.error().message;
  EXPECT_EQ(confirmed->replicationId, offer_.replicationId);
  EXPECT_EQ(confirmed->targetImportReceiptId, view->receipt.receiptId);
}

TEST_F(DeviceImportTest, ConflictsAreRefusedBeforeAnythingIsAcknowledged) {
  helper_.conflicts = 1;
  auto preview = preview_device_transfer_import(target_, helper_.custody(), arguments(), trust_keys(), kNow + 10s);
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error().message, kTransferConflicts);
  const auto digest = sha256_digest_text(reassemble_carrier_frames(offer_.envelopeFrames).value().payload);
  DeviceImportApproval any{offer_.replicationId, digest, {}, "", {"conflicts_will_be_skipped"}, ""};
  auto imported =
      import_device_transfer(target_, helper_.custody(), arguments(), any, trust_keys(), kNow + 20s, random_);
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().message, kTransferConflicts);
  EXPECT_EQ(helper_.imports, 0);
  EXPECT_EQ((*load_target_state(target_))->state, "active");
}

}  // namespace
}  // namespace quillmarsh::key_transfer

/*
 * Takes a device transfer through preview, approval and import on the receiving desktop, and
 * through confirmation on the source. The fixture starts a receive in the target store, reads the
 * invitation back as the source would, and builds one envelope for it; the tests then work on that
 * offer with a fake custody helper that counts its calls. The recipient state in the target store
 * links the calls: it goes from "active" to "consuming" to "completed", so their order matters.
 * The last test seals bundles without the source's check, to reach the receiver's own.
 */
#include "core/key_transfer/device_import.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "base/crypto/ed25519.hpp"
#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/time/rfc3339.hpp"
#include "base/crypto/aead.hpp"
#include "base/json/record.hpp"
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
  // Subtracted from the unsigned number of keys, so it must not exceed the bundle's key count. It
  // alters the summary and the acknowledgements only; the entries still read "add_missing".
  std::uint64_t conflicts = 0;
  int compares = 0;
  int imports = 0;
  bool fail_import = false;
  // The callbacks hold `this`, so the fake must outlive what it returns. Each test calls custody()
  // anew, yet all the results share the same counters and see later changes to the flags.
  DeviceTransferCustody custody() {
    DeviceTransferCustody c;
    c.compare = [this](const custody::PortableKeyBundle& b) -> Outcome<custody::KeyImportComparison> {
      ++compares;
      custody::KeyImportComparison out;
      out.bundleId = b.bundleId;
      for (const auto& k : b.keys) {
        out.entries.push_back({k.keyRef, k.publicKeyCompressed, "add_missing", "added"});
      }
      out.summary = {b.keys.size() - conflicts, 0, conflicts, "not_included", false};
      out.requiredAcknowledgements = {"private_keys_will_be_added"};
      // Approvals are compared as whole lists, so the order of the acknowledgements is part of the
      // match.
      if (conflicts) out.requiredAcknowledgements.push_back("conflicts_will_be_skipped");
      // The hash and the confirmation text are the same for every bundle. validate_approval below
      // therefore cannot tell two envelopes apart by them, and a refusal of a swapped envelope has
      // to come from the import code itself.
      out.comparisonHash = "sha256:" + std::string(64, '7');
      out.confirmationText = "IMPORT 89ABCDEF";
      out.descriptor = describe_portable_key_bundle(b);
      return out;
    };
    // Checks the hash, then the acknowledgements, then the text, each for exact equality, and
    // returns the first difference.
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
      // Counted before the failure switch, so an attempt that fails counts as well.
      ++imports;
      if (fail_import) return fail("Windows Keystead custody helper is unavailable");
      custody::KeyImportReceipt r;
      r.receiptId = receipt_id;
      r.bundleId = b.bundleId;
      r.comparisonHash = cmp.comparisonHash;
      for (const auto& e : cmp.entries) r.addedKeyRefs.push_back(e.keyRef);
      // Sorted, so the receipt does not depend on the bundle's order. The bundle lists key_b
      // first, while the test expects key_a, key_b.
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
  // Two separate stores play the two desktops: the recipient's state lives in one and the source's
  // record of the transfer in the other.
  custody::CredentialStore target_ =
      custody::CredentialStore::in_memory(std::make_shared<custody::StoredCredentialMap>());
  custody::CredentialStore source_ =
      custody::CredentialStore::in_memory(std::make_shared<custody::StoredCredentialMap>());
  // One seeded sequence that the fixture and the tests draw from in turn, so an added draw shifts
  // every value after it.
  DeterministicRandom random_{11};
  FakeCustody helper_;
  ReceiveTransferInvitation begun_;
  DeviceTransferOffer offer_;

  // The receive has to begin first, because the envelope is encrypted to the recipient in its
  // invitation. The source side gets that invitation only through the frames and the comparison
  // code, as a real one would. The host authorization covers both the invitation id and the new
  // key, so it cannot be prepared earlier.
  void SetUp() override {
    begun_ = begin_device_transfer_receive(target_, "keystead-host:app-target", kNow, random_).value();
    auto invitation = read_invitation_frames(begun_.invitationFrames, begun_.comparisonCode, kNow).value();
    auto key = generate_portable_source_key().value();
    offer_ = build_key_replication_envelope(bundle(), invitation, key, authorize(invitation.invitationId, key.publicKey),
                                            trust_keys(), kNow, source_, random_)
                 .value();
  }
  // Needs something from each side: the comparison code comes from the receiver's begin step, the
  // frames and the transfer code from the source's offer.
  DeviceTransferArguments arguments() const {
    return {offer_.envelopeFrames, begun_.comparisonCode, offer_.transferCode};
  }
  // Repeats what the preview showed, as a user who agrees to all of it would. Tests spoil one
  // field of it or pair it with another envelope.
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
  // Differs from the text shown only in letter case, and that is enough for a refusal.
  wrong.confirmationText = "IMPORT 89abcdef";
  EXPECT_EQ(import_device_transfer(target_, helper_.custody(), arguments(), wrong, trust_keys(), kNow + 20s, random_)
                .error()
                .message,
            "portable key import confirmation text did not match");
  // A refused approval does not bind the one-use recipient, so the proper import below can still
  // use it.
  EXPECT_EQ((*load_target_state(target_))->state, "active");

  auto view = import_device_transfer(target_, helper_.custody(), arguments(), approval(*preview), trust_keys(),
                                     kNow + 20s, random_);
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(view->receipt.addedKeyRefs, (std::vector<std::string>{"key_a", "key_b"}));
  auto state = (*load_target_state(target_)).value();
  EXPECT_EQ(state.state, "completed");
  // The recipient's private key is dropped on completion. The repeated import below therefore has
  // to be answered from the stored result and not by opening the envelope again.
  EXPECT_TRUE(state.privateKeyPkcs8Base64.empty());

  // Asked again, the completed import answers with the same receipt and
  // imports nothing more.
  auto again = import_device_transfer(target_, helper_.custody(), arguments(), approval(*preview), trust_keys(),
                                      kNow + 30s, random_);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->receiptJson, view->receiptJson);
  // The import with the wrong text was stopped before the helper's import, and the repeat did not
  // reach it either.
  EXPECT_EQ(helper_.imports, 1);

  // The receipt goes back to the source as JSON and is matched with the record in the source's
  // store, which was made when the envelope was built.
  auto confirmed = confirm_source_transfer(source_, offer_.sourceReceiptId, view->receiptJson, kConfirmationPhrase,
                                           kNow + 40s);
  ASSERT_TRUE(confirmed) << confirmed.error().message;
  EXPECT_EQ(confirmed->replicationId, offer_.replicationId);
  EXPECT_EQ(confirmed->targetImportReceiptId, view->receipt.receiptId);
}

// While the recipient is bound to a first envelope whose import did not
// finish, a second envelope answering the same invitation is refused: on
// preview as bound to another, on import by the review stored with the
// binding. The first then resumes and completes.
TEST_F(DeviceImportTest, ASecondEnvelopeWhileTheFirstIsConsuming) {
  auto invitation = read_invitation_frames(begun_.invitationFrames, begun_.comparisonCode, kNow).value();
  auto key = generate_portable_source_key().value();
  // Answers the same invitation with the same bundle but under a newly generated key, so it is a
  // second valid envelope and not a damaged one.
  auto second = build_key_replication_envelope(bundle(), invitation, key,
                                               authorize(invitation.invitationId, key.publicKey), trust_keys(), kNow,
                                               source_, random_)
                    .value();
  const DeviceTransferArguments second_arguments{second.envelopeFrames, begun_.comparisonCode, second.transferCode};
  // Both previews are taken now because previewing does not bind the recipient. After the failed
  // import below, this one would be refused and there would be no approval to try.
  auto second_preview =
      preview_device_transfer_import(target_, helper_.custody(), second_arguments, trust_keys(), kNow + 5s);
  ASSERT_TRUE(second_preview) << second_preview.error().message;
  auto first_preview = preview_device_transfer_import(target_, helper_.custody(), arguments(), trust_keys(), kNow + 5s);
  ASSERT_TRUE(first_preview) << first_preview.error().message;

  helper_.fail_import = true;
  EXPECT_EQ(import_device_transfer(target_, helper_.custody(), arguments(), approval(*first_preview), trust_keys(),
                                   kNow + 10s, random_)
                .error()
                .message,
            "Windows Keystead custody helper is unavailable");
  // The helper failed, yet the state has moved on: the binding to the first envelope is stored
  // before the helper's import is known to have worked. That is what lets the same envelope resume
  // and keeps others out.
  EXPECT_EQ((*load_target_state(target_))->state, "consuming");
  helper_.fail_import = false;

  EXPECT_EQ(preview_device_transfer_import(target_, helper_.custody(), second_arguments, trust_keys(), kNow + 15s)
                .error()
                .message,
            "the one-use recipient is already bound to another envelope");
  // This approval does belong to the second envelope, so the two agree with each other and the
  // clash is with the review stored for the first.
  EXPECT_EQ(import_device_transfer(target_, helper_.custody(), second_arguments, approval(*second_preview),
                                   trust_keys(), kNow + 15s, random_)
                .error()
                .message,
            "stored device transfer review does not match the bound envelope");
  // Here the approval is the one that was stored, but it names the first envelope while the second
  // is handed in. The mismatch between approval and envelope is what gets reported.
  EXPECT_EQ(import_device_transfer(target_, helper_.custody(), second_arguments, approval(*first_preview),
                                   trust_keys(), kNow + 15s, random_)
                .error()
                .message,
            "device transfer changed after review; review it again");
  // The one call is the failed first attempt; neither refusal of the second envelope got as far as
  // the helper.
  EXPECT_EQ(helper_.imports, 1);

  // Same arguments and same approval as the failed attempt, with no new preview in between.
  auto resumed = import_device_transfer(target_, helper_.custody(), arguments(), approval(*first_preview),
                                        trust_keys(), kNow + 20s, random_);
  ASSERT_TRUE(resumed) << resumed.error().message;
  EXPECT_EQ((*load_target_state(target_))->state, "completed");
}

TEST_F(DeviceImportTest, ConflictsAreRefusedBeforeAnythingIsAcknowledged) {
  helper_.conflicts = 1;
  auto preview = preview_device_transfer_import(target_, helper_.custody(), arguments(), trust_keys(), kNow + 10s);
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error().message, kTransferConflicts);
  // The refused preview returned no digest, so it is worked out from the reassembled payload. With
  // the right identity and digest the approval does name this envelope, and a refusal cannot be
  // put down to a changed transfer.
  const auto digest = sha256_digest_text(reassemble_carrier_frames(offer_.envelopeFrames).value().payload);
  // The comparison hash and the confirmation text are left empty, which the approval check would
  // refuse with its own sentence. Getting the conflict sentence shows that conflicts are looked at
  // before the approval is validated.
  DeviceImportApproval any{offer_.replicationId, digest, {}, "", {"conflicts_will_be_skipped"}, ""};
  auto imported =
      import_device_transfer(target_, helper_.custody(), arguments(), any, trust_keys(), kNow + 20s, random_);
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().message, kTransferConflicts);
  EXPECT_EQ(helper_.imports, 0);
  EXPECT_EQ((*load_target_state(target_))->state, "active");
}

// A source that skips its own bundle check: the bundle as given, encrypted
// to the invitation's recipient and signed like a real envelope, so only the
// receiving desktop's own check stands between it and the custody helper.
struct HostileOffer {
  std::vector<CarrierFrame> frames;
  std::string transferCode;
};

HostileOffer seal_unchecked(const custody::PortableKeyBundle& bundle, const KeyReplicationInvitation& invitation,
                            Random& random) {
  auto key = generate_portable_source_key().value();
  KeyReplicationEnvelope e{};
  e.format = std::string(kEnvelopeFormat);
  // Computed from the bundle as given, faults included, so the descriptor agrees with the contents
  // and cannot be the reason for a refusal.
  e.bundleDescriptor = describe_portable_key_bundle(bundle);
  e.replicationId = "krt_" + generate_random_hex_id(random);
  e.createdAt = transfer_time_text(kNow);
  e.protection = {std::string(kProtectionKind), std::string(kProtectionAlgorithm), invitation.recipient.recipientId};
  // Ties the ciphertext to this replication, invitation and bundle descriptor. It has to be ready
  // before sealing, as AES-GCM authenticates it along with the plaintext: any later change to it
  // would make decryption fail.
  e.associatedData =
      transfer_associated_data(e.replicationId, invitation.invitationId, e.bundleDescriptor, "target_device").value();
  const std::string plaintext = custody::encode_portable_key_bundle(bundle).value();
  // A 32-byte key for AES-256 and the usual 12-byte GCM nonce, both drawn anew for each envelope.
  std::vector<std::uint8_t> data_key(32), nonce(12);
  random.fill(data_key);
  random.fill(nonce);
  auto sealed = crypto::aes256_gcm_seal(data_key, nonce, crypto::as_bytes(e.associatedData),
                                        crypto::as_bytes(plaintext))
                    .value();
  // Only the short data key is encrypted to the recipient with RSA-OAEP; the bundle itself is
  // under AES-GCM.
  auto wrapped = validate_key_replication_recipient(invitation.recipient).value().oaep_sha256_encrypt(data_key).value();
  e.invitationId = invitation.invitationId;
  e.targetHostRef = invitation.targetHostRef;
  e.comparisonCode = invitation.comparisonCode;
  e.expiresAt = invitation.expiresAt;
  e.wrappedDataKey = base64_encode(wrapped);
  e.iv = base64_encode(nonce);
  e.ciphertext = base64_encode(sealed);
  e.sourceAuthorizationKey = key.publicKey;
  e.sourceHostAuthorization = authorize(invitation.invitationId, key.publicKey);
  // The signature is made over material taken from the envelope, so the fields above must be
  // filled in first. The transfer code is derived from the envelope after that.
  e.sourceSignature = sign_envelope_material(key, envelope_transfer_material(e)).value();
  e.transferCode = envelope_transfer_code(e).value();
  // Turned into canonical JSON before splitting, so the receiver gets frames of the same kind as a
  // real offer's.
  auto payload = canonical_json_bytes(json::to_value(key_replication_envelope_desc(), e)).value();
  return {split_into_carrier_frames(payload, e.replicationId, "envelope").value(), e.transferCode};
}

// The receiving desktop checks every key of a bundle itself: a hostile
// source's bundle is refused with the check's sentence before the custody
// helper is asked anything, and the one-use recipient stays "active".
TEST_F(DeviceImportTest, HostileBundlesStopBeforeTheHelper) {
  auto invitation = read_invitation_frames(begun_.invitationFrames, begun_.comparisonCode, kNow).value();
  const struct {
    const char* name;
    std::function<void(custody::PortableKeyBundle&)> change;
    // Messages name key_b for a change to keys[0], because the bundle lists that key first.
    std::string expected;
  } cases[] = {
      {"WIF of another key", [](custody::PortableKeyBundle& b) { b.keys[0].privateKeyWif = bundle().keys[1].privateKeyWif; },
       "portable key key_b does not match its public key"},
      {"test WIF on mainnet",
       [](custody::PortableKeyBundle& b) { b.keys[1].privateKeyWif = wif_of(small_secret(2), 0xEF); },
       "portable private key WIF is invalid for this network"},
      {"address of another key", [](custody::PortableKeyBundle& b) { b.keys[0].address = bundle().keys[1].address; },
       "portable key key_b does not match its address"},
      {"zero secret", [](custody::PortableKeyBundle& b) { b.keys[0].privateKeyWif = wif_of(small_secret(0)); },
       "portable private key WIF is invalid"},
      {"duplicate references", [](custody::PortableKeyBundle& b) { b.keys[1].keyRef = b.keys[0].keyRef; },
       "portable key bundle contains duplicate key references"},
      {"unknown network", [](custody::PortableKeyBundle& b) { b.keys[0].network = "regtest"; },
       "portable key network is invalid"},
      {"short confirmation secret",
       [](custody::PortableKeyBundle& b) { b.destinationConfirmationSecret = "kcp_short"; },
       "destination confirmation secret is invalid"},
  };
  for (const auto& c : cases) {
    // Starts from a new bundle in each round, so faults do not pile up and each sentence belongs
    // to its own change.
    auto hostile = bundle();
    c.change(hostile);
    const auto offer = seal_unchecked(hostile, invitation, random_);
    const DeviceTransferArguments args{offer.frames, begun_.comparisonCode, offer.transferCode};
    auto preview = preview_device_transfer_import(target_, helper_.custody(), args, trust_keys(), kNow + 10s);
    ASSERT_FALSE(preview) << c.name;
    EXPECT_EQ(preview.error().message, c.expected) << c.name;
  }
  // No refused bundle reached the helper, and the recipient was not used up, which is why one
  // invitation can serve all these rounds and the sound bundle below.
  EXPECT_EQ(helper_.compares, 0);
  EXPECT_EQ((*load_target_state(target_))->state, "active");

  // The same road carries a sound bundle to the helper.
  const auto sound = seal_unchecked(bundle(), invitation, random_);
  auto preview = preview_device_transfer_import(
      target_, helper_.custody(), {sound.frames, begun_.comparisonCode, sound.transferCode}, trust_keys(), kNow + 10s);
  // Shows that seal_unchecked produces envelopes the receiver accepts. Without this, the refusals
  // above might come from a fault in the sealing and not from the bundle check.
  ASSERT_TRUE(preview) << preview.error().message;
  EXPECT_EQ(helper_.compares, 1);
}

}  // namespace
}  // namespace quillmarsh::key_transfer

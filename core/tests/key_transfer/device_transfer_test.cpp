#include "core/key_transfer/device_transfer.hpp"

#include <gtest/gtest.h>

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

class DeviceTransferTest : public ::testing::Test {
 protected:
  custody::CredentialStore target_ =
      custody::CredentialStore::in_memory(std::make_shared<custody::StoredCredentialMap>());
  custody::CredentialStore source_ =
      custody::CredentialStore::in_memory(std::make_shared<custody::StoredCredentialMap>());
  DeterministicRandom random_{5};
};

TEST_F(DeviceTransferTest, InvitationEnvelopeAndOpeningAcrossTwoDesktops) {
  auto begun = begin_device_transfer_receive(target_, "keystead-host:app-target", kNow, random_).value();

  // Source: the person typed the code the target showed.
  EXPECT_EQ(read_invitation_frames(begun.invitationFrames, "000000" == begun.comparisonCode ? "000001" : "000000",
                                   kNow + 10s)
                .error()
                .message,
            "device transfer comparison code does not match");
  auto invitation = read_invitation_frames(begun.invitationFrames, begun.comparisonCode, kNow + 10s);
  ASSERT_TRUE(invitation) << invitation.error().message;
  auto key = generate_portable_source_key().value();
  const auto authorization = authorize(invitation->invitationId, key.publicKey);
  auto offer = build_key_replication_envelope(bundle(), *invitation, key, authorization, trust_keys(), kNow + 20s,
                                              source_, random_);
  ASSERT_TRUE(offer) << offer.error().message;
  EXPECT_EQ(offer->expiresAt, begun.expiresAt);
  auto ledger = load_source_transfer_ledger(source_).value();
  ASSERT_EQ(ledger.records.size(), 1u);
  EXPECT_EQ(ledger.records[0].state, "pending");
  EXPECT_EQ(ledger.records[0].keyRefs, (std::vector<std::string>{"key_a", "key_b"}));

  // Target: opens with its one-use key and the two codes.
  const auto state = load_target_state(target_).value().value();
  auto opened = open_device_transfer(offer->envelopeFrames, begun.comparisonCode, offer->transferCode, state,
                                     trust_keys(), kNow + 30s);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->bundle, bundle());
  EXPECT_EQ(opened->envelope.replicationId, offer->replicationId);
  const auto payload = reassemble_carrier_frames(offer->envelopeFrames).value().payload;
  EXPECT_EQ(opened->envelopeSha256, sha256_digest_text(payload));

  const std::string wrong_code = offer->transferCode == "123456" ? "654321" : "123456";
  EXPECT_EQ(open_device_transfer(offer->envelopeFrames, begun.comparisonCode, wrong_code, state, trust_keys(),
                                 kNow + 30s)
                .error()
                .message,
            "device transfer does not match the accepted invitation and codes");
  EXPECT_EQ(open_device_transfer(offer->envelopeFrames, begun.comparisonCode, offer->transferCode, state, {},
                                 kNow + 30s)
                .error()
                .message,
            "source Actor trust key is unavailable");
  EXPECT_EQ(open_device_transfer(offer->envelopeFrames, begun.comparisonCode, offer->transferCode, state,
                                 trust_keys(), kNow + 5min)
                .error()
                .message,
            "device transfer envelope is expired or invalid");
  EXPECT_EQ(open_device_transfer(begun.invitationFrames, begun.comparisonCode, offer->transferCode, state,
                                 trust_keys(), kNow + 30s)
                .error()
                .message,
            "device transfer carrier does not contain an envelope");
}

TEST_F(DeviceTransferTest, SourceRefusesBeforeRecordingAnything) {
  auto begun = begin_device_transfer_receive(target_, "keystead-host:app-target", kNow, random_).value();
  auto invitation = read_invitation_frames(begun.invitationFrames, begun.comparisonCode, kNow).value();
  auto key = generate_portable_source_key().value();
  auto other_key = generate_portable_source_key().value();

  auto no_secret = bundle();
  no_secret.destinationConfirmationSecret.reset();
  struct Case {
    const char* name;
    custody::PortableKeyBundle bundle;
    admission::PortableSourceAuthorization authorization;
    UtcTime now;
    std::string expected;
  };
  const Case cases[] = {
      {"no secret", no_secret, authorize(invitation.invitationId, key.publicKey), kNow,
       "device transfer confirmation proof is missing"},
      {"other key", bundle(), authorize(invitation.invitationId, other_key.publicKey), kNow,
       "source is not an active Actor-authorized Keystead host"},
      {"lapsed invitation", bundle(), authorize(invitation.invitationId, key.publicKey), kNow + 5min,
       "device transfer invitation is expired or modified"},
  };
  for (const auto& c : cases) {
    auto r = build_key_replication_envelope(c.bundle, invitation, key, c.authorization, trust_keys(), c.now, source_,
                                            random_);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.expected) << c.name;
  }
  EXPECT_TRUE(load_source_transfer_ledger(source_).value().records.empty());
}

}  // namespace
}  // namespace quillmarsh::key_transfer

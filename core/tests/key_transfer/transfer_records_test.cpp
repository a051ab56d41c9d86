/*
 * Checks the rules for invitations and import receipts by starting from a valid record, breaking
 * one thing at a time and comparing the resulting message. The builders at the top make records
 * whose derived fields agree, and check() turns a validation result into text for the tables.
 * Times are set relative to one fixed instant, which lets the limits be tested to the millisecond.
 */
#include "core/key_transfer/transfer_records.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "base/encoding/base64.hpp"
#include "base/time/rfc3339.hpp"
#include "core/key_transfer/transfer_encodings.hpp"

namespace quillmarsh::key_transfer {
namespace {

using namespace std::chrono_literals;

// Both keys are generated on the first call, whichever size is asked for, and live until the
// program ends. Reuse saves slow RSA generation and makes repeated invitations carry the same
// recipient. Any size other than 3072 yields the 2048-bit key.
const crypto::RsaPrivateKey& key_of(int bits) {
  static const auto k3072 = crypto::RsaPrivateKey::generate(3072).value();
  static const auto k2048 = crypto::RsaPrivateKey::generate(2048).value();
  return bits == 3072 ? k3072 : k2048;
}

// The id is a fingerprint of the same DER bytes that are sent as base64, so the two agree for
// either key size; a 2048-bit recipient therefore fails on its size and not on its fingerprint.
KeyReplicationRecipient recipient_of(int bits) {
  const auto der = key_of(bits).public_key().spki_der();
  return {fingerprint_id("krr_", der), std::string(kRecipientAlgorithm), base64_encode(der)};
}

const UtcTime kRecordsNow = parse_rfc3339("2026-05-01T10:00:00.000Z").value();

KeyReplicationInvitation invitation(UtcTime created = kRecordsNow, std::chrono::nanoseconds life = 5min) {
  KeyReplicationInvitation inv{
      .format = std::string(kInvitationFormat),
      .invitationId = "kri_0123456789abcdef0123456789abcdef",
      .targetHostRef = "keystead-host:app-target",
      .recipient = recipient_of(3072),
      .pairingNonce = "kpn_0123456789abcdef0123456789abcdef",
      .transports = {"file", "qr"},
      .createdAt = transfer_time_text(created),
      .expiresAt = transfer_time_text(created + life),
      .comparisonCode = "",
  };
  // Derived last, because the code depends on the other fields; a later change to one of them,
  // such as the host, makes it stale.
  inv.comparisonCode = derive_invitation_comparison_code(inv).value();
  return inv;
}

std::string check(const KeyReplicationInvitation& inv, UtcTime now = kRecordsNow) {
  auto r = validate_key_replication_invitation(inv, now);
  return r ? "ok" : r.error().message;
}

TEST(TransferRecords, InvitationRoundTripsThroughCanonicalText) {
  const auto inv = invitation();
  EXPECT_EQ(check(inv), "ok");
  const auto text = canonical_invitation_bytes(inv).value();
  EXPECT_TRUE(text.starts_with("{\"comparisonCode\":\"" + inv.comparisonCode + "\",\"createdAt\""));
  // Trailing white space is accepted after the object, but any other trailing text is not, as the
  // "x" below shows.
  auto back = deserialize_key_replication_invitation(text + " \n");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, inv);
  EXPECT_FALSE(deserialize_key_replication_invitation(text + "x"));
  auto extra = text;
  // Position 1 is just after the opening brace, so the text stays valid JSON and is refused for
  // its unknown member.
  extra.insert(1, "\"more\":1,");
  EXPECT_FALSE(deserialize_key_replication_invitation(extra));
}

TEST(TransferRecords, InvitationChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(KeyReplicationInvitation&)> change;
    // Whether to derive the code again after the change. Without that, a stale code could hide the
    // rule under test; "modified" leaves it stale on purpose of the case, and "code letters" sets
    // a bad one itself.
    bool recode;
    std::string expected;
  };
  // The key cases fail at successive stages: a dropped character breaks the base64, four
  // characters decode to a mere three bytes, and 300 bytes of "x" pass the size check but are no
  // key. On time, a life of exactly ten minutes and a creation 30 s ahead pass, one millisecond
  // more fails, and an expiry equal to now already counts as expired.
  const Case cases[] = {
      {"format", [](auto& i) { i.format += " "; }, true, "device transfer invitation is invalid"},
      {"host", [](auto& i) { i.targetHostRef = "keystead-host"; }, true, "device transfer invitation is invalid"},
      {"transports twice", [](auto& i) { i.transports = {"qr", "qr"}; }, true,
       "device transfer invitation is invalid"},
      {"transport case", [](auto& i) { i.transports = {"QR"}; }, true, "device transfer invitation is invalid"},
      {"code letters", [](auto& i) { i.comparisonCode = "12345a"; }, false, "device transfer invitation is invalid"},
      {"rsa 2048", [](auto& i) { i.recipient = recipient_of(2048); }, true,
       "device transfer recipient must be RSA-3072 with exponent 65537"},
      {"algorithm", [](auto& i) { i.recipient.algorithm = "RSA-OAEP"; }, true,
       "device transfer recipient is invalid"},
      {"fingerprint", [](auto& i) { i.recipient.recipientId = "krr_000000000000000000000000"; }, true,
       "device transfer recipient fingerprint does not match"},
      {"spki base64", [](auto& i) { i.recipient.publicKeySpki.pop_back(); }, true,
       "device transfer recipient key is not valid base64"},
      {"spki short", [](auto& i) { i.recipient.publicKeySpki = "QUFB"; }, true,
       "device transfer recipient key is not canonical or has an invalid size"},
      {"spki garbage", [](auto& i) { i.recipient.publicKeySpki = base64_encode(std::string(300, 'x')); }, true,
       "device transfer recipient key is invalid"},
      {"created", [](auto& i) { i.createdAt = "soon"; }, true, "invitation creation is invalid"},
      {"expiry", [](auto& i) { i.expiresAt = "later"; }, true, "invitation expiry is invalid"},
      {"modified", [](auto& i) { i.targetHostRef += "x"; }, false, "device transfer invitation is expired or modified"},
      {"ten minutes", [](auto& i) { i.expiresAt = transfer_time_text(kRecordsNow + 10min); }, true, "ok"},
      {"over ten minutes", [](auto& i) { i.expiresAt = transfer_time_text(kRecordsNow + 10min + 1ms); }, true,
       "device transfer invitation is expired or modified"},
      {"ahead 30s", [](auto& i) { i.createdAt = transfer_time_text(kRecordsNow + 30s); }, true, "ok"},
      {"ahead 31s", [](auto& i) { i.createdAt = transfer_time_text(kRecordsNow + 30s + 1ms); }, true,
       "device transfer invitation is expired or modified"},
      {"expired now", [](auto& i) { i.expiresAt = transfer_time_text(kRecordsNow); }, true,
       "device transfer invitation is expired or modified"},
  };
  for (const auto& c : cases) {
    auto inv = invitation();
    c.change(inv);
    // Deriving must work even on records that validation refuses, such as one created "soon",
    // since value() is taken unchecked here.
    if (c.recode && inv.comparisonCode.size() == 6) inv.comparisonCode = derive_invitation_comparison_code(inv).value();
    EXPECT_EQ(check(inv), c.expected) << c.name;
  }
}

// A valid receipt at the edge: its import time is exactly five minutes after kRecordsNow, and the
// added and skipped references don't overlap.
KeyReplicationImportReceipt receipt() {
  return {
      .format = std::string(kImportReceiptFormat),
      .receiptId = "kir_0123456789abcdef",
      .bundleId = "pkb_0123456789abcdef",
      .comparisonHash = "sha256:" + std::string(64, 'a'),
      .addedKeyRefs = {"key-1"},
      .skippedKeyRefs = {"key-2"},
      .seedEffect = "not_included",
      .overwrotePrivateMaterial = false,
      .destinationConfirmationProof = "kcp_0123456789abcdef",
      .importedAt = "2026-05-01T10:05:00Z",
  };
}

TEST(TransferRecords, ReceiptChecks) {
  struct Case {
    const char* name;
    std::function<void(KeyReplicationImportReceipt&)> change;
    std::string expected;
  };
  // "time first" breaks both the time and the format, and the time's message wins, so the
  // timestamp is parsed before the other checks. One millisecond beyond five minutes ahead is
  // refused. The proof needs 16 characters after its prefix, and 15 fail. A key may not be both
  // added and skipped, though both lists may be empty.
  const Case cases[] = {
      {"valid", [](auto&) {}, "ok"},
      {"time first", [](auto& r) { r.importedAt = "x"; r.format = "y"; }, "target import time is invalid"},
      {"six minutes ahead", [](auto& r) { r.importedAt = "2026-05-01T10:05:00.001Z"; },
       "target import receipt is invalid"},
      {"upper hash", [](auto& r) { r.comparisonHash = "sha256:" + std::string(64, 'A'); },
       "target import receipt is invalid"},
      {"overwrote", [](auto& r) { r.overwrotePrivateMaterial = true; }, "target import receipt is invalid"},
      {"short proof", [](auto& r) { r.destinationConfirmationProof = "kcp_0123456789abcde"; },
       "target import receipt is invalid"},
      {"ref in both", [](auto& r) { r.skippedKeyRefs = {"key-1"}; }, "target import receipt is invalid"},
      {"empty ref", [](auto& r) { r.addedKeyRefs = {""}; }, "target import receipt is invalid"},
      {"both empty", [](auto& r) { r.addedKeyRefs.clear(); r.skippedKeyRefs.clear(); }, "ok"},
  };
  for (const auto& c : cases) {
    auto r = receipt();
    c.change(r);
    auto v = validate_key_replication_import_receipt(r, kRecordsNow);
    EXPECT_EQ(v ? "ok" : v.error().message, c.expected) << c.name;
  }
  auto r = receipt();
  // Wiping empties the reference lists as well as the text fields checked here, so the receipt
  // can't be used afterwards without being filled again.
  wipe_key_replication_import_receipt(r);
  EXPECT_TRUE(r.receiptId.empty() && r.addedKeyRefs.empty() && r.skippedKeyRefs.empty());
}

}  // namespace
}  // namespace quillmarsh::key_transfer

#include "core/key_transfer/source_ledger.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "base/json/record.hpp"
#include "base/time/rfc3339.hpp"
#include "core/key_transfer/target_state.hpp"
#include "core/key_transfer/transfer_encodings.hpp"
#include "core/key_transfer/transfer_records.hpp"

namespace quillmarsh::key_transfer {
namespace {

using namespace std::chrono_literals;

const UtcTime kLedgerNow = parse_rfc3339("2026-05-01T10:00:00Z").value();

SourceTransferRecord pending(int n, std::string expires = "2026-05-01T10:05:00.000Z") {
  const std::string tail = std::to_string(1000000000 + n);
  return {"krrc_" + tail, "krt_" + tail, "pkb_0123456789abcdef", {"key-a", "key-b"}, false,
          "kcp_0123456789abcdef", std::move(expires), "pending", std::nullopt, std::nullopt, std::nullopt};
}

KeyReplicationImportReceipt receipt_for(const SourceTransferRecord& r) {
  return {std::string(kImportReceiptFormat), "kir_0123456789abcdef", r.bundleId, "sha256:" + std::string(64, 'd'),
          {"key-b"}, {"key-a"}, "not_included", false, r.destinationConfirmationSecret, "2026-05-01T10:01:00Z"};
}

std::string text_of(const KeyReplicationImportReceipt& r) {
  return json::write_text(key_replication_import_receipt_desc(), r);
}

class SourceLedgerTest : public ::testing::Test {
 protected:
  std::shared_ptr<custody::StoredCredentialMap> map_ = std::make_shared<custody::StoredCredentialMap>();
  custody::CredentialStore store_ = custody::CredentialStore::in_memory(map_);
  std::size_t stored() { return (**map_->lock()).size(); }
};

TEST_F(SourceLedgerTest, EmptyLoadWritesNothingAndAppendKeepsTheNewest32) {
  auto empty = load_source_transfer_ledger(store_);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->contract, kSourceLedgerContract);
  EXPECT_TRUE(empty->records.empty());
  EXPECT_EQ(stored(), 0u);
  for (int i = 0; i < 33; ++i) ASSERT_TRUE(append_source_transfer_record(store_, pending(i), kLedgerNow)) << i;
  auto ledger = load_source_transfer_ledger(store_).value();
  ASSERT_EQ(ledger.records.size(), 32u);
  EXPECT_EQ(ledger.records.front().sourceReceiptId, pending(1).sourceReceiptId);
  auto same_replication = pending(40);
  same_replication.replicationId = pending(5).replicationId;
  EXPECT_EQ(append_source_transfer_record(store_, same_replication, kLedgerNow).error().message,
            "transfer receipt identity already exists");
}

TEST_F(SourceLedgerTest, LapsedRecordsArePrunedAtTheNextAppend) {
  ASSERT_TRUE(append_source_transfer_record(store_, pending(1, "2026-05-01T10:00:00.000Z"), kLedgerNow - 1s));
  ASSERT_TRUE(append_source_transfer_record(store_, pending(2, "2026-05-01T10:00:00.001Z"), kLedgerNow - 1s));
  ASSERT_TRUE(append_source_transfer_record(store_, pending(3), kLedgerNow));
  auto ledger = load_source_transfer_ledger(store_).value();
  ASSERT_EQ(ledger.records.size(), 2u);
  EXPECT_EQ(ledger.records[0].sourceReceiptId, pending(2).sourceReceiptId);
}

TEST_F(SourceLedgerTest, LedgerRules) {
  struct Case {
    const char* name;
    std::function<void(SourceTransferRecord&)> change;
    bool valid;
  };
  const Case cases[] = {
      {"pending", [](auto&) {}, true},
      {"short secret", [](auto& r) { r.destinationConfirmationSecret = "kcp_0123456789abcde"; }, false},
      {"secret with plus", [](auto& r) { r.destinationConfirmationSecret = "kcp_0123456789abcde+"; }, false},
      {"no keys no seed", [](auto& r) { r.keyRefs.clear(); }, false},
      {"seed only", [](auto& r) { r.keyRefs.clear(); r.recoverySeedProtected = true; }, true},
      {"key twice", [](auto& r) { r.keyRefs = {"a", "a"}; }, false},
      {"Pending", [](auto& r) { r.state = "Pending"; }, false},
      {"bad expiry", [](auto& r) { r.expiresAt = "later"; }, false},
      {"active",
       [](auto& r) {
         r.state = "active";
         r.destinationConfirmationSecret.clear();
         r.targetImportReceiptId = "kir_0123456789abcdef";
         r.targetImportReceiptSha256 = "sha256:" + std::string(64, 'e');
         r.confirmedAt = r.expiresAt;
       },
       true},
      {"active late",
       [](auto& r) {
         r.state = "active";
         r.destinationConfirmationSecret.clear();
         r.targetImportReceiptId = "kir_0123456789abcdef";
         r.targetImportReceiptSha256 = "sha256:" + std::string(64, 'e');
         r.confirmedAt = "2026-05-01T10:05:00.001Z";
       },
       false},
  };
  for (const auto& c : cases) {
    auto r = pending(1);
    c.change(r);
    EXPECT_EQ(check_source_transfer_ledger({std::string(kSourceLedgerContract), {r}}), c.valid) << c.name;
  }
  std::vector<SourceTransferRecord> many;
  for (int i = 0; i < 33; ++i) many.push_back(pending(i));
  EXPECT_FALSE(check_source_transfer_ledger({std::string(kSourceLedgerContract), many}));
  many.pop_back();
  EXPECT_TRUE(check_source_transfer_ledger({std::string(kSourceLedgerContract), many}));
}

// The stored text itself: what a store writes, what a load of a given text
// gives, and which ledgers the check lets through. A row either stores its
// record (and then its text is what the store must hold) or loads its text.
TEST_F(SourceLedgerTest, StoredTextTable) {
  const std::string contract = "{\"contract\":\"" + std::string(kSourceLedgerContract) + "\",\"records\":[";
  const std::string id252(252, 'r');
  const std::string pending_members =
      "\"replicationId\":\"krt_1000000001\",\"bundleId\":\"pkb_0123456789abcdef\",\"keyRefs\":[\"key-a\","
      "\"key-b\"],\"recoverySeedProtected\":false,\"destinationConfirmationSecret\":\"kcp_0123456789abcdef\","
      "\"expiresAt\":\"2026-05-01T10:05:00.000Z\",\"state\":\"pending\"";
  const std::string nulls = ",\"targetImportReceiptId\":null,\"targetImportReceiptSha256\":null,\"confirmedAt\":null";
  const std::string pending_text =
      contract + "{\"sourceReceiptId\":\"krrc_1000000001\"," + pending_members + nulls + "}]}";
  auto active = [](SourceTransferRecord r) {
    r.state = "active";
    r.destinationConfirmationSecret.clear();
    r.targetImportReceiptId = "kir_0123456789abcdef";
    r.targetImportReceiptSha256 = "sha256:" + std::string(64, 'e');
    r.confirmedAt = "2026-05-01T10:01:00.000Z";
    return r;
  };
  auto with = [](std::function<void(SourceTransferRecord&)> change) {
    auto r = pending(1);
    change(r);
    return r;
  };
  enum class Op { store, load };
  struct Row {
    const char* name;
    Op op;
    std::optional<SourceTransferRecord> record;  // stored by a store row
    std::string text;                            // what a store must write, or what a load reads
    std::string error;                           // empty: it succeeds
  };
  const Row rows[] = {
      {"pending writes its three absent members as null", Op::store, pending(1), pending_text, ""},
      {"active writes them", Op::store, active(pending(1)),
       contract +
           "{\"sourceReceiptId\":\"krrc_1000000001\",\"replicationId\":\"krt_1000000001\",\"bundleId\":\"pkb_"
           "0123456789abcdef\",\"keyRefs\":[\"key-a\",\"key-b\"],\"recoverySeedProtected\":false,"
           "\"destinationConfirmationSecret\":\"\",\"expiresAt\":\"2026-05-01T10:05:00.000Z\",\"state\":\"active\","
           "\"targetImportReceiptId\":\"kir_0123456789abcdef\",\"targetImportReceiptSha256\":\"sha256:" +
           std::string(64, 'e') + "\",\"confirmedAt\":\"2026-05-01T10:01:00.000Z\"}]}",
       ""},
      {"a source receipt id of 257 bytes", Op::store, with([&](auto& r) { r.sourceReceiptId = "krrc_" + id252; }),
       contract + "{\"sourceReceiptId\":\"krrc_" + id252 + "\"," + pending_members + nulls + "}]}", ""},
      {"a source receipt id of 258 bytes", Op::store, with([&](auto& r) { r.sourceReceiptId = "krrc_r" + id252; }), "",
       "transfer receipt ledger is invalid"},
      {"a replication id of 257 bytes", Op::store, with([&](auto& r) { r.replicationId = "krt_r" + id252; }), "",
       "transfer receipt ledger is invalid"},
      {"a pending record with a confirmation time", Op::store,
       with([](auto& r) { r.confirmedAt = "2026-05-01T10:01:00.000Z"; }), "", "transfer receipt ledger is invalid"},
      {"what a store writes loads", Op::load, std::nullopt, pending_text, ""},
      {"the three members left out read as absent", Op::load, std::nullopt,
       contract + "{\"sourceReceiptId\":\"krrc_1000000001\"," + pending_members + "}]}", ""},
      {"the array form", Op::load, std::nullopt,
       contract +
           "[\"krrc_1000000001\",\"krt_1000000001\",\"pkb_0123456789abcdef\",[\"key-a\",\"key-b\"],false,"
           "\"kcp_0123456789abcdef\",\"2026-05-01T10:05:00.000Z\",\"pending\",null,null,null]]}",
       ""},
      {"a stored source receipt id of 257 bytes", Op::load, std::nullopt,
       contract + "{\"sourceReceiptId\":\"krrc_" + id252 + "\"," + pending_members + nulls + "}]}", ""},
      {"a stored source receipt id of 258 bytes", Op::load, std::nullopt,
       contract + "{\"sourceReceiptId\":\"krrc_r" + id252 + "\"," + pending_members + nulls + "}]}",
       "stored transfer receipt ledger is invalid"},
      {"an extra member", Op::load, std::nullopt,
       contract + "{\"sourceReceiptId\":\"krrc_1000000001\"," + pending_members + nulls + ",\"note\":1}]}",
       "stored transfer receipts are corrupt"},
      {"a pending record with a receipt", Op::load, std::nullopt,
       contract + "{\"sourceReceiptId\":\"krrc_1000000001\"," + pending_members +
           ",\"targetImportReceiptId\":\"kir_0123456789abcdef\"}]}",
       "stored transfer receipt ledger is invalid"},
      {"text after the value", Op::load, std::nullopt, pending_text + " x", "stored transfer receipts are corrupt"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    (**map_->lock()).clear();
    auto stored_text = [&]() -> std::optional<std::string> {
      auto read = custody::read_stored_credential(store_, kDesktopApplicationId, kSourceLedgerAccount);
      if (!read.found()) return std::nullopt;
      return std::string(reinterpret_cast<const char*>(read.bytes().data()), read.bytes().size());
    };
    if (row.op == Op::store) {
      auto stored = store_source_transfer_ledger(store_, {std::string(kSourceLedgerContract), {*row.record}});
      EXPECT_EQ(stored ? "" : stored.error().message, row.error);
      EXPECT_EQ(stored_text(), row.error.empty() ? std::optional(row.text) : std::nullopt);
      if (!row.error.empty()) continue;
      // What was written loads back as the record that was stored.
      auto loaded = load_source_transfer_ledger(store_);
      ASSERT_TRUE(loaded) << loaded.error().message;
      ASSERT_EQ(loaded->records.size(), 1u);
      EXPECT_EQ(json::write_text(source_transfer_record_desc(), loaded->records[0]),
                json::write_text(source_transfer_record_desc(), *row.record));
    } else {
      SecretBytes bytes(std::span(reinterpret_cast<const std::uint8_t*>(row.text.data()), row.text.size()));
      ASSERT_TRUE(custody::write_stored_credential(store_, kDesktopApplicationId, kSourceLedgerAccount,
                                                   std::move(bytes)));
      auto loaded = load_source_transfer_ledger(store_);
      EXPECT_EQ(loaded ? "" : loaded.error().message, row.error);
      EXPECT_EQ(stored_text(), row.text);  // a load never rewrites what it read
      if (!loaded) continue;
      ASSERT_EQ(loaded->records.size(), 1u);
      // Stored again, each loaded ledger is written with every member.
      ASSERT_TRUE(store_source_transfer_ledger(store_, *loaded));
      const auto& id = loaded->records[0].sourceReceiptId;
      EXPECT_EQ(stored_text(), contract + "{\"sourceReceiptId\":\"" + id + "\"," + pending_members + nulls + "}]}");
    }
  }
}

TEST_F(SourceLedgerTest, ConfirmationAcceptsTheMatchingReceiptOnceAndRepeatsIt) {
  const auto record = pending(1);
  ASSERT_TRUE(append_source_transfer_record(store_, record, kLedgerNow));
  const auto receipt = receipt_for(record);
  const std::string phrase(kConfirmationPhrase);

  struct Case {
    const char* name;
    std::function<void(KeyReplicationImportReceipt&)> change;
    std::string phrase;
    std::string expected;
  };
  const Case failures[] = {
      {"phrase case", [](auto&) {}, "i verified the target import", "type I VERIFIED THE TARGET IMPORT to confirm replication"},
      {"phrase space", [](auto&) {}, phrase + " ", "type I VERIFIED THE TARGET IMPORT to confirm replication"},
      {"wrong proof", [](auto& r) { r.destinationConfirmationProof = "kcp_ffffffffffffffff"; }, phrase,
       "target import receipt does not match the pending transfer"},
      {"other bundle", [](auto& r) { r.bundleId = "pkb_ffffffffffffffff"; }, phrase,
       "target import receipt does not match the pending transfer"},
      {"key missing", [](auto& r) { r.skippedKeyRefs.clear(); }, phrase,
       "target import receipt does not cover every replicated key"},
      {"seed effect", [](auto& r) { r.seedEffect = "install_missing"; }, phrase,
       "target import receipt does not cover every replicated key"},
      {"too far ahead", [](auto& r) { r.importedAt = "2026-05-01T10:05:00.001Z"; }, phrase,
       "target import receipt is invalid"},
  };
  for (const auto& c : failures) {
    auto r = receipt;
    c.change(r);
    auto result = confirm_source_transfer(store_, record.sourceReceiptId, text_of(r), c.phrase, kLedgerNow);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message, c.expected) << c.name;
  }
  EXPECT_EQ(confirm_source_transfer(store_, record.sourceReceiptId, std::string(65537, ' '), phrase, kLedgerNow)
                .error()
                .message,
            "target import receipt exceeds the size limit");
  EXPECT_EQ(confirm_source_transfer(store_, "krrc_other", text_of(receipt), phrase, kLedgerNow).error().message,
            "private-key replication receipt was not found");

  auto first = confirm_source_transfer(store_, record.sourceReceiptId, text_of(receipt), phrase, kLedgerNow + 1500ms);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->confirmedAt, "2026-05-01T10:00:01.500Z");
  EXPECT_EQ(serialize_source_transfer_confirmation(*first),
            "{\"receiptId\":\"" + record.sourceReceiptId + "\",\"replicationId\":\"" + record.replicationId +
                "\",\"targetImportReceiptId\":\"kir_0123456789abcdef\",\"confirmed\":true,\"confirmedAt\":\"" +
                "2026-05-01T10:00:01.500Z\"}");
  auto stored_record = load_source_transfer_ledger(store_).value().records[0];
  EXPECT_EQ(stored_record.state, "active");
  EXPECT_TRUE(stored_record.destinationConfirmationSecret.empty());

  // The same receipt in another layout repeats the confirmation; the
  // secret is gone, so nothing else can confirm it.
  auto spaced = text_of(receipt);
  spaced.insert(1, " ");
  auto again = confirm_source_transfer(store_, record.sourceReceiptId, spaced, phrase, kLedgerNow + 1h);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->confirmedAt, first->confirmedAt);
  auto other = receipt;
  other.receiptId = "kir_ffffffffffffffff";
  EXPECT_EQ(confirm_source_transfer(store_, record.sourceReceiptId, text_of(other), phrase, kLedgerNow).error().message,
            "private-key replication receipt is not awaiting confirmation");
}

// Appends from several commands at once each load, change and store the one
// entry; the lock over that sequence keeps every record.
TEST_F(SourceLedgerTest, OverlappingAppendsLoseNoRecord) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 8; ++i) EXPECT_TRUE(append_source_transfer_record(store_, pending(t * 100 + i), kLedgerNow));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(load_source_transfer_ledger(store_).value().records.size(), 32u);
}

TEST_F(SourceLedgerTest, LapsedTransferIsNotFound) {
  const auto record = pending(1);
  ASSERT_TRUE(append_source_transfer_record(store_, record, kLedgerNow));
  auto result = confirm_source_transfer(store_, record.sourceReceiptId, text_of(receipt_for(record)),
                                        kConfirmationPhrase, parse_rfc3339(record.expiresAt).value());
  EXPECT_EQ(result.error().message, "private-key replication receipt was not found");
}

}  // namespace
}  // namespace quillmarsh::key_transfer

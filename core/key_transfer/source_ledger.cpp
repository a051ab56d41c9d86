/*
 * Keeps the sender's transfer records in one credential store entry and moves a record from
 * pending to active when a matching target receipt arrives. Append and confirm follow the same
 * path: take the lock, load and check the ledger, prune expired pending records, change it in
 * memory, then check and write it whole. An error before the write leaves the stored entry as it
 * was. Small guard objects clear the confirmation secrets from memory on the way out; they hold
 * references, so each has to be declared after the object it clears.
 */
#include "core/key_transfer/source_ledger.hpp"

#include <algorithm>
#include <set>

#include "base/core/secret.hpp"
#include "base/json/writer.hpp"
#include "base/text/digest_text.hpp"
#include "core/custody/portable_records.hpp"
#include "core/key_transfer/target_state.hpp"
#include "core/key_transfer/transfer_encodings.hpp"
#include "core/key_transfer/transfer_records.hpp"

namespace quillmarsh::key_transfer {

namespace {
constexpr std::string_view kLocked = "OS credential store is locked for transfer receipts";
constexpr std::string_view kCorrupt = "stored transfer receipts are corrupt";
constexpr std::string_view kStoredInvalid = "stored transfer receipt ledger is invalid";
constexpr std::string_view kInvalid = "transfer receipt ledger is invalid";
constexpr std::string_view kRefused = "OS credential store refused transfer receipts";

// Clears the secrets of a ledger however the scope is left.
struct LedgerWipe {
  SourceTransferLedger& ledger;
  ~LedgerWipe() { wipe_source_transfer_ledger(ledger); }
};

struct ReceiptWipe {
  KeyReplicationImportReceipt& receipt;
  ~ReceiptWipe() { wipe_key_replication_import_receipt(receipt); }
};
}  // namespace

const json::RecordDesc<SourceTransferRecord>& source_transfer_record_desc() {
  using R = SourceTransferRecord;
  static const auto desc = json::record<R>(
      "SourceTransferRecord", json::field("sourceReceiptId", &R::sourceReceiptId),
      json::field("replicationId", &R::replicationId), json::field("bundleId", &R::bundleId),
      json::field("keyRefs", &R::keyRefs), json::field("recoverySeedProtected", &R::recoverySeedProtected),
      json::field("destinationConfirmationSecret", &R::destinationConfirmationSecret),
      json::field("expiresAt", &R::expiresAt), json::field("state", &R::state),
      // A pending record writes its three confirmation members as null, so
      // every stored record carries all eleven.
      json::optional("targetImportReceiptId", &R::targetImportReceiptId).write_null(),
      json::optional("targetImportReceiptSha256", &R::targetImportReceiptSha256).write_null(),
      json::optional("confirmedAt", &R::confirmedAt).write_null());
  return desc;
}

const json::RecordDesc<SourceTransferLedger>& source_transfer_ledger_desc() {
  static const auto desc = json::record<SourceTransferLedger>(
      "SourceTransferLedger", json::field("contract", &SourceTransferLedger::contract),
      json::field("records", &SourceTransferLedger::records, source_transfer_record_desc()));
  return desc;
}

const json::RecordDesc<SourceTransferConfirmation>& source_transfer_confirmation_desc() {
  using C = SourceTransferConfirmation;
  static const auto desc = json::record<C>(
      "SourceTransferConfirmation", json::field("receiptId", &C::receiptId),
      json::field("replicationId", &C::replicationId), json::field("targetImportReceiptId", &C::targetImportReceiptId),
      json::field("confirmed", &C::confirmed), json::field("confirmedAt", &C::confirmedAt));
  return desc;
}

std::string serialize_source_transfer_confirmation(const SourceTransferConfirmation& confirmation) {
  return json::write_text(source_transfer_confirmation_desc(), confirmation);
}

std::mutex& source_ledger_lock() {
  static std::mutex lock;
  return lock;
}

// Load and store both apply these rules. The sets hold views into the ledger's own strings, so
// nothing here may change the records while it runs.
bool check_source_transfer_ledger(const SourceTransferLedger& ledger) {
  if (ledger.contract != kSourceLedgerContract || ledger.records.size() > kMaxSourceTransfers) return false;
  std::set<std::string_view> receipts, replications, imports;
  for (const auto& r : ledger.records) {
    auto expires = parse_labeled_timestamp(r.expiresAt, "transfer expiry");
    if (!is_prefixed_identifier(r.sourceReceiptId, "krrc_", 8) || !is_prefixed_identifier(r.replicationId, "krt_", 8) ||
        !is_prefixed_identifier(r.bundleId, "pkb_", 8)) {
      return false;
    }
    if (!receipts.insert(r.sourceReceiptId).second || !replications.insert(r.replicationId).second) return false;
    const std::set<std::string_view> refs(r.keyRefs.begin(), r.keyRefs.end());
    if (refs.size() != r.keyRefs.size() || refs.contains("")) return false;
    // A transfer must carry something: an empty key list is accepted only when the recovery seed
    // went along.
    if ((r.keyRefs.empty() && !r.recoverySeedProtected) || !expires) return false;
    if (r.state == "pending") {
      // A pending record holds the secret and none of the confirmation members; an active one is
      // the reverse, with the secret emptied. A record mixing the two is refused.
      if (!is_prefixed_identifier(r.destinationConfirmationSecret, "kcp_", 16) || r.targetImportReceiptId ||
          r.targetImportReceiptSha256 || r.confirmedAt) {
        return false;
      }
    } else if (r.state == "active") {
      // One target receipt may confirm one transfer only, hence the uniqueness of import ids
      // across active records.
      if (!r.targetImportReceiptId || !r.destinationConfirmationSecret.empty() ||
          !is_prefixed_identifier(*r.targetImportReceiptId, "kir_", 8) ||
          !imports.insert(*r.targetImportReceiptId).second || !r.targetImportReceiptSha256 ||
          !is_sha256_digest_text(*r.targetImportReceiptSha256) || !r.confirmedAt) {
        return false;
      }
      auto confirmed = parse_labeled_timestamp(*r.confirmedAt, "transfer confirmation time");
      if (!confirmed || *confirmed > *expires) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Active records stay whatever their expiry; pending ones stay only while the expiry lies after
// now, so one expiring at 10:00:00 is gone at 10:00:00. A pending record with an unreadable expiry
// is dropped as well. Survivors keep their order, which append relies on to find the oldest.
void prune_expired_source_transfers(std::vector<SourceTransferRecord>& records, UtcTime now) {
  std::vector<SourceTransferRecord> kept;
  for (auto& r : records) {
    auto expires = parse_labeled_timestamp(r.expiresAt, "transfer expiry");
    if (r.state == "active" || (expires && *expires > now)) {
      kept.push_back(std::move(r));
    } else {
      custody::zeroize_text(r.destinationConfirmationSecret);
    }
  }
  // A moved-from string may still hold its characters, so the old elements are cleared before the
  // vector that owns them is replaced.
  for (auto& r : records) custody::zeroize_text(r.destinationConfirmationSecret);
  records = std::move(kept);
}

void wipe_source_transfer_ledger(SourceTransferLedger& ledger) noexcept {
  for (auto& r : ledger.records) custody::zeroize_text(r.destinationConfirmationSecret);
}

Outcome<SourceTransferLedger> load_source_transfer_ledger(const custody::CredentialStore& store) {
  auto read = custody::read_stored_credential(store, kDesktopApplicationId, kSourceLedgerAccount);
  // An absent entry is a normal start and gives an empty ledger. Any other failed read must stay
  // an error: if it were taken as empty, the next write would replace the existing records.
  if (read.not_found()) return SourceTransferLedger{std::string(kSourceLedgerContract), {}};
  if (!read.found()) return fail(std::string(kLocked));
  const auto& bytes = read.bytes();
  auto ledger = json::read_text(source_transfer_ledger_desc(),
                                std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!ledger) return fail(std::string(kCorrupt));
  if (!check_source_transfer_ledger(*ledger)) {
    // The ledger leaves this function only on success, so after a refusal no caller could clear
    // it.
    wipe_source_transfer_ledger(*ledger);
    return fail(std::string(kStoredInvalid));
  }
  return std::move(*ledger);
}

Outcome<void> store_source_transfer_ledger(const custody::CredentialStore& store, const SourceTransferLedger& ledger) {
  if (!check_source_transfer_ledger(ledger)) return fail(std::string(kInvalid));
  std::string text = json::write_text(source_transfer_ledger_desc(), ledger);
  SecretBytes bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // The plain text is cleared before the write is tried, so a refusal leaves none behind in this
  // string.
  custody::zeroize_text(text);
  if (!custody::write_stored_credential(store, kDesktopApplicationId, kSourceLedgerAccount, std::move(bytes))) {
    return fail(std::string(kRefused));
  }
  return {};
}

Outcome<void> append_source_transfer_record(const custody::CredentialStore& store, SourceTransferRecord record,
                                            UtcTime now) {
  // The record arrives by value, so this function owns a copy of the secret and clears it on each
  // exit, including a failed load.
  struct RecordWipe {
    SourceTransferRecord& r;
    ~RecordWipe() { custody::zeroize_text(r.destinationConfirmationSecret); }
  } record_wipe{record};
  std::lock_guard guard(source_ledger_lock());
  auto ledger = load_source_transfer_ledger(store);
  if (!ledger) return std::unexpected(ledger.error());
  LedgerWipe wipe{*ledger};
  // Pruning comes first so that expired pending records neither block an identity nor count
  // towards the limit.
  prune_expired_source_transfers(ledger->records, now);
  for (const auto& r : ledger->records) {
    if (r.sourceReceiptId == record.sourceReceiptId || r.replicationId == record.replicationId) {
      return fail("transfer receipt identity already exists");
    }
  }
  ledger->records.push_back(record);
  // New records go to the end, so the front is the oldest. With 32 records kept, the new one makes
  // 33 and one is removed, active or pending; without this the store step would refuse the ledger.
  while (ledger->records.size() > kMaxSourceTransfers) {
    custody::zeroize_text(ledger->records.front().destinationConfirmationSecret);
    ledger->records.erase(ledger->records.begin());
  }
  return store_source_transfer_ledger(store, *ledger);
}

// Checks the receipt against the record and marks the record active. Repeating a confirmation with
// the same receipt succeeds and returns the time of the first one; a different receipt for an
// active record is refused.
Outcome<SourceTransferConfirmation> confirm_source_transfer(const custody::CredentialStore& store,
                                                            std::string_view source_receipt_id,
                                                            std::string_view target_receipt_json,
                                                            std::string_view confirmation_text, UtcTime now) {
  if (confirmation_text != kConfirmationPhrase) return fail("type I VERIFIED THE TARGET IMPORT to confirm replication");
  if (target_receipt_json.size() > kMaxReceiptJsonBytes) return fail("target import receipt exceeds the size limit");
  auto parsed = deserialize_key_replication_import_receipt(target_receipt_json);
  if (!parsed) return fail(std::string(kReceiptInvalid));
  KeyReplicationImportReceipt receipt = std::move(*parsed);
  ReceiptWipe receipt_wipe{receipt};

  std::lock_guard guard(source_ledger_lock());
  auto ledger = load_source_transfer_ledger(store);
  if (!ledger) return std::unexpected(ledger.error());
  LedgerWipe wipe{*ledger};
  if (auto v = validate_key_replication_import_receipt(receipt, now); !v) return std::unexpected(v.error());
  auto canonical = canonical_receipt_bytes(receipt);
  if (!canonical) return fail(std::string(kMetadataNotEncoded));
  // The digest is taken over the canonical form rather than the text passed in, so a later repeat
  // is compared by the receipt's content.
  const std::string digest = sha256_digest_text(*canonical);
  custody::zeroize_text(*canonical);

  // After this an expired pending transfer is no longer in the ledger, so confirming it late
  // reports that it was not found.
  prune_expired_source_transfers(ledger->records, now);
  auto it = std::find_if(ledger->records.begin(), ledger->records.end(),
                         [&](const auto& r) { return r.sourceReceiptId == source_receipt_id; });
  if (it == ledger->records.end()) return fail("private-key replication receipt was not found");
  SourceTransferRecord& record = *it;
  constexpr std::string_view kNotAwaiting = "private-key replication receipt is not awaiting confirmation";
  std::string confirmed_at;
  if (record.state == "active") {
    if (record.targetImportReceiptId != receipt.receiptId || record.targetImportReceiptSha256 != digest) {
      return fail(std::string(kNotAwaiting));
    }
    confirmed_at = record.confirmedAt.value_or("");
  } else {
    // The ledger check would also refuse a reused receipt id, but only at the store step and with
    // a general message.
    for (const auto& other : ledger->records) {
      if (&other != &record && other.targetImportReceiptId == receipt.receiptId) {
        return fail("target import receipt was already used");
      }
    }
    if (record.state != "pending") return fail(std::string(kNotAwaiting));
    if (receipt.bundleId != record.bundleId ||
        receipt.destinationConfirmationProof != record.destinationConfirmationSecret ||
        receipt.overwrotePrivateMaterial) {
      return fail("target import receipt does not match the pending transfer");
    }
    // Added and skipped refs together must equal the refs sent. For A and B sent, A added and B
    // skipped passes; A alone fails, and so does A, B and C.
    std::set<std::string_view> covered(receipt.addedKeyRefs.begin(), receipt.addedKeyRefs.end());
    covered.insert(receipt.skippedKeyRefs.begin(), receipt.skippedKeyRefs.end());
    const std::set<std::string_view> sent(record.keyRefs.begin(), record.keyRefs.end());
    const bool seed_ok = record.recoverySeedProtected
                             ? (receipt.seedEffect == "install_missing" || receipt.seedEffect == "already_present")
                             : receipt.seedEffect == "not_included";
    if (covered != sent || !seed_ok) return fail("target import receipt does not cover every replicated key");
    confirmed_at = transfer_time_text(now);
    // The state, the three confirmation members and the cleared secret change together, because
    // the store step refuses an active record lacking any of them.
    record.state = "active";
    record.targetImportReceiptId = receipt.receiptId;
    record.targetImportReceiptSha256 = digest;
    record.confirmedAt = confirmed_at;
    custody::zeroize_text(record.destinationConfirmationSecret);
  }
  SourceTransferConfirmation confirmation{std::string(source_receipt_id), record.replicationId, receipt.receiptId,
                                          true, confirmed_at};
  // Success is reported only once the ledger is written. If the write is refused, the change made
  // in memory is dropped with the ledger. A repeated confirmation writes too, which saves the
  // pruning.
  if (auto stored = store_source_transfer_ledger(store, *ledger); !stored) return std::unexpected(stored.error());
  return confirmation;
}

}  // namespace quillmarsh::key_transfer

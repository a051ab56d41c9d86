#pragma once

// The sending side's memory of its device transfers: one sealed entry with
// up to 32 records, each "pending" until the target's import receipt
// confirms it ("active"). A pending record keeps the confirmation secret
// that travelled inside the encrypted bundle; only a device that opened the
// transfer can give it back.
//
// Appending and confirming load, change and store the whole entry. They hold
// `source_ledger_lock()` over that sequence, so two transfers created or
// confirmed side by side cannot overwrite each other's records.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/record.hpp"
#include "base/time/utc_time.hpp"
#include "core/custody/stored_credentials.hpp"

namespace quillmarsh::key_transfer {

inline constexpr std::string_view kSourceLedgerAccount = "keystead-key-replication-source-ledger-v1";
inline constexpr std::string_view kSourceLedgerContract = "quillmarsh.desktop.key-replication-source-ledger.v1";
inline constexpr std::string_view kConfirmationPhrase = "I VERIFIED THE TARGET IMPORT";
inline constexpr std::size_t kMaxSourceTransfers = 32;
inline constexpr std::size_t kMaxReceiptJsonBytes = 65536;

struct SourceTransferRecord {
  std::string sourceReceiptId;
  std::string replicationId;
  std::string bundleId;
  std::vector<std::string> keyRefs;
  bool recoverySeedProtected = false;
  std::string destinationConfirmationSecret;  // secret
  std::string expiresAt;
  std::string state;
  std::optional<std::string> targetImportReceiptId;
  std::optional<std::string> targetImportReceiptSha256;
  std::optional<std::string> confirmedAt;
  friend bool operator==(const SourceTransferRecord&, const SourceTransferRecord&) = default;
};

struct SourceTransferLedger {
  std::string contract;
  std::vector<SourceTransferRecord> records;
  friend bool operator==(const SourceTransferLedger&, const SourceTransferLedger&) = default;
};

struct SourceTransferConfirmation {
  std::string receiptId;
  std::string replicationId;
  std::string targetImportReceiptId;
  bool confirmed = true;
  std::string confirmedAt;
};

const json::RecordDesc<SourceTransferRecord>& source_transfer_record_desc();
const json::RecordDesc<SourceTransferLedger>& source_transfer_ledger_desc();
const json::RecordDesc<SourceTransferConfirmation>& source_transfer_confirmation_desc();
std::string serialize_source_transfer_confirmation(const SourceTransferConfirmation& confirmation);

std::mutex& source_ledger_lock();

bool check_source_transfer_ledger(const SourceTransferLedger& ledger);
void prune_expired_source_transfers(std::vector<SourceTransferRecord>& records, UtcTime now);
Outcome<SourceTransferLedger> load_source_transfer_ledger(const custody::CredentialStore& store);
Outcome<void> store_source_transfer_ledger(const custody::CredentialStore& store, const SourceTransferLedger& ledger);
// Takes the lock itself.
Outcome<void> append_source_transfer_record(const custody::CredentialStore& store, SourceTransferRecord record,
                                            UtcTime now);
// Takes the lock itself.
Outcome<SourceTransferConfirmation> confirm_source_transfer(const custody::CredentialStore& store,
                                                            std::string_view source_receipt_id,
                                                            std::string_view target_receipt_json,
                                                            std::string_view confirmation_text, UtcTime now);

void wipe_source_transfer_ledger(SourceTransferLedger& ledger) noexcept;

}  // namespace quillmarsh::key_transfer

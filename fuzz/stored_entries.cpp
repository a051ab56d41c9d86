// Reads arbitrary bytes as what the desktop keeps in its credential store
// and reads back later: the pending account-space mutation, the key
// transfer's source ledger and target state, the fresh identity's
// separation journal and closure receipt, the private-object recipient key,
// the older chunk manifest, the contact records, the portable key bundle,
// the transfer encodings and the retained authority transition. The first
// byte picks the reader, the rest is the stored text.
//
// Every loader must keep what is stored when it refuses it (only the pending
// mutation, whose rule is to drop an unusable record, removes it); what a
// loader accepts passes its own checks, and written out again it reads back
// as the same record. The source ledger's and the separation journal's rules
// are written here (ledger_holds, journal_holds), never the loader's own
// check, and so is the transfer code's form; the seeds "ledger-*" and
// "journal-*" stand on their bounds.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "core/account_space/pending_mutation.hpp"
#include "core/contacts/contact_records.hpp"
#include "core/custody/chunked_credentials.hpp"
#include "core/custody/portable_bundle_check.hpp"
#include "core/custody/portable_records.hpp"
#include "core/custody/sealed_credential_records.hpp"
#include "core/custody/stored_credentials.hpp"
#include "core/fresh_identity/closure_receipt.hpp"
#include "core/fresh_identity/separation_journal.hpp"
#include "core/key_transfer/source_ledger.hpp"
#include "core/key_transfer/target_state.hpp"
#include "core/key_transfer/transfer_encodings.hpp"
#include "core/private_objects/recipient.hpp"
#include "core/recovery/authority_transition_exchange.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/signed_in.hpp"
#include "fuzz/text_rules.hpp"

namespace {

using namespace quillmarsh;
using fuzz::check;

constexpr std::string_view kService = "com.tarnwick.desktop.quillmarsh";
constexpr std::string_view kAppInstance = "app-instance-1";
constexpr std::string_view kPrincipal = "principal-1";

SecretBytes bytes_of(std::string_view text) {
  return SecretBytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A fresh in-memory store per input: loaders see only what this input put.
struct Store {
  std::shared_ptr<custody::StoredCredentialMap> map = std::make_shared<custody::StoredCredentialMap>();
  custody::CredentialStore store = custody::CredentialStore::in_memory(map);

  void put(std::string_view account, std::string_view text) const {
    check(custody::write_stored_credential(store, kService, account, bytes_of(text)).has_value());
  }
  // The stored text, none when the entry is gone.
  std::optional<std::string> get(std::string_view account) const {
    auto read = custody::read_stored_credential(store, kService, account);
    check(!read.unavailable());
    if (!read.found()) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(read.bytes().data()), read.bytes().size());
  }
};

const ManualClock& clock() {
  static const ManualClock c(*parse_rfc3339("2026-03-01T10:00:00Z"));
  return c;
}

void pending_mutation(std::string_view text, account_space::PendingMutationKind kind) {
  const Store s;
  const std::string entry = account_space::pending_mutation_entry(kind, kAppInstance);
  s.put(entry, text);
  auto loaded = account_space::load_pending_mutation(s.store, kind, kAppInstance, kPrincipal, clock());
  check(loaded.has_value());
  if (!loaded->record) {
    // An unusable record is dropped, not left to block the next mutation.
    check(!s.get(entry));
    return;
  }
  check(!loaded->other_principal_record_removed && s.get(entry) == std::string(text));
  const Store fresh;
  check(account_space::store_pending_mutation(fresh.store, kind, kAppInstance, *loaded->record).has_value());
  auto again = account_space::load_pending_mutation(fresh.store, kind, kAppInstance, kPrincipal, clock());
  check(again && again->record == loaded->record);
}

// A transfer identifier: its prefix, then 8 (16 for a confirmation secret)
// to 252 letters, digits, "_" and "-".
bool is_transfer_id(std::string_view text, std::string_view prefix, std::size_t least) {
  if (!text.starts_with(prefix)) return false;
  const std::string_view tail = text.substr(prefix.size());
  if (tail.size() < least || tail.size() > 252) return false;
  for (const char c : tail) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  }
  return true;
}

// The ledger's contract and at most 32 records; each record's receipt,
// transfer and bundle identifiers (no receipt or transfer twice), its key
// references (none empty, none twice; none only with the recovery seed
// protected) and an expiry; a pending record with its confirmation secret
// and nothing of a confirmation, an active one with an import receipt (none
// twice), its digest and a confirmation no later than the expiry, and no
// secret.
bool ledger_holds(const key_transfer::SourceTransferLedger& ledger) {
  if (ledger.contract != "quillmarsh.desktop.key-replication-source-ledger.v1" || ledger.records.size() > 32)
    return false;
  std::set<std::string> receipts, transfers, imports;
  for (const auto& r : ledger.records) {
    const auto expires = parse_rfc3339(r.expiresAt);
    const std::set<std::string> refs(r.keyRefs.begin(), r.keyRefs.end());
    if (!is_transfer_id(r.sourceReceiptId, "krrc_", 8) || !is_transfer_id(r.replicationId, "krt_", 8) ||
        !is_transfer_id(r.bundleId, "pkb_", 8) || !receipts.insert(r.sourceReceiptId).second ||
        !transfers.insert(r.replicationId).second || refs.size() != r.keyRefs.size() || refs.contains("") ||
        (r.keyRefs.empty() && !r.recoverySeedProtected) || !expires) {
      return false;
    }
    if (r.state == "pending") {
      if (!is_transfer_id(r.destinationConfirmationSecret, "kcp_", 16) || r.targetImportReceiptId ||
          r.targetImportReceiptSha256 || r.confirmedAt)
        return false;
    } else if (r.state == "active") {
      if (!r.destinationConfirmationSecret.empty() || !r.targetImportReceiptId ||
          !is_transfer_id(*r.targetImportReceiptId, "kir_", 8) || !imports.insert(*r.targetImportReceiptId).second ||
          !r.targetImportReceiptSha256 || !r.targetImportReceiptSha256->starts_with("sha256:") ||
          !fuzz::is_hex64(std::string_view(*r.targetImportReceiptSha256).substr(7)) || !r.confirmedAt)
        return false;
      const auto confirmed = parse_rfc3339(*r.confirmedAt);
      if (!confirmed || *confirmed > *expires) return false;
    } else {
      return false;
    }
  }
  return true;
}

void source_ledger(std::string_view text) {
  const Store s;
  s.put(key_transfer::kSourceLedgerAccount, text);
  auto ledger = key_transfer::load_source_transfer_ledger(s.store);
  check(s.get(key_transfer::kSourceLedgerAccount) == std::string(text));
  if (!ledger) return;
  check(ledger_holds(*ledger));
  // What a new transfer's pruning keeps of it: the active records and those
  // not yet expired, whole (their confirmation secrets too) and in their
  // order.
  {
    const UtcTime now = *parse_rfc3339("2026-05-01T10:01:00Z");
    auto records = ledger->records;
    key_transfer::prune_expired_source_transfers(records, now);
    auto next = records.begin();
    for (const auto& record : ledger->records) {
      auto expires = key_transfer::parse_labeled_timestamp(record.expiresAt, "transfer expiry");
      if (record.state == "active" || (expires && *expires > now)) {
        check(next != records.end() && *next == record);
        ++next;
      }
    }
    check(next == records.end());
  }
  const Store fresh;
  check(key_transfer::store_source_transfer_ledger(fresh.store, *ledger).has_value());
  auto again = key_transfer::load_source_transfer_ledger(fresh.store);
  check(again && *again == *ledger);
}

void target_state(std::string_view text) {
  const Store s;
  s.put(key_transfer::kTargetStateAccount, text);
  auto state = key_transfer::load_target_state(s.store);
  check(s.get(key_transfer::kTargetStateAccount) == std::string(text));
  if (!state) return;
  check(state->has_value());
  const auto& desc = key_transfer::target_recipient_state_desc();
  const std::string written = json::write_text(desc, **state);
  if (!key_transfer::is_valid_target_state(**state)) return;
  const Store fresh;
  check(key_transfer::store_target_state(fresh.store, **state).has_value());
  auto again = key_transfer::load_target_state(fresh.store);
  check(again && *again && json::write_text(desc, **again) == written);
}

// A fresh identity id: 3 to 192 bytes, a letter or digit first, then
// letters, digits and "+", "-", ".", ":", "@", "_".
bool is_fresh_id(std::string_view t) {
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (t.size() < 3 || t.size() > 192 || !alnum(t[0])) return false;
  for (const char c : t) {
    if (!alnum(c) && std::string_view("+-.:@_").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// "sha256:" and 64 lowercase hexadecimal digits.
bool is_digest_text(std::string_view t) { return t.starts_with("sha256:") && fuzz::is_hex64(t.substr(7)); }

// Every rule of a stored separation journal: the contract; its operation,
// old and candidate app instances (two different ones) as fresh identity
// ids; the old principal's digest; at most 16 copy scopes and receipts, each
// pair of owner family and category of ids and none twice, each receipt
// with its digest; started, updated and expiring in that order within 7
// days; completed exactly at the switch of the active app instance, needing
// intervention exactly with a reason, and a reason one of the six; a
// candidate principal's digest only past the preparation; a closure
// operation only from its request on; receipts only once the selected data
// is copied, and then exactly for the scopes chosen. At most 16,384 bytes.
bool journal_holds(std::string_view text, const fresh_identity::FreshIdentitySeparationRecord& r) {
  using Checkpoint = fresh_identity::FreshIdentityCheckpoint;
  using Status = fresh_identity::FreshIdentityStatus;
  const auto started = parse_rfc3339(r.startedAt);
  const auto updated = parse_rfc3339(r.updatedAt);
  const auto expires = parse_rfc3339(r.expiresAt);
  if (text.size() > 16384 || !started || !updated || !expires ||
      r.contract != "quillmarsh.fresh-identity-separation-journal.v1" || !is_fresh_id(r.operationId) ||
      !is_fresh_id(r.oldAppInstanceId) || !is_fresh_id(r.candidateAppInstanceId) ||
      r.candidateAppInstanceId == r.oldAppInstanceId || !is_digest_text(r.oldPrincipalDigest) ||
      r.selectedCopyScopes.size() > 16 || r.copyReceipts.size() > 16) {
    return false;
  }
  std::set<std::pair<std::string, std::string>> scopes, receipts;
  for (const auto& c : r.selectedCopyScopes) {
    if (!is_fresh_id(c.ownerFamily) || !is_fresh_id(c.category) || !scopes.emplace(c.ownerFamily, c.category).second)
      return false;
  }
  for (const auto& c : r.copyReceipts) {
    if (!is_fresh_id(c.ownerFamily) || !is_fresh_id(c.category) || !is_digest_text(c.receiptDigest) ||
        !receipts.emplace(c.ownerFamily, c.category).second)
      return false;
  }
  static constexpr std::string_view kReasons[] = {"candidate_provisioning_failed", "candidate_custody_unverified",
                                                  "selected_copy_incomplete",      "old_access_closure_incomplete",
                                                  "local_switch_incomplete",       "residual_secret_exposure"};
  const bool reason_named =
      std::find(std::begin(kReasons), std::end(kReasons), r.attentionReason) != std::end(kReasons);
  if (!(*started <= *updated && *updated <= *expires) || *expires - *started > std::chrono::seconds(604800) ||
      (r.status == Status::completed) != (r.checkpoint == Checkpoint::active_switched) ||
      (r.status == Status::needs_intervention) != !r.attentionReason.empty() ||
      (!r.attentionReason.empty() && !reason_named) ||
      (r.checkpoint == Checkpoint::prepared ? !r.candidatePrincipalDigest.empty()
                                            : !is_digest_text(r.candidatePrincipalDigest)) ||
      (r.checkpoint < Checkpoint::old_access_closure_requested ? !r.closureOperationId.empty()
                                                               : !is_fresh_id(r.closureOperationId))) {
    return false;
  }
  return r.checkpoint < Checkpoint::selected_data_copied ? r.copyReceipts.empty() : receipts == scopes;
}

void separation_journal(std::string_view text) {
  const Store s;
  s.put(fresh_identity::kFreshIdentityJournalEntry, text);
  const fresh_identity::FreshIdentityJournalEntry entry{s.store};
  auto record = fresh_identity::read_fresh_identity_separation_journal(entry);
  check(s.get(fresh_identity::kFreshIdentityJournalEntry) == std::string(text));
  if (!record) return;
  check(record->has_value() && journal_holds(text, **record));
  const Store fresh;
  const fresh_identity::FreshIdentityJournalEntry other{fresh.store};
  check(fresh_identity::write_fresh_identity_separation_journal(other, **record).has_value());
  auto again = fresh_identity::read_fresh_identity_separation_journal(other);
  check(again && *again && **again == **record);
}

void closure_receipt(std::string_view text) {
  const Store s;
  s.put(fresh_identity::kClosureReceiptEntry, text);
  const fresh_identity::ClosureReceiptEntry entry{s.store};
  auto receipt = fresh_identity::reuse_fresh_identity_closure_receipt(entry, "closure-1", "app-old-1", "app-new-1");
  // A receipt is only ever read here; whatever it holds stays.
  check(s.get(fresh_identity::kClosureReceiptEntry) == std::string(text));
  if (!receipt) check(!receipt.error().empty());
}

void recipient_key(std::string_view text) {
  const Store s;
  s.put(private_objects::kRecipientAccount, text);
  auto key = private_objects::decode_private_object_recipient_key(bytes_of(text));
  if (key) (void)private_objects::describe_private_object_recipient(*key);
  auto described = private_objects::load_or_create_private_object_recipient(s.store);
  // A stored key is never replaced, even by a fresh one when it does not read.
  check(s.get(private_objects::kRecipientAccount) == std::string(text));
  check(described.has_value() == key.has_value());
}

void chunk_manifest(std::string_view text) {
  auto manifest = custody::read_windows_credential_chunk_manifest_from_json_text(text);
  if (!manifest) return;
  if (!custody::validate_credential_chunk_manifest(*manifest)) return;
  (void)custody::credential_chunk_account(*manifest, "account-1", 0);
  (void)custody::retired_credential_chunk_account(*manifest, "account-1", 0);
  const auto identity = *custody::derive_cng_credential_name("quillmarsh.fuzz", "account-1");
  const std::vector<SecretString> chunks{SecretString(text)};
  (void)custody::assemble_credential_chunk_set(identity, *manifest, chunks);
}

template <class T, class Read, class Write>
void written_reads_back(std::string_view text, Read read, Write write) {
  auto record = read(text);
  if (!record) {
    check(!record.error().sentence().empty());
    return;
  }
  const std::string written = write(*record);
  auto again = read(written);
  check(again.has_value() && write(*again) == written);
}

void contact_records(std::string_view text) {
  using namespace contacts;
  written_reads_back<ControllerRecord>(text, deserialize_controller_record, serialize_controller_record);
  written_reads_back<PreparedMutation>(text, deserialize_prepared_mutation, serialize_prepared_mutation);
  written_reads_back<PendingMutation>(text, deserialize_pending_mutation, serialize_pending_mutation);
  written_reads_back<ContactIntentBinding>(text, deserialize_contact_intent_binding,
                                           serialize_contact_intent_binding);
  written_reads_back<ContactScope>(text, deserialize_contact_scope,
                                   [](const ContactScope& scope) { return json::write_compact(serialize_contact_scope(scope)); });
}

void portable_bundle(std::string_view text) {
  const auto& desc = custody::portable_key_bundle_desc();
  fuzz::check_record_roads(desc, text, [&](std::string_view t) { return json::read_text(desc, t); });
  if (auto bundle = json::read_text(desc, text)) {
    auto checked = custody::validate_portable_key_bundle(*bundle);
    if (!checked) check(!checked.error().message.empty());
  }
  if (auto network = custody::normalize_portable_network(text)) {
    check(custody::portable_wif_version(*network).has_value());
  }
  (void)custody::is_destination_confirmation_secret(text);
}

void transfer_encodings(std::string_view text) {
  if (auto decoded = key_transfer::decode_canonical_base64(text, 1, 4096, "fuzz")) {
    check(!decoded->empty() && decoded->size() <= 4096);
  }
  if (auto t = key_transfer::parse_labeled_timestamp(text, "fuzz")) {
    auto again = key_transfer::parse_labeled_timestamp(key_transfer::transfer_time_text(*t), "fuzz");
    check(again.has_value());
  }
  if (auto value = json::parse(text)) {
    if (auto canonical = key_transfer::canonical_json_bytes(*value)) {
      auto reparsed = json::parse(*canonical);
      check(reparsed.has_value());
      auto twice = key_transfer::canonical_json_bytes(*reparsed);
      check(twice && *twice == *canonical);
    }
  }
  // The transfer code a person compares: six decimal digits.
  const std::string code = key_transfer::derive_transfer_code(text);
  check(code.size() == 6 && code.find_first_not_of("0123456789") == std::string::npos);
}

// The authority transition the session retained before sending it: read
// only for the session that retained it, and never changed by reading.
void retained_transition(std::string_view text) {
  const Store s;
  const session::DesktopLinkedSession session = fuzz::signed_in_session("https://actor.example");
  check(session.applicationId == kService);
  const std::string entry = std::string(keystead::kAuthorityTransitionPendingEntryPrefix) + session.appInstanceId;
  s.put(entry, text);
  auto retained = recovery::read_retained_authority_transition(s.store, session);
  check(s.get(entry) == std::string(text));
  check(recovery::retained_authority_transition_present(s.store, session));
  if (!retained) {
    check(!retained.error().sentence().empty());
    return;
  }
  check(retained->principalId == session.principalId && retained->appInstanceId == session.appInstanceId &&
        retained->actorBaseUrl == session.actorBaseUrl);
  const std::string written = json::write_text(keystead::kRetainedAuthorityTransition, *retained);
  const Store fresh;
  fresh.put(entry, written);
  auto again = recovery::read_retained_authority_transition(fresh.store, session);
  check(again && json::write_text(keystead::kRetainedAuthorityTransition, *again) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 16384) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 12) {
    case 0: pending_mutation(text, account_space::PendingMutationKind::SelfUnlink); break;
    case 1: pending_mutation(text, account_space::PendingMutationKind::Partition); break;
    case 2: source_ledger(text); break;
    case 3: target_state(text); break;
    case 4: separation_journal(text); break;
    case 5: closure_receipt(text); break;
    case 6: recipient_key(text); break;
    case 7: chunk_manifest(text); break;
    case 8: contact_records(text); break;
    case 9: portable_bundle(text); break;
    case 10: transfer_encodings(text); break;
    default:
      // One text through every reader: keeps the keys of one reader's
      // dictionary useful to all.
      source_ledger(text);
      target_state(text);
      separation_journal(text);
      contact_records(text);
      retained_transition(text);
      break;
  }
  return 0;
}

#include "core/account_space/pending_mutation.hpp"

#include <chrono>

#include "base/json/writer.hpp"
#include "base/text/digest_text.hpp"
#include "base/text/identifiers.hpp"
#include "base/time/rfc3339.hpp"

namespace quillmarsh::account_space {
namespace {

struct KindTexts {
  std::string_view entry_prefix;
  std::string_view storage_unavailable;
  std::string_view state_invalid;
  std::string_view prior_pending;
  std::string_view not_persisted;
  std::string_view not_verified;
  std::string_view other_principal_removed;
  bool refuses_future = false;
};

constexpr KindTexts kSelfUnlinkTexts{
    "account-space-self-unlink-pending-v1:",
    "Account separation recovery storage is unavailable.",
    "Account separation recovery state is invalid.",
    "A prior account separation still needs verification.",
    "Account separation recovery state could not be persisted.",
    "Account separation recovery state could not be verified.",
    "An account separation started on this device by another identity was never verified and has been "
    "dismissed. Sign in as that identity and check its account space before relying on it.",
    false,
};

constexpr KindTexts kPartitionTexts{
    "account-space-partition-pending-v1:",
    "Partition recovery storage is unavailable.",
    "Partition recovery state is invalid.",
    "A prior partition still needs verification.",
    "Partition recovery state could not be persisted.",
    "Partition recovery state could not be verified.",
    "A partition started on this device by another identity was never verified and has been dismissed. "
    "Sign in as that identity and check its account space before relying on it.",
    true,
};

const KindTexts& texts(PendingMutationKind kind) {
  return kind == PendingMutationKind::SelfUnlink ? kSelfUnlinkTexts : kPartitionTexts;
}

constexpr auto kFutureAllowance = std::chrono::seconds(300);
constexpr auto kLifetime = std::chrono::seconds(86'400);

std::string_view as_text(const SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

enum class Verdict { Valid, Invalid, OtherPrincipal };

Verdict judge(const PendingAccountSpaceMutation& record, std::size_t text_size, const KindTexts& kind,
              std::string_view principal_id, const Clock& clock) {
  auto submitted = parse_rfc3339(record.submittedAt);
  if (!submitted) return Verdict::Invalid;
  if (text_size > kPendingMutationTextLimit || record.version != 1 || !is_valid_opaque_id(record.operationId)) {
    return Verdict::Invalid;
  }
  const UtcTime now = clock.now();
  if (kind.refuses_future && *submitted > now + kFutureAllowance) return Verdict::Invalid;
  if (!(now < *submitted + kLifetime)) return Verdict::Invalid;
  // Checked last: a record that is invalid anyway needs no warning; a
  // well-formed digest of someone else is another principal's operation.
  if (record.principalDigest != sha256_prefixed_hex(principal_id)) {
    return is_sha256_digest_text(record.principalDigest) ? Verdict::OtherPrincipal : Verdict::Invalid;
  }
  return Verdict::Valid;
}

}  // namespace

std::string pending_mutation_entry(PendingMutationKind kind, std::string_view app_instance_id) {
  return std::string(texts(kind).entry_prefix) + std::string(app_instance_id);
}

std::string_view other_principal_record_warning(PendingMutationKind kind) {
  return texts(kind).other_principal_removed;
}

Outcome<PendingMutationLoad> load_pending_mutation(const custody::CredentialStore& store, PendingMutationKind kind,
                                                   std::string_view app_instance_id, std::string_view principal_id,
                                                   const Clock& clock) {
  const auto& t = texts(kind);
  const std::string entry = pending_mutation_entry(kind, app_instance_id);
  // The entry is deleted on what this read saw: nobody may store in between.
  custody::StoredCredentialEntryLock held(kApplicationServiceName, entry);
  auto read = custody::read_stored_credential(store, kApplicationServiceName, entry);
  if (read.not_found()) return PendingMutationLoad{};
  if (!read.found()) return fail(std::string(t.storage_unavailable));
  const std::string_view text = as_text(read.bytes());
  auto record = json::read_text(kPendingAccountSpaceMutation, text);
  const Verdict verdict = record ? judge(*record, text.size(), t, principal_id, clock) : Verdict::Invalid;
  if (verdict == Verdict::Valid) return PendingMutationLoad{std::move(*record), false};
  (void)custody::delete_stored_credential(store, kApplicationServiceName, entry);
  return PendingMutationLoad{std::nullopt, verdict == Verdict::OtherPrincipal};
}

Outcome<void> store_pending_mutation(const custody::CredentialStore& store, PendingMutationKind kind,
                                     std::string_view app_instance_id, const PendingAccountSpaceMutation& record) {
  const auto& t = texts(kind);
  const std::string text = json::write_text(kPendingAccountSpaceMutation, record);
  if (text.size() > kPendingMutationTextLimit || !is_valid_opaque_id(record.operationId)) {
    return fail(std::string(t.state_invalid));
  }
  const std::string entry = pending_mutation_entry(kind, app_instance_id);
  // Check, write and read back as one step: two different records stored at
  // once would otherwise both find the entry empty and both succeed.
  custody::StoredCredentialEntryLock held(kApplicationServiceName, entry);
  auto existing = custody::read_stored_credential(store, kApplicationServiceName, entry);
  if (existing.found()) {
    if (as_text(existing.bytes()) == text) return {};
    return fail(std::string(t.prior_pending));
  }
  if (existing.unavailable()) return fail(std::string(t.storage_unavailable));
  SecretBytes secret(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (auto written = custody::write_stored_credential(store, kApplicationServiceName, entry, std::move(secret));
      !written) {
    return fail(std::string(t.not_persisted));
  }
  auto again = custody::read_stored_credential(store, kApplicationServiceName, entry);
  if (!again.found() || as_text(again.bytes()) != text) return fail(std::string(t.not_verified));
  return {};
}

void clear_pending_mutation(const custody::CredentialStore& store, PendingMutationKind kind,
                            std::string_view app_instance_id) {
  const std::string entry = pending_mutation_entry(kind, app_instance_id);
  custody::StoredCredentialEntryLock held(kApplicationServiceName, entry);
  (void)custody::delete_stored_credential(store, kApplicationServiceName, entry);
}

PendingAccountSpaceMutation make_pending_mutation(std::string operation_id, std::string_view principal_id,
                                                  const Clock& clock) {
  return PendingAccountSpaceMutation{1, std::move(operation_id), sha256_prefixed_hex(principal_id),
                                     format_rfc3339_seconds(clock.now())};
}

}  // namespace quillmarsh::account_space

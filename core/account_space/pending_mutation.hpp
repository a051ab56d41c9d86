#pragma once

// The record a self-unlink or a partition execution leaves in the credential
// store just before its request is sent, so that a request whose outcome
// was never seen is verified before another of its kind starts. Both kinds
// share the record and its text; they differ in the entry name, their
// sentences, and whether a record dated ahead of the clock is accepted.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/record.hpp"
#include "base/time/clock.hpp"
#include "core/custody/stored_credentials.hpp"

namespace quillmarsh::account_space {

struct PendingAccountSpaceMutation {
  std::uint8_t version = 1;
  std::string operationId;
  std::string principalDigest;
  std::string submittedAt;
  friend bool operator==(const PendingAccountSpaceMutation&, const PendingAccountSpaceMutation&) = default;
};

inline const auto kPendingAccountSpaceMutation = json::record<PendingAccountSpaceMutation>(
    "PendingAccountSpaceMutation", json::field("version", &PendingAccountSpaceMutation::version),
    json::field("operationId", &PendingAccountSpaceMutation::operationId),
    json::field("principalDigest", &PendingAccountSpaceMutation::principalDigest),
    json::field("submittedAt", &PendingAccountSpaceMutation::submittedAt));

using PendingAccountSpaceSelfUnlink = PendingAccountSpaceMutation;
using PendingAccountSpacePartitionMutation = PendingAccountSpaceMutation;

enum class PendingMutationKind { SelfUnlink, Partition };

inline constexpr std::string_view kApplicationServiceName = "com.tarnwick.desktop.quillmarsh";
inline constexpr std::size_t kPendingMutationTextLimit = 2048;

// "account-space-self-unlink-pending-v1:" or "account-space-partition-pending-v1:"
// followed by the app instance id.
std::string pending_mutation_entry(PendingMutationKind kind, std::string_view app_instance_id);

// What a load found. A record that was stored by another principal of this
// app instance is removed as every invalid record is, but the load says so:
// its outcome at the service may be unknown, and the person must be told.
struct PendingMutationLoad {
  std::optional<PendingAccountSpaceMutation> record;
  bool other_principal_record_removed = false;
};

// The sentence the person sees once when another identity's pending record
// was removed.
std::string_view other_principal_record_warning(PendingMutationKind kind);

// The record for this app instance and principal, none when absent; a
// record that is unreadable or breaks a validity rule is deleted and
// reported as absent. The failure is the kind's storage sentence.
Outcome<PendingMutationLoad> load_pending_mutation(const custody::CredentialStore& store, PendingMutationKind kind,
                                                   std::string_view app_instance_id, std::string_view principal_id,
                                                   const Clock& clock);

// Stores the record unless a different one is already there; storing the
// same record again succeeds. The text is read back and compared.
Outcome<void> store_pending_mutation(const custody::CredentialStore& store, PendingMutationKind kind,
                                     std::string_view app_instance_id, const PendingAccountSpaceMutation& record);

// Deletes the record; every failure, its absence included, is ignored.
void clear_pending_mutation(const custody::CredentialStore& store, PendingMutationKind kind,
                            std::string_view app_instance_id);

// A new record for an operation sent now by the given principal.
PendingAccountSpaceMutation make_pending_mutation(std::string operation_id, std::string_view principal_id,
                                                  const Clock& clock);

}  // namespace quillmarsh::account_space

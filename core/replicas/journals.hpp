/*
 * Declares the selection that a reconstruction review takes, the messages the journal commands
 * answer with, and the checks that choose between them. The review validates its selection itself,
 * so a caller need not do so first. The run functions return a failure on each path, and the
 * message tells whether the input or the platform was the cause.
 */
#pragma once

// The local side of read-only replicas: the replica journals, the retained
// preparations and the review before a reconstruction. The journals are not
// present on this system, so each body checks what it was given and then
// refuses; nothing is read or written on either path.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/record.hpp"

namespace quillmarsh::replicas {

// Filling this struct proves nothing about its contents. The default throughSequence of 0 is
// refused by the validator, so a usable selection has to set it.
struct ReplicaReconstructionSelection {
  std::string expectedDeviceAccount;
  std::string runtimeFamilyId;
  std::string runtimeNetworkLaneId;
  std::string operation;
  std::string descriptorDigest;
  std::string manifestDigest;
  std::uint64_t throughSequence = 0;
};

// The quoted keys are the names on the JSON side; renaming a member does not change them.
inline const auto kReplicaReconstructionSelection = json::record<ReplicaReconstructionSelection>(
    "ReplicaReconstructionSelection",
    json::field("expectedDeviceAccount", &ReplicaReconstructionSelection::expectedDeviceAccount),
    json::field("runtimeFamilyId", &ReplicaReconstructionSelection::runtimeFamilyId),
    json::field("runtimeNetworkLaneId", &ReplicaReconstructionSelection::runtimeNetworkLaneId),
    json::field("operation", &ReplicaReconstructionSelection::operation),
    json::field("descriptorDigest", &ReplicaReconstructionSelection::descriptorDigest),
    json::field("manifestDigest", &ReplicaReconstructionSelection::manifestDigest),
    json::field("throughSequence", &ReplicaReconstructionSelection::throughSequence));

// The answer to input that has passed its checks, and so the last step of each run function.
inline constexpr std::string_view kJournalsUnavailable = "Native replica journals are unavailable on this platform.";
inline constexpr std::string_view kJournalInitializationRequired =
    "Explicit local replica journal initialization is required.";
inline constexpr std::string_view kBindingRoleInvalid = "Replica binding role must be source or target.";
inline constexpr std::string_view kInvalidPreparationSelector = "Invalid local preparation selector.";
inline constexpr std::string_view kInvalidReconstructionSelection = "Invalid reconstruction selection.";
inline constexpr std::string_view kInvalidReconstructionScope = "Invalid reconstruction runtime scope.";
inline constexpr std::string_view kJournalInitializationTaskFailed = "Replica journal initialization task failed.";
inline constexpr std::string_view kPreparationStatusTaskFailed = "Replica preparation status task failed.";
inline constexpr std::string_view kRecoveryInventoryTaskFailed = "Native recovery inventory task failed.";
// Inclusive bound, equal to 2^53 - 1: the validator accepts this value and refuses
// 9007199254740992.
inline constexpr std::uint64_t kMaxThroughSequence = 9'007'199'254'740'991;

// "sha256:" and 64 lower-case hex digits.
bool is_digest_selector(std::string_view text) noexcept;

Outcome<void> validate_replica_reconstruction_selection(const ReplicaReconstructionSelection& selection);

Outcome<void> run_replica_journal_initialization(std::string_view confirmation);
Outcome<void> run_replica_preparation_status(std::string_view role, const std::optional<std::string>& refresh_operation);
Outcome<void> run_replica_reconstruction_review(const ReplicaReconstructionSelection& selection);

}  // namespace quillmarsh::replicas

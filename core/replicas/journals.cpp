/*
 * Checks the inputs of the replica journal commands and then refuses, so that bad input gets its
 * own message and good input gets kJournalsUnavailable. The selection validator can succeed, but
 * the run functions cannot. No state is kept between calls.
 */
#include "core/replicas/journals.hpp"

#include "base/text/digest_text.hpp"
#include "core/replicas/pairing_request.hpp"

namespace quillmarsh::replicas {

bool is_digest_selector(std::string_view text) noexcept {
  return is_sha256_digest_text(text);
}

Outcome<void> validate_replica_reconstruction_selection(const ReplicaReconstructionSelection& s) {
  // The first failing group decides the message: a selection with both a malformed digest and a
  // zero throughSequence is answered with kInvalidPreparationSelector.
  if (!is_digest_selector(s.operation) || !is_digest_selector(s.descriptorDigest) ||
      !is_digest_selector(s.manifestDigest)) {
    return fail(std::string(kInvalidPreparationSelector));
  }
  if (s.expectedDeviceAccount.empty() || s.expectedDeviceAccount.size() > 256 || s.throughSequence == 0 ||
      s.throughSequence > kMaxThroughSequence) {
    return fail(std::string(kInvalidReconstructionSelection));
  }
  if (!is_runtime_identifier(s.runtimeFamilyId) || !is_runtime_identifier(s.runtimeNetworkLaneId)) {
    return fail(std::string(kInvalidReconstructionScope));
  }
  return {};
}

Outcome<void> run_replica_journal_initialization(std::string_view confirmation) {
  if (confirmation != "INITIALIZE LOCAL REPLICA JOURNALS") return fail(std::string(kJournalInitializationRequired));
  return fail(std::string(kJournalsUnavailable));
}

Outcome<void> run_replica_preparation_status(std::string_view role, const std::optional<std::string>& refresh_operation) {
  if (role != "source" && role != "target") return fail(std::string(kBindingRoleInvalid));
  // An absent operation skips this check, while a present one, even an empty string, has to be a
  // digest selector.
  if (refresh_operation && !is_digest_selector(*refresh_operation)) return fail(std::string(kInvalidPreparationSelector));
  return fail(std::string(kJournalsUnavailable));
}

Outcome<void> run_replica_reconstruction_review(const ReplicaReconstructionSelection& selection) {
  if (auto ok = validate_replica_reconstruction_selection(selection); !ok) return ok;
  return fail(std::string(kJournalsUnavailable));
}

}  // namespace quillmarsh::replicas

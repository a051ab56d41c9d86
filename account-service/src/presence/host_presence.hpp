/*
 * Declares the provider that works with the presence key, and the free checks and text builders
 * around its enrollment. The provider holds no key material, only the key's name and borrowed
 * storage, clock and random source. Enrolling runs from preparing a request to a signed receipt.
 * The commit handler then reads the descriptor again, compares the receipt's key digest with that
 * key, and verifies the receipt over the text built here.
 */
#pragma once

// The account service's presence key: a non-exportable P-256 key in the
// platform's TPM key storage whose every signature needs the person at the
// computer to approve it. A signature by it is the service's proof that a
// person was present and approved one exact operation: a host-presence
// enrollment preparation or a first native host activation.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "account-service/src/vault/vault_records.hpp"
#include "base/core/result.hpp"
#include "base/random/random.hpp"
#include "base/time/clock.hpp"
#include "core/account_service/account_service_error.hpp"
#include "core/account_service/records.hpp"
#include "quillmarsh/platform/key_storage.hpp"

namespace quillmarsh::account_service {

inline constexpr std::string_view kPresenceDescriptorContract =
    "quillmarsh.desktop.keystead-host-presence-enrollment-descriptor.v1";
inline constexpr std::string_view kWindowsCustodyMechanism = "windows_tpm_cng_p256_non_exportable";
inline constexpr std::string_view kWindowsPresenceMechanism = "windows_cng_high_protection_per_use";

// Reasons sign_with_presence_prompt gives no signature. It is a separate type from
// AccountServiceError, so a method that answers with the service's errors has to translate it
// first.
enum class PromptFailure { Unavailable, Cancelled, PromptFailed };

// Held by the service state through a shared pointer that may be null, so a handler tests the
// pointer before its first call, as the enrollment commit does.
class HostPresenceProvider {
 public:
  // Storage, clock and random source are borrowed and must outlive the provider. The name is taken
  // unchecked: serve_installed refuses an empty name, one over 128 bytes or one with a NUL before
  // it constructs this.
  HostPresenceProvider(std::string presence_key_name, platform::KeyStorage& storage, const Clock& clock, Random& random)
      : name_(std::move(presence_key_name)), storage_(&storage), clock_(&clock), random_(&random) {}

  const std::string& presence_key_name() const noexcept { return name_; }

  Result<KeysteadHostPresenceEnrollmentDescriptor, AccountServiceError> initialize_presence_key(
      const LocalApplicationIdentity& caller);
  // The commit handler calls this for every receipt and takes the presence key from the answer, so
  // a receipt is judged against the key described now and not against one the request names.
  Result<KeysteadHostPresenceEnrollmentDescriptor, AccountServiceError> describe_presence_key(
      const LocalApplicationIdentity& caller);
  Result<KeysteadHostPresenceEnrollmentPreparation, AccountServiceError> prepare_presence_enrollment(
      KeysteadHostPresenceEnrollmentPreparationRequest request, const LocalApplicationIdentity& caller);
  // verified and acting have the same type, so the compiler accepts them swapped; keep the order
  // that check_same_presence_caller uses.
  Result<KeysteadHostPresenceEnrollmentPreparation, AccountServiceError> prepare_presence_enrollment_for_caller(
      KeysteadHostPresenceEnrollmentPreparationRequest request, const LocalApplicationIdentity& verified,
      const LocalApplicationIdentity& acting);
  Result<FirstNativeKeysteadHostPresenceOutcome, AccountServiceError> assert_first_native_presence(
      FirstNativeKeysteadHostPresenceRequest request, const LocalApplicationIdentity& caller,
      const std::optional<KeysteadHostPresenceEnrollmentBinding>& binding);
  Result<FirstNativeKeysteadHostPresenceOutcome, AccountServiceError> assert_first_native_presence_for_caller(
      FirstNativeKeysteadHostPresenceRequest request, const LocalApplicationIdentity& verified,
      const LocalApplicationIdentity& acting, const std::optional<KeysteadHostPresenceEnrollmentBinding>& binding);

  // Opens the key and signs the digest; the person approves in the prompt.
  Result<std::array<std::uint8_t, 64>, PromptFailure> sign_with_presence_prompt(
      std::span<const std::uint8_t, 32> digest);

 private:
  std::string name_;
  platform::KeyStorage* storage_;
  const Clock* clock_;
  Random* random_;
};

Result<void, AccountServiceError> check_presence_caller(const LocalApplicationIdentity& caller);
Result<void, AccountServiceError> check_same_presence_caller(const LocalApplicationIdentity& verified,
                                                             const LocalApplicationIdentity& acting);
// The digest's 32 bytes are fixed by its type, but the signature's length is known only at run
// time. A P-256 signature in the form the prompt returns is 64 bytes, two numbers of 32 each.
Result<void, AccountServiceError> verify_presence_signature(std::string_view key_text,
                                                            std::span<const std::uint8_t, 32> digest,
                                                            std::span<const std::uint8_t> signature);
Result<void, AccountServiceError> check_presence_descriptor(const KeysteadHostPresenceEnrollmentDescriptor& d,
                                                            std::string_view platform);
Result<void, AccountServiceError> check_presence_preparation_request(
    const KeysteadHostPresenceEnrollmentPreparationRequest& request, const LocalApplicationIdentity& caller,
    const Clock& clock);
Result<void, AccountServiceError> check_first_native_presence_request(const FirstNativeKeysteadHostPresenceRequest& r,
                                                                      const LocalApplicationIdentity& caller);

// The signed texts, exactly as the peers rebuild them.
std::string build_enrollment_proof_text(const KeysteadHostPresenceEnrollmentPreparationRequest& request,
                                        const KeysteadHostPresenceKeyEnrollment& enrollment,
                                        std::string_view policy_evidence_digest);
// Takes the whole commit request, since the receipt is verified against text rebuilt from it.
// Changing one byte of this format makes receipts signed over the old text fail verification.
std::string build_enrollment_receipt_text(const KeysteadHostPresenceEnrollmentCommitRequest& request);

}  // namespace quillmarsh::account_service

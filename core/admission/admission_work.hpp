#pragma once

// Two small derivations that other requests carry: the admission work (a
// proof of work bound to the app instance's identity and the current minute)
// that device-native challenge requests attach, and the stable reference of a
// device-account enrollment.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/crypto/hash.hpp"
#include "base/crypto/random.hpp"
#include "base/json/record.hpp"
#include "base/time/clock.hpp"
#include "core/services/core_error.hpp"

namespace quillmarsh::admission {

inline constexpr std::string_view kAdmissionWorkAlgorithm = "sha256-leading-zero-bits";
inline constexpr std::string_view kAdmissionWorkDomain = "quillmarsh.device-native-desktop-admission-work.v1";
// Fixed here; neither the service nor the caller chooses it.
inline constexpr unsigned kAdmissionWorkDifficultyBits = 18;

// What the work is bound to, in the order the work text lists it.
struct AdmissionWorkIdentity {
  std::string_view platform;
  std::string_view applicationId;
  std::string_view signerIdentity;
  std::string_view appInstanceId;
  std::string_view appInstancePublicKey;
};

struct AdmissionWork {
  std::string algorithm;
  std::string issuedAtMinute;
  std::string nonce;
  friend bool operator==(const AdmissionWork&, const AdmissionWork&) = default;
};

// Written as the request's "admissionWork" object, keys in this order.
inline const auto kAdmissionWork = json::record<AdmissionWork>(
    "AdmissionWork", json::field("algorithm", &AdmissionWork::algorithm),
    json::field("issuedAtMinute", &AdmissionWork::issuedAtMinute), json::field("nonce", &AdmissionWork::nonce));

// A 128-bit counter that wraps at 2^128.
struct WorkCounter {
  std::uint64_t high = 0;
  std::uint64_t low = 0;

  // Sixteen bytes read least significant first.
  static WorkCounter from_le_bytes(const std::array<std::uint8_t, 16>& bytes);
  WorkCounter plus(std::uint64_t n) const;
  // 32 lowercase hex digits, zero-padded.
  std::string hex() const;
  friend bool operator==(const WorkCounter&, const WorkCounter&) = default;
};

// The eight-line work text, every line ended by a line feed.
std::string admission_work_text(const AdmissionWorkIdentity& identity, std::string_view issued_at_minute,
                                std::string_view nonce);
// Leading zero bits of a digest, 256 for all zeros.
unsigned leading_zero_bits(const crypto::Sha256Digest& digest);
// The minute of `now` (floor of the seconds by 60) in decimal.
std::string issued_at_minute(UtcTime now);

// The first counter from `start` on, within `max_attempts` attempts, whose work
// text meets the difficulty; AlignmentBootstrapInvalid when none does.
Result<AdmissionWork, services::CoreError> search_admission_work(const AdmissionWorkIdentity& identity,
                                                                 std::string_view issued_at_minute,
                                                                 WorkCounter start,
                                                                 std::uint64_t max_attempts = UINT64_MAX);

// Reads the clock once and the random start value once, then searches on the
// calling thread until it finds a solution.
Result<AdmissionWork, services::CoreError> solve_admission_work(
    const AdmissionWorkIdentity& identity, const Clock& clock = system_clock(),
    const crypto::FillRandom& random = crypto::system_random);

// "denr_" and the lowercase hex SHA-256 of "quillmarsh.desktop.device-account.v1\n"
// + registration id + "\n" + device id + "\n"; either id breaking the
// opaque-id rule is BrokerActivationMalformed.
Result<std::string, services::CoreError> device_account_enrollment_ref(std::string_view registration_id,
                                                                       std::string_view device_id);

}  // namespace quillmarsh::admission

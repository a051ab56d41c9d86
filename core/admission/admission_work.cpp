#include "core/admission/admission_work.hpp"

#include <bit>

#include "base/encoding/hex.hpp"
#include "base/text/identifiers.hpp"

namespace quillmarsh::admission {

using services::CoreError;
using services::CoreErrorKind;

WorkCounter WorkCounter::from_le_bytes(const std::array<std::uint8_t, 16>& bytes) {
  WorkCounter counter;
  for (int i = 7; i >= 0; --i) counter.low = (counter.low << 8) | bytes[static_cast<std::size_t>(i)];
  for (int i = 15; i >= 8; --i) counter.high = (counter.high << 8) | bytes[static_cast<std::size_t>(i)];
  return counter;
}

WorkCounter WorkCounter::plus(std::uint64_t n) const {
  WorkCounter sum{.high = high, .low = low + n};
  if (sum.low < low) ++sum.high;  // carry; the high half wraps by itself
  return sum;
}

std::string WorkCounter::hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    out[static_cast<std::size_t>(15 - i)] = kDigits[(high >> (4 * i)) & 0xF];
    out[static_cast<std::size_t>(31 - i)] = kDigits[(low >> (4 * i)) & 0xF];
  }
  return out;
}

std::string admission_work_text(const AdmissionWorkIdentity& identity, std::string_view issued_at_minute,
                                std::string_view nonce) {
  std::string text;
  for (const std::string_view line :
       {kAdmissionWorkDomain, identity.platform, identity.applicationId, identity.signerIdentity,
        identity.appInstanceId, identity.appInstancePublicKey, issued_at_minute, nonce}) {
    text.append(line);
    text.push_back('\n');
  }
  return text;
}

unsigned leading_zero_bits(const crypto::Sha256Digest& digest) {
  unsigned bits = 0;
  for (const std::uint8_t byte : digest) {
    if (byte != 0) return bits + static_cast<unsigned>(std::countl_zero(byte));
    bits += 8;
  }
  return bits;
}

std::string issued_at_minute(UtcTime now) {
  const std::int64_t seconds = now.unix_seconds();
  // Floor, not truncation, for instants before 1970.
  std::int64_t minute = seconds / 60;
  if (seconds % 60 < 0) --minute;
  return std::to_string(minute);
}

Result<AdmissionWork, CoreError> search_admission_work(const AdmissionWorkIdentity& identity,
                                                       std::string_view issued_at_minute, WorkCounter start,
                                                       std::uint64_t max_attempts) {
  if (max_attempts == 0) return unexpected(CoreError(CoreErrorKind::AlignmentBootstrapInvalid));
  // Only the nonce line changes between attempts: write the text once and
  // overwrite the nonce in place.
  std::string text = admission_work_text(identity, issued_at_minute, start.hex());
  const std::size_t nonce_at = text.size() - 33;
  for (std::uint64_t attempt = 0;; ++attempt) {
    const std::string nonce = start.plus(attempt).hex();
    text.replace(nonce_at, 32, nonce);
    if (leading_zero_bits(crypto::sha256(text)) >= kAdmissionWorkDifficultyBits) {
      return AdmissionWork{.algorithm = std::string(kAdmissionWorkAlgorithm),
                           .issuedAtMinute = std::string(issued_at_minute),
                           .nonce = nonce};
    }
    if (attempt == max_attempts - 1) break;
  }
  return unexpected(CoreError(CoreErrorKind::AlignmentBootstrapInvalid));
}

Result<AdmissionWork, CoreError> solve_admission_work(const AdmissionWorkIdentity& identity, const Clock& clock,
                                                      const crypto::FillRandom& random) {
  const std::string minute = issued_at_minute(clock.now());
  std::array<std::uint8_t, 16> start{};
  random(start);
  return search_admission_work(identity, minute, WorkCounter::from_le_bytes(start));
}

Result<std::string, CoreError> device_account_enrollment_ref(std::string_view registration_id,
                                                             std::string_view device_id) {
  if (!is_valid_opaque_id(registration_id) || !is_valid_opaque_id(device_id)) {
    return unexpected(CoreError(CoreErrorKind::BrokerActivationMalformed));
  }
  std::string text = "quillmarsh.desktop.device-account.v1\n";
  text.append(registration_id).append("\n").append(device_id).append("\n");
  const auto digest = crypto::sha256(text);
  return "denr_" + lower_hex_encode(digest);
}

}  // namespace quillmarsh::admission

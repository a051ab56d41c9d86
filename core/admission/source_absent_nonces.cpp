/*
 * Joins fixed prefixes and inputs, so equal inputs give equal text: device "d1" at second 100
 * gives "native-source-absent-target-d1-100".
 */
#include "core/admission/source_absent_nonces.hpp"


namespace quillmarsh::admission {

std::string source_absent_target_nonce(std::string_view device_id, std::int64_t unix_seconds) {
  return "native-source-absent-target-" + std::string(device_id) + "-" + std::to_string(unix_seconds);
}

std::string source_absent_admission_nonce(std::string_view device_id) {
  return "native-source-absent-" + std::string(device_id);
}

}  // namespace quillmarsh::admission

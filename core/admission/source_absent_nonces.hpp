#pragma once

// The nonces of the two source-absent exchanges, which the service takes as
// the requests' identifiers. The recovery-target nonce names the device and
// the second the run started at. The admission nonce names the device and
// nothing else: a retried admission is the same request, not a new one.

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmarsh::admission {

// "native-source-absent-target-" + device id + "-" + Unix seconds.
std::string source_absent_target_nonce(std::string_view device_id, std::int64_t unix_seconds);

// "native-source-absent-" + device id.
std::string source_absent_admission_nonce(std::string_view device_id);

}  // namespace quillmarsh::admission

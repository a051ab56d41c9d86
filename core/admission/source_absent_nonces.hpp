#pragma once

// The nonces of the two source-absent exchanges. The recovery-target nonce
// names the device and the second the run started at. The admission nonce
// also names the device, and ends with 16 fresh random bytes: a nonce that
// is the same on every run leaves the service only the request's times to
// tell a replayed admission from a new one, and the service takes any
// single-line nonce text, so it costs nothing to make it new each run.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/crypto/random.hpp"

namespace quillmarsh::admission {

// "native-source-absent-target-" + device id + "-" + Unix seconds.
std::string source_absent_target_nonce(std::string_view device_id, std::int64_t unix_seconds);

// "native-source-absent-" + device id + "-" + 32 lower-case hex digits of
// fresh randomness.
std::string source_absent_admission_nonce(std::string_view device_id,
                                          const crypto::FillRandom& random = crypto::system_random);

}  // namespace quillmarsh::admission

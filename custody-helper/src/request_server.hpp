#pragma once

// The one-request server: policy, caller, operation lock, one framed request
// from standard input, one operation, one framed answer on standard output.
//
// Exit code 1 can follow a stored change: when the operation changed the
// vault and its answer then cannot be encoded or written (a result too large
// for a frame, a closed output), the change stays and the helper still ends
// with 1. The desktop therefore treats a failed import as "state unknown"
// and asks again: the device-transfer import answers a repeat of a finished
// import with the same receipt.

#include <chrono>
#include <string>

#include "base/core/result.hpp"
#include "core/custody/custody_policy.hpp"
#include "quillmarsh/platform/byte_stream.hpp"

namespace quillmarsh::custody_helper {

inline constexpr std::string_view kOperationLockFile = "portable-vault-operation.lock";
// How long a client has to deliver its whole request and close the input.
// Past it the helper ends and lets go of the operation lock, so a client that
// never closes its end cannot keep every other custody request out.
inline constexpr std::chrono::milliseconds kRequestDeadline{60000};

// Steps 1 and 2 (policy, caller), then the rest on this process's standard
// streams.
Outcome<void> serve_custody_request();

// Everything after the policy and caller checks, on the given streams.
Outcome<void> serve_checked_request(const custody::WindowsCustodyPolicy& policy, platform::ByteStream& input,
                                    platform::ByteStream& output,
                                    std::chrono::milliseconds deadline = kRequestDeadline);

// One frame: 4-byte little-endian length, then the bytes.
Outcome<void> write_custody_frame(platform::ByteStream& output, std::string_view bytes);

}  // namespace quillmarsh::custody_helper

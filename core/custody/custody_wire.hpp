#pragma once

// What the desktop and the custody helper exchange around one operation:
// the contract both records name, the frame bound, and the answer record,
// which the helper writes and the desktop reads with the one descriptor.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record.hpp"

namespace quillmarsh::custody {

inline constexpr std::string_view kCustodyContract = "quillmarsh.desktop.windows-portable-custody-ipc.v1";
// A frame is a 4-byte little-endian length of 1 to this many bytes, then
// the bytes.
inline constexpr std::size_t kMaxCustodyFrame = 33554432;
// A helper that refuses before any frame (its caller, its folder, its own
// group) says why in one line on standard error: this, then the sentence.
// Its caller reads that much of it at most.
inline constexpr std::string_view kCustodyHelperFailurePrefix = "Quillmarsh Keystead custody helper failed: ";
inline constexpr std::size_t kMaxCustodyHelperFailureBytes = 16384;

struct WireResponse {
  std::string contract;
  std::string policyBinding;
  std::string requestNonce;
  std::optional<std::string> payloadBase64;
  std::optional<std::string> error;
};

// Absent members are written as null and read from null or a missing key.
const json::RecordDesc<WireResponse>& wire_response_desc();

}  // namespace quillmarsh::custody

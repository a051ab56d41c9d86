#pragma once

// The protected P-256 helper's one-line answer, and the reader that drains
// the helper's output pipe on a thread of its own so the caller can wait for
// it with a time limit.

#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/record.hpp"
#include "quillmarsh/platform/byte_stream.hpp"

namespace quillmarsh::installation {

// The key members are none only where a refusal ("locked", "unavailable",
// "cancelled") left them out; the reader refuses any other answer without
// them, so a "ready" or "signed" answer always carries all three.
struct HelperResponse {
  std::string contract;
  std::string state;  // "ready", "signed", or "locked", "unavailable", "cancelled"
  std::string purpose;
  std::string keyScope;
  std::optional<std::string> publicKey;
  std::optional<std::string> custodyMechanism;
  std::optional<std::string> userPresenceMechanism;
  std::string signature;  // absent gives the empty text; null is refused
  friend bool operator==(const HelperResponse&, const HelperResponse&) = default;
};

bool is_helper_refusal_state(std::string_view state);

// One descriptor for every answer: null is refused in every member, the key
// members may be absent, the signature absent or cut off in the array form.
const json::RecordDesc<HelperResponse>& helper_response_desc();
// Reads through that descriptor; an answer other than a refusal that lacks a
// key member is refused as missing it.
json::Read<HelperResponse> read_helper_response(std::string_view bytes);

inline constexpr std::size_t kHelperOutputMaxBytes = 16384;

// Reads the helper's output to its end: 1 to 16384 bytes, or "protected
// presence helper output failed", "protected presence helper output exceeded
// limit", "protected presence helper output is unavailable". The stream is
// closed when reading ends.
Outcome<std::string> read_protected_helper_output(platform::ByteStream& output);

// The same on a thread of its own; the caller waits on the future as long
// as it chooses, and a caller that stopped waiting leaves the thread to end
// with the output.
std::future<Outcome<std::string>> start_protected_helper_output_reader(platform::ByteStream output);

}  // namespace quillmarsh::installation

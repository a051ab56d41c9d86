#pragma once

// The helper's one request and one answer on its standard streams: a frame
// of a 4-byte little-endian length (1 to 32 MiB) and that many bytes of JSON.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json/reader.hpp"
#include "custody-helper/src/operation.hpp"

namespace quillmarsh::custody_helper {

inline constexpr std::string_view kCustodyContract = "quillmarsh.desktop.windows-portable-custody-ipc.v1";
inline constexpr std::size_t kMaxCustodyFrame = 33554432;

struct WireRequest {
  std::string contract;
  std::string policyBinding;
  std::string requestNonce;
  PortableCustodyOperation operation;
};

struct WireResponse {
  std::string contract;
  std::string policyBinding;
  std::string requestNonce;
  std::optional<std::string> payloadBase64;
  std::optional<std::string> error;
};

// The whole frame text: one WireRequest (object of the four keys in any
// order, each once, or the array of the four values), then only whitespace.
json::Read<WireRequest> deserialize_wire_request(std::string_view text);
std::string serialize_custody_wire_response(const WireResponse& response);

}  // namespace quillmarsh::custody_helper

#pragma once

// The helper's one request and one answer on its standard streams: a frame
// of a 4-byte little-endian length (1 to 32 MiB) and that many bytes of JSON.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json/reader.hpp"
#include "core/custody/custody_wire.hpp"
#include "custody-helper/src/operation.hpp"

namespace quillmarsh::custody_helper {

using custody::kCustodyContract;
using custody::kMaxCustodyFrame;
using custody::WireResponse;

struct WireRequest {
  std::string contract;
  std::string policyBinding;
  std::string requestNonce;
  PortableCustodyOperation operation;
};

// The whole frame text: one WireRequest (object of the four keys in any
// order, each once, or the array of the four values), then only whitespace.
json::Read<WireRequest> deserialize_wire_request(std::string_view text);
std::string serialize_custody_wire_response(const WireResponse& response);

}  // namespace quillmarsh::custody_helper

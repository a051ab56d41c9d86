#pragma once

// Runs one decoded operation against the vault and writes its result record
// as compact JSON: the bytes the answer carries base64-encoded.

#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "custody-helper/src/operation.hpp"

namespace quillmarsh::custody_helper {

inline constexpr std::size_t kMaxCustodyResult = 33554432;

// Takes the operation over; its secret fields are wiped on every path. A
// routine that stored the vault has done so before this returns, also when
// the result then cannot be encoded.
// Runs the operation under the request's context, naming it (operation_purpose)
// for every approval it asks.
Outcome<std::string> execute_portable_custody_operation(PortableCustodyOperation operation);

// What the operation does, in the helper's own fixed words.
std::string_view operation_purpose(const PortableCustodyOperation& operation);

// The size rule of a result text (wiped when refused).
Outcome<std::string> encode_custody_result(std::string text);

}  // namespace quillmarsh::custody_helper

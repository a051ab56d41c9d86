#pragma once

// The two exchanges of source-absent admission with the authentication
// service: the recovery target from a recovery authority, and the admission
// for the target stored in between. Both block the calling thread; the
// caller serialises them (it holds the process-wide native account lock), so
// each exchange bounds its wait and its answer itself.

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/value.hpp"
#include "base/time/clock.hpp"
#include "core/admission/recovery_target.hpp"
#include "core/gateway/gateway_key.hpp"
#include "core/services/core_error.hpp"
#include "core/services/http_client.hpp"

namespace quillmarsh::admission {

// Every wait on the service ends after this long, whatever the gateway
// client's own settings: the native account lock is held meanwhile.
inline constexpr std::chrono::milliseconds kSourceAbsentExchangeTimeout = services::kExchangeClientTimeout;
inline constexpr std::size_t kAdmissionAnswerMaxBytes = 2'097'152;

// Checks the stored credential id and the gateway's identity against the
// context, sends the signed request, and verifies the signed answer into an
// admission target (the caller stores it with store_source_absent_target).
Result<SourceAbsentAdmissionTarget, services::CoreError> exchange_source_absent_recovery_target(
    const gateway::GatewayClient& gateway, const SourceAbsentRequestContext& context,
    std::string_view expected_issuer_key_id, std::span<const std::uint8_t> expected_issuer_public_key,
    std::string_view nonce, UtcTime now, std::chrono::milliseconds timeout = kSourceAbsentExchangeTimeout);

// Reads the stored target back, sends the signed admission request to its
// origin and gives the checked answer object.
Result<json::Value, services::CoreError> exchange_source_absent_admission(const gateway::GatewayClient& gateway,
                                                                          std::string_view nonce, UtcTime now,
                                                                          const Clock& clock = system_clock(),
                                                                          std::chrono::milliseconds timeout =
                                                                              kSourceAbsentExchangeTimeout);

}  // namespace quillmarsh::admission

#pragma once

// The home runtime's request for a home native operation, checked before
// anything else is done with it, and broker request links.

#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/time/utc_time.hpp"
#include "core/services/core_error.hpp"
#include "core/signing/signing_records.hpp"

namespace quillmarsh::signing {

inline constexpr std::string_view kBrokerRequestContract = "quillmarsh.keystead.broker-request.v1";

// The host capability an operation needs.
std::string_view required_host_capability(HomeNativeKeysteadOperation operation) noexcept;

// Every refusal is BrokerActivationMalformed.
Result<void, services::CoreError> verify_broker_request(const HomeNativeKeysteadRequest& request, UtcTime now);

// "quillmarsh://keystead/requests/<id>" and nothing more: the id.
Result<std::string, services::CoreError> parse_broker_request_link(std::string_view link);

}  // namespace quillmarsh::signing

#pragma once

// Revoking one device-account enrollment at the actor service: the signed
// lifecycle receipt it answers with, and how far the revocation has got at
// the authentication service. Callers hand the receipt on unchanged (the
// account service records completed lifecycle operations); this operation
// only obtains and shapes it.

#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/value.hpp"
#include "core/account_service/records.hpp"
#include "core/services/actor_client.hpp"
#include "core/services/core_error.hpp"

namespace quillmarsh::host {

inline constexpr std::string_view kEnrollmentsPath = "/actor/desktop/device-account/enrollments";

struct DeviceAccountEnrollmentRevocation {
  account_service::ActorLifecycleReceipt lifecycleReceipt;
  std::string userauthRevocationDisposition;  // "durably_queued" or "delivered"
};

// One actor request whose answer is read whole (up to the actor client's
// body bound) as a screened JSON value. The request checks run first; the
// request-bound gateway proof covers exactly this method, path and body.
//   identity unusable              StoredSessionInvalid
//   body or URL refused            BrokerActivationMalformed (body JSON: ActorHubInvalidContract)
//   transport, time-out            ActorHubRequestFailed
//   answer over its bound          RuntimeInvalidContract
//   status outside 200..299        ActorHubRejected with the status and the trimmed answer text
//   answer not one JSON value      ActorHubInvalidContract
//   a secret-bearing key           SecretBearingData
Result<json::Value, services::CoreError> fetch_actor_json(const services::ActorClient& client,
                                                          services::HttpMethod method, std::string_view path,
                                                          const std::optional<json::Value>& body);

// The enrollment id must be an opaque identifier (else
// BrokerActivationMalformed and nothing is sent); the answer's
// "lifecycleReceipt" is read as the receipt (ActorHubInvalidContract) and
// its "userauthRevocationDisposition" must be one of the two words; a
// missing member or another word is AccountServiceUnexpectedResponse.
Result<DeviceAccountEnrollmentRevocation, services::CoreError> revoke_device_account_enrollment(
    const services::ActorClient& client, std::string_view enrollment_id);

}  // namespace quillmarsh::host

#pragma once

// The one road every protected-profile enrollment request takes to the
// actor service: a request-bound gateway proof over the exact bytes sent,
// the actor client's pin and bounds, a failed status reported with the
// request's own fixed detail (never the service's words), the answer
// screened for secret-bearing members and read into one strict record.

#include <optional>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "core/services/actor_client.hpp"
#include "core/services/core_error.hpp"

namespace quillmarsh::protected_profile {

inline constexpr std::string_view kWorkflowPath = "/actor/desktop/keystead/protected-profile-enrollment/workflow";
inline constexpr std::string_view kEnrollmentIntentsPath =
    "/actor/desktop/keystead/signing-intents/protected-profile-enrollment";
inline constexpr std::string_view kSigningIntentsPrefix = "/actor/desktop/keystead/signing-intents/";
inline constexpr std::string_view kReadRejected = "Actor rejected the bounded native approval read";
inline constexpr std::string_view kMutationRejected = "Actor rejected the bounded native approval mutation";

// The answer as one screened JSON value; a GET sends no body.
Result<json::Value, services::CoreError> exchange_protected_enrollment_value(const services::ActorClient& client,
                                                                           services::HttpMethod method,
                                                                           std::string_view path,
                                                                           const std::optional<json::Value>& body);

template <class T>
Result<T, services::CoreError> exchange_protected_enrollment_request(const services::ActorClient& client,
                                                                     services::HttpMethod method,
                                                                     std::string_view path,
                                                                     const std::optional<json::Value>& body,
                                                                     const json::RecordDesc<T>& record) {
  auto answer = exchange_protected_enrollment_value(client, method, path, body);
  if (!answer) return unexpected(answer.error());
  auto read = json::read_value(record, std::move(*answer));
  if (!read) return unexpected(services::CoreError::actor_hub_invalid_contract(read.error()));
  return std::move(*read);
}

}  // namespace quillmarsh::protected_profile

#include "core/keystead/home_operations.hpp"

#include "base/text/identifiers.hpp"
#include "base/time/rfc3339.hpp"
#include "core/host/enrollment_revocation.hpp"
#include "core/keystead/broker_approvals.hpp"
#include "core/signing/broker_request.hpp"

namespace quillmarsh::keystead {
namespace {

using services::CoreError;
using services::CoreErrorKind;
using signing::HomeNativeKeysteadOperation;

auto malformed() { return unexpected(CoreError(CoreErrorKind::BrokerActivationMalformed)); }

std::string path_of(std::string_view request_id, std::string_view tail) {
  return std::string(kBrokerRequestsPath) + "/" + std::string(request_id) + std::string(tail);
}

}  // namespace

const json::RecordDesc<HomeNativeKeysteadCompletion>& home_native_keystead_completion_desc() {
  using C = HomeNativeKeysteadCompletion;
  static const auto desc = json::record<C>(
      "HomeNativeKeysteadCompletion", json::field("contract", &C::contract), json::field("requestId", &C::requestId),
      json::field("operation", &C::operation, signing::kHomeNativeKeysteadOperation), json::field("state", &C::state),
      json::field("consumedAt", &C::consumedAt));
  return desc;
}

std::string_view home_operation_destination(HomeNativeKeysteadOperation operation) noexcept {
  switch (operation) {
    case HomeNativeKeysteadOperation::home_account_review:
      return "Apps";
    case HomeNativeKeysteadOperation::home_unlink_review:
    case HomeNativeKeysteadOperation::home_session_revoke_review:
      return "Settings";
    case HomeNativeKeysteadOperation::home_backup_management:
    case HomeNativeKeysteadOperation::home_restore_management:
      return "Recovery";
    case HomeNativeKeysteadOperation::home_keystead_overview:
    case HomeNativeKeysteadOperation::home_alignment_review:
    case HomeNativeKeysteadOperation::home_key_management:
      break;
  }
  return "Keystead";
}

std::string_view home_operation_name(HomeNativeKeysteadOperation operation) {
  return signing::kHomeNativeKeysteadOperation.name_of(operation);
}

Result<signing::HomeNativeKeysteadRequest, CoreError> claim_home_native_operation(const services::ActorClient& client,
                                                                                 std::string_view request_id,
                                                                                 UtcTime now) {
  if (!is_valid_request_id(request_id)) return malformed();
  auto answer = host::fetch_actor_json(
      client, services::HttpMethod::Post, path_of(request_id, "/home-native-claim"),
      json::Value(json::Value::Object{{"contract", std::string(kHomeNativeClaimContract)}}));
  if (!answer) return unexpected(answer.error());
  auto request = json::read_value(signing::kHomeNativeKeysteadRequest, *answer);
  if (!request) return unexpected(CoreError::actor_hub_invalid_contract(request.error()));
  if (request->requestId != request_id) return malformed();
  if (auto verified = signing::verify_broker_request(*request, now); !verified) return unexpected(verified.error());
  return std::move(*request);
}

Result<void, CoreError> complete_home_native_operation(const services::ActorClient& client,
                                                       std::string_view request_id,
                                                       HomeNativeKeysteadOperation operation) {
  if (!is_valid_request_id(request_id)) return malformed();
  const std::string name(home_operation_name(operation));
  auto answer = host::fetch_actor_json(
      client, services::HttpMethod::Post, path_of(request_id, "/home-native-completion"),
      json::Value(json::Value::Object{{"contract", std::string(kHomeNativeCompletionContract)},
                                      {"operation", name},
                                      {"outcome", "opened"}}));
  if (!answer) return unexpected(answer.error());
  auto completion = json::read_value(home_native_keystead_completion_desc(), *answer);
  if (!completion) return unexpected(CoreError::actor_hub_invalid_contract(completion.error()));
  if (completion->contract != kHomeNativeCompletionContract || completion->requestId != request_id ||
      completion->operation != operation || completion->state != "consumed" ||
      !parse_strict_utc_timestamp(completion->consumedAt)) {
    return malformed();
  }
  return {};
}

}  // namespace quillmarsh::keystead

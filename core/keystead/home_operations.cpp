/*
 * Carries a Home request through its two exchanges with the actor: claim_home_native_operation
 * takes it and checks what comes back, and complete_home_native_operation reports it as opened.
 * Both post to a path built from the request id, so the id's form is checked before the path is
 * made. A failed claim also carries a HomeClaimEnd, worked out from the error or the answer, that
 * tells the caller whether the id is worth keeping. Nothing is stored here between the two calls.
 */
#include "core/keystead/home_operations.hpp"

#include <algorithm>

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

// An answer that names, as its operation, a text that is no Home
// operation: the request is of another kind.
bool names_another_operation(const json::Value& answer) {
  // A missing or non-text operationKind proves nothing about the kind of request, so the answer
  // counts as merely unreadable and the claim may be tried again.
  const json::Value* kind = answer.is_object() ? answer.find("operationKind") : nullptr;
  if (kind == nullptr || !kind->is_string()) return false;
  const auto& names = signing::kHomeNativeKeysteadOperation.names();
  return std::find(names.begin(), names.end(), kind->as_string()) == names.end();
}

// A request that is well formed in every other way but no longer pending
// or past its expiry: it held at its own creation, with the state it had
// then.
bool spent(const signing::HomeNativeKeysteadRequest& request, UtcTime now) {
  auto created = parse_strict_utc_timestamp(request.createdAt);
  auto expires = parse_strict_utc_timestamp(request.expiresAt);
  if (!created || !expires) return false;
  // An expiry equal to now counts as past. A request pending from 10:00 to 10:05 gives false at
  // 10:04, since its check must have failed for some other reason. At 10:06 a copy set back to
  // "pending" is checked as of 10:00, and only a request that was valid then is spent.
  if (request.state == "pending" && *expires > now) return false;
  auto as_made = request;
  as_made.state = "pending";
  return signing::verify_broker_request(as_made, *created).has_value();
}

}  // namespace

// A 404 or a 409 counts as a refusal of the request. 401 and 403 concern the caller's access, 408
// and 429 timing and load, and a 5xx the server, so those leave the request open to another try.
bool actor_refused_the_request(const CoreError& error) noexcept {
  const auto status = error.status();
  return error.kind() == CoreErrorKind::ActorHubRejected && status >= 400 && status < 500 && status != 401 &&
         status != 403 && status != 408 && status != 429;
}

const json::RecordDesc<HomeNativeKeysteadCompletion>& home_native_keystead_completion_desc() {
  using C = HomeNativeKeysteadCompletion;
  // Built once on first use and then shared, so the returned reference stays good for later calls.
  static const auto desc = json::record<C>(
      "HomeNativeKeysteadCompletion", json::field("contract", &C::contract), json::field("requestId", &C::requestId),
      json::field("operation", &C::operation, signing::kHomeNativeKeysteadOperation), json::field("state", &C::state),
      json::field("consumedAt", &C::consumedAt));
  return desc;
}

std::string_view home_operation_destination(HomeNativeKeysteadOperation operation) noexcept {
  // With no default label a compiler can warn about an operation that is added to the enum and not
  // placed here; until it is placed, it opens "Keystead".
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

Result<signing::HomeNativeKeysteadRequest, HomeClaimFailure> claim_home_native_operation(
    const services::ActorClient& client, std::string_view request_id, UtcTime now) {
  const auto failed = [](CoreError error, HomeClaimEnd end = HomeClaimEnd::retry) {
    return unexpected(HomeClaimFailure{std::move(error), end});
  };
  // An id outside the Home request form (a signing request's, say) is
  // never claimed, and so is no Home operation.
  if (!is_valid_request_id(request_id)) {
    return failed(CoreErrorKind::BrokerActivationMalformed, HomeClaimEnd::not_a_home_operation);
  }
  auto answer = host::fetch_actor_json(
      client, services::HttpMethod::Post, path_of(request_id, "/home-native-claim"),
      json::Value(json::Value::Object{{"contract", std::string(kHomeNativeClaimContract)}}));
  if (!answer) {
    auto& error = answer.error();
    return failed(error, actor_refused_the_request(error) ? HomeClaimEnd::not_a_home_operation : HomeClaimEnd::retry);
  }
  auto request = json::read_value(signing::kHomeNativeKeysteadRequest, *answer);
  if (!request) {
    return failed(CoreError::actor_hub_invalid_contract(request.error()),
                  names_another_operation(*answer) ? HomeClaimEnd::not_a_home_operation : HomeClaimEnd::retry);
  }
  // An answer about another request says nothing of the id that was asked for, so this stays a
  // retry.
  if (request->requestId != request_id) return failed(CoreErrorKind::BrokerActivationMalformed);
  if (auto verified = signing::verify_broker_request(*request, now); !verified) {
    // The failed check alone does not tell a dead request from a bad answer, so spent looks at the
    // same record again.
    return failed(verified.error(), spent(*request, now) ? HomeClaimEnd::spent : HomeClaimEnd::retry);
  }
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
  // The answer has to repeat the contract, id and operation that were sent and say "consumed" with
  // a strict UTC time. A success status with any other content is still a failure.
  if (completion->contract != kHomeNativeCompletionContract || completion->requestId != request_id ||
      completion->operation != operation || completion->state != "consumed" ||
      !parse_strict_utc_timestamp(completion->consumedAt)) {
    return malformed();
  }
  return {};
}

}  // namespace quillmarsh::keystead

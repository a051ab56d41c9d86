#include "core/keystead/broker_approvals.hpp"

#include "base/json/record.hpp"
#include "base/text/identifiers.hpp"
#include "core/host/enrollment_revocation.hpp"
#include "core/keystead/actor_calls.hpp"

namespace quillmarsh::keystead {
namespace {

using services::CoreError;
using services::CoreErrorKind;
using services::HttpMethod;
using signing::BrokerRequest;
using signing::BrokerResult;

template <class T>
Result<T, CoreError> read_broker_answer(const json::RecordDesc<T>& desc, const json::Value& value) {
  auto record = json::read_value(desc, value);
  if (!record) return unexpected(CoreError::actor_hub_invalid_contract(record.error()));
  return std::move(*record);
}

std::string request_path(std::string_view request_id, std::string_view tail) {
  return std::string(kBrokerRequestsPath) + "/" + std::string(request_id) + std::string(tail);
}

Result<BrokerResult, CoreError> post_broker_decision(const services::ActorClient& client, const BrokerRequest& request,
                                                     json::Value body) {
  if (!is_valid_opaque_id(request.requestId)) return unexpected(CoreError(CoreErrorKind::BrokerActivationMalformed));
  auto answer = host::fetch_actor_json(client, HttpMethod::Post, request_path(request.requestId, "/decision"),
                                       std::move(body));
  if (!answer) return unexpected(answer.error());
  return read_broker_answer(signing::kBrokerResult, *answer);
}

}  // namespace

const json::RecordDesc<PendingApprovalView>& pending_approval_view_desc() {
  using V = PendingApprovalView;
  static const auto desc = json::record<V>(
      "PendingApprovalView", json::field("requestId", &V::requestId), json::field("intentId", &V::intentId),
      json::field("appName", &V::appName), json::field("title", &V::title), json::field("effect", &V::effect),
      json::field("risk", &V::risk), json::field("state", &V::state));
  return desc;
}

PendingApprovalView build_pending_approval_view(const BrokerRequest& request) {
  return {request.requestId,
          request.intentId,
          "Chatterly",
          "Sign in to Chatterly",
          "Allow the verified Chatterly app to use this Keystead.",
          "medium",
          request.state};
}

Result<std::vector<BrokerRequest>, CoreError> list_broker_requests(const services::ActorClient& client) {
  auto answer = host::fetch_actor_json(client, HttpMethod::Get, kBrokerRequestsPath, std::nullopt);
  if (!answer) return unexpected(answer.error());
  auto list = json::read_list_value(signing::kBrokerRequest, *answer);
  if (!list) return unexpected(CoreError::actor_hub_invalid_contract(list.error()));
  return std::move(*list);
}

Result<BrokerRequest, CoreError> read_broker_request_host_view(const services::ActorClient& client,
                                                               std::string_view request_id) {
  if (!is_valid_opaque_id(request_id)) return unexpected(CoreError(CoreErrorKind::BrokerActivationMalformed));
  auto answer = host::fetch_actor_json(client, HttpMethod::Get, request_path(request_id, "/host"), std::nullopt);
  if (!answer) return unexpected(answer.error());
  return read_broker_answer(signing::kBrokerRequest, *answer);
}

Outcome<BrokerRequest> read_chosen_broker_request(const services::ActorClient& client, std::string_view request_id) {
  if (!is_valid_opaque_id(request_id)) return fail(std::string(kBrokerRequestIdInvalid));
  auto request = read_broker_request_host_view(client, request_id);
  if (!request) return fail(request.error().sentence());
  if (request->requestId != request_id) return fail(std::string(kHostHeldTheRequestAs));
  return std::move(*request);
}

Result<BrokerResult, CoreError> reject_broker_request(const services::ActorClient& client,
                                                      const BrokerRequest& request) {
  return post_broker_decision(client, request,
                              json::Value(json::Value::Object{{"intentId", request.intentId}, {"state", "rejected"}}));
}

Result<BrokerResult, CoreError> accept_broker_request(const services::ActorClient& client,
                                                      const BrokerRequest& request) {
  return post_broker_decision(
      client, request,
      json::Value(json::Value::Object{{"intentId", request.intentId},
                                      {"state", "accepted"},
                                      {"signedResultRef", std::string(kSignedResultRefPrefix) + request.intentId}}));
}

Result<VerifiedBrokerIntent, CoreError> verify_broker_intent(signing::KeysteadSigningIntent intent,
                                                             const BrokerRequest& request,
                                                             const services::ActorRequestIdentity& identity,
                                                             const signing::TrustedAttestationKeys& trusted_keys,
                                                             UtcTime now) {
  const signing::SigningIntentContext context{
      .identity = identity, .broker_request = &request, .trusted_keys = trusted_keys, .now = now};
  if (auto verified = signing::verify_general_signing_intent(intent, context); !verified) {
    return unexpected(verified.error());
  }
  return VerifiedBrokerIntent(std::move(intent), request);
}

Outcome<KeysteadSigningResult> sign_broker_intent(KeysteadSignerKey& key, const VerifiedBrokerIntent& verified,
                                                  const Clock& clock) {
  return sign_keystead_signing_result(key, verified.intent(), clock);
}

Result<KeysteadSigningResult, CoreError> host_sign_broker_intent(const ProtectedHostKey& key,
                                                                 const VerifiedBrokerIntent& verified,
                                                                 const HostSigningInputs& inputs) {
  return host_sign_general_intent(key, verified.intent(), inputs);
}

bool confirms_exact_consumption(const ConsumedSigningIntent& consumed, std::string_view intent_id) {
  return consumed.state == "consumed" && consumed.signedResultRef == std::string(kSignedResultRefPrefix) + std::string(intent_id);
}

std::string done_remotely_not_finished(DoneRemotely what, std::string_view sentence) {
  std::string text(what == DoneRemotely::signature_used ? kDoneRemotelyNotFinished : kCompletedRemotelyNotFinished);
  text += sentence;
  return text;
}

Outcome<void> finish_accepted_broker_request(const services::ActorClient& client, const BrokerRequest& request) {
  auto accepted = accept_broker_request(client, request);
  if (!accepted) return fail(done_remotely_not_finished(DoneRemotely::signature_used, accepted.error().sentence()));
  return {};
}

Outcome<void> approve_with_keystead_signer(const services::ActorClient& client, const BrokerRequest& request,
                                           KeysteadSignerKey& key, const signing::TrustedAttestationKeys& trusted_keys,
                                           const Clock& clock) {
  auto intent = fetch_keystead_signing_intent(client, request.intentId);
  if (!intent) return fail(intent.error().sentence());
  auto verified = verify_broker_intent(std::move(*intent), request, client.identity, trusted_keys, clock.now());
  if (!verified) return fail(verified.error().sentence());
  const auto& checked = verified->intent();
  if (checked.operationKind != "runtime_signin" || checked.requestedKeyRef != key.keyRef ||
      checked.networkContext.runtimeFamilyId != "chatterly") {
    return fail(std::string(kSignerIntentMismatch));
  }
  auto result = sign_broker_intent(key, *verified, clock);
  if (!result) return unexpected(result.error());
  auto consumed = submit_keystead_signing_result(client, *result);
  if (!consumed) return fail(consumed.error().sentence());
  if (!confirms_exact_consumption(*consumed, checked.intentId)) return fail(std::string(kConsumptionUnconfirmed));
  return finish_accepted_broker_request(client, request);
}

}  // namespace quillmarsh::keystead

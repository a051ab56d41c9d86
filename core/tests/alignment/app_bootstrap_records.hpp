#pragma once

// Another application's bootstrap ask as this desktop holds it, and the
// actor service's two answers to its approval (the created request, then
// the decided request with its grant), shared by the approval tests and the
// actor-exchanges fuzz target and its seeds.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "core/account_service/records.hpp"
#include "core/services/actor_client.hpp"

namespace quillmarsh::alignment::testing {

// A pending ask of the chatterly app on this device, from `session`'s app
// instance and of its platform and signer.
inline account_service::LocalBootstrapRequest local_bootstrap_request(const services::ActorRequestIdentity& session) {
  return account_service::LocalBootstrapRequest{
      .contract = "quillmarsh.desktop.local-app-bootstrap-request.v1",
      .requestId = "lbr_0001",
      .deviceAccountId = "dacct_0001",
      .enrollmentId = "enr_0001",
      .sourceAppInstanceId = session.appInstanceId,
      .targetProductId = "chatterly",
      .targetPlatform = session.platform,
      .targetApplicationId = "com.tarnwick.desktop.chatterly",
      .targetAppInstanceId = "inst-chat-0001",
      .targetSignerIdentity = session.signerIdentity,
      .targetPublicKey = "p256:x963:" + std::string(88, 'B'),
      .challengeHash = std::string(32, 'a') + std::string(32, 'F'),
      .runtimeFamilies = {"chatterly", "home"},
      .state = "pending",
      .createdAt = "2026-03-01T12:00:00Z",
      .expiresAt = "2026-03-01T12:05:00Z",
  };
}

// The request the actor service keeps for the asked body, with what it adds.
inline json::Value::Object created_bootstrap_request(json::Value::Object asked, std::string_view source_instance) {
  asked["contract"] = "quillmarsh.device-account.app-bootstrap-request.v1";
  asked["sourceAppInstanceId"] = std::string(source_instance);
  asked["state"] = "pending";
  return asked;
}

// The grant the service issues when the kept request is approved.
inline json::Value::Object issued_bootstrap_grant(const json::Value::Object& stored, std::string_view actor_request_id,
                                                  const services::ActorRequestIdentity& session) {
  const auto member = [&](const char* name) {
    const auto found = stored.find(name);
    return found != stored.end() ? found->second : json::Value();
  };
  return json::Value::Object{
      {"contract", "quillmarsh.device-account.app-bootstrap-grant.v1"},
      {"grantId", "grant-0001"},
      {"requestId", std::string(actor_request_id)},
      {"actorRegistrationId", session.actorRegistrationId},
      {"accountSpaceId", session.accountSpaceId},
      {"accountSpaceRevision", json::Value(session.accountSpaceRevision)},
      {"targetAppInstanceId", member("targetAppInstanceId")},
      {"targetPublicKey", member("targetPublicKey")},
      {"challengeHash", member("challengeHash")},
      {"runtimeFamilies", member("runtimeFamilies")},
      {"targetApplicationIdentity", member("targetApplicationIdentity")},
      {"issuedAt", "2026-03-01T12:01:00Z"},
      {"expiresAt", "2026-03-01T12:06:00Z"},
      {"audience", "quillmarsh-rt-userauth"},
  };
}

// The decision's answer: the kept request, now approved, and its grant.
inline json::Value::Object bootstrap_decision_answer(json::Value::Object stored, json::Value::Object grant) {
  stored["state"] = "approved";
  return json::Value::Object{{"request", json::Value(std::move(stored))},
                             {"grant", json::Value(std::move(grant))},
                             {"receipt", "kept aside"}};
}

}  // namespace quillmarsh::alignment::testing

/*
 * Answers one POST route with a freshly signed assertion of a fixed device account. The
 * constructor registers the route on the actor service's HTTP fake, and each request then builds
 * the record anew from constants, the current time and the app instance id its body may carry. The
 * signer and the record both take their identity from sibling_identity, so a change there reaches
 * both.
 */
#include "tests/support/stand_ins/stand_in_sibling_account.hpp"

#include <string>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/text/identifiers.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "core/account_service/records.hpp"

namespace quillmarsh::test_support {
namespace {

constexpr std::string_view kSiblingApplicationId = "com.tarnwick.desktop.chatterly";

services::ActorRequestIdentity sibling_identity() {
  services::ActorRequestIdentity identity{};
  identity.principalId = "prn_chatterly_stand_in";
  identity.actorRegistrationId = "areg_chatterly_stand_in";
  identity.appInstanceId = "chatterly-stand-in";
  identity.applicationId = std::string(kSiblingApplicationId);
  identity.platform = "windows";
  identity.accountSpaceId = "as_chatterly_stand_in";
  return identity;
}

}  // namespace

StandInSiblingAccount::StandInSiblingAccount(FakeHttpService& actor_service)
    : signer_(sibling_identity(), "realm-main", actor_service.base_url()) {
  actor_service.handle("POST", std::string(kPath),
                       [this](const ReceivedRequest& request) { return sibling_account(request); });
}

ScriptedAnswer StandInSiblingAccount::sibling_account(const ReceivedRequest& request) {
  std::string app_instance_id;
  // An empty body, one that is not a JSON object and one without appInstanceId all mean no app
  // instance. Only an id that is present but not a well-formed string gets 400.
  if (!request.body.empty()) {
    auto body = json::parse(request.body);
    const json::Value* id = body && body->is_object() ? body->find("appInstanceId") : nullptr;
    if (id != nullptr && (!id->is_string() || !is_valid_opaque_id(id->as_string()))) {
      return ScriptedAnswer::json(400, R"({"error":"appInstanceId is an opaque identifier"})");
    }
    if (id != nullptr) app_instance_id = id->as_string();
  }
  const auto identity = sibling_identity();
  const std::string now = format_rfc3339_seconds(system_clock().now());
  account_service::ActorAccountSyncAssertion assertion;
  assertion.contract = "quillmarsh.desktop.device-account-actor-sync.v2";
  // A reference, so the lines below fill the assertion that gets signed and not a copy.
  auto& record = assertion.record;
  record.contract = "quillmarsh.device-account.registry-record.v3";
  record.deviceAccountId = std::string(kDeviceAccountId);
  record.actorRegistrationId = identity.actorRegistrationId;
  record.actorAccountSpaceId = identity.accountSpaceId;
  record.actorAccountSpaceRevision = 1;
  record.actorEndpointId = "actor-endpoint-stand-in";
  record.selected = true;
  record.defaultAccount = true;
  record.display.label = std::string(kLabel);
  record.deviceFamilyId = "device-family-chatterly";
  // Without an id both lists stay empty; with one, the same id goes into both, stamped with the
  // time updatedAt carries.
  if (!app_instance_id.empty()) {
    record.appInstances.push_back({app_instance_id, std::string(kSiblingApplicationId), "active", now});
    record.enrollmentHosts.push_back({"enr_chatterly_stand_in", app_instance_id, "active", now});
  }
  record.alignmentState = "aligned";
  record.updatedAt = now;
  // The signer is shared between requests, so signing takes the lock; the record is local and
  // needs none.
  std::lock_guard lock(mutex_);
  const json::Value answer = signer_.signed_afresh(json::to_value(account_service::kActorAccountSyncAssertion, assertion));
  return ScriptedAnswer::json(200, json::write_compact(answer));
}

}  // namespace quillmarsh::test_support

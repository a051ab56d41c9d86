#include "tests/support/stand_ins/stand_in_sibling_account.hpp"

#include <string>

#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "core/account_service/records.hpp"

namespace quillmarsh::test_support {

StandInSiblingAccount::StandInSiblingAccount(NativeKeysteadActors& actors, FakeHttpService& actor_service)
    : actors_(actors) {
  actor_service.handle("POST", std::string(kPath), [this](const ReceivedRequest&) { return sibling_account(); });
}

ScriptedAnswer StandInSiblingAccount::sibling_account() {
  std::optional<json::Value> answer;
  actors_.for_each([&](FakeKeysteadActor& actor) {
    if (answer) return;
    const auto held = actor.registry_record();
    if (!held) return;
    auto assertion = json::read_value(account_service::kActorAccountSyncAssertion, *held);
    if (!assertion) return;
    // Another account of its own, not another view of this one: every
    // member of the account's identity differs, and it lists no app
    // instance or host of the desktop.
    auto& record = assertion->record;
    record.deviceAccountId = "dacc_chatterly_" + record.actorRegistrationId;
    record.actorRegistrationId = "chatterly_" + record.actorRegistrationId;
    record.actorAccountSpaceId = record.actorAccountSpaceId + "_chatterly";
    record.actorAccountSpaceRevision = 1;
    record.deviceFamilyId = "device-family-chatterly";
    record.display.label = std::string(kLabel);
    record.display.detail.reset();
    record.appInstances.clear();
    record.enrollmentHosts.clear();
    record.alignmentState = "aligned";
    record.updatedAt = format_rfc3339_seconds(system_clock().now());
    answer = actor.signed_afresh(json::to_value(account_service::kActorAccountSyncAssertion, *assertion));
  });
  if (!answer) return ScriptedAnswer::json(409, R"({"error":"no Keystead host of this computer holds an account yet"})");
  return ScriptedAnswer::json(200, json::write_compact(*answer));
}

}  // namespace quillmarsh::test_support

/*
 * Answers device-account enrollment and revocation over HTTP, keeping a ledger of enrollments
 * beside the host fake's own registration. The constructor routes only the enrollment path; an
 * enrollment new to the ledger then adds its own revoke route, so a revocation arrives for an id
 * the ledger already holds. Both handlers first establish the caller, read and change the ledger
 * under the mutex, and edit the actor's registry record outside it through one shared helper. The
 * routes capture this object, so it must outlive their use by the service.
 */
#include "tests/support/stand_ins/stand_in_lifecycle.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/crypto/hash.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "core/account_service/records.hpp"
#include "core/admission/admission_work.hpp"
#include "core/keystead/actor_calls.hpp"

namespace quillmarsh::test_support {
namespace {

using json::Value;

// The code is spliced into the JSON unescaped, so it must be a plain word without quotes or
// backslashes.
ScriptedAnswer lifecycle_refused(int status, std::string_view code) {
  return ScriptedAnswer::json(status, R"({"error":")" + std::string(code) + R"("})");
}

// All three ids must match: the same principal on another app instance counts as a different
// caller.
bool same_caller(const GatewayCaller& a, const GatewayCaller& b) {
  return a.principal_id == b.principal_id && a.actor_registration_id == b.actor_registration_id &&
         a.app_instance_id == b.app_instance_id;
}

// Folds an unparsed body, a non-object, an absent member and a non-string into an empty string,
// leaving the comparison with the derived id to refuse bad input.
std::string lifecycle_text_member(const Value* body, std::string_view name) {
  const Value* member = body != nullptr && body->is_object() ? body->find(name) : nullptr;
  return member != nullptr && member->is_string() ? member->as_string() : std::string();
}

// The registry record held for a caller with the enrollment's host in
// `state` (listed now if it was not), its device account's id beside it;
// none when no readable record is held.
std::optional<std::pair<Value, std::string>> with_host(const std::optional<Value>& held,
                                                       const std::string& enrollment_id,
                                                       const std::string& app_instance_id, std::string_view state) {
  if (!held) return std::nullopt;
  auto assertion = json::read_value(account_service::kActorAccountSyncAssertion, *held);
  if (!assertion) return std::nullopt;
  auto& hosts = assertion->record.enrollmentHosts;
  // Hosts are matched by enrollment id alone, so enrolling again or revoking updates the entry in
  // place instead of listing it twice.
  auto host = std::find_if(hosts.begin(), hosts.end(),
                           [&](const account_service::EnrollmentHost& h) { return h.enrollmentId == enrollment_id; });
  if (host == hosts.end()) host = hosts.insert(hosts.end(), {enrollment_id, app_instance_id, "", ""});
  host->state = std::string(state);
  host->lastValidatedAt = format_rfc3339_seconds(system_clock().now());
  std::string device_account_id = assertion->record.deviceAccountId;
  return std::pair{json::to_value(account_service::kActorAccountSyncAssertion, *assertion),
                   std::move(device_account_id)};
}

}  // namespace

StandInLifecycle::StandInLifecycle(NativeKeysteadActors& actors, FakeHttpService& actor_service)
    : actors_(actors), actor_service_(actor_service), revocation_outages_(actor_service, kRevocationOutagesPath) {
  actor_service.handle("POST", std::string(keystead::kDeviceAccountEnrollmentsPath),
                       [this](const ReceivedRequest& request) { return enroll(request); });
}

// The host fake registers the device account as it always has; the
// enrollment is then listed on its record and can be revoked.
ScriptedAnswer StandInLifecycle::enroll(const ReceivedRequest& request) {
  const auto caller = actors_.vouched_caller(request);
  if (!caller) return lifecycle_refused(401, "gateway_proof_required");
  const auto body = json::parse(request.body);
  const std::string enrollment_id = lifecycle_text_member(body ? &*body : nullptr, "enrollmentId");
  const std::string device_id = lifecycle_text_member(body ? &*body : nullptr, "deviceId");
  // The id is recomputed from the vouched registration, so a caller cannot enroll under an id of
  // its own choosing; a failed derivation gets the same 400.
  const auto derived = admission::device_account_enrollment_ref(caller->actor_registration_id, device_id);
  if (!derived || enrollment_id != *derived) return lifecycle_refused(400, "enrollment_not_of_this_device");
  {
    // Checked before the host fake is asked, so a refused request registers nothing there. The
    // same caller may repeat an active enrollment, but a revoked id stays refused even to its
    // owner.
    std::lock_guard lock(mutex_);
    auto known = enrollments_.find(enrollment_id);
    if (known != enrollments_.end() && (!same_caller(known->second.caller, *caller) || known->second.revoked)) {
      return lifecycle_refused(409, "enrollment_not_available");
    }
  }
  ScriptedAnswer answer = actors_.answer(request, caller);
  if (answer.status != 200) return answer;
  FakeKeysteadActor& actor = actors_.actor_for(*caller);
  auto record = with_host(actor.registry_record(), enrollment_id, caller->app_instance_id, "active");
  // Without a readable record the host's 200 goes back as it is, and the enrollment gets neither a
  // ledger entry nor a revoke route.
  if (!record) return answer;
  actor.set_registry_record(std::move(record->first));
  bool added = false;
  {
    std::lock_guard lock(mutex_);
    // The flag is true only when the id was not in the map: a first enrollment adds the route
    // below, a repeat just refreshes the entry.
    added = enrollments_.insert_or_assign(enrollment_id, Enrollment{*caller, std::move(record->second), false}).second;
  }
  if (added) {
    const std::string path = std::string(keystead::kDeviceAccountEnrollmentsPath) + "/" + enrollment_id + "/revoke";
    actor_service_.handle("POST", path,
                          [this, enrollment_id](const ReceivedRequest& r) { return revoke(r, enrollment_id); });
  }
  return answer;
}

// Only the caller that enrolled it revokes an enrollment, once; the
// receipt names the device account its record registered.
ScriptedAnswer StandInLifecycle::revoke(const ReceivedRequest& request, const std::string& enrollment_id) {
  const auto caller = actors_.vouched_caller(request);
  if (!caller) return lifecycle_refused(401, "gateway_proof_required");
  if (!request.body.empty()) return lifecycle_refused(400, "revocation_takes_no_body");
  // Taken after the proof and body checks, so a refused request uses up no outage, and before the
  // ledger is touched, so a retry can still revoke.
  if (revocation_outages_.take()) return StandInOutages::outage();
  std::string device_account_id;
  {
    std::lock_guard lock(mutex_);
    // The entry is there: its route is added only after the insertion, and entries are never
    // erased.
    Enrollment& held = enrollments_.at(enrollment_id);
    if (!same_caller(held.caller, *caller)) return lifecycle_refused(403, "enrollment_not_of_caller");
    if (held.revoked) return lifecycle_refused(409, "enrollment_revoked");
    // Tested and set under one lock, so of two simultaneous revocations one goes on and the other
    // gets 409.
    held.revoked = true;
    device_account_id = held.device_account_id;
  }
  FakeKeysteadActor& actor = actors_.actor_for(*caller);
  // When no record is readable the receipt is still issued, from the account id kept in the
  // ledger.
  if (auto record = with_host(actor.registry_record(), enrollment_id, caller->app_instance_id, "revoked")) {
    actor.set_registry_record(std::move(record->first));
  }
  const UtcTime now = system_clock().now();
  account_service::ActorLifecycleReceipt receipt;
  receipt.contract = "quillmarsh.desktop.device-account-lifecycle-receipt.v1";
  // Derived from the enrollment id, so it is the same for the same enrollment: "dlr_" and the
  // first 32 hex digits, which is 16 of the hash's 32 bytes.
  receipt.receiptId = "dlr_" + crypto::to_hex(crypto::sha256(enrollment_id)).substr(0, 32);
  receipt.operation = "device_account_removal";
  receipt.deviceAccountId = device_account_id;
  receipt.enrollmentId = enrollment_id;
  receipt.issuedAt = format_rfc3339_seconds(now);
  // Both times come from one clock reading, so the receipt is valid for exactly four minutes after
  // its issue.
  receipt.expiresAt = format_rfc3339_seconds(now + std::chrono::minutes(4));
  const Value answer(Value::Object{
      {"lifecycleReceipt",
       json::to_value(account_service::kActorLifecycleReceipt, actor.sign_lifecycle_receipt(std::move(receipt)))},
      {"userauthRevocationDisposition", "delivered"},
  });
  return ScriptedAnswer::json(200, json::write_compact(answer));
}

}  // namespace quillmarsh::test_support

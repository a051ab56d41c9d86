/*
 * Prepares a session's move to the second actor origin, carries it out on a later request, and
 * lets a run simulate outages in between. prepare stores what the move must match under the digest
 * of its request body; execute finds that entry through the digest in the approval, moves the
 * session at the account fake and removes the entry. Both tie the entry to the app instance behind
 * the bearer, so another session cannot use it. The mutex guards the prepared entries and the
 * counters, and is released while the account fake is called.
 */
#include "tests/support/stand_ins/stand_in_authority_transition.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/crypto/hash.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "core/keystead/failover_configuration.hpp"
#include "core/recovery/authority_transition_preparation.hpp"
#include "core/session/linked_session.hpp"
#include "tests/support/fake_transition_userauth.hpp"

namespace quillmarsh::test_support {
namespace {

constexpr std::string_view kPreparePath = "/api/device-native/authority-transition/prepare";
constexpr std::string_view kExecutePath = "/api/device-native/authority-transition";

// The code is placed in the JSON text unescaped, so it must hold no quotes or backslashes; the
// callers here pass fixed literals.
ScriptedAnswer transition_refused(int status, std::string_view code) {
  return ScriptedAnswer::json(status, R"({"error":")" + std::string(code) + R"("})");
}

// The session the service issued to the holder, as the desktop holds it
// at the stand-in actor (every session the account fake issues is at
// revision 1 of its account space).
session::DesktopLinkedSession linked_session_of(const FakeNativeAccount::SessionHolder& holder,
                                                const std::string& actor_origin) {
  // expiresAt is not filled in here; execute sets it on the replacement session.
  session::DesktopLinkedSession linked;
  linked.principalId = holder.principal_id;
  linked.accountSpaceId = holder.account_space_id;
  linked.accountSpaceRevision = 1;
  linked.actorRegistrationId = holder.actor_registration_id;
  linked.actorBaseUrl = actor_origin;
  linked.deviceId = holder.device_id;
  linked.appInstanceId = holder.app_instance_id;
  linked.applicationId = holder.application_id;
  linked.platform = holder.platform;
  linked.signerIdentity = holder.signer_identity;
  linked.assuranceClass = "device_key_unattested_desktop";
  linked.runtimeFamilies = {"home"};
  return linked;
}

}  // namespace

StandInAuthorityTransition::StandInAuthorityTransition(FakeHttpService& userauth, FakeNativeAccount& account,
                                                       FakeHttpService& actor_service, std::string actor_origin,
                                                       std::string second_actor_origin)
    : account_(account), actor_origin_(std::move(actor_origin)), second_actor_origin_(std::move(second_actor_origin)) {
  // The four handlers capture this, so the object has to outlive any request the two services can
  // still pass to it.
  userauth.handle("POST", std::string(kPreparePath), [this](const ReceivedRequest& r) { return prepare(r); });
  userauth.handle("POST", std::string(kExecutePath), [this](const ReceivedRequest& r) { return execute(r); });
  actor_service.handle("GET", std::string(kControlPath), [this](const ReceivedRequest& r) { return control(r); });
  actor_service.handle("POST", std::string(kControlPath), [this](const ReceivedRequest& r) { return control(r); });
}

ScriptedAnswer StandInAuthorityTransition::prepare(const ReceivedRequest& request) {
  auto bearer = request.bearer_token();
  auto holder = bearer ? account_.holder_of_token(*bearer) : std::nullopt;
  // The app instance id is what execute later compares, so a holder without one cannot prepare a
  // transition.
  if (!holder || holder->app_instance_id.empty()) return transition_refused(401, "unauthorized");
  auto asked = json::read_text(recovery::kAuthorityTransitionPrepareRequest, request.body);
  if (!asked) return transition_refused(400, "request");
  // The second origin serves the same accounts, so a move there keeps the
  // session's registration; any other replacement is not one known here.
  if (asked->newActorOrigin != second_actor_origin_ || asked->newActorRegistrationId != holder->actor_registration_id) {
    return transition_refused(404, "unknown replacement actor");
  }
  // The digest covers the exact bytes of the body, so the same request with different spacing is a
  // different transition. Sending identical bytes again yields the same key, which overwrites the
  // entry and counts as another preparation.
  const std::string digest = "sha256:" + crypto::to_hex(crypto::sha256(request.body));
  // The answer carries the same digest that keys the stored entry, which is how the later approval
  // can name this preparation.
  const std::string answer =
      FakeTransitionUserauth::preparation_answer(*asked, linked_session_of(*holder, actor_origin_), digest);
  std::lock_guard lock(mutex_);
  ++preparations_;
  prepared_[digest] = {holder->app_instance_id,
                       session::TransitionExpectation{asked->transitionId, digest,
                                                      keystead::failover_configuration_digest(asked->configurationJson),
                                                      asked->newActorRuntimeId, asked->newActorRegistrationId,
                                                      asked->newActorOrigin}};
  return ScriptedAnswer::json(200, answer);
}

ScriptedAnswer StandInAuthorityTransition::execute(const ReceivedRequest& request) {
  session::TransitionExpectation expectation;
  {
    std::lock_guard lock(mutex_);
    // Counting comes before any check, so refused and failed executions are included. With
    // executionFailures at 2, three good attempts give 503, 503 and 200, after which executions
    // has risen by 3 and applied by 1.
    ++executions_;
    // The simulated outage answers before the bearer or the body is looked at, so the session and
    // the prepared entry are untouched and the same request can be sent again.
    if (execution_failures_ > 0) {
      --execution_failures_;
      return transition_refused(503, "unavailable");
    }
  }
  auto bearer = request.bearer_token();
  auto holder = bearer ? account_.holder_of_token(*bearer) : std::nullopt;
  if (!holder) return transition_refused(401, "unauthorized");
  // Only an approval that carries the host key's proof is applied.
  auto body = json::parse(request.body);
  // Each lookup yields null when the level above it is missing or not an object, so the single
  // test below covers every malformed shape.
  const json::Value* approval = body && body->is_object() ? body->find("nativeApproval") : nullptr;
  const json::Value* proof = approval != nullptr && approval->is_object() ? approval->find("proof") : nullptr;
  const json::Value* digest = approval != nullptr && approval->is_object() ? approval->find("requestDigest") : nullptr;
  if (proof == nullptr || !proof->is_object() || digest == nullptr || !digest->is_string()) {
    return transition_refused(400, "approval");
  }
  {
    std::lock_guard lock(mutex_);
    auto found = prepared_.find(digest->as_string());
    // A digest prepared by another app instance gets the same 404 as an unknown one.
    if (found == prepared_.end() || found->second.first != holder->app_instance_id) {
      return transition_refused(404, "unknown transition");
    }
    // The expectation is copied out so that the lock can be released before the session is moved,
    // and so that it survives the erase at the end.
    expectation = found->second.second;
  }
  const session::DesktopLinkedSession before = linked_session_of(*holder, actor_origin_);
  // From here the old bearer is spent. If the move fails, the answer is 401 and the prepared entry
  // stays.
  auto moved = account_.move_session(*bearer);
  if (!moved) return transition_refused(401, "unauthorized");
  // Principal, device, app instance and the rest carry over from the session as it was; the
  // actor's origin, the registration and the expiry are what change.
  session::DesktopLinkedSession replacement = before;
  replacement.actorBaseUrl = expectation.newActorBaseUrl;
  replacement.actorRegistrationId = expectation.newActorRegistrationId;
  // One clock reading serves both times, so the receipt's expiry is exactly an hour after its
  // applied time, such as 11:00:00 for 10:00:00.
  const auto now = system_clock().now();
  replacement.expiresAt = format_rfc3339_seconds(now + std::chrono::hours(1));
  json::Value receipt = FakeTransitionUserauth::applied_receipt(expectation, replacement, moved->access_token,
                                                                moved->holder.routing_attestation,
                                                                format_rfc3339_seconds(now));
  std::lock_guard lock(mutex_);
  ++applied_;
  // With the entry gone, a second execution under this digest finds nothing to apply, even with
  // the new token.
  prepared_.erase(expectation.requestDigest);
  return ScriptedAnswer::json(200, json::write_compact(receipt));
}

ScriptedAnswer StandInAuthorityTransition::control(const ReceivedRequest& request) {
  std::lock_guard lock(mutex_);
  if (request.method == "POST") {
    auto body = json::parse(request.body);
    const json::Value* failures = body && body->is_object() ? body->find("executionFailures") : nullptr;
    // The kind is tested before the value is read, so a negative number or a text is refused
    // rather than converted. 16 is accepted and 17 is not, which also keeps the cast to int in
    // range.
    if (failures == nullptr || failures->kind() != json::Kind::unsigned_integer || failures->as_unsigned() > 16) {
      return transition_refused(400, "executionFailures is a count up to 16");
    }
    // The new count replaces what was left of the old one instead of adding to it, so posting 0
    // ends an outage early.
    execution_failures_ = static_cast<int>(failures->as_unsigned());
  }
  // A POST falls through to here as well, so setting the failures also returns the current counts.
  return ScriptedAnswer::json(200, json::write_compact(json::Value(json::Value::Object{
                                       {"applied", json::Value(static_cast<std::uint64_t>(applied_))},
                                       {"executions", json::Value(static_cast<std::uint64_t>(executions_))},
                                       {"preparations", json::Value(static_cast<std::uint64_t>(preparations_))},
                                   })));
}

}  // namespace quillmarsh::test_support

/*
 * Serves two per-caller state machines on the actor origin: the credential witness, whose state is
 * kept here, and the protected-profile enrollment, whose state lives in a fake created on the
 * caller's first request. Both handlers check the vouched proof first and find their state by the
 * same caller key. The witness handler hands its result to the caller's actor fake to answer,
 * while the enrollment handler lets its fake answer first and then adjusts the proposals and
 * routes. One mutex guards both maps; only the witnesses are saved and restored.
 */
#include "tests/support/stand_ins/stand_in_recovery.hpp"

#include <cstdint>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/text/digest_text.hpp"
#include "base/time/clock.hpp"
#include "core/keystead/actor_calls.hpp"
#include "core/protected_profile/enrollment_exchange.hpp"

namespace quillmarsh::test_support {
namespace {

using json::Value;

// The newline keeps neighbouring ids apart, so "ab" with "c" and "a" with "bc" give different
// keys. These keys are also the member names of the saved state, so a changed format would no
// longer find restored witnesses.
std::string recovery_caller_key(const GatewayCaller& caller) {
  return caller.principal_id + "\n" + caller.actor_registration_id + "\n" + caller.app_instance_id;
}

ScriptedAnswer recovery_refused(int status, std::string_view code) {
  return ScriptedAnswer::json(status, R"({"error":")" + std::string(code) + R"("})");
}

// The action word of a witness request: a JSON object with `action` alone.
std::optional<std::string> witness_action(const ReceivedRequest& request) {
  // An exact match: a content type with a charset parameter is refused.
  if (request.header("content-type") != "application/json") return std::nullopt;
  auto body = json::parse(request.body);
  if (!body || !body->is_object() || body->as_object().size() != 1) return std::nullopt;
  const Value* action = body->find("action");
  if (action == nullptr || !action->is_string()) return std::nullopt;
  const std::string& word = action->as_string();
  if (word != "status" && word != "enroll" && word != "revoke") return std::nullopt;
  return word;
}

Value::Object witness_status(std::string status) {
  return Value::Object{{"contractFamily", "actor-protected-native-credential-witness-status"},
                       {"contractVersion", "1"},
                       {"status", std::move(status)},
                       {"authorityConfigured", true}};
}

}  // namespace

StandInRecovery::StandInRecovery(const FakeUserauth& userauth, NativeKeysteadActors& actors,
                                 FakeHttpService& actor_service)
    : userauth_(userauth), actors_(actors), actor_service_(actor_service) {
  actor_service.handle("POST", std::string(keystead::kProtectedCredentialWitnessesPath),
                       [this](const ReceivedRequest& request) { return witness(request); });
  for (const char* method : {"GET", "POST"}) {
    for (std::string_view path : {protected_profile::kEnrollmentIntentsPath, protected_profile::kWorkflowPath}) {
      actor_service.handle(method, std::string(path), [this](const ReceivedRequest& request) { return enrollment(request); });
    }
  }
  actor_service.handle("GET", std::string(kEnrollmentControlPath),
                       [this](const ReceivedRequest&) { return enrollment_counts(); });
}

// The witness moves only forward: enrolled once, revoked for good (the
// person is told revoking is permanent). The caller's host fake answers
// the witness the service now holds.
ScriptedAnswer StandInRecovery::witness(const ReceivedRequest& request) {
  auto vouched = userauth_.vouched_for(request);
  if (!vouched || !vouched->caller || !vouched->body_shape_ok) return recovery_refused(401, "gateway_proof_required");
  const auto action = witness_action(request);
  if (!action) return recovery_refused(400, "invalid_witness_request");
  // Held until the answer is returned, so no other witness request can replace the actor's witness
  // answer between setting it and answering with it.
  std::lock_guard lock(mutex_);
  auto found = witnesses_.find(recovery_caller_key(*vouched->caller));
  // A caller with no entry reads as "not_enrolled"; that state is never stored by this handler.
  const std::string held = found == witnesses_.end() ? "not_enrolled" : found->second.at("status").as_string().str();
  if (*action == "enroll" && held == "revoked") return recovery_refused(409, "witness_revoked");
  if (*action == "revoke" && held == "not_enrolled") return recovery_refused(409, "witness_not_enrolled");
  // Only a real change writes. A status request, enrolling while active and revoking when already
  // revoked pass both branches and answer the witness as it stands.
  if (*action == "enroll" && held == "not_enrolled") {
    auto active = witness_status("active");
    active.emplace("credentialRevision", std::int64_t{1});
    active.emplace("accountSpaceRevision", std::int64_t{1});
    active.emplace("accountSpaceCurrent", true);
    active.emplace("securityFloor", std::int64_t{0});
    active.emplace("tombstoneFloor", std::int64_t{0});
    active.emplace("witnessedAt", system_clock().now().unix_seconds());
    found = witnesses_.insert_or_assign(recovery_caller_key(*vouched->caller), std::move(active)).first;
  } else if (*action == "revoke" && held == "active") {
    // Revoking raises both floors past the one witnessed revision.
    auto& revoked = found->second;
    // Overwrites just these members, so the revisions and the time witnessed at enrollment stay in
    // the revoked witness.
    revoked["status"] = "revoked";
    revoked["securityFloor"] = std::int64_t{2};
    revoked["tombstoneFloor"] = std::int64_t{2};
  }
  const Value answer = found == witnesses_.end() ? Value(witness_status("not_enrolled")) : Value(found->second);
  actors_.actor_for(*vouched->caller).set_witness_answer(answer);
  return actors_.answer(request);
}

// The caller's enrollment, as the fake answers it; what a start, an issue
// and an accepted consent change is the stand-in's own part: the proposal
// for this computer's member, and the consume address of each intent.
ScriptedAnswer StandInRecovery::enrollment(const ReceivedRequest& request) {
  namespace pp = protected_profile;
  auto vouched = userauth_.vouched_for(request);
  if (!vouched || !vouched->caller || !vouched->body_shape_ok) return recovery_refused(401, "gateway_proof_required");
  const GatewayCaller& caller = *vouched->caller;
  FakeKeysteadActor& actor = actors_.actor_for(caller);
  FakeProtectedProfileEnrollment* held_enrollment = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto& held = enrollments_[recovery_caller_key(caller)];
    if (!held) {
      // Created on the caller's first vouched request of any kind, even a GET. The workflow it is
      // given expires an hour (3600 seconds) from then, not from the start.
      held = std::make_unique<FakeProtectedProfileEnrollment>(actor, NativeKeysteadActors::identity_of(caller),
                                                              FakeProtectedProfileEnrollment::ProofCheckedByServer{});
      held->set_workflow(Value(Value::Object{{"contract", "quillmarsh.actor-protected-profile-enrollment-workflow.v1"},
                                             {"enrollmentId", "enr-desktop-1"},
                                             {"localMemberId", "member-desktop"},
                                             {"state", "pending"},
                                             {"expiresAt", system_clock().now().unix_seconds() + 3600}}));
    }
    // The pointer stays valid after the lock is released: the map owns the fake through a
    // unique_ptr, and entries are neither erased nor replaced.
    held_enrollment = held.get();
  }
  const bool start = request.method == "POST" && request.path == pp::kWorkflowPath;
  // The workflow is already set in the fake by now, so it has to be hidden here until the caller
  // has started it.
  if (request.method == "GET" && request.path == pp::kWorkflowPath && held_enrollment->workflow_starts() == 0) {
    return recovery_refused(404, "no_enrollment");
  }
  // Read before the fake answers, so a higher count afterwards shows that a consent was accepted
  // meanwhile.
  const int accepted = held_enrollment->accepted();
  auto answer = held_enrollment->answer_checked(request).value_or(recovery_refused(404, "no_such_route"));
  if (answer.status != 200) return answer;
  // Placed only while the start count is 1: a later start that raises it to 2 does not bring back
  // a proposal whose consent was accepted.
  if (start && held_enrollment->workflow_starts() == 1) {
    const auto now = system_clock().now().unix_seconds();
    held_enrollment->set_proposals({Value(Value::Object{{"enrollmentId", "enr-desktop-1"},
                                                   {"memberId", "member-desktop"},
                                                   {"proposalDigest", sha256_prefixed_hex("proposal-enr-desktop-1")},
                                                   {"receivedAt", now},
                                                   {"expiresAt", now + 3600}})});
  }
  if (held_enrollment->accepted() > accepted) held_enrollment->set_proposals({});
  // The intent's id is known only once the fake has issued it, so it is read back from the answer.
  // Its consume address leads to this same handler and so passes the same proof check; an answer
  // without a string id adds no route.
  if (request.method == "POST" && request.path == pp::kEnrollmentIntentsPath) {
    auto body = json::parse(answer.body);
    const Value* intent = body && body->is_object() ? body->find("intent") : nullptr;
    const Value* id = intent != nullptr && intent->is_object() ? intent->find("intentId") : nullptr;
    if (id != nullptr && id->is_string()) {
      actor_service_.handle("POST", std::string(pp::kSigningIntentsPrefix) + id->as_string() + "/consume",
                            [this](const ReceivedRequest& r) { return enrollment(r); });
    }
  }
  return answer;
}

// Needs no gateway proof. A caller whose fake exists but has started nothing adds zero, and with
// no callers all three sums are 0.
ScriptedAnswer StandInRecovery::enrollment_counts() {
  std::int64_t starts = 0, preparations = 0, accepted = 0;
  std::lock_guard lock(mutex_);
  for (const auto& [key, held] : enrollments_) {
    starts += held->workflow_starts();
    preparations += held->preparations();
    accepted += held->accepted();
  }
  return ScriptedAnswer::json(200, json::write_compact(Value(Value::Object{
                                       {"workflowStarts", starts}, {"preparations", preparations}, {"accepted", accepted}})));
}

json::Value StandInRecovery::saved_state() const {
  std::lock_guard lock(mutex_);
  Value::Object saved;
  for (const auto& [caller, held] : witnesses_) saved.emplace(caller, Value(held));
  return Value(std::move(saved));
}

bool StandInRecovery::restore_state(const Value& state) {
  if (!state.is_object()) return false;
  // Built aside and moved in only after every entry has passed, so one bad entry leaves the
  // current witnesses untouched. An empty object is valid and clears them.
  std::map<std::string, Value::Object> restored;
  for (const auto& [caller, held] : state.as_object()) {
    const Value* status = held.is_object() ? held.find("status") : nullptr;
    // The witness handler reads "status" as a string without checking, so an entry lacking one
    // must not get in.
    if (caller.empty() || status == nullptr || !status->is_string()) return false;
    restored.emplace(caller, held.as_object());
  }
  std::lock_guard lock(mutex_);
  witnesses_ = std::move(restored);
  return true;
}

}  // namespace quillmarsh::test_support

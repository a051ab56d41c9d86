/*
 * Keeps each bootstrap ask in memory under its request id and turns it into a single grant once
 * the host that sent it posts the decision. The constructor registers the two fixed routes, and
 * record adds a decision route for each ask it accepts, so a decision can arrive only after its
 * ask was stored. decide builds the grant from the stored ask plus what the actor holds for the
 * caller, and appends a short entry to the list that grants returns. One mutex guards both the
 * asks and the issued list.
 */
#include "tests/support/stand_ins/stand_in_app_bootstrap.hpp"

#include <optional>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "core/account_service/records.hpp"
#include "core/alignment/app_bootstrap_approval.hpp"
#include "core/alignment/bootstrap_grant.hpp"

namespace quillmarsh::test_support {
namespace {

// The body goes through the JSON writer rather than string joining, so a code may contain
// characters that need escaping.
ScriptedAnswer bootstrap_refused(int status, std::string_view code) {
  return ScriptedAnswer::json(status, json::write_compact(json::Value(json::Value::Object{{"error", json::Value(code)}})));
}

// The result points into the given object, so it is good only while that object keeps the member;
// an absent name gives null.
const json::Value* bootstrap_member(const json::Value::Object& object, std::string_view name) {
  auto found = object.find(std::string(name));
  return found == object.end() ? nullptr : &found->second;
}

// An empty string counts as missing, so a member that passes is present, textual and non-empty.
bool is_text(const json::Value::Object& object, std::string_view name) {
  const json::Value* found = bootstrap_member(object, name);
  return found != nullptr && found->is_string() && !found->as_string().empty();
}

}  // namespace

StandInAppBootstrap::StandInAppBootstrap(NativeKeysteadActors& actors, FakeHttpService& actor_service)
    : actors_(actors), actor_service_(actor_service) {
  // The handlers capture this, so the object has to stay alive as long as the service can still
  // call them.
  actor_service.handle("POST", std::string(alignment::kActorBootstrapRequestsPath),
                       [this](const ReceivedRequest& request) { return record(request); });
  actor_service.handle("GET", std::string(kControlPath), [this](const ReceivedRequest&) { return grants(); });
}

ScriptedAnswer StandInAppBootstrap::record(const ReceivedRequest& request) {
  // The source host is taken from the vouched proof and never from the body, so a host cannot
  // record an ask in another's name.
  const auto caller = actors_.vouched_caller(request);
  if (!caller) return bootstrap_refused(401, "gateway_proof_required");
  auto body = json::parse(request.body);
  if (!body || !body->is_object()) return bootstrap_refused(400, "bad_request");
  json::Value::Object held = body->as_object();
  // These checks are what lets decide dereference the stored members without testing for null. A
  // member that decide newly copies into the grant has to be checked here first.
  for (const char* name : {"requestId", "enrollmentId", "targetAppInstanceId", "targetProductId", "targetPublicKey",
                           "challengeHash", "expiresAt", "audience"}) {
    if (!is_text(held, name)) return bootstrap_refused(400, "bad_request");
  }
  const json::Value* identity = bootstrap_member(held, "targetApplicationIdentity");
  const json::Value* families = bootstrap_member(held, "runtimeFamilies");
  if (identity == nullptr || !identity->is_object() || families == nullptr || !families->is_array()) {
    return bootstrap_refused(400, "bad_request");
  }
  // These three are set after the body was copied, so values the body brought under the same names
  // are overwritten. Its other members stay in the record as they came.
  held["contract"] = json::Value(alignment::kActorAppBootstrapRequestContract);
  held["sourceAppInstanceId"] = json::Value(caller->app_instance_id);
  held["state"] = json::Value("pending");
  // The id is copied out because the decision route captures it by value and needs it after this
  // call has ended.
  const std::string id = bootstrap_member(held, "requestId")->as_string();
  {
    std::lock_guard lock(mutex_);
    // try_emplace leaves an existing ask alone. A repeat by the same host then replaces the
    // request while it is undecided, whereas a decided ask keeps the request its grant was built
    // from. The same id from another app instance gets 409.
    auto [ask, added] = asks_.try_emplace(id, Ask{caller->app_instance_id, held});
    if (!added && ask->second.source_app_instance_id != caller->app_instance_id) return bootstrap_refused(409, "request_conflict");
    if (!added && !ask->second.decided) ask->second.request = held;
  }
  // The decision is served at the request's own address once it exists.
  actor_service_.handle("POST", std::string(alignment::kActorBootstrapRequestsPath) + "/" + id + "/decision",
                        [this, id](const ReceivedRequest& decision) { return decide(decision, id); });
  return ScriptedAnswer::json(200, json::write_compact(json::Value(std::move(held))));
}

ScriptedAnswer StandInAppBootstrap::decide(const ReceivedRequest& request, const std::string& request_id) {
  const auto caller = actors_.vouched_caller(request);
  if (!caller) return bootstrap_refused(401, "gateway_proof_required");
  // The body is compared byte for byte, so even {"approved": true} with a space after the colon is
  // refused with 400.
  if (request.body != R"({"approved":true})") return bootstrap_refused(400, "bad_request");
  // The grant names the account as the actor holds it for this host.
  std::optional<account_service::ActorAccountSyncAssertion> assertion;
  // A missing registry record and one that cannot be read both leave the assertion empty, and both
  // end in the 409 below.
  if (const auto registry = actors_.actor_for(*caller).registry_record()) {
    if (auto read = json::read_value(account_service::kActorAccountSyncAssertion, *registry)) assertion = std::move(*read);
  }
  if (!assertion) return bootstrap_refused(409, "device_account_not_registered");

  std::lock_guard lock(mutex_);
  auto found = asks_.find(request_id);
  // An ask of another host answers just like an unknown id, so the caller does not learn that it
  // exists.
  if (found == asks_.end() || found->second.source_app_instance_id != caller->app_instance_id) {
    return bootstrap_refused(404, "bootstrap_request_not_found");
  }
  Ask& ask = found->second;
  // The flag is tested and set under one lock, so of two simultaneous decisions one gets the grant
  // and the other 409.
  if (ask.decided) return bootstrap_refused(409, "bootstrap_request_decided");
  const auto& held = ask.request;
  // The list only grows and the lock is held, so the count gives unique ids: abg_stand_in_1 for
  // the first grant, abg_stand_in_2 for the next.
  const std::string grant_id = "abg_stand_in_" + std::to_string(issued_.size() + 1);
  json::Value::Object grant{
      {"contract", json::Value(alignment::kAppBootstrapGrantContract)},
      {"grantId", json::Value(grant_id)},
      {"requestId", json::Value(request_id)},
      {"actorRegistrationId", json::Value(caller->actor_registration_id)},
      {"accountSpaceId", json::Value(caller->account_space_id)},
      {"accountSpaceRevision", json::Value(assertion->record.actorAccountSpaceRevision)},
      {"deviceId", json::Value(assertion->record.deviceFamilyId)},
      {"targetAppInstanceId", *bootstrap_member(held, "targetAppInstanceId")},
      {"targetPublicKey", *bootstrap_member(held, "targetPublicKey")},
      {"challengeHash", *bootstrap_member(held, "challengeHash")},
      {"runtimeFamilies", *bootstrap_member(held, "runtimeFamilies")},
      {"targetApplicationIdentity", *bootstrap_member(held, "targetApplicationIdentity")},
      {"issuedAt", json::Value(format_rfc3339_seconds(system_clock().now()))},
      // Never past the ask itself, as the account service requires.
      {"expiresAt", *bootstrap_member(held, "expiresAt")},
      {"audience", json::Value(alignment::kAppBootstrapAudience)},
      {"scope", json::Value("app_bootstrap")},
      {"state", json::Value("issued")},
  };
  ask.decided = true;
  // The approved state goes into a copy for the answer; the stored request keeps "pending", and
  // the decided flag is what marks the ask as done.
  json::Value::Object approved = held;
  approved["state"] = json::Value("approved");
  const json::Value* identity = bootstrap_member(held, "targetApplicationIdentity");
  // record checked that the identity is an object but not that it has an applicationId, so the
  // listing shows null when there is none.
  const json::Value* application = identity->find("applicationId");
  issued_.push_back(json::Value(json::Value::Object{
      {"grantId", json::Value(grant_id)},
      {"requestId", json::Value(request_id)},
      {"targetApplicationId", application != nullptr ? *application : json::Value()}}));
  return ScriptedAnswer::json(200, json::write_compact(json::Value(json::Value::Object{
                                       {"request", json::Value(std::move(approved))},
                                       {"grant", json::Value(std::move(grant))}})));
}

ScriptedAnswer StandInAppBootstrap::grants() {
  std::lock_guard lock(mutex_);
  return ScriptedAnswer::json(200, json::write_compact(json::Value(json::Value::Object{{"grants", json::Value(issued_)}})));
}

}  // namespace quillmarsh::test_support

/*
 * Routes account-space requests to one fake per principal and plays the other members of a
 * partition on a control route. Callers' requests create the fakes; the control then needs exactly
 * one of them to hand out a review, and a handed-out review before it can issue a consent. The map
 * of fakes and the last review are shared state under one mutex.
 */
#include "tests/support/stand_ins/stand_in_account_space.hpp"

#include <chrono>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"

namespace quillmarsh::test_support {
namespace {

using json::Value;

ScriptedAnswer refused(int status, std::string_view why) {
  return ScriptedAnswer::json(status, json::write_compact(Value(Value::Object{{"error", Value(why)}})));
}

// A null object, a missing member and a member that is not a string all give the empty string, so
// callers test a single case.
std::string text_at(const Value* object, std::string_view key) {
  const Value* found = object != nullptr && object->is_object() ? object->find(key) : nullptr;
  return found != nullptr && found->is_string() ? found->as_string() : std::string();
}

}  // namespace

// The handlers capture this object, so it must still exist whenever the actor service takes a
// control request.
StandInAccountSpace::StandInAccountSpace(FakeUserauth& userauth, FakeHttpService& actor_service) : userauth_(userauth) {
  for (const char* method : {"GET", "POST"}) {
    actor_service.handle(method, std::string(kControlPath), [this](const ReceivedRequest& r) { return control(r); });
  }
}

// The reference stays good after the lock is released: entries are never removed from the map, and
// each fake sits behind its own pointer.
FakeAccountSpaceActor& StandInAccountSpace::fake_for(const GatewayCaller& caller) {
  std::lock_guard lock(mutex_);
  auto& held = fakes_[caller.principal_id];
  if (!held) {
    held = std::make_unique<FakeAccountSpaceActor>(userauth_, caller.principal_id, caller.account_space_id,
                                                   FakeAccountSpaceActor::ProofCheckedByServer{});
    held->set_membership(1, 2);
  }
  return *held;
}

std::optional<ScriptedAnswer> StandInAccountSpace::answer(const ReceivedRequest& request, const GatewayCaller& caller) {
  // Every caller's space is known from its first request on (the other
  // identities' carriers are made for it); a principal speaks only for
  // itself, on every route.
  FakeAccountSpaceActor& fake = fake_for(caller);
  // For a caller p1 only paths under /actor/principals/p1/account-space/ go on; a path naming p2
  // gets no answer here, though p1's fake has been made by then.
  if (!request.path.starts_with("/actor/principals/" + caller.principal_id + "/account-space/")) return std::nullopt;
  return fake.answer_checked(request);
}

ScriptedAnswer StandInAccountSpace::control(const ReceivedRequest& request) {
  if (request.method == "GET") {
    std::lock_guard lock(mutex_);
    Value::Array unlinks, partitions;
    for (const auto& [principal, fake] : fakes_) {
      for (const auto& id : fake->completed_operations()) unlinks.emplace_back(id);
      for (const auto& id : fake->partitions_done()) partitions.emplace_back(id);
    }
    return ScriptedAnswer::json(200, json::write_compact(Value(Value::Object{
                                         {"partitions", Value(std::move(partitions))},
                                         {"unlinks", Value(std::move(unlinks))}})));
  }
  auto body = json::parse(request.body);
  const Value* review = body && body->is_object() ? body->find("partitionReview") : nullptr;
  const Value* consent = body && body->is_object() ? body->find("partitionConsent") : nullptr;
  // Held to the end, because the steps below use the fakes and the stored review together.
  std::lock_guard lock(mutex_);
  if (review != nullptr) {
    const std::string other = text_at(review, "otherPrincipalId");
    if (other.empty() || fakes_.size() != 1 || fakes_.contains(other)) {
      return refused(409, "one identity of this computer and another principal id are needed");
    }
    // With exactly one fake held, the first entry is this computer's identity. Its review splits
    // the view into two groups of one: that principal and the other.
    auto& [principal, fake] = *fakes_.begin();
    const auto expires = format_rfc3339_seconds(system_clock().now() + std::chrono::minutes(4));
    const std::string carrier =
        fake->partition_review_carrier("realm-main", "aspartition-op-0001", expires, {{principal}, {other}});
    auto parsed = json::parse(carrier);
    if (!parsed) return refused(500, "the review carrier is not JSON");
    // Kept for a later partitionConsent, which has to go to the same fake; a new review replaces
    // both values.
    reviewed_ = fake.get();
    review_ = *parsed;
    return ScriptedAnswer::json(200, carrier);
  }
  if (consent != nullptr) {
    const std::string principal = text_at(consent, "principalId");
    if (reviewed_ == nullptr || principal.empty()) return refused(409, "no review was handed out");
    const Value* scope = review_.find("reviewedScope");
    const std::string operation = text_at(&review_, "operationId");
    const std::string expires = text_at(&review_, "expiresAt");
    // The other identity's computer asks for its consent as the desktop asks
    // for its own: under its principal, for the reviewed scope.
    ReceivedRequest asked;
    asked.method = "POST";
    asked.path = "/actor/principals/" + principal + "/account-space/partition-consents";
    asked.body = json::write_compact(Value(Value::Object{{"consentId", Value("aspartitionconsent_" + principal)},
                                                        {"expiresAt", Value(expires)},
                                                        {"operationId", Value(operation)},
                                                        {"reviewedScope", *scope}}));
    // Asks the fake that made the review directly, not through answer(), which would pick a fake
    // by the caller's principal. For principalId p2 the path names p2, yet the request still goes
    // to the reviewing identity's fake.
    auto issued = reviewed_->answer_checked(asked);
    if (!issued || issued->status != 200) return refused(409, "the consent was not issued");
    auto issued_consent = json::parse(issued->body);
    if (!issued_consent) return refused(500, "the consent is not JSON");
    return ScriptedAnswer::json(200, json::write_compact(Value(Value::Object{
                                         {"contract", Value("quillmarsh.account-space-partition-consent.v1")},
                                         {"version", Value("1.0.0")},
                                         {"operationId", Value(operation)},
                                         {"partitionDigest", Value(text_at(scope, "partitionDigest"))},
                                         {"consent", *issued_consent}})));
  }
  return refused(400, "partitionReview or partitionConsent is required");
}

}  // namespace quillmarsh::test_support

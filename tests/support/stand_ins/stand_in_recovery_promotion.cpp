/*
 * Gives each vouched caller its own recovery fake and routes that caller's takeover reviews and
 * approvals to it. A review must come first: its successful answer carries an intent id, from
 * which the approval's route is registered while the server runs. The fakes live in one map
 * guarded by a mutex, together with the failure counts and lifetime that a control request sets.
 * Those settings reach fakes already made at once, and a later fake when it is created.
 */
#include "tests/support/stand_ins/stand_in_recovery_promotion.hpp"

#include <cstdint>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/text/digest_text.hpp"
#include "core/keystead/host_signing.hpp"

namespace quillmarsh::test_support {
namespace {

constexpr std::string_view kPromotionPreparationPath =
    "/actor/desktop/keystead/signing-intents/protected-failover-takeover-preparation";
constexpr std::string_view kPromotionTakeoverPath =
    "/actor/desktop/keystead/signing-intents/protected-failover-takeover";
// An approval's address is this prefix, the intent id, then the step: id abc from a preparation
// review gives .../signing-intents/abc/authorize-takeover-preparation.
constexpr std::string_view kPromotionIntents = "/actor/desktop/keystead/signing-intents/";

// The newline keeps the parts apart: without it, "ab" + "c" and "a" + "bc" would share one fake.
std::string promotion_caller_key(const GatewayCaller& caller) {
  return caller.principal_id + "\n" + caller.actor_registration_id + "\n" + caller.app_instance_id;
}

// The code goes into the JSON text unescaped, so pass only text without quotes, backslashes or
// control characters.
ScriptedAnswer promotion_refused(int status, std::string_view code) {
  return ScriptedAnswer::json(status, R"({"error":")" + std::string(code) + R"("})");
}

// A count the control body names: absent is 0; anything but a small
// non-negative number is refused.
std::optional<int> count_member(const json::Value& body, std::string_view key) {
  const json::Value* found = body.find(key);
  if (found == nullptr) return 0;
  // 16 passes and 17 is refused; the bound also keeps the cast to int lossless.
  if (found->kind() != json::Kind::unsigned_integer || found->as_unsigned() > 16) return std::nullopt;
  return static_cast<int>(found->as_unsigned());
}

}  // namespace

StandInRecoveryPromotion::StandInRecoveryPromotion(const FakeUserauth& userauth, NativeKeysteadActors& actors,
                                                   FakeHttpService& actor_service)
    : userauth_(userauth), actors_(actors), actor_service_(actor_service) {
  // The handlers capture this object, so it must outlive the serving of requests on the actor
  // service.
  for (std::string_view path : {kPromotionPreparationPath, kPromotionTakeoverPath}) {
    actor_service.handle("POST", std::string(path), [this](const ReceivedRequest& request) { return review(request); });
  }
  actor_service.handle("GET", std::string(kControlPath), [this](const ReceivedRequest& r) { return control(r); });
  actor_service.handle("POST", std::string(kControlPath), [this](const ReceivedRequest& r) { return control(r); });
}

// The lock covers both lookup and creation, so two simultaneous first requests get the same fake.
// The pointer stays usable after the lock is released because entries are never erased or
// replaced. A fake already made is returned without reading the host state again.
FakeRecoveryActor* StandInRecoveryPromotion::fake_for(const GatewayCaller& caller) {
  std::lock_guard lock(mutex_);
  const std::string key = promotion_caller_key(caller);
  if (auto found = fakes_.find(key); found != fakes_.end()) return found->second.get();
  // The recovery key is this computer's protected host key, as the service
  // holds it bound for the caller.
  auto host = actors_.actor_for(caller).host_state();
  // Returning before the map gains an entry lets a later request try again once the host is ready.
  if (!host || host->state != "ready" || !host->keyRef) return nullptr;
  auto& held = fakes_[key];
  recovery::RecoveryPromotionExpectation scope{"realm-main", caller.principal_id, caller.actor_registration_id,
                                               derive_device_id(caller.app_instance_id),
                                               keystead::desktop_key_ref(host->publicKey)};
  held = std::make_unique<FakeRecoveryActor>(actors_.actor_for(caller), std::move(scope),
                                             FakeRecoveryActor::ProofCheckedByServer{});
  held->set_host_public_key(host->publicKey);
  // The exchange hands over the waiting count and zeroes it: with 2 waiting, this fake fails 2 and
  // the next new one 0. The lifetime below is copied instead, since it applies to later fakes too.
  held->preparation_authorize_failures = std::exchange(preparation_approval_failures_, 0);
  held->takeover_authorize_failures = std::exchange(takeover_approval_failures_, 0);
  held->preparation_lifetime_seconds = preparation_lifetime_seconds_;
  return held.get();
}

// A review asked for: the caller's fake answers it, and the approval of the
// intent it issued is taken at that intent's own address from then on.
ScriptedAnswer StandInRecoveryPromotion::review(const ReceivedRequest& request) {
  auto vouched = userauth_.vouched_for(request);
  if (!vouched || !vouched->caller || !vouched->body_shape_ok) return promotion_refused(401, "gateway_proof_required");
  FakeRecoveryActor* fake = fake_for(*vouched->caller);
  if (fake == nullptr) return promotion_refused(409, "no_ready_host");
  auto answer = fake->answer_checked(request);
  if (!answer) return promotion_refused(404, "no_such_route");
  // Only a 200 can carry an intent to approve; other answers go back unchanged and register
  // nothing.
  if (answer->status != 200) return *answer;
  auto body = json::parse(answer->body);
  const json::Value* intent = body && body->is_object() ? body->find("intent") : nullptr;
  const json::Value* id = intent != nullptr && intent->is_object() ? intent->find("intentId") : nullptr;
  if (id == nullptr || !id->is_string()) return *answer;
  const std::string step =
      request.path == kPromotionPreparationPath ? "/authorize-takeover-preparation" : "/authorize-takeover";
  // Registered before the review's answer is returned, so the caller cannot learn the intent id
  // before its approval route exists.
  actor_service_.handle("POST", std::string(kPromotionIntents) + id->as_string() + step,
                        [this](const ReceivedRequest& r) { return approval(r); });
  return *answer;
}

// An approval is the caller's own: another caller's fake issued no such
// intent and answers nothing.
ScriptedAnswer StandInRecoveryPromotion::approval(const ReceivedRequest& request) {
  auto vouched = userauth_.vouched_for(request);
  if (!vouched || !vouched->caller || !vouched->body_shape_ok) return promotion_refused(401, "gateway_proof_required");
  FakeRecoveryActor* fake = fake_for(*vouched->caller);
  if (fake == nullptr) return promotion_refused(409, "no_ready_host");
  // Both approval steps arrive here; the fake tells them apart from the request itself.
  return fake->answer_checked(request).value_or(promotion_refused(404, "no_such_intent"));
}

ScriptedAnswer StandInRecoveryPromotion::control(const ReceivedRequest& request) {
  if (request.method == "GET") return counts();
  auto body = json::parse(request.body);
  if (!body || !body->is_object()) return promotion_refused(400, "a JSON object is required");
  // An absent count means 0, so a body naming only takeoverApprovalFailures also clears waiting
  // preparation failures. Everything is validated before anything is stored, so a 400 changes
  // nothing.
  const auto preparation = count_member(*body, "preparationApprovalFailures");
  const auto takeover = count_member(*body, "takeoverApprovalFailures");
  if (!preparation || !takeover) return promotion_refused(400, "failure counts are numbers from 0 to 16");
  int lifetime = 60;
  if (const json::Value* given = body->find("preparationLifetimeSeconds"); given != nullptr) {
    // 10 and 600 are accepted, 9 and 601 refused. An explicit null is refused too; only an absent
    // member gives 60.
    if (given->kind() != json::Kind::unsigned_integer || given->as_unsigned() < 10 || given->as_unsigned() > 600) {
      return promotion_refused(400, "the preparation lifetime is a number of seconds from 10 to 600");
    }
    lifetime = static_cast<int>(given->as_unsigned());
  }
  {
    // This block must end before counts() runs, because counts() takes the same non-recursive
    // mutex.
    std::lock_guard lock(mutex_);
    // With no fake made yet, the loop below does nothing and the counts wait here for fake_for.
    preparation_approval_failures_ = *preparation;
    takeover_approval_failures_ = *takeover;
    preparation_lifetime_seconds_ = lifetime;
    for (auto& [key, fake] : fakes_) {
      fake->preparation_authorize_failures = std::exchange(preparation_approval_failures_, 0);
      fake->takeover_authorize_failures = std::exchange(takeover_approval_failures_, 0);
      fake->preparation_lifetime_seconds = lifetime;
    }
  }
  return counts();
}

// Takes the mutex itself, so call it without holding it. Requests refused before reaching a fake,
// such as those without a valid proof, are not in the sums; with no fakes, all four are 0.
ScriptedAnswer StandInRecoveryPromotion::counts() {
  std::uint64_t preparations = 0, accepted_preparations = 0, takeovers = 0, accepted_takeovers = 0;
  std::lock_guard lock(mutex_);
  for (const auto& [key, fake] : fakes_) {
    preparations += fake->preparation_requests();
    accepted_preparations += fake->accepted_preparations();
    takeovers += fake->takeover_requests();
    accepted_takeovers += fake->accepted_takeovers();
  }
  return ScriptedAnswer::json(200, json::write_compact(json::Value(json::Value::Object{
                                       {"preparationRequests", json::Value(preparations)},
                                       {"acceptedPreparations", json::Value(accepted_preparations)},
                                       {"takeoverRequests", json::Value(takeovers)},
                                       {"acceptedTakeovers", json::Value(accepted_takeovers)},
                                   })));
}

}  // namespace quillmarsh::test_support

/*
 * Routes each vouched request to a contact fake that belongs to its caller, creating the fake on
 * that caller's first request. Restored records wait in a separate map until then and are handed
 * to the new fake. Issuing an intent adds routes for that intent, which lead back through the same
 * vouching and lookup. Saving merges the live fakes with the records still waiting.
 */
#include "tests/support/stand_ins/stand_in_contacts.hpp"

#include "core/contacts/contact_lifecycle.hpp"

#include "base/json/reader.hpp"

namespace quillmarsh::test_support {

StandInContacts::StandInContacts(const FakeUserauth& userauth, NativeKeysteadActors& actors,
                                 FakeHttpService& actor_service)
    : userauth_(userauth), actors_(actors), actor_service_(actor_service) {
  for (std::string_view path : {contacts::kContactPointsPath, contacts::kContactIntentPath}) {
    actor_service.handle("POST", std::string(path), [this](const ReceivedRequest& request) { return answer(request); });
  }
}

ScriptedAnswer StandInContacts::answer(const ReceivedRequest& request) {
  auto vouched = userauth_.vouched_for(request);
  if (!vouched || !vouched->caller || !vouched->body_shape_ok) {
    return ScriptedAnswer::json(401, R"({"error":"gateway_proof_required"})");
  }
  const GatewayCaller& caller = *vouched->caller;
  FakeKeysteadActor& actor = actors_.actor_for(caller);
  FakeContactPoints* contacts = nullptr;
  {
    std::lock_guard lock(mutex_);
    // All three ids take part, so one principal on two app instances has two sets of records. The
    // key is also written to the saved state, so changing its form would leave earlier records
    // unclaimed.
    const std::string key = caller.principal_id + "\n" + caller.actor_registration_id + "\n" + caller.app_instance_id;
    auto& held = contacts_[key];
    if (!held) {
      held = std::make_unique<FakeContactPoints>(actor, NativeKeysteadActors::identity_of(caller),
                                                 FakeContactPoints::ProofCheckedByServer{});
      if (auto restored = restored_.find(key); restored != restored_.end()) {
        held->restore_records(restored->second);
        // Once handed over, the records live in the fake alone, and later changes are made there.
        restored_.erase(restored);
      }
    }
    // The fake sits behind a unique_ptr, so the pointer stays good after the lock is released even
    // when other callers are added to the map.
    contacts = held.get();
  }
  auto answered = contacts->answer_checked(request).value_or(ScriptedAnswer::json(404, "{}"));
  // Only a successfully issued intent needs routes of its own; other answers go back as they are.
  if (request.path != contacts::kContactIntentPath || answered.status != 200) return answered;
  // The issued intent is read and consumed at its own address, by the
  // caller whose fake issued it (another caller's fake answers nothing).
  auto body = json::parse(answered.body);
  const json::Value* intent = body && body->is_object() ? body->find("intent") : nullptr;
  const json::Value* id = intent != nullptr && intent->is_object() ? intent->find("intentId") : nullptr;
  if (id == nullptr || !id->is_string()) return answered;
  const std::string address = "/actor/desktop/keystead/signing-intents/" + std::string(id->as_string());
  for (const auto& [method, path] : {std::pair<std::string, std::string>{"POST", address + "/consume"},
                                     std::pair<std::string, std::string>{"GET", address}}) {
    actor_service_.handle(method, path, [this](const ReceivedRequest& r) { return answer(r); });
  }
  return answered;
}

json::Value StandInContacts::saved_state() const {
  std::lock_guard lock(mutex_);
  json::Value::Object saved;
  for (const auto& [key, records] : restored_) saved.emplace(key, records);
  // Live fakes are written last and replace an entry of the same key, so current records win over
  // restored ones.
  for (const auto& [key, held] : contacts_) saved.insert_or_assign(key, held->saved_records());
  return json::Value(std::move(saved));
}

bool StandInContacts::restore_state(const json::Value& state) {
  if (!state.is_object()) return false;
  // Each caller's records are checked now, not when the caller next asks.
  for (const auto& [key, records] : state.as_object()) {
    if (key.empty() || !FakeContactPoints::records_readable(records)) return false;
  }
  std::lock_guard lock(mutex_);
  // The live fakes must go too, since restored records are read only when a caller has no fake
  // yet.
  contacts_.clear();
  restored_ = std::map<std::string, json::Value>(state.as_object().begin(), state.as_object().end());
  return true;
}

}  // namespace quillmarsh::test_support

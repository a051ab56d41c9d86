#include "tests/support/stand_ins/stand_in_contacts.hpp"

#include "core/contacts/contact_lifecycle.hpp"

namespace quillmarsh::test_support {

StandInContacts::StandInContacts(const FakeUserauth& userauth, NativeKeysteadActors& actors,
                                 FakeHttpService& actor_service)
    : userauth_(userauth), actors_(actors) {
  actor_service.handle("POST", std::string(contacts::kContactPointsPath),
                       [this](const ReceivedRequest& request) { return answer(request); });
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
    const std::string key = caller.principal_id + "\n" + caller.actor_registration_id + "\n" + caller.app_instance_id;
    auto& held = contacts_[key];
    if (!held) {
      held = std::make_unique<FakeContactPoints>(actor, NativeKeysteadActors::identity_of(caller),
                                                 FakeContactPoints::ProofCheckedByServer{});
    }
    contacts = held.get();
  }
  return contacts->answer_checked(request).value_or(ScriptedAnswer::json(404, "{}"));
}

}  // namespace quillmarsh::test_support

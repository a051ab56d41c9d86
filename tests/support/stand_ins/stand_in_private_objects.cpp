#include "tests/support/stand_ins/stand_in_private_objects.hpp"

#include "base/json/writer.hpp"

namespace quillmarsh::test_support {

StandInPrivateObjects::StandInPrivateObjects(FakeUserauth& userauth, FakeNativeAccount& accounts,
                                             FakeHttpService& actor)
    : runtime_(
          actor,
          [&userauth](const ReceivedRequest& request) -> std::optional<std::string> {
            auto vouched = userauth.vouched_for(request);
            // A request with no caller or a badly shaped body yields no principal, just like one
            // without a vouched proof.
            if (!vouched || !vouched->caller || !vouched->body_shape_ok) return std::nullopt;
            return vouched->caller->principal_id;
          },
          [&accounts](const std::string& principal_id) {
            // Asked by principal when the runtime needs the subjects, so the list follows the
            // account fake's current Personas.
            FakePrivateObjectRuntime::SubjectList subjects;
            for (auto& id : accounts.persona_ids(principal_id)) subjects.emplace_back("persona", std::move(id));
            return subjects;
          }) {
  actor.handle("GET", "/stand-in/keystead/private-object-recipients", [this](const ReceivedRequest&) {
    json::Value::Array list;
    for (const auto& registered : runtime_.registrations()) {
      json::Value::Object entry;
      entry.emplace("principalId", json::Value(registered.principalId));
      entry.emplace("subjectId", json::Value(registered.subjectId));
      entry.emplace("recipientRef", json::Value(registered.recipientRef));
      entry.emplace("publicKeySpki", json::Value(registered.publicKeySpki));
      list.emplace_back(std::move(entry));
    }
    return ScriptedAnswer::json(200, json::write_compact(json::Value(std::move(list))));
  });
}

}  // namespace quillmarsh::test_support

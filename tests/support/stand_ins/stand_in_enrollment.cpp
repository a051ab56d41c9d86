/*
 * Plays the device that invites a desktop into an account and approves its request. A single web
 * session, issued on the first invitation and kept from then on, makes the invitations and later
 * gives the approvals. An approval therefore needs an earlier invitation, or a restored state that
 * holds the session. The mutex guards the session and the Persona flag, and is not held while the
 * account or the enrollment is called.
 */
#include "tests/support/stand_ins/stand_in_enrollment.hpp"

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace quillmarsh::test_support {
namespace {

ScriptedAnswer enrollment_refused(int status, std::string_view why) {
  return ScriptedAnswer::json(status, json::write_compact(json::Value(json::Value::Object{{"error", json::Value(why)}})));
}

// A non-object, a missing member and a member that is not text all give an empty string, so
// callers need to test only for that.
std::string enrollment_member(const json::Value& object, std::string_view key) {
  const auto* found = object.is_object() ? object.find(key) : nullptr;
  return found != nullptr && found->is_string() ? found->as_string() : std::string();
}

}  // namespace

StandInEnrollment::StandInEnrollment(FakeNativeAccount& account) : account_(account), enrollment_(account) {
  account_.http().handle("POST", std::string(kInvitationsPath),
                         [this](const ReceivedRequest& r) { return on_invitation(r); });
  account_.http().handle("POST", std::string(kApprovalsPath), [this](const ReceivedRequest& r) { return on_approval(r); });
}

ScriptedAnswer StandInEnrollment::on_invitation(const ReceivedRequest& request) {
  // An empty body or `{}` invites from an account without a Persona; a
  // `personaDisplayName` makes one there first.
  std::string persona;
  if (!request.body.empty()) {
    auto body = json::parse(request.body);
    if (!body || !body->is_object()) return enrollment_refused(400, "the body is a JSON object");
    const auto* named = body->find("personaDisplayName");
    // This has to look at the member itself: enrollment_member would turn a wrong type into an
    // empty string, and the request would pass as one that named no Persona.
    if (named != nullptr && (!named->is_string() || named->as_string().empty())) {
      return enrollment_refused(400, "personaDisplayName is a non-empty string");
    }
    persona = enrollment_member(*body, "personaDisplayName");
  }
  std::string session;
  bool made = false;
  {
    std::lock_guard lock(mutex_);
    // The session is issued under the lock, so simultaneous first invitations share one session
    // and thus one account.
    if (inviting_session_.empty()) inviting_session_ = account_.issue_web_session();
    session = inviting_session_;
    // The flag is claimed under the lock, so one request at most goes on to add a Persona. After a
    // plain {} the next request may still name one; once a name was taken, later names are ignored
    // and the invitation is made as usual.
    made = !persona.empty() && !inviting_persona_;
    inviting_persona_ = inviting_persona_ || made;
  }
  if (made && !account_.add_persona(session, persona)) return enrollment_refused(409, "the Persona could not be made");
  auto link = enrollment_.invite_as(session);
  auto account = account_.account_of(session);
  if (!link || !account) return enrollment_refused(409, "the inviting session is not one the service issued");
  return ScriptedAnswer::json(201, json::write_compact(json::Value(json::Value::Object{
                                       {"invitation", json::Value(*link)},
                                       {"principalId", json::Value(account->principal_id)},
                                       {"accountSpaceId", json::Value(account->account_space_id)},
                                   })));
}

ScriptedAnswer StandInEnrollment::on_approval(const ReceivedRequest& request) {
  auto body = json::parse(request.body);
  // A body that does not parse leaves both texts empty and so gets the same 400 as one with
  // missing members.
  const std::string invitation = body ? enrollment_member(*body, "invitationId") : std::string();
  const std::string code = body ? enrollment_member(*body, "displayCode") : std::string();
  if (invitation.empty() || code.empty()) return enrollment_refused(400, "invitationId and displayCode are required");
  std::string session;
  {
    std::lock_guard lock(mutex_);
    session = inviting_session_;
  }
  // The inviting device sees the request only of an invitation of its own
  // account, and only once a desktop proposed one against it.
  const std::string shown = session.empty() ? std::string() : enrollment_.display_code_as(session, invitation);
  if (shown.empty()) return enrollment_refused(409, "no request awaits approval under this invitation");
  // The person compares the code on both screens; another code approves
  // nothing.
  if (code != shown) return enrollment_refused(403, "the code is not the one the request shows");
  // A matching code is not enough by itself: the enrollment can still decline, and that is
  // answered with 409.
  if (!enrollment_.approve_as(session, invitation)) return enrollment_refused(409, "the request cannot be approved");
  return ScriptedAnswer::json(200, R"({"state":"approved"})");
}

json::Value StandInEnrollment::saved_state() const {
  json::Value::Object saved;
  {
    std::lock_guard lock(mutex_);
    // The session is saved with the invitations because approving a restored invitation needs the
    // session that made it.
    saved.emplace("invitingSession", json::Value(inviting_session_));
    saved.emplace("invitingPersona", json::Value(inviting_persona_));
  }
  saved.emplace("invitations", enrollment_.saved_invitations());
  return json::Value(std::move(saved));
}

bool StandInEnrollment::restore_state(const json::Value& state) {
  const json::Value* session = state.is_object() ? state.find("invitingSession") : nullptr;
  const json::Value* invitations = state.is_object() ? state.find("invitations") : nullptr;
  // A state written before the inviting Persona was kept has none.
  const json::Value* persona = state.is_object() ? state.find("invitingPersona") : nullptr;
  if (session == nullptr || !session->is_string() || invitations == nullptr) return false;
  if (persona != nullptr && !persona->is_bool()) return false;
  // This is the last step that can fail, so it comes before the two assignments: a refused state
  // leaves the current session and Persona flag as they were.
  if (!enrollment_.restore_invitations(*invitations)) return false;
  std::lock_guard lock(mutex_);
  inviting_session_ = session->as_string();
  // Without the member the flag is false, so the next invitation that names a Persona tries to add
  // it.
  inviting_persona_ = persona != nullptr && persona->as_bool();
  return true;
}

}  // namespace quillmarsh::test_support

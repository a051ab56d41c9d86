/*
 * Serves the prepare and execute endpoints of an authority transition from answers a test has
 * stored. accept_preparation stores a token, an exact body and the answer to it; accept stores a
 * token and a receipt; the handlers compare and replay these under one mutex. The two endpoints
 * keep separate tokens and don't look at each other's state, so either can be set up alone. Until
 * then a request gets 401, unless an execute answer is scripted.
 */
#include "tests/support/fake_transition_userauth.hpp"

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"

namespace quillmarsh::test_support {

// The handlers use this object's members; http_ is declared last, so it is built after them and
// destroyed before them.
FakeTransitionUserauth::FakeTransitionUserauth() : http_(ServiceTls::None) {
  http_.handle("POST", "/api/device-native/authority-transition",
               [this](const ReceivedRequest& request) { return execute(request); });
  http_.handle("POST", "/api/device-native/authority-transition/prepare", [this](const ReceivedRequest& request) {
    std::lock_guard lock(mutex_);
    // An empty answer means nothing has been accepted yet; without that test the empty stored
    // token would match a bare "Bearer " header.
    if (prepare_answer_.empty() || request.header("authorization") != "Bearer " + prepare_bearer_) {
      return ScriptedAnswer::json(401, R"({"error":"unauthorized"})");
    }
    // Compared as text, so the same members in another order or spacing get 400.
    if (request.body != prepare_body_) return ScriptedAnswer::json(400, R"({"error":"request"})");
    return ScriptedAnswer::json(200, prepare_answer_);
  });
}

void FakeTransitionUserauth::accept_preparation(std::string bearer_token,
                                                const recovery::AuthorityTransitionPrepareRequest& request,
                                                const session::DesktopLinkedSession& session,
                                                std::string request_digest) {
  // Built before the lock, from the arguments alone. The three fields then change together, so the
  // handler can't pair a new token with an old body.
  std::string answer = preparation_answer(request, session, request_digest);
  std::lock_guard lock(mutex_);
  prepare_bearer_ = std::move(bearer_token);
  prepare_body_ = json::write_text(recovery::kAuthorityTransitionPrepareRequest, request);
  prepare_answer_ = std::move(answer);
}

std::size_t FakeTransitionUserauth::prepare_count() const {
  return http_.request_count("/api/device-native/authority-transition/prepare");
}

// The approval's members go out twice: inside the text to sign, with the session's identity added,
// and inside the admission, without it.
std::string FakeTransitionUserauth::preparation_answer(const recovery::AuthorityTransitionPrepareRequest& request,
                                                       const session::DesktopLinkedSession& session,
                                                       const std::string& request_digest) {
  using O = json::Value::Object;
  // Drops the seven characters of "sha256:", so "sha256:ab12" gives "ata_ab12"; a digest shorter
  // than seven makes substr throw.
  const std::string approval_id = "ata_" + request_digest.substr(7);
  // The times are the constants 1 and 2, so equal arguments give equal text whatever the clock
  // says.
  O approval{{"contract", std::string(recovery::kNativeApprovalContract)},
             {"approvalId", approval_id},
             {"requestDigest", request_digest},
             {"sessionRef", "sref-1"},
             {"issuedAt", json::Value(std::uint64_t{1})},
             {"expiresAt", json::Value(std::uint64_t{2})}};
  // A copy, since the approval itself is moved into the admission further down without the three
  // members added here.
  O statement = approval;
  statement["principalId"] = session.principalId;
  statement["applicationId"] = session.applicationId;
  statement["appInstanceId"] = session.appInstanceId;
  const std::string signing = "quillmarsh.userauth.authority-transition-native-approval.v1\n" +
                              json::write_compact(json::Value(std::move(statement)));
  O transition{{"transitionId", request.transitionId},
               {"actorPrincipalId", session.principalId},
               {"actorAccountSpaceId", session.accountSpaceId},
               {"actorAccountSpaceRevision", json::Value(session.accountSpaceRevision)},
               {"oldActorOrigin", session.actorBaseUrl},
               {"oldActorRegistrationId", session.actorRegistrationId},
               {"newActorOrigin", request.newActorOrigin},
               {"newActorRuntimeId", request.newActorRuntimeId},
               {"newActorRegistrationId", request.newActorRegistrationId},
               {"configurationJson", request.configurationJson}};
  // The signing text is both sent and hashed with the request digest into preparationDigest, so
  // both uses need the same string. The review and admission are not inputs to that digest.
  O answer{{"contract", std::string(recovery::kPreparationContract)},
           {"requestDigest", request_digest},
           {"review", json::Value(O{{"operation", std::string(recovery::kReviewOperation)},
                                    {"principalId", session.principalId},
                                    {"fromActorOrigin", session.actorBaseUrl},
                                    {"toActorOrigin", request.newActorOrigin},
                                    {"expiresAt", request.expiresAt}})},
           {"signingMessage", signing},
           {"admission", json::Value(O{{"contract", std::string(recovery::kAdmissionContract)},
                                       {"transition", json::Value(std::move(transition))},
                                       {"nativeApproval", json::Value(std::move(approval))}})},
           {"preparationDigest", recovery::preparation_pair_digest(request_digest, signing)}};
  return json::write_compact(json::Value(std::move(answer)));
}

// bearer_ is the token of the session being moved; the replacement's token goes into the receipt.
// A scripted answer set earlier still wins, as nothing here clears it.
void FakeTransitionUserauth::accept(std::string bearer_token, session::TransitionExpectation expectation,
                                    session::DesktopLinkedSession replacement, std::string replacement_token,
                                    std::string routing_attestation) {
  json::Value receipt = applied_receipt(expectation, replacement, std::move(replacement_token),
                                        std::move(routing_attestation), "2029-06-01T00:00:00Z");
  std::lock_guard lock(mutex_);
  bearer_ = std::move(bearer_token);
  receipt_ = std::move(receipt);
}

json::Value FakeTransitionUserauth::applied_receipt(const session::TransitionExpectation& expectation,
                                                    const session::DesktopLinkedSession& replacement,
                                                    std::string replacement_token, std::string routing_attestation,
                                                    std::string applied_at) {
  json::Value::Array families;
  for (const auto& family : replacement.runtimeFamilies) families.emplace_back(family);
  json::Value session(json::Value::Object{
      {"contract", std::string(session::kTransitionSessionContract)},
      {"accessToken", std::move(replacement_token)},
      {"principalId", replacement.principalId},
      {"accountSpaceId", replacement.accountSpaceId},
      {"accountSpaceRevision", json::Value(replacement.accountSpaceRevision)},
      {"actorRegistrationId", replacement.actorRegistrationId},
      {"actorBaseUrl", replacement.actorBaseUrl},
      {"deviceId", replacement.deviceId},
      {"appInstanceId", replacement.appInstanceId},
      {"applicationId", replacement.applicationId},
      {"platform", replacement.platform},
      {"signerIdentity", replacement.signerIdentity},
      {"assuranceClass", replacement.assuranceClass},
      {"runtimeFamilies", json::Value(std::move(families))},
      {"expiresAt", replacement.expiresAt},
      {"routingAttestation", std::move(routing_attestation)},
  });
  // The ids and digests taken from the expectation let a client match the receipt to its request.
  // The evidence digest is 64 e's: the right length for SHA-256 in hex, but computed from nothing.
  json::Value receipt(json::Value::Object{
      {"contract", std::string(session::kTransitionReceiptContract)},
      {"transitionId", expectation.transitionId},
      {"status", "applied"},
      {"requestDigest", expectation.requestDigest},
      {"evidenceDigest", "sha256:" + std::string(64, 'e')},
      {"configurationDigest", expectation.configurationDigest},
      {"promotionTerm", json::Value(std::uint64_t{4})},
      {"committedLogPosition", json::Value(std::uint64_t{17})},
      {"newActorRuntimeId", expectation.newActorRuntimeId},
      {"appliedAt", std::move(applied_at)},
      {"idempotent", false},
      {"replacementSession", std::move(session)},
  });
  return receipt;
}

void FakeTransitionUserauth::script(ScriptedAnswer answer) {
  std::lock_guard lock(mutex_);
  scripted_ = std::move(answer);
}

// Gives a copy, or a default value when none is stored, so an edited receipt takes effect only
// through set_receipt.
json::Value FakeTransitionUserauth::receipt() const {
  std::lock_guard lock(mutex_);
  return receipt_.value_or(json::Value());
}

// Leaves bearer_ alone: accept is what sets the token a request must carry.
void FakeTransitionUserauth::set_receipt(json::Value receipt) {
  std::lock_guard lock(mutex_);
  receipt_ = std::move(receipt);
}

std::size_t FakeTransitionUserauth::execute_count() const {
  return http_.request_count("/api/device-native/authority-transition");
}

ScriptedAnswer FakeTransitionUserauth::execute(const ReceivedRequest& request) {
  std::lock_guard lock(mutex_);
  // Comes before the token check, so a scripted answer goes out whatever the request holds.
  if (scripted_) return *scripted_;
  if (request.header("authorization") != "Bearer " + bearer_ || !receipt_) {
    return ScriptedAnswer::json(401, R"({"error":"unauthorized"})");
  }
  // The real service applies only a request whose native approval carries
  // the host key's proof.
  auto body = json::parse(request.body);
  // Malformed JSON, a body that isn't an object and a missing approval all end as a null proof,
  // and so as 400.
  const json::Value* approval = body && body->is_object() ? body->find("nativeApproval") : nullptr;
  const json::Value* proof = approval != nullptr && approval->is_object() ? approval->find("proof") : nullptr;
  // Only the type is looked at: "proof":{} passes, "proof":"x" does not.
  if (proof == nullptr || !proof->is_object()) return ScriptedAnswer::json(400, R"({"error":"approval"})");
  // The receipt isn't used up, so repeating the request gives the same answer.
  return ScriptedAnswer::json(200, json::write_compact(*receipt_));
}

}  // namespace quillmarsh::test_support

/*
 * Registers one recipient key with the runtime service for each persona subject of a principal.
 * The subject list is fetched first and checked as a whole before any key is posted. Each subject
 * then gets its own request, and the record echoed back must match what was sent before the next
 * one goes out. Local values that fail their checks end as a malformed activation, while answers
 * that parse but disagree with the request end as an invalid runtime contract.
 */
#include "core/private_objects/recipient_registration.hpp"

#include <algorithm>
#include <vector>

#include "base/encoding/base64.hpp"
#include "base/text/identifiers.hpp"
#include "core/host/enrollment_revocation.hpp"
#include "core/private_objects/runtime_records.hpp"
#include "core/services/remote_rejection.hpp"

namespace quillmarsh::private_objects {
namespace {

using services::CoreError;
using services::CoreErrorKind;

auto fail_with(CoreErrorKind kind) { return unexpected(CoreError(kind)); }

// A refusal reaches the person as its status and short code only: the
// service's own words (or those of whatever answers in its place) never
// become this program's sentence.
Result<json::Value, CoreError> fetch_runtime_json(const services::ActorClient& client, services::HttpMethod method,
                                                  std::string_view path, const std::optional<json::Value>& body) {
  auto answer = host::fetch_actor_json(client, method, path, body);
  // Only a rejection by the service is rewritten; other errors and successful answers pass through
  // unchanged.
  if (!answer && answer.error().kind() == CoreErrorKind::ActorHubRejected) {
    return unexpected(services::rejection_without_remote_text(answer.error().status(), answer.error().detail()));
  }
  return answer;
}

std::string runtime_scope() { return std::string(kRuntimeFamilyId) + ":" + std::string(kRuntimeNetworkLaneId); }

// The local checks of one registration, before anything is sent.
bool registration_inputs_hold(const PrivateObjectRecipientDescriptor& d, std::string_view subject_id) {
  // The first decode rules out text that is not base64, and its result is kept for the length
  // check at the end.
  auto decoded = base64_decode(d.publicKeySpki, Base64Decoding::canonical);
  if (!decoded) return false;
  if (!is_valid_opaque_id(subject_id) || !is_valid_opaque_id(kRuntimeFamilyId) ||
      !is_valid_opaque_id(kRuntimeNetworkLaneId)) {
    return false;
  }
  if (d.recipientRef.size() < 4 || !d.recipientRef.starts_with("ckr_") || !is_valid_opaque_id(d.recipientRef)) {
    return false;
  }
  // A 2048-bit modulus alone fills 256 bytes, so a real SubjectPublicKeyInfo is longer: 294 bytes
  // with exponent 65537. Encoding the bytes again must give the same text, because the echoed key
  // is later compared as text.
  return decoded->size() >= 256 && base64_encode(*decoded) == d.publicKeySpki;
}

Result<std::vector<std::string>, CoreError> fetch_persona_subjects(const services::ActorClient& client,
                                                                  std::string_view principal_id) {
  const std::string path = std::string(kSubjectsPathPrefix) + std::string(kRuntimeFamilyId) + "/" +
                           std::string(kRuntimeNetworkLaneId);
  auto answer = fetch_runtime_json(client, services::HttpMethod::Get, path, std::nullopt);
  if (!answer) return unexpected(answer.error());
  auto subjects = read_runtime_private_object_subjects_response_from_json_value(std::move(*answer));
  if (!subjects) return unexpected(CoreError::actor_hub_invalid_contract(subjects.error()));

  // The answer must repeat the principal, family and lane that were asked for, so a list meant for
  // another scope is not used. The size limit also bounds the linear duplicate search below.
  if (subjects->contract != kSubjectsContract || subjects->principalId != principal_id ||
      subjects->runtimeFamilyId != kRuntimeFamilyId || subjects->runtimeNetworkLaneId != kRuntimeNetworkLaneId ||
      subjects->subjects.size() > kMaxPersonaSubjects) {
    return fail_with(CoreErrorKind::RuntimeInvalidContract);
  }
  std::vector<std::string> ids;
  // A repeated id is refused and not merged: for "a", "b", "a" the third entry fails the whole
  // list. An empty list is accepted and gives no ids.
  for (auto& subject : subjects->subjects) {
    // A subject of another kind is not passed over: the whole answer is wrong.
    if (subject.subjectKind != "persona" || !is_valid_opaque_id(subject.subjectId) ||
        std::find(ids.begin(), ids.end(), subject.subjectId) != ids.end()) {
      return fail_with(CoreErrorKind::RuntimeInvalidContract);
    }
    ids.push_back(std::move(subject.subjectId));
  }
  return ids;
}

}  // namespace

json::Value recipient_registration_body(const PrivateObjectRecipientDescriptor& descriptor,
                                        std::string_view principal_id, std::string_view subject_id) {
  json::Value::Object body;
  // This is the string "true" and not a JSON boolean, whereas the version below is a JSON number;
  // changing either type changes what is sent.
  body["exclusiveUse"] = json::Value("true");
  body["keyAlgorithm"] = json::Value(kRecipientAlgorithm);
  body["keyPurpose"] = json::Value("private_object_content_key_wrap");
  // The same reference goes out as keyRef and recipientRef, and the principal likewise fills two
  // fields, so each pair must change together.
  body["keyRef"] = json::Value(descriptor.recipientRef);
  body["managedByPrincipalId"] = json::Value(principal_id);
  body["principalId"] = json::Value(principal_id);
  body["publicKeyMaterial"] = json::Value(descriptor.publicKeySpki);
  body["recipientKind"] = json::Value("keystead_private_object");
  body["recipientRef"] = json::Value(descriptor.recipientRef);
  body["runtimeFamilyId"] = json::Value(kRuntimeFamilyId);
  body["runtimeNetworkLaneId"] = json::Value(kRuntimeNetworkLaneId);
  body["runtimeScope"] = json::Value(runtime_scope());
  body["source"] = json::Value(kRecipientSource);
  body["subjectId"] = json::Value(subject_id);
  body["subjectKind"] = json::Value("persona");
  body["usageScope"] = json::Value("persona_private_object_recovery_and_delivery");
  body["version"] = json::Value(std::uint64_t{1});
  return json::Value(std::move(body));
}

Result<std::size_t, CoreError> register_private_object_recipient_subjects(
    const services::ActorClient& client, std::string_view principal_id,
    const PrivateObjectRecipientDescriptor& descriptor) {
  // The family and lane become part of the request path for the subjects, so they are checked
  // before the first request and not just with each registration.
  if (!is_valid_opaque_id(kRuntimeFamilyId) || !is_valid_opaque_id(kRuntimeNetworkLaneId)) {
    return fail_with(CoreErrorKind::BrokerActivationMalformed);
  }
  auto subjects = fetch_persona_subjects(client, principal_id);
  if (!subjects) return unexpected(subjects.error());

  // Requests go out one at a time and the first failure ends the loop. If the third of five
  // subjects fails, the first two have already been accepted, nothing here withdraws them, and the
  // caller receives the error without a count.
  for (const auto& subject_id : *subjects) {
    // The descriptor is checked again for each subject, but its result does not vary between
    // rounds; the subject id is the part that does.
    if (!registration_inputs_hold(descriptor, subject_id)) return fail_with(CoreErrorKind::BrokerActivationMalformed);
    auto answer = fetch_runtime_json(client, services::HttpMethod::Post, kRecipientKeysPath,
                                         recipient_registration_body(descriptor, principal_id, subject_id));
    if (!answer) return unexpected(answer.error());
    auto echo = read_runtime_private_object_recipient_response_from_json_value(std::move(*answer));
    if (!echo) return unexpected(CoreError::actor_hub_invalid_contract(echo.error()));
    const auto& key = echo->recipientKey;
    // A success status is not enough. The full public key is compared besides the reference, so a
    // record that holds other key material under the same reference is refused.
    if (key.recipientRef != descriptor.recipientRef || key.subjectId != subject_id ||
        key.runtimeFamilyId != kRuntimeFamilyId || key.runtimeNetworkLaneId != kRuntimeNetworkLaneId ||
        key.algorithm != kRecipientAlgorithm || key.publicKeySpki != descriptor.publicKeySpki) {
      return fail_with(CoreErrorKind::RuntimeInvalidContract);
    }
  }
  // Reaching this point means each listed subject was posted and echoed correctly, so the list
  // size is the number registered. It is zero, and still a success, when the principal has no
  // persona subjects.
  return subjects->size();
}

}  // namespace quillmarsh::private_objects

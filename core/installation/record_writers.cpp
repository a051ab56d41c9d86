#include "core/installation/record_writers.hpp"

namespace quillmarsh::installation {

std::string keystead_host_presence_enrollment_proof_json(const as::KeysteadHostPresenceEnrollmentProof& proof) {
  return json::write_text(as::kKeysteadHostPresenceEnrollmentProof, proof);
}

std::string first_native_keystead_host_key_json(const as::FirstNativeKeysteadHostKey& key) {
  return json::write_text(as::kFirstNativeKeysteadHostKey, key);
}

json::Value first_native_keystead_host_key_value(const as::FirstNativeKeysteadHostKey& key) {
  return json::to_value(as::kFirstNativeKeysteadHostKey, key);
}

std::string first_native_keystead_host_user_presence_evidence_json(
    const as::FirstNativeKeysteadHostUserPresenceEvidence& evidence) {
  return json::write_text(as::kFirstNativeKeysteadHostUserPresenceEvidence, evidence);
}

json::Value first_native_keystead_host_user_presence_evidence_value(
    const as::FirstNativeKeysteadHostUserPresenceEvidence& evidence) {
  return json::to_value(as::kFirstNativeKeysteadHostUserPresenceEvidence, evidence);
}

json::Value first_native_keystead_host_presence_proof_value(const as::FirstNativeKeysteadHostPresenceProof& proof) {
  return json::to_value(as::kFirstNativeKeysteadHostPresenceProof, proof);
}

json::Value first_native_keystead_host_user_presence_assertion_value(
    const as::FirstNativeKeysteadHostUserPresenceAssertion& assertion) {
  return json::to_value(as::kFirstNativeKeysteadHostUserPresenceAssertion, assertion);
}

std::string keystead_host_presence_key_enrollment_json(const as::KeysteadHostPresenceKeyEnrollment& enrollment) {
  return json::write_text(as::kKeysteadHostPresenceKeyEnrollment, enrollment);
}

std::string desktop_keystead_host_presence_policy_evidence_json(
    const as::DesktopKeysteadHostPresencePolicyEvidence& evidence) {
  return json::write_text(as::kDesktopKeysteadHostPresencePolicyEvidence, evidence);
}

json::Read<std::optional<signing::ContactPointMutationIntentBinding>> read_optional_contact_point_mutation_binding(
    std::string_view text) {
  return read_optional_record(signing::kContactPointMutationIntentBinding, text);
}

}  // namespace quillmarsh::installation

/*
 * Turns already parsed actor answers into typed records: each function moves the JSON value it is
 * given into json::read_value with the matching record description from the header. Contract
 * texts, identifiers and list lengths are not judged here, so a caller still has to check them
 * after a successful read.
 */
#include "core/private_objects/runtime_records.hpp"

namespace quillmarsh::private_objects {

json::Read<RuntimePrivateObjectRecipient> read_runtime_private_object_recipient_from_json_value(json::Value value) {
  return json::read_value(kRuntimePrivateObjectRecipient, std::move(value));
}

json::Read<RuntimePrivateObjectRecipientResponse> read_runtime_private_object_recipient_response_from_json_value(
    json::Value value) {
  return json::read_value(kRuntimePrivateObjectRecipientResponse, std::move(value));
}

json::Read<RuntimePrivateObjectSubject> read_runtime_private_object_subject_from_json_value(json::Value value) {
  return json::read_value(kRuntimePrivateObjectSubject, std::move(value));
}

json::Read<RuntimePrivateObjectSubjectsResponse> read_runtime_private_object_subjects_response_from_json_value(
    json::Value value) {
  return json::read_value(kRuntimePrivateObjectSubjectsResponse, std::move(value));
}

}  // namespace quillmarsh::private_objects

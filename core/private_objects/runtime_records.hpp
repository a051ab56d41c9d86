#pragma once

// The actor service's answers about private-object recipients in a runtime:
// the recipient key of one subject, and the subjects a principal has in a
// runtime family and network lane. Read from the parsed answer; what they
// hold is judged by the private-object feature that asked.

#include <string>
#include <vector>

#include "base/json/record.hpp"

namespace quillmarsh::private_objects {

struct RuntimePrivateObjectRecipient {
  std::string recipientRef;
  std::string subjectId;
  std::string runtimeFamilyId;
  std::string runtimeNetworkLaneId;
  std::string algorithm;
  std::string publicKeySpki;
  friend bool operator==(const RuntimePrivateObjectRecipient&, const RuntimePrivateObjectRecipient&) = default;
};

inline const auto kRuntimePrivateObjectRecipient = json::record<RuntimePrivateObjectRecipient>(
    "RuntimePrivateObjectRecipient", json::field("recipientRef", &RuntimePrivateObjectRecipient::recipientRef),
    json::field("subjectId", &RuntimePrivateObjectRecipient::subjectId),
    json::field("runtimeFamilyId", &RuntimePrivateObjectRecipient::runtimeFamilyId),
    json::field("runtimeNetworkLaneId", &RuntimePrivateObjectRecipient::runtimeNetworkLaneId),
    json::field("algorithm", &RuntimePrivateObjectRecipient::algorithm),
    json::field("publicKeySpki", &RuntimePrivateObjectRecipient::publicKeySpki));

struct RuntimePrivateObjectRecipientResponse {
  RuntimePrivateObjectRecipient recipientKey;
  friend bool operator==(const RuntimePrivateObjectRecipientResponse&,
                         const RuntimePrivateObjectRecipientResponse&) = default;
};

inline const auto kRuntimePrivateObjectRecipientResponse = json::record<RuntimePrivateObjectRecipientResponse>(
    "RuntimePrivateObjectRecipientResponse",
    json::field("recipientKey", &RuntimePrivateObjectRecipientResponse::recipientKey, kRuntimePrivateObjectRecipient));

struct RuntimePrivateObjectSubject {
  std::string subjectKind;
  std::string subjectId;
  friend bool operator==(const RuntimePrivateObjectSubject&, const RuntimePrivateObjectSubject&) = default;
};

inline const auto kRuntimePrivateObjectSubject = json::record<RuntimePrivateObjectSubject>(
    "RuntimePrivateObjectSubject", json::field("subjectKind", &RuntimePrivateObjectSubject::subjectKind),
    json::field("subjectId", &RuntimePrivateObjectSubject::subjectId));

struct RuntimePrivateObjectSubjectsResponse {
  std::string contract;
  std::string principalId;
  std::string runtimeFamilyId;
  std::string runtimeNetworkLaneId;
  std::vector<RuntimePrivateObjectSubject> subjects;
  friend bool operator==(const RuntimePrivateObjectSubjectsResponse&,
                         const RuntimePrivateObjectSubjectsResponse&) = default;
};

inline const auto kRuntimePrivateObjectSubjectsResponse = json::record<RuntimePrivateObjectSubjectsResponse>(
    "RuntimePrivateObjectSubjectsResponse",
    json::field("contract", &RuntimePrivateObjectSubjectsResponse::contract),
    json::field("principalId", &RuntimePrivateObjectSubjectsResponse::principalId),
    json::field("runtimeFamilyId", &RuntimePrivateObjectSubjectsResponse::runtimeFamilyId),
    json::field("runtimeNetworkLaneId", &RuntimePrivateObjectSubjectsResponse::runtimeNetworkLaneId),
    json::field("subjects", &RuntimePrivateObjectSubjectsResponse::subjects, kRuntimePrivateObjectSubject));

// Readers of the parsed (and screened) answer: an object by keys, an array by
// position; the failure is the reading message alone, without a position.
json::Read<RuntimePrivateObjectRecipient> read_runtime_private_object_recipient_from_json_value(json::Value value);
json::Read<RuntimePrivateObjectRecipientResponse> read_runtime_private_object_recipient_response_from_json_value(
    json::Value value);
json::Read<RuntimePrivateObjectSubject> read_runtime_private_object_subject_from_json_value(json::Value value);
json::Read<RuntimePrivateObjectSubjectsResponse> read_runtime_private_object_subjects_response_from_json_value(
    json::Value value);

}  // namespace quillmarsh::private_objects

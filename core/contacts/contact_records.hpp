#pragma once

// The records of the contact-point feature: the scope a subject's public
// contact points belong to, the locally held contact controller (the seed of
// the key that signs one subject's contact-point sets), the two retained
// forms of a contact-point change, and the points a person enters.
//
// The scope and the intent binding share their field lists with the signing
// intent's records; only the record name that a read failure carries differs,
// so that each reader's failures name the record it reads.
//
// Every record is written compactly in declaration order, an absent optional
// field as null, and read in either the keyed or the positional form.

#include <cstdint>
#include <optional>
#include <string>

#include "base/core/secret.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "core/keystead/contact_signing_records.hpp"
#include "core/signing/signing_records.hpp"

namespace quillmarsh::contacts {

inline constexpr std::string_view kControllerRecordContract = "quillmarsh.desktop.contact-controller.v1";
inline constexpr std::string_view kPreparedMutationContract = "quillmarsh.desktop.contact-point-prepared.v1";
inline constexpr std::string_view kPendingMutationContract = "quillmarsh.desktop.contact-point-pending.v1";

using ContactScope = signing::ContactPointMutationScope;
using ContactIntentBinding = signing::ContactPointMutationIntentBinding;

extern const json::RecordDesc<ContactScope> kContactScope;
extern const json::RecordDesc<ContactIntentBinding> kContactIntentBinding;

struct ControllerRecord {
  std::string contract;
  std::string principalDigest;
  std::string subjectId;
  ContactScope scope;
  std::string anchorRef;
  std::int64_t authorityEpoch = 0;
  // The 32-byte controller key seed, standard base64: key material that is
  // only ever stored sealed.
  SecretString seedBase64;
  friend bool operator==(const ControllerRecord&, const ControllerRecord&) = default;
};

extern const json::RecordDesc<ControllerRecord> kControllerRecord;

struct PreparedMutation {
  std::string contract;
  std::string operationId;
  std::string accountDigest;
  std::string principalDigest;
  std::string actorOrigin;
  std::string appInstanceId;
  std::string operation;
  std::string subjectId;
  ContactScope scope;
  json::Value request;
  std::optional<ControllerRecord> replacementController;
  friend bool operator==(const PreparedMutation&, const PreparedMutation&) = default;
};

extern const json::RecordDesc<PreparedMutation> kPreparedMutation;

struct PendingMutation {
  std::string contract;
  std::string operationId;
  std::string accountDigest;
  std::string principalDigest;
  std::string actorOrigin;
  std::string appInstanceId;
  json::Value request;
  keystead::ContactSigningIntent intent;
  json::Value review;
  std::string reviewDigest;
  std::optional<keystead::ContactSigningResult> result;
  std::optional<ControllerRecord> replacementController;
  friend bool operator==(const PendingMutation&, const PendingMutation&) = default;
};

extern const json::RecordDesc<PendingMutation> kPendingMutation;

// A point as the person enters it.
struct ContactPointInput {
  std::string pointId;
  std::string actorRef;
  std::string baseUrl;
  std::string publicKey;
  friend bool operator==(const ContactPointInput&, const ContactPointInput&) = default;
};

extern const json::RecordDesc<ContactPointInput> kContactPointInput;

// Whole texts: one record and only white space after it.
json::Read<ContactScope> deserialize_contact_scope(std::string_view text);
json::Read<ControllerRecord> deserialize_controller_record(std::string_view text);
json::Read<PreparedMutation> deserialize_prepared_mutation(std::string_view text);
json::Read<PendingMutation> deserialize_pending_mutation(std::string_view text);
json::Read<ContactIntentBinding> deserialize_contact_intent_binding(std::string_view text);

std::string serialize_controller_record(const ControllerRecord& record);
std::string serialize_prepared_mutation(const PreparedMutation& record);
std::string serialize_pending_mutation(const PendingMutation& record);
std::string serialize_contact_intent_binding(const ContactIntentBinding& binding);
// The scope as a value tree (its keys then in byte order), contextId null
// when there is none.
json::Value serialize_contact_scope(const ContactScope& scope);

}  // namespace quillmarsh::contacts

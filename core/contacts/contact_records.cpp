/*
 * Turns the contact records into JSON and back through one descriptor per record, shared by its
 * reader and its writer. Descriptors nest: the scope sits inside the binding, the controller and
 * the prepared change, and the controller sits inside both retained changes, so an edit to one
 * alters the texts that embed it. Reading settles the shape only; the contract string, the digests
 * and the owner are left for the caller to compare.
 */
#include "core/contacts/contact_records.hpp"

namespace quillmarsh::contacts {

// Stands first because the descriptors below take it as an argument, and objects built at run time
// in one source file are built from top to bottom. With kind k, family f, lane n and no context,
// the text is {"kind":"k","runtimeFamilyId":"f","runtimeNetworkLaneId":"n","contextId":null}.
const json::RecordDesc<ContactScope> kContactScope = json::record<ContactScope>(
    "ContactScope", json::field("kind", &ContactScope::kind),
    json::field("runtimeFamilyId", &ContactScope::runtimeFamilyId),
    json::field("runtimeNetworkLaneId", &ContactScope::runtimeNetworkLaneId),
    json::optional("contextId", &ContactScope::contextId).write_null());

// currentSetDigest may be null, but currentRevision has to be there even then. The field order is
// also that of the positional form, so moving a line changes both what is written and how stored
// arrays are read.
const json::RecordDesc<ContactIntentBinding> kContactIntentBinding = json::record<ContactIntentBinding>(
    "ContactIntentBinding", json::field("operation", &ContactIntentBinding::operation),
    json::field("principalId", &ContactIntentBinding::principalId),
    json::field("subjectId", &ContactIntentBinding::subjectId),
    json::field("scope", &ContactIntentBinding::scope, kContactScope),
    json::field("controllerPublicKey", &ContactIntentBinding::controllerPublicKey),
    json::field("proposedSetDigest", &ContactIntentBinding::proposedSetDigest),
    json::field("proposedRevision", &ContactIntentBinding::proposedRevision),
    json::optional("currentSetDigest", &ContactIntentBinding::currentSetDigest).write_null(),
    json::field("currentRevision", &ContactIntentBinding::currentRevision),
    json::field("platform", &ContactIntentBinding::platform),
    json::field("requestDigest", &ContactIntentBinding::requestDigest));

// The seed is an ordinary field of the text, so JSON made from a controller, alone or nested in a
// retained change, holds key material.
const json::RecordDesc<ControllerRecord> kControllerRecord = json::record<ControllerRecord>(
    "ControllerRecord", json::field("contract", &ControllerRecord::contract),
    json::field("principalDigest", &ControllerRecord::principalDigest),
    json::field("subjectId", &ControllerRecord::subjectId), json::field("scope", &ControllerRecord::scope, kContactScope),
    json::field("anchorRef", &ControllerRecord::anchorRef),
    json::field("authorityEpoch", &ControllerRecord::authorityEpoch),
    json::field("seedBase64", &ControllerRecord::seedBase64));

// The trailing replacement controller may be cut off in the positional
// form; every other element must be there.
const json::RecordDesc<PreparedMutation> kPreparedMutation = json::record<PreparedMutation>(
    "PreparedMutation", json::field("contract", &PreparedMutation::contract),
    json::field("operationId", &PreparedMutation::operationId),
    json::field("accountDigest", &PreparedMutation::accountDigest),
    json::field("principalDigest", &PreparedMutation::principalDigest),
    json::field("actorOrigin", &PreparedMutation::actorOrigin),
    json::field("appInstanceId", &PreparedMutation::appInstanceId),
    json::field("operation", &PreparedMutation::operation), json::field("subjectId", &PreparedMutation::subjectId),
    json::field("scope", &PreparedMutation::scope, kContactScope), json::field("request", &PreparedMutation::request),
    json::defaulted("replacementController", &PreparedMutation::replacementController, kControllerRecord)
        .write_null());

// The operation name has no field of its own here, unlike in the prepared form; it is read from
// the intent. A null result marks a change not yet approved. The controller is the last of twelve
// elements, so an array of eleven still reads and leaves it unset.
const json::RecordDesc<PendingMutation> kPendingMutation = json::record<PendingMutation>(
    "PendingMutation", json::field("contract", &PendingMutation::contract),
    json::field("operationId", &PendingMutation::operationId),
    json::field("accountDigest", &PendingMutation::accountDigest),
    json::field("principalDigest", &PendingMutation::principalDigest),
    json::field("actorOrigin", &PendingMutation::actorOrigin),
    json::field("appInstanceId", &PendingMutation::appInstanceId), json::field("request", &PendingMutation::request),
    json::field("intent", &PendingMutation::intent, keystead::kContactSigningIntent),
    json::field("review", &PendingMutation::review), json::field("reviewDigest", &PendingMutation::reviewDigest),
    json::optional("result", &PendingMutation::result, keystead::kContactSigningResult).write_null(),
    json::defaulted("replacementController", &PendingMutation::replacementController, kControllerRecord)
        .write_null());

const json::RecordDesc<ContactPointInput> kContactPointInput = json::record<ContactPointInput>(
    "ContactPointInput", json::field("pointId", &ContactPointInput::pointId),
    json::field("actorRef", &ContactPointInput::actorRef), json::field("baseUrl", &ContactPointInput::baseUrl),
    json::field("publicKey", &ContactPointInput::publicKey));

json::Read<ContactScope> deserialize_contact_scope(std::string_view text) { return json::read_text(kContactScope, text); }
json::Read<ControllerRecord> deserialize_controller_record(std::string_view text) {
  return json::read_text(kControllerRecord, text);
}
json::Read<PreparedMutation> deserialize_prepared_mutation(std::string_view text) {
  return json::read_text(kPreparedMutation, text);
}
json::Read<PendingMutation> deserialize_pending_mutation(std::string_view text) {
  return json::read_text(kPendingMutation, text);
}
json::Read<ContactIntentBinding> deserialize_contact_intent_binding(std::string_view text) {
  return json::read_text(kContactIntentBinding, text);
}

// Returns a plain string with the seed in it, so the caller has to wipe it after use, as
// write_slot does for the retained changes.
std::string serialize_controller_record(const ControllerRecord& record) {
  return json::write_text(kControllerRecord, record);
}
std::string serialize_prepared_mutation(const PreparedMutation& record) {
  return json::write_text(kPreparedMutation, record);
}
std::string serialize_pending_mutation(const PendingMutation& record) {
  return json::write_text(kPendingMutation, record);
}
std::string serialize_contact_intent_binding(const ContactIntentBinding& binding) {
  return json::write_text(kContactIntentBinding, binding);
}
// In this tree contextId comes first, then kind, runtimeFamilyId and runtimeNetworkLaneId, so its
// order differs from the text form, where contextId is last.
json::Value serialize_contact_scope(const ContactScope& scope) { return json::to_value(kContactScope, scope); }

}  // namespace quillmarsh::contacts

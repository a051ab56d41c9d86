/*
 * Maps the bootstrap record types to JSON through one description each and does the reading and
 * writing through those descriptions, so the cache's reader and writer share the same member names
 * and cannot drift apart. The checkpoint description is nested in the cache record's, so one read
 * covers both levels.
 */
#include "core/bootstrap/bootstrap_records.hpp"

namespace quillmarsh::bootstrap {

// Built on the first call and shared after that, so static initialisation in another file cannot
// meet it unbuilt.
const json::RecordDesc<Service>& service_desc() {
  // Object form (all nine, no others) or the nine values by position.
  static const auto desc = json::record<Service>(
      "Service", json::field("id", &Service::id), json::field("kind", &Service::kind),
      json::field("siteId", &Service::siteId), json::field("origin", &Service::origin),
      json::field("actorRealmId", &Service::actorRealmId), json::field("runtimeFamilyId", &Service::runtimeFamilyId),
      json::field("runtimeNetworkLaneId", &Service::runtimeNetworkLaneId),
      json::field("capabilities", &Service::capabilities), json::field("trustKeyRef", &Service::trustKeyRef));
  return desc;
}

const json::RecordDesc<Checkpoint>& checkpoint_desc() {
  static const auto desc =
      json::record<Checkpoint>("Checkpoint", json::object_only, json::field("sequence", &Checkpoint::sequence),
                               json::field("payloadSha256", &Checkpoint::payloadSha256));
  return desc;
}

const json::RecordDesc<Record>& record_desc() {
  // Calling checkpoint_desc() here completes the nested description before this one uses it,
  // whichever of the two is asked for first.
  static const auto desc = json::record<Record>(
      "Record", json::object_only, json::field("network", &Record::network), json::field("scope", &Record::scope),
      json::field("genesis", &Record::genesis), json::field("checkpoint", &Record::checkpoint, checkpoint_desc()),
      json::field("wire", &Record::wire));
  return desc;
}

json::Read<Service> read_service(const json::Value& entry) { return json::read_value(service_desc(), entry); }

json::Read<Record> read_record(std::string_view bytes) { return json::read_text(record_desc(), bytes); }

std::string write_record(const Record& record) { return json::write_text(record_desc(), record); }

}  // namespace quillmarsh::bootstrap

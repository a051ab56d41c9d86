#pragma once

// The typed records that carry a network bootstrap between its parts: one
// service entry of a verified document, the checkpoint of an accepted
// document, and the cache's stored form. The readers check types only; what
// the values mean is judged by the verification and the cache.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.hpp"

namespace quillmarsh::bootstrap {

struct Service {
  std::string id;
  std::string kind;
  std::string siteId;
  std::string origin;
  std::string actorRealmId;
  std::string runtimeFamilyId;
  std::string runtimeNetworkLaneId;
  std::vector<std::string> capabilities;
  std::string trustKeyRef;
  friend bool operator==(const Service&, const Service&) = default;
};

struct Checkpoint {
  std::uint64_t sequence = 0;
  std::string payloadSha256;
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

// The bootstrap cache record: the profile it was made for, the checkpoint of
// the cached document and the document text byte for byte.
struct Record {
  std::string network;
  std::string scope;
  json::Value genesis;
  Checkpoint checkpoint;
  std::string wire;
  friend bool operator==(const Record&, const Record&) = default;
};

const json::RecordDesc<Service>& service_desc();
const json::RecordDesc<Checkpoint>& checkpoint_desc();
const json::RecordDesc<Record>& record_desc();

// One service entry of an accepted payload.
json::Read<Service> read_service(const json::Value& entry);

// The cache file's bytes: one object, then nothing but white space.
json::Read<Record> read_record(std::string_view bytes);

// Compact, members in the order network, scope, genesis, checkpoint, wire.
std::string write_record(const Record& record);

}  // namespace quillmarsh::bootstrap

#pragma once

// The records the replica exchange and the preparation status hand to the
// page: the description of a peer's preparation, and one preparation this
// device keeps. The preparation status lists the same four fields as a kept
// preparation, so one record serves both. Written compact, every field every
// time, in declaration order; the writers check nothing and never fail.

#include <cstdint>
#include <string>
#include <vector>

#include "base/json/record.hpp"

namespace quillmarsh::replicas {

struct ReplicaExchangePreview {
  std::string role;
  std::string sourceOrigin;
  std::string targetOrigin;
  std::vector<std::string> stores;
  std::string mode;
  std::string runtimeFamilyId;
  std::string runtimeNetworkLaneId;
  std::int64_t replicaExpiresAt = 0;
  std::int64_t preparationExpiresAt = 0;
  std::string previewDigest;
};

inline const auto kReplicaExchangePreview = json::record<ReplicaExchangePreview>(
    "ReplicaExchangePreview", json::field("role", &ReplicaExchangePreview::role),
    json::field("sourceOrigin", &ReplicaExchangePreview::sourceOrigin),
    json::field("targetOrigin", &ReplicaExchangePreview::targetOrigin),
    json::field("stores", &ReplicaExchangePreview::stores), json::field("mode", &ReplicaExchangePreview::mode),
    json::field("runtimeFamilyId", &ReplicaExchangePreview::runtimeFamilyId),
    json::field("runtimeNetworkLaneId", &ReplicaExchangePreview::runtimeNetworkLaneId),
    json::field("replicaExpiresAt", &ReplicaExchangePreview::replicaExpiresAt),
    json::field("preparationExpiresAt", &ReplicaExchangePreview::preparationExpiresAt),
    json::field("previewDigest", &ReplicaExchangePreview::previewDigest));

// One kept preparation: an entry of the preparation status, and an element
// of the exchange's retained list.
struct RetainedReplicaPreparation {
  std::string operation;
  std::string localRole;
  std::string lifecycle;
  std::int64_t expiresAt = 0;
};
using ReplicaPreparationStatus = RetainedReplicaPreparation;

inline const auto kRetainedReplicaPreparation = json::record<RetainedReplicaPreparation>(
    "RetainedReplicaPreparation", json::field("operation", &RetainedReplicaPreparation::operation),
    json::field("localRole", &RetainedReplicaPreparation::localRole),
    json::field("lifecycle", &RetainedReplicaPreparation::lifecycle),
    json::field("expiresAt", &RetainedReplicaPreparation::expiresAt));

// Each appends one compact JSON object to `out`.
void serialize_replica_exchange_preview(std::string& out, const ReplicaExchangePreview& preview);
void serialize_retained_replica_preparation(std::string& out, const RetainedReplicaPreparation& preparation);
// "[" the entries joined by "," "]"; "[]" for none. The preparation status
// command's answer, and the exchange view's `preparations`.
void serialize_replica_preparations(std::string& out, const std::vector<RetainedReplicaPreparation>& preparations);

}  // namespace quillmarsh::replicas

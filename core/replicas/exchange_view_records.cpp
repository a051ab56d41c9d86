/*
 * Appends replica records to the caller's string as compact JSON through their record
 * descriptions; the list writer reuses the single-preparation writer for its entries.
 */
#include "core/replicas/exchange_view_records.hpp"

namespace quillmarsh::replicas {

void serialize_replica_exchange_preview(std::string& out, const ReplicaExchangePreview& preview) {
  out += json::write_text(kReplicaExchangePreview, preview);
}

void serialize_retained_replica_preparation(std::string& out, const RetainedReplicaPreparation& preparation) {
  out += json::write_text(kRetainedReplicaPreparation, preparation);
}

void serialize_replica_preparations(std::string& out, const std::vector<RetainedReplicaPreparation>& preparations) {
  out += '[';
  for (std::size_t i = 0; i < preparations.size(); ++i) {
    // The comma precedes each entry but the first, so two entries give [a,b] with no trailing
    // comma.
    if (i > 0) out += ',';
    serialize_retained_replica_preparation(out, preparations[i]);
  }
  out += ']';
}

}  // namespace quillmarsh::replicas

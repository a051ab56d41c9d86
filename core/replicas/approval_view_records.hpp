#pragma once

// The answers of the replica approval ceremony and of the exchange that
// follows it, as the page reads them: each a view tagged by "state", written
// first, then the keys of its case in their order. The writers check nothing
// and never fail. (On this system neither ceremony is carried out, so the
// commands refuse before any view is made; the writers keep the form the
// page is built against.)

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/json/record.hpp"
#include "core/replicas/approval_request.hpp"
#include "core/replicas/exchange_view_records.hpp"

namespace quillmarsh::replicas {

// One approval ceremony.
struct NativeReplicaCeremony {
  ApprovalSelection ceremony;
  std::string state;
  std::int64_t createdAt = 0;
  std::int64_t expiresAt = 0;
  bool expired = false;
};

inline const auto kNativeReplicaCeremony = json::record<NativeReplicaCeremony>(
    "NativeReplicaCeremony", json::field("ceremony", &NativeReplicaCeremony::ceremony, kApprovalSelection),
    json::field("state", &NativeReplicaCeremony::state), json::field("createdAt", &NativeReplicaCeremony::createdAt),
    json::field("expiresAt", &NativeReplicaCeremony::expiresAt), json::field("expired", &NativeReplicaCeremony::expired));

// The approval the person is asked to review.
struct NativeReplicaApprovalReview {
  ApprovalSelection ceremony;
  PeerSelection peer;
  std::string localRole;
  std::string title;
  std::string risk;
  std::string sourceActorRealm;
  std::string sourceOrigin;
  std::string sourceControllerFingerprint;
  std::string sourceApplicationFingerprint;
  std::string targetActorRealm;
  std::string targetOrigin;
  std::string targetControllerFingerprint;
  std::string targetApplicationFingerprint;
  std::vector<std::string> stores;
  std::string mode;
  std::string runtimeFamilyId;
  std::string runtimeNetworkLaneId;
  std::int64_t replicaExpiresAt = 0;
  std::int64_t intentExpiresAt = 0;
};

inline const auto kNativeReplicaApprovalReview = [] {
  using R = NativeReplicaApprovalReview;
  return json::record<R>(
    "NativeReplicaApprovalReview", json::field("ceremony", &R::ceremony, kApprovalSelection),
    json::field("peer", &R::peer, kPeerSelection), json::field("localRole", &R::localRole),
    json::field("title", &R::title), json::field("risk", &R::risk),
    json::field("sourceActorRealm", &R::sourceActorRealm), json::field("sourceOrigin", &R::sourceOrigin),
    json::field("sourceControllerFingerprint", &R::sourceControllerFingerprint),
    json::field("sourceApplicationFingerprint", &R::sourceApplicationFingerprint),
    json::field("targetActorRealm", &R::targetActorRealm), json::field("targetOrigin", &R::targetOrigin),
    json::field("targetControllerFingerprint", &R::targetControllerFingerprint),
    json::field("targetApplicationFingerprint", &R::targetApplicationFingerprint), json::field("stores", &R::stores),
    json::field("mode", &R::mode), json::field("runtimeFamilyId", &R::runtimeFamilyId),
    json::field("runtimeNetworkLaneId", &R::runtimeNetworkLaneId),
    json::field("replicaExpiresAt", &R::replicaExpiresAt), json::field("intentExpiresAt", &R::intentExpiresAt));
}();

// The answer of `native_replica_approval`, one of four cases.
namespace approval_view {
struct Review {
  NativeReplicaApprovalReview review;
};
struct Ceremonies {
  std::vector<NativeReplicaCeremony> ceremonies;
};
struct Completed {
  NativeReplicaCeremony approval;
};
struct Cancelled {
  NativeReplicaCeremony approval;
};
}  // namespace approval_view
using NativeReplicaApprovalView = std::variant<approval_view::Review, approval_view::Ceremonies,
                                               approval_view::Completed, approval_view::Cancelled>;

// The answer of `native_replica_exchange`, one of five cases.
namespace exchange_view {
struct Retained {
  std::vector<RetainedReplicaPreparation> preparations;
};
struct Files {
  std::string directory;
  std::vector<std::string> files;
};
struct Exported {
  std::string path;
};
struct Preview {
  ReplicaExchangePreview preview;
};
// The preparation just made, its four keys written directly after "state".
struct Preparation {
  RetainedReplicaPreparation preparation;
};
}  // namespace exchange_view
using NativeReplicaExchangeView = std::variant<exchange_view::Retained, exchange_view::Files, exchange_view::Exported,
                                               exchange_view::Preview, exchange_view::Preparation>;

std::string serialize_native_replica_approval_view(const NativeReplicaApprovalView& view);
std::string serialize_native_replica_exchange_view(const NativeReplicaExchangeView& view);

}  // namespace quillmarsh::replicas

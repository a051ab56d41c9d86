#pragma once

// The desktop's own forms of the account records it reads from the account
// service and the actor service and passes on between them.
//
// Where the desktop's form has the service's fields and rules exactly, the
// service's field list is used under the desktop's name, so every message
// names the desktop's record.
// Where the rules differ, the record is declared here:
// - `DeviceAccountSummary` takes `display` as any JSON value, kept whole
//   (the service reads it as a `DisplayRecord`);
// - the desktop's `ActorAccountSyncAssertion` carries a summary;
// - `AccountBootstrapDelivery` reads an absent `deliveredAt` as the empty
//   text and always writes it.
// The records shared unchanged (protocol, caller identity, bootstrap request
// and disposition, host presence records, the fresh-identity slot, the
// lifecycle receipt) are those of records.hpp.

#include <cstdint>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "core/account_service/records.hpp"

namespace quillmarsh::account_service::desktop {

using AccountAppInstance = AppInstance;
using AccountEnrollmentHost = EnrollmentHost;

struct DeviceAccountSummary {
  std::string contract;
  std::string deviceAccountId;
  std::string actorRegistrationId;
  std::string actorAccountSpaceId;
  std::uint64_t actorAccountSpaceRevision = 0;
  std::string actorEndpointId;
  bool selected = false;
  bool defaultAccount = false;
  json::Value display;
  std::string deviceFamilyId;
  std::vector<AccountEnrollmentHost> enrollmentHosts;
  std::vector<AccountAppInstance> appInstances;
  std::string alignmentState;
  std::string updatedAt;
  friend bool operator==(const DeviceAccountSummary&, const DeviceAccountSummary&) = default;
};

struct ActorAccountSyncAssertion {
  std::string contract;
  std::string assertionId;
  std::string actorRuntimeId;
  std::string actorTrustKeyId;
  std::uint64_t revision = 0;
  std::string issuedAt;
  std::string expiresAt;
  DeviceAccountSummary record;
  std::string actorSignature;
  friend bool operator==(const ActorAccountSyncAssertion&, const ActorAccountSyncAssertion&) = default;
};

struct AccountBootstrapDelivery {
  std::string localRequestId;
  std::string grantId;
  std::string deviceAccountId;
  std::string audienceApplicationId;
  std::string audienceAppInstanceId;
  std::string audienceSignerIdentity;
  std::string actorGrantRef;
  json::Value actorGrant;
  std::string issuedAt;
  std::string expiresAt;
  std::string state;
  std::string deliveredAt;
  friend bool operator==(const AccountBootstrapDelivery&, const AccountBootstrapDelivery&) = default;
};

extern const json::RecordDesc<AccountAppInstance> kAccountAppInstance;
extern const json::RecordDesc<AccountEnrollmentHost> kAccountEnrollmentHost;
extern const json::RecordDesc<DeviceAccountSummary> kDeviceAccountSummary;
extern const json::RecordDesc<ActorAccountSyncAssertion> kActorAccountSyncAssertion;
extern const json::RecordDesc<AccountBootstrapDelivery> kAccountBootstrapDelivery;

}  // namespace quillmarsh::account_service::desktop

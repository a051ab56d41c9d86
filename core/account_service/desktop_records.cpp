/*
 * Builds the descriptors that tie each desktop record's JSON member names to its struct fields.
 * Two records take their whole field list from shared builder functions and only supply their own
 * name; the other three list their fields here. The descriptors nest: host and app instance
 * records sit inside the account summary, and the summary sits inside the sync assertion.
 * Definitions in one source file are initialised from top to bottom, so a descriptor has to stand
 * above the one that uses it.
 */
#include "core/account_service/desktop_records.hpp"

namespace quillmarsh::account_service::desktop {

using json::field;
using json::record;

// Passing the name is the only difference made here; fields and rules come from the shared
// builder, so a change there reaches this record too.
const json::RecordDesc<AccountAppInstance> kAccountAppInstance = app_instance_record("AccountAppInstance");
const json::RecordDesc<AccountEnrollmentHost> kAccountEnrollmentHost = enrollment_host_record("AccountEnrollmentHost");

// The two vector fields take a descriptor for their elements, which is why the host and app
// instance descriptors are defined first. `display` is given no descriptor because it is held as a
// plain `json::Value`.
const json::RecordDesc<DeviceAccountSummary> kDeviceAccountSummary = record<DeviceAccountSummary>(
    "DeviceAccountSummary", field("contract", &DeviceAccountSummary::contract),
    field("deviceAccountId", &DeviceAccountSummary::deviceAccountId),
    field("actorRegistrationId", &DeviceAccountSummary::actorRegistrationId),
    field("actorAccountSpaceId", &DeviceAccountSummary::actorAccountSpaceId),
    field("actorAccountSpaceRevision", &DeviceAccountSummary::actorAccountSpaceRevision),
    field("actorEndpointId", &DeviceAccountSummary::actorEndpointId), field("selected", &DeviceAccountSummary::selected),
    field("defaultAccount", &DeviceAccountSummary::defaultAccount), field("display", &DeviceAccountSummary::display),
    field("deviceFamilyId", &DeviceAccountSummary::deviceFamilyId),
    field("enrollmentHosts", &DeviceAccountSummary::enrollmentHosts, kAccountEnrollmentHost),
    field("appInstances", &DeviceAccountSummary::appInstances, kAccountAppInstance),
    field("alignmentState", &DeviceAccountSummary::alignmentState),
    field("updatedAt", &DeviceAccountSummary::updatedAt));

// The nested `record` member is read and written through `kDeviceAccountSummary`, so a field added
// to the summary changes this assertion's JSON as well.
const json::RecordDesc<ActorAccountSyncAssertion> kActorAccountSyncAssertion = record<ActorAccountSyncAssertion>(
    "ActorAccountSyncAssertion", field("contract", &ActorAccountSyncAssertion::contract),
    field("assertionId", &ActorAccountSyncAssertion::assertionId),
    field("actorRuntimeId", &ActorAccountSyncAssertion::actorRuntimeId),
    field("actorTrustKeyId", &ActorAccountSyncAssertion::actorTrustKeyId),
    field("revision", &ActorAccountSyncAssertion::revision), field("issuedAt", &ActorAccountSyncAssertion::issuedAt),
    field("expiresAt", &ActorAccountSyncAssertion::expiresAt),
    field("record", &ActorAccountSyncAssertion::record, kDeviceAccountSummary),
    field("actorSignature", &ActorAccountSyncAssertion::actorSignature));

// `deliveredAt` is the one member declared with `json::defaulted`; giving it a plain `field` would
// lose the reading of an absent member as empty text. `actorGrant` is a `json::Value`, so its
// inner shape is not described here.
const json::RecordDesc<AccountBootstrapDelivery> kAccountBootstrapDelivery = record<AccountBootstrapDelivery>(
    "AccountBootstrapDelivery", field("localRequestId", &AccountBootstrapDelivery::localRequestId),
    field("grantId", &AccountBootstrapDelivery::grantId),
    field("deviceAccountId", &AccountBootstrapDelivery::deviceAccountId),
    field("audienceApplicationId", &AccountBootstrapDelivery::audienceApplicationId),
    field("audienceAppInstanceId", &AccountBootstrapDelivery::audienceAppInstanceId),
    field("audienceSignerIdentity", &AccountBootstrapDelivery::audienceSignerIdentity),
    field("actorGrantRef", &AccountBootstrapDelivery::actorGrantRef),
    field("actorGrant", &AccountBootstrapDelivery::actorGrant), field("issuedAt", &AccountBootstrapDelivery::issuedAt),
    field("expiresAt", &AccountBootstrapDelivery::expiresAt), field("state", &AccountBootstrapDelivery::state),
    json::defaulted("deliveredAt", &AccountBootstrapDelivery::deliveredAt));

}  // namespace quillmarsh::account_service::desktop

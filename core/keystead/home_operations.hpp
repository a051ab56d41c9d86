#pragma once

// Home native operations: the person's Home runtime asks, through the actor
// service, that this desktop open one of its own management pages. The
// pending broker request is claimed at the actor as such an operation and,
// once its page is open, reported as opened; each answer is checked before
// anything is recorded or shown.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/record.hpp"
#include "base/time/utc_time.hpp"
#include "core/services/actor_client.hpp"
#include "core/services/core_error.hpp"
#include "core/signing/signing_records.hpp"

namespace quillmarsh::keystead {

inline constexpr std::string_view kHomeNativeClaimContract = "quillmarsh.keystead.home-native-claim.v1";
inline constexpr std::string_view kHomeNativeCompletionContract = "quillmarsh.keystead.home-native-completion.v1";

struct HomeNativeKeysteadCompletion {
  std::string contract;
  std::string requestId;
  signing::HomeNativeKeysteadOperation operation = signing::HomeNativeKeysteadOperation::home_keystead_overview;
  std::string state;
  std::string consumedAt;
};

const json::RecordDesc<HomeNativeKeysteadCompletion>& home_native_keystead_completion_desc();

// The web UI's page that opens for an operation.
std::string_view home_operation_destination(signing::HomeNativeKeysteadOperation operation) noexcept;
std::string_view home_operation_name(signing::HomeNativeKeysteadOperation operation);

// What a failed claim tells of the request id it was made for.
enum class HomeClaimEnd : std::uint8_t {
  // A failure of transport, session or contract: the same claim may
  // succeed later, so the id stays pending.
  retry,
  // The id is not of the Home request form, the actor refused the claim
  // for the request itself, or it answered with a request of another kind
  // (a signing request an installed app made): this id will never open a
  // Home page.
  not_a_home_operation,
  // The actor's own well-formed record of this Home request says it is no
  // longer pending or has expired.
  spent,
};

struct HomeClaimFailure {
  services::CoreError error;
  HomeClaimEnd end = HomeClaimEnd::retry;
  std::string sentence() const { return error.sentence(); }
};

// A pending link set aside because the actor settled that it opens no
// Home page; each says where the person goes next.
inline constexpr std::string_view kLinkOpensNoHomeOperation =
    "This link opens no Home operation, so Quillmarsh set it aside. Requests that wait for your approval are "
    "listed under Pending approvals.";
inline constexpr std::string_view kHomeCompletionSetAside =
    "The Actor refused to record this Home operation as opened, so Quillmarsh set it aside. Its page is open; "
    "start it again from Home if you still need it.";
inline constexpr std::string_view kHomeOperationSpent =
    "This Home operation has expired or was already opened, so Quillmarsh set it aside. Start it again from Home.";

// Claims the request at the actor and checks the answer: the same request,
// a valid Home request at `now`. Refusals are BrokerActivationMalformed, an
// unreadable answer ActorHubInvalidContract; each says whether the id can
// ever be claimed.
Result<signing::HomeNativeKeysteadRequest, HomeClaimFailure> claim_home_native_operation(
    const services::ActorClient& client, std::string_view request_id, UtcTime now);

// A refusal the actor gives for the request itself, which the same post
// will meet again: any 4xx but those of the caller's session or of load.
bool actor_refused_the_request(const services::CoreError& error) noexcept;

// Reports the claimed operation as opened; the actor must confirm exactly
// it as consumed (BrokerActivationMalformed otherwise).
Result<void, services::CoreError> complete_home_native_operation(const services::ActorClient& client,
                                                                 std::string_view request_id,
                                                                 signing::HomeNativeKeysteadOperation operation);

}  // namespace quillmarsh::keystead

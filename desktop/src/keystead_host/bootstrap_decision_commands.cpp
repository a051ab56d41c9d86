// The host's answer to another application's ask to join this
// installation's device account. The ask lives at the account service; a
// rejection only marks it there, an acceptance has the actor service issue
// the grant (checked field by field) and hands it to the account service as
// the delivery the asking application collects later. A failed acceptance
// records nothing, so the ask stays pending and may be accepted again.

#include "base/time/rfc3339.hpp"
#include "core/alignment/app_bootstrap_approval.hpp"
#include "desktop/src/account_gate/account_connection.hpp"
#include "desktop/src/command_dispatch.hpp"
#include "desktop/src/command_groups.hpp"
#include "desktop/src/keystead_host/keystead_host.hpp"

namespace quillmarsh::desktop {
namespace {

inline constexpr std::string_view kBootstrapRequestUnavailable = "The local bootstrap request is unavailable or expired.";
inline constexpr std::string_view kDecisionWords = "decision must be accepted or rejected";

// The delivery in the form the account service's operation carries; the
// empty collection time says the asking application has not collected it.
account_service::BootstrapDelivery delivery_for_service(account_service::desktop::AccountBootstrapDelivery delivery) {
  return account_service::BootstrapDelivery{
      .localRequestId = std::move(delivery.localRequestId),
      .grantId = std::move(delivery.grantId),
      .deviceAccountId = std::move(delivery.deviceAccountId),
      .audienceApplicationId = std::move(delivery.audienceApplicationId),
      .audienceAppInstanceId = std::move(delivery.audienceAppInstanceId),
      .audienceSignerIdentity = std::move(delivery.audienceSignerIdentity),
      .actorGrantRef = std::move(delivery.actorGrantRef),
      .actorGrant = std::move(delivery.actorGrant),
      .issuedAt = std::move(delivery.issuedAt),
      .expiresAt = std::move(delivery.expiresAt),
      .state = std::move(delivery.state),
      .deliveredAt = std::move(delivery.deliveredAt),
  };
}

// An operation whose only good answer is "updated".
Outcome<JsonText> expect_updated(const account_service::AccountServiceClient& client,
                                 account_service::AccountServiceRequest request) {
  auto answer = account_service::send_account_service_request(client, request);
  if (!answer) return fail(answer.error().sentence());
  if (!std::holds_alternative<account_service::Updated>(*answer)) {
    return fail(std::string(kUnexpectedAccountServiceResponse));
  }
  return json_null();
}

Outcome<JsonText> decide_device_account_bootstrap(CommandCall& call) {
  auto request_id = call.text("requestId");
  if (!request_id) return unexpected(request_id.error());
  auto decision = call.text("decision");
  if (!decision) return unexpected(decision.error());
  const auto& services = call.services();

  auto context = establish_custody_host_context(services);
  if (!context) return unexpected(context.error());
  auto client = negotiated_account_service(services);
  if (!client) return unexpected(client.error());
  const std::string now = format_rfc3339_seconds(services.clock->now());
  auto listed = account_service::send_account_service_request(*client, account_service::ListPendingBootstraps{now});
  if (!listed) return fail(listed.error().sentence());
  const auto* requests = std::get_if<std::vector<account_service::LocalBootstrapRequest>>(&*listed);
  if (requests == nullptr) return fail(std::string(kUnexpectedAccountServiceResponse));
  const auto found = std::find_if(requests->begin(), requests->end(),
                                  [&](const auto& request) { return request.requestId == *request_id; });
  if (found == requests->end()) return fail(std::string(kBootstrapRequestUnavailable));

  // The decision is looked at only once the ask is known to exist.
  if (*decision == "rejected") {
    return expect_updated(*client, account_service::RejectBootstrap{found->requestId, now});
  }
  if (*decision != "accepted") return fail(std::string(kDecisionWords));
  auto delivery = alignment::approve_app_bootstrap_request(context->client, *found);
  if (!delivery) return fail(delivery.error().sentence());
  return expect_updated(*client, account_service::RecordBootstrapDelivery{
                                     found->requestId, delivery_for_service(std::move(*delivery))});
}

}  // namespace

std::vector<CommandEntry> bootstrap_decision_commands() {
  return {
      {"decide_device_account_bootstrap", CommandKind::async, decide_device_account_bootstrap},
  };
}

}  // namespace quillmarsh::desktop

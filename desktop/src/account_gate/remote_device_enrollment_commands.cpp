// Adding this desktop to an account from another device that is already
// signed in (begin, review, finish, cancel), and opening the authentication
// service's phone enrollment page in the browser.
//
// The enrollment in progress lives in one process-wide slot, in memory only:
// it holds the PKCE verifier. The slot's lock is held across the exchanges
// with the authentication service so that a review, a finish and a cancel
// never see an enrollment half changed; the exchanges themselves run on the
// blocking pool.

#include <memory>
#include <mutex>
#include <optional>

#include "base/json/writer.hpp"
#include "base/text/digest_text.hpp"
#include "core/gateway/gateway_key.hpp"
#include "core/signin/authorization_exchange.hpp"
#include "core/signin/browser_sign_in.hpp"
#include "core/signin/remote_enrollment.hpp"
#include "desktop/src/account_gate/account_connection.hpp"
#include "desktop/src/command_dispatch.hpp"
#include "desktop/src/command_groups.hpp"
#include "desktop/src/command_support.hpp"
#include "desktop/src/authority/service_authority.hpp"
#include "desktop/src/account_gate/sign_in_methods.hpp"

namespace quillmarsh::desktop {
namespace {

using services::CoreError;
using services::CoreErrorKind;
using signin::EnrollmentReview;
using signin::PendingRemoteEnrollment;

constexpr std::string_view kRemoteEnrollmentTaskFailed = "Remote device enrollment task failed.";

struct RemoteEnrollmentSlot {
  std::mutex mutex;
  std::optional<PendingRemoteEnrollment> pending;
};

RemoteEnrollmentSlot& pending_remote_enrollment_slot() {
  static RemoteEnrollmentSlot slot;
  return slot;
}

std::string rejected_sentence() { return CoreError(CoreErrorKind::BrowserAuthorizationRejected).sentence(); }

Outcome<JsonText> rejected() { return fail(rejected_sentence()); }

// The exchanges with the authentication service reach it as the device-native
// start does (the same trust), each with a 15-second limit of its own.
const services::HttpClientSettings& enrollment_http(const DesktopServices& services) {
  return services.device_native_start.http;
}

JsonText review_json(const EnrollmentReview& review) { return JsonText{signin::serialize_enrollment_review(review)}; }

// ---- phone enrollment ---------------------------------------------------------------

Outcome<JsonText> open_phone_enrollment(CommandCall& call) {
  const auto& services = call.services();
  auto userauth = open_userauth_bootstrap_session(services);
  if (!userauth) return unexpected(userauth.error());
  auto handoff = create_provider_link_handoff(*userauth);
  if (!handoff) return fail(handoff.error().sentence());
  auto page = Url::parse(handoff->url);
  if (!page) return fail(std::string(sentence(page.error())));
  page->append_query_pair("destination", "device-enrollment");
  if (!services.open_browser) return rejected();
  if (auto opened = services.open_browser(*page); !opened) return fail(opened.error().sentence());
  return json_null();
}

// ---- remote enrollment ----------------------------------------------------------------

Outcome<JsonText> begin_remote_device_enrollment(CommandCall& call) {
  auto payload = call.text("payload");
  if (!payload) return unexpected(payload.error());
  const auto& services = call.services();
  auto caller = identify_calling_application(services);
  if (!caller) return unexpected(caller.error());
  auto store = require_credential_store(services);
  if (!store) return unexpected(store.error());
  auto session = gateway::open_gateway_client(*store, kOwnApplicationId, caller->local.appInstanceId);
  if (!session) return fail(session.error().sentence());
  if (!services.service_endpoint) return fail("Unsupported authority selection: " + std::string(kUserauthSelectionKey));
  auto userauth = services.service_endpoint(kUserauthSelectionKey);
  if (!userauth) return unexpected(userauth.error());
  // The listener only reserves the port its redirect address names; it is
  // closed when this command ends, whatever the outcome.
  auto listener = signin::bind_sign_in_callback_listener();
  if (!listener) return rejected();
  auto request = signin::build_desktop_authorization_request(
      *session, *userauth, listener->redirect_uri(), caller->verified.platform, caller->verified.signerIdentity,
      derive_device_id(caller->local.appInstanceId), {"home"}, *services.clock);
  if (!request) return fail(request.error().sentence());
  auto prepared = signin::prepare_remote_enrollment(*payload, *userauth, std::move(*request), *session);
  if (!prepared) return fail(prepared.error().sentence());

  auto shared = std::make_shared<PendingRemoteEnrollment>(std::move(*prepared));
  return run_blocking<JsonText>(
      *services.blocking,
      [&services, &session, shared]() -> Outcome<JsonText> {
        auto& slot = pending_remote_enrollment_slot();
        std::lock_guard lock(slot.mutex);
        if (slot.pending) return rejected();
        auto review = signin::propose_remote_enrollment(*shared, *session, *services.clock, enrollment_http(services));
        if (!review) return fail(review.error().sentence());
        slot.pending = std::move(*shared);
        return review_json(*review);
      },
      kRemoteEnrollmentTaskFailed);
}

Outcome<JsonText> review_remote_device_enrollment(CommandCall& call) {
  const auto& services = call.services();
  auto session = open_own_gateway_client(services);
  if (!session) return unexpected(session.error());
  return run_blocking<JsonText>(
      *services.blocking,
      [&services, &session]() -> Outcome<JsonText> {
        auto& slot = pending_remote_enrollment_slot();
        std::lock_guard lock(slot.mutex);
        if (!slot.pending) return rejected();
        auto review =
            signin::propose_remote_enrollment(*slot.pending, *session, *services.clock, enrollment_http(services));
        if (!review) return fail(review.error().sentence());
        return review_json(*review);
      },
      kRemoteEnrollmentTaskFailed);
}

// Confirms the enrollment in the slot and takes it out: from the result
// exchange on, a failure needs a new begin. The code exchange stores this
// installation's session.
Outcome<session::DesktopLinkedSession> confirm_and_collect(const DesktopServices& services,
                                                           const gateway::GatewayClient& session,
                                                           const std::string& request_digest) {
  auto& slot = pending_remote_enrollment_slot();
  std::lock_guard lock(slot.mutex);
  if (!slot.pending) return fail(rejected_sentence());
  const auto& http = enrollment_http(services);
  const Clock& clock = *services.clock;
  auto approved = signin::propose_remote_enrollment(*slot.pending, session, clock, http);
  if (!approved) return fail(approved.error().sentence());
  if (approved->state != "approved") return fail(rejected_sentence());
  auto shown = signin::propose_remote_enrollment(*slot.pending, session, clock, http);
  if (!shown) return fail(shown.error().sentence());
  if (shown->requestDigest != request_digest) return fail(rejected_sentence());
  auto confirm = signin::post_enrollment_action(*slot.pending, session, "confirm", clock, http);
  if (!confirm) return fail(confirm.error().sentence());
  auto confirmed = signin::verify_enrollment_review(*slot.pending, *confirm, clock);
  if (!confirmed) return fail(confirmed.error().sentence());
  if (!confirmed->targetConfirmed) return fail(rejected_sentence());
  slot.pending->confirmed = true;

  PendingRemoteEnrollment taken = std::move(*slot.pending);
  slot.pending.reset();
  auto result = signin::post_enrollment_action(taken, session, "result", clock, http);
  if (!result) return fail(result.error().sentence());
  auto code = signin::read_enrollment_result_code(taken, *result);
  if (!code) return fail(code.error().sentence());
  auto linked = signin::exchange_desktop_authorization_code(std::move(taken.request), session, taken.baseUrl, *code,
                                                            clock, http);
  if (!linked) return fail(linked.error().sentence());
  return std::move(*linked);
}

Outcome<JsonText> finish_remote_device_enrollment(CommandCall& call) {
  auto request_digest = call.text("requestDigest");
  if (!request_digest) return unexpected(request_digest.error());
  const auto& services = call.services();
  auto session = open_own_gateway_client(services);
  if (!session) return unexpected(session.error());
  auto linked = run_blocking<session::DesktopLinkedSession>(
      *services.blocking,
      [&services, &session, &request_digest]() { return confirm_and_collect(services, *session, *request_digest); },
      kRemoteEnrollmentTaskFailed);
  if (!linked) return unexpected(linked.error());

  // The new session's device account reaches the account service as after
  // a browser sign-in: the app instance known as a broker client, the
  // registration checked (enrolled when missing), the record handed over.
  auto current = load_linked_actor_session(services);
  if (!current) return unexpected(current.error());
  if (services.synchronize_device_account) {
    if (auto synchronized = services.synchronize_device_account(*current); !synchronized) {
      return unexpected(synchronized.error());
    }
  }
  return JsonText{json::write_text(kDesktopConnectionStatusView, describe_account_connection(*current))};
}

Outcome<JsonText> cancel_remote_device_enrollment(CommandCall&) {
  auto& slot = pending_remote_enrollment_slot();
  std::lock_guard lock(slot.mutex);
  slot.pending.reset();
  return json_null();
}

}  // namespace

std::vector<CommandEntry> remote_device_enrollment_commands() {
  return {
      {"begin_remote_device_enrollment", CommandKind::async, begin_remote_device_enrollment},
      {"cancel_remote_device_enrollment", CommandKind::async, cancel_remote_device_enrollment},
      {"finish_remote_device_enrollment", CommandKind::async, finish_remote_device_enrollment},
      {"open_phone_enrollment", CommandKind::async, open_phone_enrollment},
      {"review_remote_device_enrollment", CommandKind::async, review_remote_device_enrollment},
  };
}

}  // namespace quillmarsh::desktop

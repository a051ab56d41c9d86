// The account's sign-in methods: listing them, managing them on the
// authentication service's own pages, and removing a native method in two
// steps (a reviewed, verified challenge kept in one process-wide slot, then
// a signed confirmation) or abandoning the prepared removal.

#include <mutex>
#include <optional>

#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/time/rfc3339.hpp"
#include "core/admission/persona_records.hpp"
#include "core/gateway/gateway_key.hpp"
#include "core/services/browser.hpp"
#include "core/session/identified_request.hpp"
#include "core/session/installed_actor_session.hpp"
#include "core/session/method_removal.hpp"
#include "core/session/method_removal_session.hpp"
#include "desktop/src/account_gate/account_connection.hpp"
#include "desktop/src/command_dispatch.hpp"
#include "desktop/src/command_groups.hpp"
#include "desktop/src/authority/service_authority.hpp"
#include "desktop/src/account_gate/sign_in_methods.hpp"

namespace quillmarsh::desktop {
namespace {

using services::CoreError;
using services::CoreErrorKind;

// Listing and the handoff share one service path, GET for the list and POST for a fresh handoff
// page. Removal is a separate exchange in two calls: the review fetches and verifies a challenge
// and leaves it in the process-wide slot, and the confirmation takes it out, verifies it again,
// signs it and sends it. Around the network calls of a removal, the stored linked session is
// compared with the one the removal began under, so a change of account in between ends it. The
// slot's lock is held for the whole of each exchange.
constexpr std::string_view kSignInMethodsPath = "/api/account/sign-in-methods/installed-handoff";
// The closing slash is part of the test: the bare handoff path does not match, so a handoff page
// must lie below it.
constexpr std::string_view kHandoffPathPrefix = "/api/account/sign-in-methods/installed-handoff/";
constexpr std::string_view kHandoffContract = "quillmarsh.userauth.installed-provider-link-handoff.v1";

// The two parts belong together: the confirmation builds its claims from this session and judges
// this challenge against them. Replacing one without the other would make that check fail.
struct PendingSignInMethodRemoval {
  session::MethodRemovalSession session;
  session::VerifiedRemovalChallenge challenge;
};

// At most one prepared removal for the whole process, never on disk. The
// holder keeps the lock across its network round trip, so a second review,
// a confirmation or a cancellation waits and then sees the outcome.
struct RemovalSlot {
  std::mutex mutex;
  std::optional<PendingSignInMethodRemoval> pending;
};

// The function-local static is created once, on first use, even when several threads arrive
// together, and every command that calls this gets the same slot.
RemovalSlot& pending_sign_in_method_removal() {
  static RemovalSlot slot;
  return slot;
}

Outcome<JsonText> desktop_sign_in_methods(CommandCall& call) {
  auto userauth = open_userauth_bootstrap_session(call.services());
  if (!userauth) return unexpected(userauth.error());
  auto answer =
      session::send_identified_account_request(*userauth, services::HttpMethod::Get, kSignInMethodsPath, std::nullopt);
  if (!answer) return fail(answer.error().sentence());
  auto methods = admission::parse_sign_in_methods(*answer);
  if (!methods) return fail(methods.error().sentence());
  return JsonText{json::write_text(admission::kDesktopSignInMethods, *methods)};
}

Outcome<JsonText> open_desktop_sign_in_method_management(CommandCall& call) {
  const auto& services = call.services();
  auto userauth = open_userauth_bootstrap_session(services);
  if (!userauth) return unexpected(userauth.error());
  auto handoff = create_provider_link_handoff(*userauth);
  if (!handoff) return fail(handoff.error().sentence());
  // The handoff carries its address as text, so it is parsed again here for the browser call. An
  // unparsable address and an unset browser hook give the same sentence.
  auto page = Url::parse(handoff->url);
  if (!page || !services.open_browser) return fail(CoreError(CoreErrorKind::BrowserAuthorizationRejected).sentence());
  if (auto opened = services.open_browser(*page); !opened) return fail(opened.error().sentence());
  return json_null();
}

// ---- removal --------------------------------------------------------------------

struct Refusal {};
// Refusal carries no reason on purpose of its type: the steps below can say that they refused but
// not why, and the calling command turns any refusal into one fixed sentence.
template <class T>
using Step = Result<T, Refusal>;

// The linked session as stored now must still be the one the removal was
// prepared under, and its installed credential the one the session holds.
Step<void> session_still_current(const DesktopServices& services, const session::MethodRemovalSession& removal,
                                 const session::DesktopLinkedSession& reviewed, const custody::CredentialStore& store) {
  // A session that can no longer be loaded counts as changed, just like one that differs from the
  // reviewed copy.
  auto now = load_linked_actor_session(services);
  if (!now || !(*now == reviewed)) return unexpected(Refusal{});
  // An equal linked session does not settle it, since the credential is held separately; this
  // second check compares that one with the store.
  if (!session::check_session_matches_linked_session(removal.userauth, store, *services.clock)) {
    return unexpected(Refusal{});
  }
  return {};
}

Step<session::VerifiedRemovalChallenge> prepare_removal(const DesktopServices& services,
                                                        const session::MethodRemovalSession& removal,
                                                        const std::string& method,
                                                        const custody::CredentialStore& store) {
  // This copy is the fixed point for both comparisons below, the one before the request and the
  // one after it.
  const auto reviewed = removal.userauth.session;
  if (!session::is_removal_method(method)) return unexpected(Refusal{});
  if (!session_still_current(services, removal, reviewed, store)) return unexpected(Refusal{});
  auto gateway = session::open_device_native_session(reviewed, store);
  if (!gateway) return unexpected(Refusal{});
  json::Value body(json::Value::Object{{"action", "challenge"}, {"method", method}});
  auto answer = session::send_identified_account_request(removal.userauth, services::HttpMethod::Post,
                                                         session::kMethodRemovalPath, body);
  if (!answer) return unexpected(Refusal{});
  // The stored session may have changed while the request was under way, so the check is repeated
  // before the answer is used.
  if (!session_still_current(services, removal, reviewed, store)) return unexpected(Refusal{});
  // The claims are built from local state, not from the answer, so the challenge is measured
  // against what this installation expects for this session, method and key.
  const auto claims = session::build_sign_in_method_removal_body(removal, method, *gateway);
  auto verified =
      session::verify_method_removal_challenge(*answer, claims, services.clock->now().unix_millis());
  if (!verified) return unexpected(Refusal{});
  return std::move(*verified);
}

Outcome<JsonText> review_desktop_sign_in_method_removal(CommandCall& call) {
  auto method = call.text("method");
  if (!method) return unexpected(method.error());
  const auto& services = call.services();
  auto caller = identify_calling_application(services);
  if (!caller) return unexpected(caller.error());
  auto linked = load_linked_actor_session(services);
  if (!linked) return unexpected(linked.error());
  if (!services.service_endpoint) return fail("Unsupported authority selection: " + std::string(kUserauthSelectionKey));
  auto userauth = services.service_endpoint(kUserauthSelectionKey);
  if (!userauth) return unexpected(userauth.error());
  // An unset realm lookup, a missing credential store and a failed session check share one
  // sentence, while errors from the lookups themselves pass through as they are.
  if (!services.actor_realm_id) return fail(std::string(kExistingAccessUnverified));
  auto realm = services.actor_realm_id();
  if (!realm) return unexpected(realm.error());
  auto store = require_credential_store(services);
  if (!store) return fail(std::string(kExistingAccessUnverified));
  // The endpoint and the realm are moved into the check, so neither may be used after this call.
  auto removal = session::check_method_removal_session(std::move(*userauth), std::move(*realm), *linked,
                                                       caller->verified, *store, *services.clock);
  if (!removal) return fail(std::string(kExistingAccessUnverified));

  // The lock is taken after the checks above, so a review that fails in them leaves an earlier
  // prepared removal untouched.
  auto& slot = pending_sign_in_method_removal();
  std::lock_guard lock(slot.mutex);
  // Clearing comes before preparing: if a removal of one method is waiting and the review of
  // another fails, the slot ends up empty and the first can no longer be confirmed.
  slot.pending.reset();
  auto verified = prepare_removal(services, *removal, *method, *store);
  if (!verified) return fail(std::string(kRemovalNotPrepared));
  // The review is filled before the next line moves the challenge into the slot; after that move
  // its fields could not be relied on.
  SignInMethodRemovalReview review{verified->method, verified->expiresAt};
  slot.pending = PendingSignInMethodRemoval{std::move(*removal), std::move(*verified)};
  return JsonText{json::write_text(kSignInMethodRemovalReview, review)};
}

// The pending removal comes in by value and ends with this call, so one prepared challenge serves
// a single attempt. The references below point into that parameter and stay valid until the
// return.
Step<void> confirm_removal(const DesktopServices& services, PendingSignInMethodRemoval pending,
                           const std::string& method) {
  const auto& removal = pending.session;
  const auto reviewed = removal.userauth.session;
  // The page names the method again, and it must be the one that was reviewed; a challenge
  // prepared for one method cannot confirm another.
  if (pending.challenge.method != method) return unexpected(Refusal{});
  auto store = require_credential_store(services);
  if (!store) return unexpected(Refusal{});
  if (!session_still_current(services, removal, reviewed, *store)) return unexpected(Refusal{});
  auto gateway = session::open_device_native_session(reviewed, *store);
  if (!gateway) return unexpected(Refusal{});
  // The kept challenge is judged again, with claims built now and the
  // present time: an expired challenge never reaches the service.
  const auto claims = session::build_sign_in_method_removal_body(removal, method, *gateway);
  auto verified = session::verify_method_removal_challenge(session::rebuild_method_removal_challenge(pending.challenge),
                                                           claims, services.clock->now().unix_millis());
  // Passing verification is not enough: the verified result must also equal the kept challenge, so
  // what gets signed is exactly what was reviewed.
  if (!verified || !(*verified == pending.challenge)) return unexpected(Refusal{});
  // The signature covers a message formatted from the challenge id, made with the key of the
  // gateway session opened above.
  const std::string signature =
      gateway::sign_p256_der_base64(*gateway, session::format_method_removal_message(verified->challengeId));
  // This is the last check before the request leaves; beyond this point the service may act on the
  // confirmation.
  if (!session_still_current(services, removal, reviewed, *store)) return unexpected(Refusal{});
  auto answer = session::send_identified_account_request(removal.userauth, services::HttpMethod::Post,
                                                         session::kMethodRemovalPath,
                                                         session::method_removal_confirmation_body(*verified, signature));
  if (!answer) return unexpected(Refusal{});
  // A refusal from here on comes after the request was sent, so it means the removal was not shown
  // to be complete, not that the service left the method in place.
  if (!session_still_current(services, removal, reviewed, *store)) return unexpected(Refusal{});
  // The receipt is checked for the method asked for, so an answer without a matching receipt does
  // not count as success.
  if (!session::is_method_removal_receipt(*answer, method)) return unexpected(Refusal{});
  return {};
}

Outcome<JsonText> confirm_desktop_sign_in_method_removal(CommandCall& call) {
  // The argument is read before the slot is touched, so a call without a method leaves the
  // prepared removal where it is.
  auto method = call.text("method");
  if (!method) return unexpected(method.error());
  auto& slot = pending_sign_in_method_removal();
  std::lock_guard lock(slot.mutex);
  // Taken out whatever happens next: a failed confirmation needs a new review.
  auto pending = std::exchange(slot.pending, std::nullopt);
  // With nothing prepared, or with a removal already used or cancelled, the page gets the same
  // sentence as for a failed confirmation.
  if (!pending) return fail(std::string(kRemovalNotConfirmed));
  if (!confirm_removal(call.services(), std::move(*pending), *method)) return fail(std::string(kRemovalNotConfirmed));
  return json_null();
}

// Cancelling with an empty slot also answers null, so it can be repeated. Because it waits for the
// lock, it cannot interrupt a confirmation that is already running; it then finds the slot empty.
Outcome<JsonText> cancel_desktop_sign_in_method_removal(CommandCall&) {
  auto& slot = pending_sign_in_method_removal();
  std::lock_guard lock(slot.mutex);
  slot.pending.reset();
  return json_null();
}

}  // namespace

// The phone enrollment command uses this as well, so these checks guard both pages opened in the
// browser. An answer that cannot be read as a handoff reports a contract error with the reader's
// reason, while one that reads but fails a check below gets the plain contract error.
Result<DesktopProviderLinkHandoff, CoreError> create_provider_link_handoff(
    const session::InstalledUserauthSession& session) {
  auto answer = session::send_identified_account_request(session, services::HttpMethod::Post, kSignInMethodsPath,
                                                         std::nullopt);
  if (!answer) return unexpected(answer.error());
  auto handoff = json::read_value(kDesktopProviderLinkHandoff, std::move(*answer));
  if (!handoff) return unexpected(CoreError::actor_hub_invalid_contract(handoff.error()));
  const auto mismatched = [] { return unexpected(CoreError(CoreErrorKind::RuntimeContractInvalid)); };
  auto page = Url::parse(handoff->url);
  if (!page) return mismatched();
  if (handoff->contract != kHandoffContract || handoff->state != "ready") return mismatched();
  // The page must be on the same origin as the authentication service this session belongs to, so
  // an answer cannot send the browser to another host, scheme or port.
  if (!page->origin().same_origin(session.userauth_base_url.origin())) return mismatched();
  if (!page->path().starts_with(kHandoffPathPrefix)) return mismatched();
  // This asks that the expiry be a readable RFC 3339 time; it is not compared with the clock here.
  if (!parse_rfc3339(handoff->expiresAt)) return mismatched();
  return std::move(*handoff);
}

// The names are what each command is called by, so renaming one here must go together with its
// callers.
std::vector<CommandEntry> sign_in_method_commands() {
  return {
      {"cancel_desktop_sign_in_method_removal", CommandKind::async, cancel_desktop_sign_in_method_removal},
      {"confirm_desktop_sign_in_method_removal", CommandKind::async, confirm_desktop_sign_in_method_removal},
      {"desktop_sign_in_methods", CommandKind::async, desktop_sign_in_methods},
      {"open_desktop_sign_in_method_management", CommandKind::async, open_desktop_sign_in_method_management},
      {"review_desktop_sign_in_method_removal", CommandKind::async, review_desktop_sign_in_method_removal},
  };
}

}  // namespace quillmarsh::desktop

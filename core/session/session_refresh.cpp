/*
 * Renews the stored desktop session through two POST exchanges, a challenge and a completion, and
 * then replaces the stored credential. refresh_installed_session_with takes a snapshot into a
 * SessionRefreshContext, and run_session_refresh_exchange drives the order: session checks, scope
 * digest, proof of work, challenge, signed proof, answer checks, write.
 * check_refresh_still_current runs between those steps and compares the store and the account
 * service with the snapshot, so a change made elsewhere ends the refresh before the write. A move
 * to another actor authority is marked solely by new_authority being set, which switches several
 * of the answer checks.
 */
#include "core/session/session_refresh.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "base/crypto/hash.hpp"
#include "base/text/digest_text.hpp"
#include "base/text/identifiers.hpp"
#include "base/time/rfc3339.hpp"
#include "core/host/host_presence.hpp"
#include "core/host/presence_enrollment.hpp"
#include "core/installation/record_helpers.hpp"
#include "core/services/session_authorization.hpp"
#include "core/session/installed_session.hpp"

namespace quillmarsh::session {
namespace {

using services::CoreError;
using services::CoreErrorKind;

// Shared by the checks below, so the error alone does not tell the caller which comparison failed.
auto refresh_invalid() { return unexpected(CoreError(CoreErrorKind::StoredSessionInvalid)); }
// A refresh is not a presence enrollment: an address outside the origin rule
// and an answer that is over its bound or no JSON are the service contract's
// fault, a refused status is the service's refusal.
auto refresh_mismatched() { return unexpected(CoreError(CoreErrorKind::RuntimeInvalidContract)); }
inline constexpr std::string_view kRefreshRejectedDetail = "Userauth rejected the session refresh";

Result<void, CoreError> check_service_origin(const Url& url) {
  if (!host::validate_presence_enrollment_endpoint(url)) return refresh_mismatched();
  return {};
}

// The view borrows the secret's bytes without copying them, so it must not outlive the
// SecretBytes. No terminating zero is needed, because the size is given.
std::string_view text_of(const SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// ---- requests ----------------------------------------------------------------

json::Value challenge_request_body(const SessionRefreshScope& scope, const admission::AdmissionWork& work) {
  // A value tree writes its members in ascending byte order of their keys.
  return json::Value(json::Value::Object{
      {"admissionWork", json::to_value(admission::kAdmissionWork, work)},
      {"contractFamily", std::string(kSessionRefreshChallengeRequestFamily)},
      {"contractVersion", "1"},
      {"scope", json::to_value(kSessionRefreshScope, scope)},
  });
}

// The proof text itself is not sent, only its signature and the challenge id, so the service must
// be able to arrive at the same six lines.
json::Value complete_request_body(std::string_view signature, std::string_view challenge_id) {
  return json::Value(json::Value::Object{
      {"appInstanceProofSignature", signature},
      {"challengeId", challenge_id},
      {"contractFamily", std::string(kSessionRefreshCompleteRequestFamily)},
      {"contractVersion", "1"},
  });
}

Result<json::Value, CoreError> post(const services::HttpClient& http, const Url& base_url, std::string_view path,
                                    const json::Value& body) {
  // A path that cannot be joined to the base address ends the exchange before anything is sent.
  auto target = base_url.join(path);
  if (!target) return refresh_invalid();
  services::HttpRequest request;
  request.method = services::HttpMethod::Post;
  request.url = target->href();
  request.json_body = json::write_compact(body);
  // The same bound is tested again in read_session_refresh_answer, which measures the body that
  // actually arrived.
  request.max_response_bytes = kUserauthExchangeAnswerMaxBytes;
  return read_session_refresh_answer(http.send(request));
}

// ---- checks of the answer ----------------------------------------------------

bool is_token_piece(std::string_view piece) {
  // all_of is true for an empty piece, so a caller must test the length itself, as
  // is_refresh_challenge_token does. The ranges are compared by hand, so the locale plays no part.
  return std::all_of(piece.begin(), piece.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Accepts three parts joined by dots: a fixed head of 5 characters, a middle of at least 32 and a
// tail of exactly 43. The shortest valid token therefore has 5 + 1 + 32 + 1 + 43 = 82 characters,
// and the limit of 8192 leaves at most 8142 for the middle.
bool is_refresh_challenge_token(std::string_view token) {
  if (token.size() > 8192) return false;
  const auto first = token.find('.');
  if (first == std::string_view::npos) return false;
  const auto second = token.find('.', first + 1);
  if (second == std::string_view::npos) return false;
  const auto head = token.substr(0, first);
  const auto middle = token.substr(first + 1, second - first - 1);
  // The tail runs to the end and would keep any further dot. is_token_piece refuses dots, so a
  // token of four parts fails without the parts being counted.
  const auto tail = token.substr(second + 1);
  return head == "dnrf1" && middle.size() >= 32 && is_token_piece(middle) && tail.size() == 43 &&
         is_token_piece(tail);
}

bool is_eligible_platform(std::string_view platform) {
  return platform == "windows" || platform == "macos" || platform == "linux";
}

// Whether the answer names the expected session for this app instance;
// every failure is StoredSessionInvalid.
Result<void, CoreError> check_refresh_answer(const SessionRefreshContext& context,
                                             const DeviceNativeSessionBootstrap& answer) {
  const auto& session = context.session;
  // A move relaxes one rule and tightens others: the actor registration id may be new as long as
  // it is well formed, while the assurance class must be the readmitted one and the account space
  // must stay the same. Without a move, the registration id and the class must equal the
  // session's.
  const bool moving = context.new_authority.has_value();
  if (answer.contractFamily != kSessionRefreshAnswerFamily || answer.contractVersion != "1") return refresh_invalid();
  if (answer.principalId != session.principalId) return refresh_invalid();
  if (moving ? !is_valid_opaque_id(answer.actorRegistrationId)
             : answer.actorRegistrationId != session.actorRegistrationId) {
    return refresh_invalid();
  }
  if (answer.deviceId != session.deviceId || answer.appInstanceId != session.appInstanceId ||
      answer.applicationId != session.applicationId || answer.platform != session.platform ||
      answer.signerIdentity != session.signerIdentity) {
    return refresh_invalid();
  }
  // The conversion gives both branches of the conditional the same type. The view points into the
  // context's session, which outlives the comparison.
  if (answer.assuranceClass != (moving ? kCurrentWriterReadmitted : std::string_view(session.assuranceClass))) {
    return refresh_invalid();
  }
  if (answer.runtimeFamilies != session.runtimeFamilies) return refresh_invalid();
  // An answer that sets this flag is refused, whether or not the session moves.
  if (answer.keysteadAuthorityGranted) return refresh_invalid();
  const Clock& clock = *context.environment.clock;
  // The key passed in comes from the context's gateway, not from a member of the answer.
  if (!host::verify_host_presence_evidence(answer, context.gateway.public_key_text(), clock)) return refresh_invalid();
  auto expires = parse_rfc3339(answer.expiresAt);
  // The clock is read once, so both comparisons use the same instant. The expiry must lie after
  // now and at most 604,805 seconds ahead, which is seven days plus five seconds: exactly 604,805
  // passes, while 604,806 or an expiry equal to now fails.
  const UtcTime now = clock.now();
  if (!expires || !(now < *expires) || now + kRefreshedSessionMaxLifetime < *expires) return refresh_invalid();
  // Revisions are compared only within one account space. If the session holds revision 5, an
  // answer with revision 4 of the same space fails in both cases. A different space is refused on
  // a move, but accepted with whatever revision it has when the session stays at its authority.
  if (moving) {
    if (answer.accountSpaceId != session.accountSpaceId) return refresh_invalid();
    if (answer.accountSpaceRevision < session.accountSpaceRevision) return refresh_invalid();
  } else if (answer.accountSpaceId == session.accountSpaceId &&
             answer.accountSpaceRevision < session.accountSpaceRevision) {
    return refresh_invalid();
  }
  return {};
}

// Starting from a copy keeps the fields not assigned here, such as the principal, the device and
// the signer identity, which check_refresh_answer has already found equal in the answer.
DesktopLinkedSession refreshed_session_from(const DesktopLinkedSession& session,
                                            const DeviceNativeSessionBootstrap& answer, const Url& expected_actor) {
  DesktopLinkedSession refreshed = session;
  refreshed.accountSpaceId = answer.accountSpaceId;
  refreshed.accountSpaceRevision = answer.accountSpaceRevision;
  refreshed.actorRegistrationId = answer.actorRegistrationId;
  // Stored without trailing slashes, the same form in which the scope of a refresh states the
  // address.
  refreshed.actorBaseUrl = without_trailing_slashes(expected_actor);
  refreshed.assuranceClass = answer.assuranceClass;
  refreshed.expiresAt = answer.expiresAt;
  return refreshed;
}

// The answer must name the expected actor authority. The member belongs to
// the answer, not to the session record read next, so it is taken out once
// checked: the record refuses keys it does not know.
Result<void, CoreError> take_answer_actor_url(json::Value& answer, const Url& expected_actor) {
  if (!answer.is_object()) return refresh_invalid();
  auto& members = answer.as_object();
  auto found = members.find("actorBaseUrl");
  if (found == members.end() || !found->second.is_string()) return refresh_invalid();
  auto named = Url::parse(found->second.as_string());
  // Both sides are compared as normalised text, so the answer may spell the same address
  // differently.
  if (!named || named->href() != expected_actor.href()) return refresh_invalid();
  members.erase(found);
  return {};
}

}  // namespace

// ---- the neighbouring rules the refresh relies on ---------------------------

bool report_writer_readmission(const DesktopLinkedSession& session) {
  // The function only answers yes or no and changes nothing. The family is worked out first
  // because it depends on the application, and it is compared last.
  std::string_view family;
  if (session.applicationId == "com.tarnwick.desktop.quillmarsh") {
    family = "home";
  } else if (session.applicationId == "com.tarnwick.desktop.chatterly") {
    family = "chatterly";
  } else {
    return false;
  }
  if (session.authProvider != "device_native" && session.authProvider != "desktop_browser_authorization") {
    return false;
  }
  if (session.assuranceClass != services::kUnattestedDesktopAssurance &&
      session.assuranceClass != kCurrentWriterReadmitted) {
    return false;
  }
  // Both the count and the entry must match: for the first application a list holding just home
  // passes, while home together with chatterly fails. Testing the size first also keeps front from
  // being called on an empty list.
  return session.runtimeFamilies.size() == 1 && session.runtimeFamilies.front() == family;
}

// Sends nothing itself: it validates the challenge and returns the text that the caller then signs
// and completes the exchange with.
Result<std::string, CoreError> complete_session_refresh(const DeviceNativeChallenge& challenge,
                                                        std::string_view scope_digest, const Clock& clock) {
  if (challenge.contractFamily != kSessionRefreshChallengeFamily || challenge.contractVersion != "1") {
    return refresh_invalid();
  }
  if (!is_refresh_challenge_token(challenge.challengeId)) return refresh_invalid();
  if (!is_canonical_base64url_32(challenge.nonce)) return refresh_invalid();
  // requestBodySha256 must be the digest of the scope, not of the completion body. A challenge
  // issued for other values, such as another appInstanceId, carries another digest and is refused
  // before anything is signed.
  if (challenge.requestMethod != "POST" || challenge.requestPath != kSessionRefreshCompletePath ||
      challenge.requestBodySha256 != scope_digest) {
    return refresh_invalid();
  }
  auto expires = parse_rfc3339(challenge.expiresAt);
  const UtcTime now = clock.now();
  // With 125 seconds allowed and now at 12:00:00, an expiry of 12:02:05 passes and 12:02:06 fails.
  // An expiry of exactly 12:00:00 already counts as past.
  if (!expires || !(now < *expires) || now + kChallengeMaxLifetime < *expires) return refresh_invalid();
  std::string proof;
  // Each line ends with a newline, the last one included. The text is signed byte for byte, so a
  // changed order or ending gives a different proof. The challenge id has passed a check that
  // admits no newline, so it cannot add a line.
  for (std::string_view line : {kSessionRefreshProofContract, std::string_view("POST"), kSessionRefreshCompletePath,
                                std::string_view(challenge.challengeId), scope_digest,
                                std::string_view(challenge.nonce)}) {
    proof.append(line);
    proof.push_back('\n');
  }
  return proof;
}

Result<json::Value, CoreError> read_session_refresh_answer(
    Result<services::HttpResponse, services::HttpFailure> sent) {
  if (!sent) {
    // The bound is the exchange's own refusal; anything else is the transport's.
    if (sent.error().is_over_bound()) return refresh_mismatched();
    // The transport's failure is kept inside the error, unlike the contract faults, which carry
    // only their kind.
    return unexpected(CoreError::actor_hub_request_failed(sent.error()));
  }
  // The refusal's body is not read into the sentence.
  if (!sent->is_success()) return unexpected(CoreError::runtime_rejected(sent->status, kRefreshRejectedDetail));
  // The size is tested after the status, so a refused request whose long body got this far is
  // still reported with its status. A body of exactly 16,384 bytes passes.
  if (sent->body.size() > kUserauthExchangeAnswerMaxBytes) return refresh_mismatched();
  auto value = json::parse(sent->body_text());
  if (!value) return refresh_mismatched();
  return std::move(*value);
}

// The field order of kSessionRefreshScope is part of the digest: reordering the record changes the
// value that every challenge is compared with.
std::string session_refresh_scope_digest(const SessionRefreshScope& scope) {
  return sha256_prefixed_hex(json::write_text(kSessionRefreshScope, scope));
}

std::string without_trailing_slashes(const Url& url) {
  // Works on its own copy. A text ending in /api// comes out ending in /api, and the emptiness
  // test in the loop keeps back from being called on an empty string.
  std::string text = url.href();
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// ---- the refresh -------------------------------------------------------------

Result<void, CoreError> check_refresh_still_current(const SessionRefreshContext& context) {
  // Compares the stored bytes, the caller and the selected account with the snapshot, in that
  // order. The exchange calls this before and after the proof of work, after the challenge and
  // after the answer, and persist_refreshed_session calls it once more. Each full pass reads the
  // store and asks the account service twice.
  const auto& session = context.session;
  {
    // The raw bytes are compared, not the parsed record, so an entry rewritten with equal fields
    // but different text also counts as changed. The enclosing block ends the life of this second
    // copy of the secret before the account service is asked.
    auto read = custody::read_stored_credential(context.store, session.applicationId, context.account_name);
    if (!read.found() || !(read.bytes() == context.stored_bytes)) return refresh_invalid();
  }
  auto caller = context.accounts->describe_caller();
  if (!caller) return unexpected(caller.error());
  // The identity is built from what the account service reports about the caller. Taking it from
  // the session would only compare the session with itself.
  if (auto bound = verify_linked_session_binding(
          session, caller->applicationId, caller->appInstanceId,
          services::VerifiedApplicationIdentity{caller->platform, caller->applicationId, caller->signerIdentity});
      !bound) {
    return bound;
  }
  auto accounts = context.accounts->list_accounts();
  if (!accounts) return unexpected(accounts.error());
  auto selected = installation::select_session_device_account(*accounts, session);
  if (!selected) return unexpected(selected.error());
  // The list itself is not compared, only the account selected from it: a changed list passes as
  // long as the selection comes out the same.
  if (*selected != context.selected_account) return refresh_invalid();
  return {};
}

Result<void, CoreError> persist_refreshed_session(const SessionRefreshContext& context, std::string_view access_token,
                                                  std::optional<std::string_view> routing_attestation,
                                                  const DesktopLinkedSession& refreshed) {
  // The exchange has just made this check, but it is repeated here so that no caller reaches the
  // write without it. A failure up to the write leaves the stored entry as it was.
  if (auto current = check_refresh_still_current(context); !current) return current;
  auto credential =
      build_installed_session_credential(access_token, routing_attestation, refreshed, *context.environment.clock);
  if (!credential) return unexpected(credential.error());
  std::string text = json::write_text(kDesktopInstalledSessionCredential, *credential);
  SecretBytes value(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // The text contains the access token, so it is wiped as soon as value has been built from it,
  // ahead of the write and its possible failure.
  secure_clear(text.data(), text.capacity());
  // The write goes to the entry the refresh started from. The context's stored_bytes still
  // describe the old entry afterwards, so a further check on the same context would refuse the new
  // one.
  if (!custody::write_stored_credential(context.store, context.session.applicationId, context.account_name,
                                        std::move(value))) {
    // The session read was sound; it is the write that failed.
    return unexpected(CoreError(CoreErrorKind::CredentialStorageFailed));
  }
  return {};
}

// The session is checked first, so that one which cannot be refreshed costs neither a proof of
// work nor a request to the service. The returned session is the one that was just stored.
Result<DesktopLinkedSession, CoreError> run_session_refresh_exchange(const SessionRefreshContext& context) {
  const auto& session = context.session;
  const Clock& clock = *context.environment.clock;
  if (auto endpoint = check_service_origin(context.base_url); !endpoint) return unexpected(endpoint.error());
  auto session_actor = Url::parse(session.actorBaseUrl);
  if (!session_actor) return refresh_invalid();
  // The session's own actor address is checked even when the session moves, because it still goes
  // into the scope.
  if (auto valid = check_service_origin(*session_actor); !valid) return unexpected(valid.error());
  const Url expected_actor = context.new_authority ? *context.new_authority : *session_actor;
  if (auto valid = check_service_origin(expected_actor); !valid) return unexpected(valid.error());
  // refresh_installed_session_at_authority refuses this case too, but
  // refresh_installed_session_with can be called directly with a new authority.
  if (context.new_authority && context.new_authority->href() == session_actor->href()) return refresh_invalid();

  const auto identity = linked_session_own_identity(session);
  // The identity is the session's own, so what this call brings in from outside the session is the
  // gateway's application and app instance.
  if (auto bound = verify_linked_session_binding(session, context.gateway.application_id(),
                                                 context.gateway.app_instance_id(), identity);
      !bound) {
    return unexpected(bound.error());
  }
  if (!report_writer_readmission(session)) return refresh_invalid();
  if (!is_eligible_platform(session.platform)) return refresh_invalid();
  if (auto current = check_refresh_still_current(context); !current) return unexpected(current.error());

  // The scope describes the session as it stands before the refresh. On a move the registration id
  // and the actor address are still the old ones, and the new authority serves to check the answer
  // instead.
  const SessionRefreshScope scope{
      .platform = session.platform,
      .applicationId = session.applicationId,
      .signerIdentity = session.signerIdentity,
      .appInstanceId = session.appInstanceId,
      .appInstancePublicKey = context.gateway.public_key_text(),
      .principalId = session.principalId,
      .actorRegistrationId = session.actorRegistrationId,
      .actorBaseUrl = without_trailing_slashes(*session_actor),
  };
  // Computed from the same scope object that the request carries, so the challenge is held to a
  // local value and not to one the service supplies.
  const std::string scope_digest = session_refresh_scope_digest(scope);
  auto work = context.environment.solve_work(
      admission::AdmissionWorkIdentity{scope.platform, scope.applicationId, scope.signerIdentity, scope.appInstanceId,
                                       scope.appInstancePublicKey},
      clock, context.environment.random);
  if (!work) return unexpected(work.error());
  // Solving the work takes time in which the credential or the account may change, so the state is
  // compared again before the first request leaves.
  if (auto current = check_refresh_still_current(context); !current) return unexpected(current.error());

  const services::HttpClient http(context.environment.http);
  auto challenge_answer =
      post(http, context.base_url, kSessionRefreshChallengePath, challenge_request_body(scope, *work));
  if (!challenge_answer) return unexpected(challenge_answer.error());
  auto challenge = device_native_challenge_from_json_value(std::move(*challenge_answer));
  if (!challenge) return refresh_invalid();
  // Compared again after the network wait, so that the gateway key signs only if the session was
  // still current.
  if (auto current = check_refresh_still_current(context); !current) return unexpected(current.error());
  auto proof = complete_session_refresh(*challenge, scope_digest, clock);
  if (!proof) return unexpected(proof.error());

  // The signature covers exactly the text that complete_session_refresh returned. The challenge id
  // sent beside it must be the one inside that text, which is why both come from the same
  // challenge.
  const std::string signature = gateway::sign_p256_der_base64(context.gateway, *proof);
  auto answer = post(http, context.base_url, kSessionRefreshCompletePath,
                     complete_request_body(signature, challenge->challengeId));
  if (!answer) return unexpected(answer.error());
  // This has to come before the parse below, which would refuse an answer that still holds
  // actorBaseUrl. The parse also consumes the raw value, so it could not be inspected afterwards.
  if (auto named = take_answer_actor_url(*answer, expected_actor); !named) return unexpected(named.error());
  auto bootstrap = device_native_session_bootstrap_from_json_value(std::move(*answer));
  if (!bootstrap) return refresh_invalid();
  if (auto checked = check_refresh_answer(context, *bootstrap); !checked) return unexpected(checked.error());

  DesktopLinkedSession refreshed = refreshed_session_from(session, *bootstrap, expected_actor);
  // The merged session takes its fields from the old session, the answer and the expected actor,
  // so it is verified as a whole, whereas check_refresh_answer looked at the answer before
  // merging.
  if (auto valid = verify_linked_session_for(refreshed, context.gateway.application_id(),
                                             context.gateway.app_instance_id(), identity, clock);
      !valid) {
    return unexpected(valid.error());
  }
  // The token is a view into bootstrap, so bootstrap must stay alive and unmoved until the
  // credential has been written.
  const std::string_view token = bootstrap->accessToken.view();
  if (!is_valid_access_token_text(token)) return refresh_invalid();
  // Stays empty when the answer has no attestation. That absence is passed on to the route check
  // and the new credential, and the old credential's attestation is not carried over.
  std::optional<std::string_view> attestation;
  if (bootstrap->routingAttestation) attestation = *bootstrap->routingAttestation;
  if (auto route = services::verify_native_session_route(token, attestation); !route) {
    return unexpected(route.error());
  }
  if (auto current = check_refresh_still_current(context); !current) return unexpected(current.error());
  if (auto stored = persist_refreshed_session(context, token, attestation, refreshed); !stored) {
    return unexpected(stored.error());
  }
  // Reached only once the write has succeeded, so a caller never receives a refreshed session that
  // failed to be stored.
  return refreshed;
}

Result<DesktopLinkedSession, CoreError> refresh_installed_session_with(
    const Url& base_url, const DesktopLinkedSession& session, const account_service::AccountServiceClient& accounts,
    const custody::CredentialStore& store, const std::optional<Url>& new_authority,
    const SessionRefreshEnvironment& environment) {
  std::string account_name = installed_session_entry_name(session.appInstanceId);
  auto read = custody::read_stored_credential(store, session.applicationId, account_name);
  if (!read.found()) return refresh_invalid();
  // Kept exactly as read, because later checks compare the entry byte for byte.
  SecretBytes stored_bytes = read.bytes();
  auto stored = parse_installed_session_credential(text_of(stored_bytes));
  if (!stored) return unexpected(stored.error());
  // The caller's session must equal the stored one in full. A caller still holding the copy from
  // before an earlier refresh is stopped here.
  if (!(stored->session == session)) return refresh_invalid();
  auto gateway = gateway::open_existing_gateway_client(store, session.applicationId, session.appInstanceId);
  if (!gateway) return unexpected(gateway.error());
  auto listed = accounts.list_accounts();
  if (!listed) return unexpected(listed.error());
  auto selected = installation::select_session_device_account(*listed, session);
  if (!selected) return unexpected(selected.error());
  // The context holds the account service client, and the clock inside the environment, by
  // pointer. Both must outlive this call, but no longer, since the context is local to it.
  const SessionRefreshContext context{
      .base_url = base_url,
      .session = session,
      .accounts = &accounts,
      .store = store,
      .account_name = std::move(account_name),
      .stored_bytes = std::move(stored_bytes),
      .gateway = std::move(*gateway),
      .selected_account = std::move(*selected),
      .new_authority = new_authority,
      .environment = environment,
  };
  return run_session_refresh_exchange(context);
}

Result<DesktopLinkedSession, CoreError> refresh_installed_session(
    const Url& base_url, const DesktopLinkedSession& session, const account_service::AccountServiceClient& accounts,
    const custody::CredentialStore& store, const SessionRefreshEnvironment& environment) {
  // The empty authority selects the rules for a session that stays where it is.
  return refresh_installed_session_with(base_url, session, accounts, store, std::nullopt, environment);
}

Result<DesktopLinkedSession, CoreError> refresh_installed_session_at_authority(
    const Url& base_url, const Url& new_authority, const DesktopLinkedSession& session,
    const account_service::AccountServiceClient& accounts, const custody::CredentialStore& store,
    const SessionRefreshEnvironment& environment) {
  auto current = Url::parse(session.actorBaseUrl);
  if (!current) return refresh_invalid();
  // The exchange would refuse the same authority as well, but only after the credential, the
  // gateway key and the accounts had been read.
  if (new_authority.href() == current->href()) return refresh_invalid();
  return refresh_installed_session_with(base_url, session, accounts, store, new_authority, environment);
}

Result<void, std::string> refresh_and_synchronize_account(const Url& base_url, const DesktopLinkedSession& session,
                                                          const account_service::AccountServiceClient& accounts,
                                                          const custody::CredentialStore& store,
                                                          const RefreshedAccountSynchronizer& synchronize,
                                                          const SessionRefreshEnvironment& environment) {
  // The kind of error is dropped in favour of one fixed sentence. The refreshed session is not
  // kept either, as it is already in the store.
  if (!refresh_installed_session(base_url, session, accounts, store, environment)) {
    return unexpected(std::string(kRefreshFailedSentence));
  }
  // The new credential is stored by now, so a failure from here on is reported without undoing the
  // refresh.
  auto listed = accounts.list_accounts();
  if (!listed) return unexpected(listed.error().sentence());
  // An empty list counts as success, not as an error.
  if (listed->empty()) return {};
  // A filled optional means failure here, the reverse of the results above. synchronize must hold
  // a callable, since calling an empty std::function throws.
  if (auto failed = synchronize(); failed) return unexpected(std::move(*failed));
  return {};
}

}  // namespace quillmarsh::session

#pragma once

// Device-native renewal of the installed session: the app instance proves
// with its gateway key and a proof of work that it still holds the link, and
// receives a new access token and validity window for the same principal
// (optionally at another actor authority). Nothing is created or repaired:
// every few steps the refresh re-reads what it started from (the stored
// credential, the caller the account service sees, the selected device
// account) and stops when any of it changed. The stored credential is
// replaced once, as the very last step.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/core/secret.hpp"
#include "base/crypto/random.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/time/clock.hpp"
#include "base/url/url.hpp"
#include "core/account_service/client.hpp"
#include "core/admission/admission_work.hpp"
#include "core/custody/stored_credentials.hpp"
#include "core/gateway/gateway_key.hpp"
#include "core/services/core_error.hpp"
#include "core/services/http_client.hpp"
#include "core/session/device_native_records.hpp"
#include "core/session/linked_session.hpp"

namespace quillmarsh::session {

inline constexpr std::string_view kSessionRefreshChallengePath = "/api/device-native/session-refresh/challenge";
inline constexpr std::string_view kSessionRefreshCompletePath = "/api/device-native/session-refresh/complete";
inline constexpr std::string_view kSessionRefreshChallengeRequestFamily =
    "userauth-device-native-session-refresh-challenge-request";
inline constexpr std::string_view kSessionRefreshCompleteRequestFamily =
    "userauth-device-native-session-refresh-complete-request";
inline constexpr std::string_view kSessionRefreshChallengeFamily = "userauth-device-native-session-refresh-challenge";
inline constexpr std::string_view kSessionRefreshAnswerFamily = "userauth-device-native-session-refresh";
inline constexpr std::string_view kSessionRefreshProofContract = "quillmarsh.device-native-session-refresh-proof.v1";
inline constexpr std::string_view kCurrentWriterReadmitted = "device_key_current_writer_readmitted";

// Every answer of the two exchanges is bounded to this many bytes.
inline constexpr std::size_t kUserauthExchangeAnswerMaxBytes = 16'384;
// A challenge is answered only while it lies at most this far ahead.
inline constexpr std::chrono::seconds kChallengeMaxLifetime{125};
// A refreshed session lasts at most this long.
inline constexpr std::chrono::seconds kRefreshedSessionMaxLifetime{7 * 24 * 3600 + 5};

inline constexpr std::string_view kRefreshFailedSentence =
    "Session refresh did not finish. Keep the original account and retry; missing or revoked credentials are never "
    "recreated.";
inline constexpr std::string_view kSynchronizationUnavailableSentence =
    "Session refreshed, but account synchronization is unavailable. Retry with the same account.";

// What the refresh is bound to. The digest is taken over the declaration
// order below; the challenge request lists the same members sorted.
struct SessionRefreshScope {
  std::string platform;
  std::string applicationId;
  std::string signerIdentity;
  std::string appInstanceId;
  std::string appInstancePublicKey;
  std::string principalId;
  std::string actorRegistrationId;
  std::string actorBaseUrl;
};

inline const auto kSessionRefreshScope = json::record<SessionRefreshScope>(
    "SessionRefreshScope", json::field("platform", &SessionRefreshScope::platform),
    json::field("applicationId", &SessionRefreshScope::applicationId),
    json::field("signerIdentity", &SessionRefreshScope::signerIdentity),
    json::field("appInstanceId", &SessionRefreshScope::appInstanceId),
    json::field("appInstancePublicKey", &SessionRefreshScope::appInstancePublicKey),
    json::field("principalId", &SessionRefreshScope::principalId),
    json::field("actorRegistrationId", &SessionRefreshScope::actorRegistrationId),
    json::field("actorBaseUrl", &SessionRefreshScope::actorBaseUrl));

// "sha256:" and the lower-case hex SHA-256 of the scope's compact JSON in
// declaration order.
std::string session_refresh_scope_digest(const SessionRefreshScope& scope);

// The URL's normalised text with every trailing '/' removed.
std::string without_trailing_slashes(const Url& url);

// What a refresh takes from its surroundings; production uses the defaults.
struct SessionRefreshEnvironment {
  const Clock* clock = &system_clock();
  crypto::FillRandom random = crypto::system_random;
  // Redirects are never followed; every exchange of the refresh has 20
  // seconds in all.
  services::HttpClientSettings http = services::default_http_client_settings(services::kExchangeClientTimeout);
  // The proof of work that goes with the challenge request.
  std::function<Result<admission::AdmissionWork, services::CoreError>(
      const admission::AdmissionWorkIdentity&, const Clock&, const crypto::FillRandom&)>
      solve_work = admission::solve_admission_work;
};

// Whether the session may be refreshed at all: the desktop's application or
// its sibling, linked device-natively or through the browser, of an
// unattested or readmitted class, and valid for exactly its application's
// one runtime family.
bool report_writer_readmission(const DesktopLinkedSession& session);

// Checks the refresh challenge against the scope digest and the clock and
// gives the six-line proof text; every failure is StoredSessionInvalid.
Result<std::string, services::CoreError> complete_session_refresh(const DeviceNativeChallenge& challenge,
                                                                  std::string_view scope_digest,
                                                                  const Clock& clock = system_clock());

// A sent exchange's answer as one JSON value: a 2xx status (else the
// service's refusal, RuntimeRejected with a fixed detail), at most 16384
// bytes announced or read and one JSON value (else RuntimeInvalidContract);
// a transport or body failure ActorHubRequestFailed. Unlike the presence enrollment's answers, these are
// not screened for secret-bearing keys: the completion carries the new
// access token.
Result<json::Value, services::CoreError> read_session_refresh_answer(
    Result<services::HttpResponse, services::HttpFailure> sent);

// Kept for the whole exchange: what the refresh started from and is bound to.
struct SessionRefreshContext {
  Url base_url;
  DesktopLinkedSession session;
  const account_service::AccountServiceClient* accounts = nullptr;
  custody::CredentialStore store;
  std::string account_name;
  SecretBytes stored_bytes;
  gateway::GatewayClient gateway;
  std::optional<account_service::desktop::DeviceAccountSummary> selected_account;
  std::optional<Url> new_authority;
  SessionRefreshEnvironment environment;
};

Result<void, services::CoreError> check_refresh_still_current(const SessionRefreshContext& context);

Result<void, services::CoreError> persist_refreshed_session(const SessionRefreshContext& context,
                                                            std::string_view access_token,
                                                            std::optional<std::string_view> routing_attestation,
                                                            const DesktopLinkedSession& refreshed);

// The challenge and completion exchange on a prepared context.
Result<DesktopLinkedSession, services::CoreError> run_session_refresh_exchange(const SessionRefreshContext& context);

// The common body: loads and compares the stored credential, opens the
// existing gateway key, notes the selected device account, then exchanges.
Result<DesktopLinkedSession, services::CoreError> refresh_installed_session_with(
    const Url& base_url, const DesktopLinkedSession& session,
    const account_service::AccountServiceClient& accounts, const custody::CredentialStore& store,
    const std::optional<Url>& new_authority, const SessionRefreshEnvironment& environment = {});

// Without a change of authority.
Result<DesktopLinkedSession, services::CoreError> refresh_installed_session(
    const Url& base_url, const DesktopLinkedSession& session,
    const account_service::AccountServiceClient& accounts, const custody::CredentialStore& store,
    const SessionRefreshEnvironment& environment = {});

// Moving the session to another actor authority, which must differ from the
// session's own; the answer must then declare the writer readmitted.
Result<DesktopLinkedSession, services::CoreError> refresh_installed_session_at_authority(
    const Url& base_url, const Url& new_authority, const DesktopLinkedSession& session,
    const account_service::AccountServiceClient& accounts, const custody::CredentialStore& store,
    const SessionRefreshEnvironment& environment = {});

// The desktop's synchronisation of the actor account after a refresh, run
// only when the account service lists accounts: a sentence on failure
// (kSynchronizationUnavailableSentence when the registry record cannot be
// fetched), none when it succeeded.
using RefreshedAccountSynchronizer = std::function<std::optional<std::string>()>;

// The refresh driver of the session refresh command: success, or the one
// sentence the person sees.
Result<void, std::string> refresh_and_synchronize_account(const Url& base_url, const DesktopLinkedSession& session,
                                                          const account_service::AccountServiceClient& accounts,
                                                          const custody::CredentialStore& store,
                                                          const RefreshedAccountSynchronizer& synchronize,
                                                          const SessionRefreshEnvironment& environment = {});

}  // namespace quillmarsh::session

#pragma once

// Asking the authentication service to prepare an actor authority
// transition, and accepting its answer only when every member agrees with
// what the person asked for and with the linked session. Nothing is stored
// here: the accepted preparation and the expectation derived from it wait
// in the caller's review slot until the person approves or cancels.

#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/time/clock.hpp"
#include "base/url/url.hpp"
#include "core/custody/stored_credentials.hpp"
#include "core/keystead/failover_configuration.hpp"
#include "core/services/core_error.hpp"
#include "core/services/http_client.hpp"
#include "core/session/linked_session.hpp"
#include "core/session/transition_response.hpp"

namespace quillmarsh::recovery {

inline constexpr std::string_view kPrepareRequestContract = "quillmarsh.userauth.authority-transition-prepare-request.v1";
inline constexpr std::string_view kPreparationContract = "quillmarsh.userauth.authority-transition-preparation.v1";
inline constexpr std::string_view kAdmissionContract = "quillmarsh.userauth.authority-transition-admission.v1";
inline constexpr std::string_view kNativeApprovalContract = "quillmarsh.userauth.authority-transition-native-approval.v1";
inline constexpr std::string_view kReviewOperation = "Move this application session to the verified replacement Actor";
inline constexpr std::size_t kConfigurationJsonMaxBytes = 32'768;
inline constexpr std::size_t kPromotionEvidenceJsonMaxBytes = 262'144;
inline constexpr std::size_t kSigningMessageMaxBytes = 393'216;

struct AuthorityTransitionPrepareRequest {
  std::string contract;
  std::string transitionId;
  std::string protectedAuthorityRealmId;
  std::string newActorOrigin;
  std::string newActorRuntimeId;
  std::string newActorRegistrationId;
  std::string configurationJson;
  std::string promotionEvidenceJson;
  std::string expiresAt;
};

inline const auto kAuthorityTransitionPrepareRequest = json::record<AuthorityTransitionPrepareRequest>(
    "AuthorityTransitionPrepareRequest", json::field("contract", &AuthorityTransitionPrepareRequest::contract),
    json::field("transitionId", &AuthorityTransitionPrepareRequest::transitionId),
    json::field("protectedAuthorityRealmId", &AuthorityTransitionPrepareRequest::protectedAuthorityRealmId),
    json::field("newActorOrigin", &AuthorityTransitionPrepareRequest::newActorOrigin),
    json::field("newActorRuntimeId", &AuthorityTransitionPrepareRequest::newActorRuntimeId),
    json::field("newActorRegistrationId", &AuthorityTransitionPrepareRequest::newActorRegistrationId),
    json::field("configurationJson", &AuthorityTransitionPrepareRequest::configurationJson),
    json::field("promotionEvidenceJson", &AuthorityTransitionPrepareRequest::promotionEvidenceJson),
    json::field("expiresAt", &AuthorityTransitionPrepareRequest::expiresAt));

struct AuthorityTransitionReview {
  std::string operation;
  std::string principalId;
  std::string fromActorOrigin;
  std::string toActorOrigin;
  std::string expiresAt;
};

inline const auto kAuthorityTransitionReview = json::record<AuthorityTransitionReview>(
    "AuthorityTransitionReview", json::field("operation", &AuthorityTransitionReview::operation),
    json::field("principalId", &AuthorityTransitionReview::principalId),
    json::field("fromActorOrigin", &AuthorityTransitionReview::fromActorOrigin),
    json::field("toActorOrigin", &AuthorityTransitionReview::toActorOrigin),
    json::field("expiresAt", &AuthorityTransitionReview::expiresAt));

struct AuthorityTransitionPreparationResponse {
  std::string contract;
  std::string requestDigest;
  AuthorityTransitionReview review;
  std::string signingMessage;
  json::Value admission;
  std::string preparationDigest;
};

inline const auto kAuthorityTransitionPreparationResponse = json::record<AuthorityTransitionPreparationResponse>(
    "AuthorityTransitionPreparationResponse",
    json::field("contract", &AuthorityTransitionPreparationResponse::contract),
    json::field("requestDigest", &AuthorityTransitionPreparationResponse::requestDigest),
    json::field("review", &AuthorityTransitionPreparationResponse::review, kAuthorityTransitionReview),
    json::field("signingMessage", &AuthorityTransitionPreparationResponse::signingMessage),
    json::field("admission", &AuthorityTransitionPreparationResponse::admission),
    json::field("preparationDigest", &AuthorityTransitionPreparationResponse::preparationDigest));

// What the person reviews, and what approval signs and retains.
struct AcceptedPreparation {
  AuthorityTransitionPreparationResponse response;
  session::TransitionExpectation expectation;
};

// "sha256:" over the compact pair {requestDigest, signingMessage}.
std::string preparation_pair_digest(std::string_view request_digest, std::string_view signing_message);

// The request's own checks before anything is sent; RuntimeInvalidContract.
Result<void, services::CoreError> check_prepare_request(const AuthorityTransitionPrepareRequest& request);

// Every check of the answer body against the request and the session;
// RuntimeInvalidContract for each failure (the secret screen's own error
// for a secret-bearing member).
Result<AcceptedPreparation, services::CoreError> accept_preparation_answer(
    std::string_view body, const AuthorityTransitionPrepareRequest& request,
    const session::DesktopLinkedSession& session);

// Sends the prepare request with the session's installed credential and
// accepts the answer.
Result<AcceptedPreparation, services::CoreError> request_authority_transition_preparation(
    const custody::CredentialStore& store, const Url& userauth_endpoint, const session::DesktopLinkedSession& session,
    const AuthorityTransitionPrepareRequest& request,
    const services::HttpClientSettings& http = services::default_http_client_settings());

// The prepared transition as approval signs it: the answer's digest,
// signing message and admission.
keystead::PreparedAuthorityTransition prepared_transition(const AcceptedPreparation& accepted);

}  // namespace quillmarsh::recovery
